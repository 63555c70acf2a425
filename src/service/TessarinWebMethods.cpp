/*
 * The service's web methods. AuthorizedWebMethod is the gate: Prepare makes an identity client, a
 * user account, a database connection and an ACL manager over it, and ExecuteActions validates the
 * caller's session before the operation runs. SystemAuthorizedWebMethod adds a cloud-mode check
 * that the caller holds rights on the service object. Each operation forwards its parameters to
 * Manager(); the session operations first validate another session with a client of their own and
 * check the rights of its trustees. RegisterTessarinWebMethods registers all eighteen operations
 * by name.
 */
#include "service/TessarinWebMethods.h"

#include <stdexcept>

#include "acl/ACLManagerFactory.h"
#include "database/SystemConnectors.h"
#include "diagnostics/SystemExceptions.h"
#include "hosting/SystemServer.h"
#include "runtime/Format.h"
#include "runtime/StringUtils.h"
#include "service/Common.h"
#include "service/ServiceContext.h"

// ---------------------------------------------------------------------------------------------
// The gate

AuthorizedWebMethod::AuthorizedWebMethod(TCustomObjectServer& AServer) : TWebMethod(AServer) {}

AuthorizedWebMethod::~AuthorizedWebMethod() = default;

// Resolves through the server's host context, relying on the unchecked cast in
// TServiceContext::Of.
TServiceContext& AuthorizedWebMethod::Service() { return TServiceContext::Of(HTTPServer.Context); }

// Order matters: a missing identity client or connector raises before anything is opened. A
// connector is missing before the start event has run.
void AuthorizedWebMethod::Prepare() {
  FISClient = Service().CreateIdentityClient();
  if (!FISClient) RaiseError("No identity client is registered", 0, llError);
  FUser = TISUserAccount::NewUserAccount();
  TDatabaseServiceConnector* connector = Service().Connector();
  if (!connector) RaiseError("The service has no database connector", 0, llError);
  // The connection is created here but, on stores that connect before the store, opened only in
  // ValidateRequest.
  FConnection = connector->CreateConnection();
  FACLManager = CreateACLManager(*FConnection);
}

// Validation runs before the base's actions, so a session that fails to validate raises before any
// operation executes.
void AuthorizedWebMethod::ExecuteActions() {
  ValidateRequest();
  TWebMethod::ExecuteActions();
}

void AuthorizedWebMethod::ValidateRequest() {
  TContextScope scope("AuthorizedWebMethod.ValidateRequest");
  // This raises on failure, so the connection below is opened only for validated callers.
  ValidateSession(HTTPServer.RequestSessionID());
  // Only a caller past the identity round trip takes a pooled connection (before, on the server
  // databases, every caller held one while the identity service answered, refused ones too).
  if (FConnection->ServiceConnector().ConnectsBeforeTheStore()) FConnection->SetProperty_Connected(true);
}

void AuthorizedWebMethod::ValidateSession(const std::string& ASessionID) {
  // The session identifier is the caller's credential: the context (which reaches the log)
  // shows it masked.
  TContextScope scope("AuthorizedWebMethod.ValidateSession %s", {MaskSecret(ASessionID)});
  // An empty session ID raises client error 101 without contacting the identity service.
  if (ASessionID.empty()) RaiseClientError("Failed to validate session", 101, llDebug);
  // Fills FUser with the session's account. With DontUseCache false, the client may answer from
  // its session cache.
  FISClient->ValidateRequest(ASessionID, /*DontUseCache=*/false, *FUser);
}

void SystemAuthorizedWebMethod::ValidateRequest() {
  TContextScope scope("SystemAuthorizedWebMethod.ValidateRequest");
  AuthorizedWebMethod::ValidateRequest();
  if (Service().Config.ServerMode != smWeb) return;  // the local modes: a valid session is enough
  // The check uses only the caller's user ID, not their groups or account.
  if (!Manager().CheckAccessRights(std::string(cServiceObjectGUID), FUser->UserID, cServiceObjectRights))
    RaiseError("Current user is not allowed to call %s", {ClassName()}, 0, llError);
}

// The public trustee, the user ID and the account ID come first, then each group's "GroupId". A
// user in two groups yields five trustees; duplicates are kept.
TStrings SessionTrustees(const TISUserAccount& AAccount) {
  TStrings trustees = {std::string(cPublicTrusteeGUID), AAccount.UserID, AAccount.AccountID};
  for (int i = 0; i < AAccount.Groups.Count(); ++i)
    trustees.push_back(AAccount.Groups.GetItems(i)->GetState_Parameter("GroupId"));
  return trustees;
}

namespace {

// Validates ASessionGUID with a client of its own and returns the trustees it stands for.
TStrings TrusteesOfSession(TServiceContext& AService, const std::string& ASessionGUID) {
  // A separate client and account keep the checked session apart from the caller's FUser. A failed
  // validation raises from ValidateRequest.
  TISClientPtr client = AService.CreateIdentityClient();
  if (!client) RaiseError("No identity client is registered", 0, llError);
  std::unique_ptr<TISUserAccount> account = TISUserAccount::NewUserAccount();
  client->ValidateRequest(ASessionGUID, /*DontUseCache=*/false, *account);
  return SessionTrustees(*account);
}

// A function-local static is built once, with initialization that C++11 makes thread-safe, so
// public grants and revokes reuse one string.
const std::string& PublicTrustee() {
  static const std::string guid(cPublicTrusteeGUID);
  return guid;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The operations

void GrantAccessToUser::Execute() {
  // Grants pass ObjectType; revokes do not.
  Manager().GrantAccessTo(Objects.Items(), ObjectType, ttUser, UserGUID, AccessRights);
}

void GrantAccessToGroup::Execute() {
  Manager().GrantAccessTo(Objects.Items(), ObjectType, ttGroup, GroupGUID, AccessRights);
}

void GrantAccessToOrganization::Execute() {
  Manager().GrantAccessTo(Objects.Items(), ObjectType, ttOrganization, OrganisationGUID, AccessRights);
}

// The same public trustee GUID that SessionTrustees puts first, so a public grant is among the
// trustees of every session.
void GrantAccessToPublic::Execute() {
  Manager().GrantAccessTo(Objects.Items(), ObjectType, ttPublic, PublicTrustee(), AccessRights);
}

void RevokeAccessFromUser::Execute() { Manager().RevokeAccessFrom(Objects.Items(), ttUser, UserGUID, AccessRights); }

void RevokeAccessFromGroup::Execute() {
  Manager().RevokeAccessFrom(Objects.Items(), ttGroup, GroupGUID, AccessRights);
}

void RevokeAccessFromOrganization::Execute() {
  Manager().RevokeAccessFrom(Objects.Items(), ttOrganization, OrganisationGUID, AccessRights);
}

void RevokeAccessFromPublic::Execute() {
  Manager().RevokeAccessFrom(Objects.Items(), ttPublic, PublicTrustee(), AccessRights);
}

void RevokeAccess::Execute() { Manager().RevokeAccess(Objects.Items()); }

void SetAccessRights::Execute() { Manager().SetAccessRights(Rights, Objects); }

void SetAccessRightsList::Execute() { Manager().SetAccessRightsList(ObjectRights); }

void AssignAccessRights::Execute() { Manager().AssignAccessRights(ParentGUID, Objects, AssignMode); }

// The manager's bool is returned as the integer 1 or 0.
void CheckAccessRights::Execute() {
  CheckResult = Manager().CheckAccessRights(ObjectGUID, TrusteeGUID, AccessRights) ? 1 : 0;
}

// ChecksResult receives the per-item results through the pointer; ListCheckResult holds the
// overall answer.
void CheckAccessRightsList::Execute() {
  ListCheckResult =
      Manager().CheckAccessRightsList(ObjectGUIDs.Items(), TrusteeGUIDs.Items(), AccessRights, &ChecksResult) ? 1 : 0;
}

// The rights checked are those of SessionGUID from the parameters, not the caller's; the caller's
// session was already validated by the gate.
void CheckSessionRights::Execute() {
  const TStrings trustees = TrusteesOfSession(Service(), SessionGUID);
  CheckResult = Manager().CheckAccessRights(ObjectGUID, trustees, AccessRights) ? 1 : 0;
}

void CheckSessionRightsList::Execute() {
  const TStrings trustees = TrusteesOfSession(Service(), SessionGUID);
  ListCheckResult = Manager().CheckAccessRightsList(ObjectGUIDs.Items(), trustees, AccessRights, &ChecksResult) ? 1 : 0;
}

void GetAccessList::Execute() { Manager().GetAccessList(ObjectGUID, QueryResult); }

void QueryAccessList::Execute() {
  // NilInteger (no value given) and 0 both mean the store's default page size.
  if (BatchSize != NilInteger && BatchSize < 0)
    RaiseClientError("Error query access list. Wrong batchsize", 103, llDebug);
  Manager().QueryAccessList(Filter, BatchSize, RecordLocator, QueryResult);
}

// ---------------------------------------------------------------------------------------------
// Registration

void RegisterTessarinWebMethods(THostContext& AContext) {
  // The names given here are the names callers use. Each class is registered in both the JSON
  // methods and the stub manager of AContext.
  TWebMethodUnit("_TessarinWebMethods")
      .Add<GrantAccessToUser>("GrantAccessToUser")
      .Add<GrantAccessToGroup>("GrantAccessToGroup")
      .Add<GrantAccessToOrganization>("GrantAccessToOrganization")
      .Add<GrantAccessToPublic>("GrantAccessToPublic")
      .Add<RevokeAccessFromUser>("RevokeAccessFromUser")
      .Add<RevokeAccessFromGroup>("RevokeAccessFromGroup")
      .Add<RevokeAccessFromOrganization>("RevokeAccessFromOrganization")
      .Add<RevokeAccessFromPublic>("RevokeAccessFromPublic")
      .Add<RevokeAccess>("RevokeAccess")
      .Add<SetAccessRights>("SetAccessRights")
      .Add<SetAccessRightsList>("SetAccessRightsList")
      .Add<AssignAccessRights>("AssignAccessRights")
      .Add<CheckAccessRights>("CheckAccessRights")
      .Add<CheckAccessRightsList>("CheckAccessRightsList")
      .Add<CheckSessionRights>("CheckSessionRights")
      .Add<CheckSessionRightsList>("CheckSessionRightsList")
      .Add<GetAccessList>("GetAccessList")
      .Add<QueryAccessList>("QueryAccessList")
      .Register(AContext.JSONMethods, AContext.StubManager);
}
