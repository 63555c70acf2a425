/*
 * Implements the identity pass-through operations and registers them for both endpoints. Prepare
 * makes the call's identity client, and ExecuteActions then runs ValidateRequest before the base
 * actions. In the secure operations, ValidateRequest checks the SessionID parameter and fills
 * SessionInfo. Texts that arrived as the framework's nil text are blanked by GivenText and
 * ClearAbsentTexts before they reach the client. Operations with a result record wrap their client
 * call in RunForResult, so a thrown error becomes Success 0 with its message; the others let it
 * escape.
 */
#include "identity/vld_ISClientMethods.h"

#include <exception>

#include "diagnostics/SystemExceptions.h"
#include "hosting/HostContext.h"
#include "serialisation/SystemSerialiser.h"

namespace {

// A text parameter that JSON left absent reads as the framework's nil text; here it means "none
// given" and is never sent on to the identity service.
std::string GivenText(const std::string& AValue) { return AValue == NilString ? std::string() : AValue; }

// The same for every text member of a record read from the request (its nested records keep
// theirs; the identity records' own lists carry no absent texts the service would store).
void ClearAbsentTexts(TSerializable& ARecord, const TFieldTable& AFields) {
  // Only fkString entries are touched, through their storage inside ARecord, so nested objects and
  // other kinds keep whatever the request gave them.
  for (const TFieldDef& field : AFields)
    if (field.Kind == TFieldKind::fkString) {
      auto* text = static_cast<std::string*>(field.Address(ARecord));
      if (*text == NilString) text->clear();
    }
}

// Only an explicit true counts: an absent flag (NilBoolean) is false.
bool IsTrue(TBoolean AValue) { return AValue == 1; }

// Runs AAction (returning the call's success); an exception it raises becomes Success false and
// its message, and the call itself succeeds.
template <class TAction>
void RunForResult(TISResult& AResult, TAction&& AAction) {
  try {
    // An action that returns false also gives Success 0, but with an empty Message, unlike one
    // that throws.
    AResult.Success = AAction() ? 1 : 0;
    // Cleared so a successful or false result never carries text left in the record.
    AResult.Message.clear();
  } catch (const std::exception& E) {
    // Only std::exception-derived errors are caught; anything else still escapes as the endpoint's
    // fault.
    AResult.Success = 0;
    AResult.Message = E.what();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bases

void TAbstractWebMethod::Prepare() {
  // Every later ISClient-> use relies on this call having succeeded, since a null client raises
  // here instead.
  ISClient = CreateISClient(&HTTPServer);
  if (!ISClient) RaiseError("No identity client is registered", 0, llError);
}

void TAbstractWebMethod::ExecuteActions() {
  // A failed session check throws here, so Execute never runs and no operation reaches the
  // identity service.
  ValidateRequest();
  TWebMethod::ExecuteActions();
}

// SessionInfo is allocated up front because CheckSession fills it by reference.
TSecureWebMethod::TSecureWebMethod(TCustomObjectServer& AServer)
    : TWebMethod(AServer), SessionInfo(TISUserAccount::NewUserAccount()) {}

TSecureWebMethod::~TSecureWebMethod() = default;

void TSecureWebMethod::ValidateRequest() {
  TContextScope scope("TSecureWebMethod.ValidateRequest()");
  // An absent SessionID becomes empty, which the client refuses as blank.
  ValidateSession(GivenText(SessionID));
}

// Secure operations trust the session cache by default; ISGetSessionInfo overrides this.
void TSecureWebMethod::ValidateSession(const std::string& ASessionID) { CheckSession(ASessionID, false); }

void TSecureWebMethod::CheckSession(const std::string& ASessionID, bool ADontUseCache) {
  TContextScope scope("TSecureWebMethod.ValidateSession()");
  // The client refuses an empty identifier itself ("Access denied! ...", -1) before any lookup.
  ISClient->ValidateRequest(ASessionID, ADontUseCache, *SessionInfo);
}

// ---------------------------------------------------------------------------------------------
// The operations

void ISLogin::Execute() {
  TContextScope scope("ISLogin.Execute()");
  const std::string session = GivenText(SessionID);
  if (!session.empty()) {
    try {
      TContextScope bySession("Logging in by SessionID");
      // A separate account is used so that a failed session check leaves UserAccount untouched for
      // the credential login.
      std::unique_ptr<TISUserAccount> account = TISUserAccount::NewUserAccount();
      // DontUseCache true makes the identity service itself confirm the session, so a cached entry
      // alone does not log the caller in.
      ISClient->ValidateRequest(session, /*DontUseCache=*/true, *account);
      account->CopyTo(UserAccount);
      return;
    } catch (const std::exception&) {
      // a session that is not (or no longer) valid: log in with the credentials instead
    }
  }
  // Reached when no session was given or its check threw; errors from Login are not caught and
  // become the fault.
  ISClient->UserSessions().Login(GivenText(Username), GivenText(Password), IsTrue(PasswordEncoded), UserAccount);
}

void ISResetPassword::Execute() {
  TContextScope scope("ISResetPassword.Execute()");
  // The client fills this, but nothing reads it afterwards.
  std::string email;  // not passed on
  ISClient->UserAccounts().ResetPassword(GivenText(UserName), email);
}

void ISLogout::Execute() {
  TContextScope scope("ISLogOut.Execute()");
  ISClient->UserSessions().Logout();
}

void ISUpdatePassword::Execute() {
  TContextScope scope("ISUpdatePassword.Execute()");
  ISClient->UserAccounts().ChangePassword(GivenText(Password));
}

// An absent DontUseCache counts as false, so the cache is used.
void ISGetSessionInfo::ValidateSession(const std::string& ASessionID) { CheckSession(ASessionID, IsTrue(DontUseCache)); }

void ISGetSessionInfo::Execute() {
  TContextScope scope("ISGetSessionInfo.Execute()");
  // No identity call happens here; the answer is the account ValidateRequest already filled.
  SessionInfo->CopyTo(UserAccount);
}

void ISDeleteUserAccount::Execute() {
  TContextScope scope("ISDeleteUserAccount.Execute()");
  RunForResult(DeleteResult, [&] {
    // The client call returns nothing, so success means only that it did not throw.
    ISClient->UserAccounts().DeleteUserAccount(GivenText(UserID));
    return true;
  });
}

void ISLogoutUserAccount::Execute() {
  TContextScope scope("ISLogoutUserAccount.Execute()");
  RunForResult(LogoutResult, [&] {
    ISClient->UserAccounts().LogoutUserAccount(GivenText(UserID));
    return true;
  });
}

void ISGetUserAccount::Execute() {
  TContextScope scope("ISGetUserAccount.Execute()");
  RunForResult(UserResult, [&] {
    std::unique_ptr<TISUserAccount> account = TISUserAccount::NewUserAccount();
    // The answer is copied only after the lookup succeeds, so on failure UserAccount stays as
    // constructed.
    ISClient->UserAccounts().GetUserAccount(*account, /*DontUseCache=*/false);
    account->CopyTo(UserAccount);
    return true;
  });
}

void ISCreateUserAccount::Execute() {
  TContextScope scope("ISCreateUserAccount.Execute()");
  // Blanked before the call, so nil texts from the request are not passed to the identity service.
  // This operation has no session check.
  ClearAbsentTexts(UserAccount, TISUserAccount::FieldTable());
  RunForResult(CreateResult, [&] {
    CreateResult.Id = ISClient->UserAccounts().CreateUserAccount(UserAccount);
    return true;
  });
}

void ISAddUserAccount::Execute() {
  TContextScope scope("ISCreateUserAccount.Execute()");
  ClearAbsentTexts(UserAccount, TISUserAccount::FieldTable());
  // The client's boolean becomes Success, and it writes the new identifier into AddResult.Id.
  RunForResult(AddResult, [&] { return ISClient->UserAccounts().AddUserAccount(UserAccount, AddResult.Id); });
}

void ISUpdateUserAccount::Execute() {
  TContextScope scope("ISUpdateUserAccount.Execute()");
  ClearAbsentTexts(UserAccount, TISUserAccount::FieldTable());
  RunForResult(UpdateResult, [&] {
    ISClient->UserAccounts().UpdateUserAccount(UserAccount);
    return true;
  });
}

void ISQueryUserAccount::Execute() {
  TContextScope scope("ISQueryUserAccount.Execute()");
  RunForResult(QueryResult, [&] {
    std::unique_ptr<TISUserAccounts> found =
        ISClient->UserAccounts().QueryUsers(GivenText(Query), GivenText(AccountId), IsTrue(Exact), /*MaxCount=*/0);
    // A null result leaves the list empty but still counts as success.
    if (found) found->CopyTo(QueryResult.UserAccounts);
    return true;
  });
}

void ISCreateGroup::Execute() {
  TContextScope scope("ISCreateGroup.Execute()");
  // CreateGroup's boolean becomes Success; the identifier lands in CreateResult.Id.
  RunForResult(CreateResult, [&] { return ISClient->UserAccounts().CreateGroup(GivenText(GroupName), CreateResult.Id); });
}

void ISDeleteGroup::Execute() {
  TContextScope scope("ISDeleteGroup.Execute()");
  RunForResult(DeleteResult, [&] { return ISClient->UserAccounts().DeleteGroup(GivenText(GroupId)); });
}

void ISGetOrgAccount::Execute() {
  TContextScope scope("ISGetOrgAccount.Execute()");
  RunForResult(OrgResult, [&] {
    std::unique_ptr<TISOrgAccount> account = TISOrgAccount::NewOrgAccount();
    ISClient->UserAccounts().GetOrgAccount(*account, /*DontUseCache=*/false);
    account->CopyTo(OrgAccount);
    return true;
  });
}

void ISUpdateOrgAccount::Execute() {
  TContextScope scope("ISUpdateOrgAccount.Execute()");
  ClearAbsentTexts(OrgAccount, TISOrgAccount::FieldTable());
  RunForResult(UpdateResult, [&] {
    ISClient->UserAccounts().UpdateOrgAccount(OrgAccount);
    return true;
  });
}

void ISGetUserSpaces::Execute() {
  TContextScope scope("ISGetUserSpaces.Execute()");
  RunForResult(GetResult, [&] {
    TISSpaces spaces;
    ISClient->UserSpaces().GetUserSpaces(spaces);
    // Spaces is cleared only after GetUserSpaces returns, so a throwing call leaves Spaces as it
    // was.
    Spaces.Clear();
    // Items are cloned rather than taken from the local list, which is destroyed when the lambda
    // returns.
    for (int i = 0; i < spaces.Count(); ++i) Spaces.Add(spaces.GetItems(i)->Clone());
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// Registration

void RegisterISClientMethods(THostContext& AContext) {
  // An operation declared in the header but not added here is exposed on neither endpoint. The
  // unit name is also the SOAP stub name.
  TWebMethodUnit("_vld_ISClientMethods")
      .Add<ISLogin>("ISLogin")
      .Add<ISResetPassword>("ISResetPassword")
      .Add<ISLogout>("ISLogout")
      .Add<ISUpdatePassword>("ISUpdatePassword")
      .Add<ISGetSessionInfo>("ISGetSessionInfo")
      .Add<ISDeleteUserAccount>("ISDeleteUserAccount")
      .Add<ISLogoutUserAccount>("ISLogoutUserAccount")
      .Add<ISGetUserAccount>("ISGetUserAccount")
      .Add<ISCreateUserAccount>("ISCreateUserAccount")
      .Add<ISAddUserAccount>("ISAddUserAccount")
      .Add<ISUpdateUserAccount>("ISUpdateUserAccount")
      .Add<ISQueryUserAccount>("ISQueryUserAccount")
      .Add<ISCreateGroup>("ISCreateGroup")
      .Add<ISDeleteGroup>("ISDeleteGroup")
      .Add<ISGetOrgAccount>("ISGetOrgAccount")
      .Add<ISUpdateOrgAccount>("ISUpdateOrgAccount")
      .Add<ISGetUserSpaces>("ISGetUserSpaces")
      .Register(AContext.JSONMethods, AContext.StubManager);
}
