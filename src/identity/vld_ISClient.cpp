/*
 * Implements the identity client: record types with deep copies and clones made through registered
 * classes, three sub-clients for sessions, accounts and spaces, and the owning TISClient. Each
 * sub-client's public method wraps a Do hook, consults a process-wide cache first when that
 * cache's switch is on, and stores a fresh answer afterwards. The hooks in these base classes
 * raise or return empty results. TISClient creates its sub-clients lazily from class functions,
 * holds the SessionId they read, and pushes fetched users and organisations into the caches. The
 * file also covers creating and destroying clients through optional procedures, and the URL and
 * cookies-version settings kept under one mutex.
 */
#include "identity/vld_ISClient.h"

#include <mutex>

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "identity/vld_ISCache.h"
#include "runtime/StringUtils.h"

// ---------------------------------------------------------------------------------------------
// Records

const TSerializableClass* ISUserAccountClass = nullptr;
const TSerializableClass* ISOrgAccountClass = nullptr;
const TSerializableClass* ISSpaceClass = nullptr;
const TSerializableClass* ISToolClass = nullptr;

// Only Name and Value are copied.
void TISParameter::CopyTo(TISParameter& AParameter) const {
  AParameter.Name = Name;
  AParameter.Value = Value;
}

// The copy is made through NewParameter and then filled by CopyTo.
std::unique_ptr<TISParameter> TISParameter::Clone() const {
  std::unique_ptr<TISParameter> result = NewParameter();
  CopyTo(*result);
  return result;
}

// Duplicate names are not checked; Find returns the first match.
TISParameter& TISParameters::Add(std::string_view AName, std::string_view AValue) {
  TISParameter& parameter = Records.AddNew();
  parameter.Name = AName;
  parameter.Value = AValue;
  return parameter;
}

void TISParameters::CopyTo(TISParameters& AParameters) const {
  // Copying into itself returns early; otherwise Clear would empty the source before the loop
  // reads it. The other list CopyTo methods keep the same guard.
  if (&AParameters == this) return;
  AParameters.Clear();
  // Each item is cloned, so the two lists share no parameter objects.
  for (int i = 0; i < Count(); ++i) AParameters.Add(GetItems(i)->Clone());
}

std::unique_ptr<TISParameters> TISParameters::Clone() const {
  std::unique_ptr<TISParameters> result = NewParameters();
  CopyTo(*result);
  return result;
}

// A linear search by name that ignores case and returns the first match, or null.
TISParameter* TISParameters::Find(std::string_view AName) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(GetItems(i)->Name, AName)) return GetItems(i);
  return nullptr;
}

std::string TISParameters::GetState_Parameter(std::string_view AName) const {
  const TISParameter* found = Find(AName);
  // An absent parameter and one with an empty value both give "".
  return found != nullptr ? found->Value : std::string();
}

void TISAssets::CopyTo(TISAssets& AAssets) const {
  if (&AAssets == this) return;
  AAssets.Clear();
  for (int i = 0; i < Count(); ++i) AAssets.Add(GetItems(i)->Clone());
}

// The last-login date comes from TISClock, so a frozen test clock gives a fixed value.
TISUserAccount::TISUserAccount() : LastLoginDate(TISClock::Now()) {}

void TISUserAccount::CopyTo(TISUserAccount& AUserAccount) const {
  if (&AUserAccount == this) return;
  AUserAccount.SessionID = SessionID;
  AUserAccount.UserID = UserID;
  AUserAccount.AccountID = AccountID;
  AUserAccount.Username = Username;
  AUserAccount.Domain = Domain;
  AUserAccount.Password = Password;
  AUserAccount.FirstName = FirstName;
  AUserAccount.LastName = LastName;
  AUserAccount.FullName = FullName;
  AUserAccount.Organisation = Organisation;
  AUserAccount.PrimaryAdministrator = PrimaryAdministrator;
  AUserAccount.Email = Email;
  AUserAccount.PasswordExpired = PasswordExpired;
  AUserAccount.LastLoginDate = LastLoginDate;
  AUserAccount.LastModifiedDate = LastModifiedDate;
  // Parameters and groups are cleared and refilled with clones rather than shared.
  Parameters.CopyTo(AUserAccount.Parameters);
  Groups.CopyTo(AUserAccount.Groups);
}

// The account is created from ISUserAccountClass, as Clone relies on.
std::unique_ptr<TISUserAccount> TISUserAccount::NewUserAccount() { return NewOfClass<TISUserAccount>(ISUserAccountClass); }

std::unique_ptr<TISUserAccount> TISUserAccount::Clone() const {
  std::unique_ptr<TISUserAccount> result = NewUserAccount();
  CopyTo(*result);
  return result;
}

void TISUserAccounts::CopyTo(TISUserAccounts& AUserAccounts) const {
  if (&AUserAccounts == this) return;
  AUserAccounts.Clear();
  for (int i = 0; i < Count(); ++i) AUserAccounts.Add(GetItems(i)->Clone());
}

void TISOrgAccount::CopyTo(TISOrgAccount& AOrgAccount) const {
  if (&AOrgAccount == this) return;
  AOrgAccount.AccountID = AccountID;
  AOrgAccount.AccountName = AccountName;
  AOrgAccount.Site = Site;
  Parameters.CopyTo(AOrgAccount.Parameters);
  Groups.CopyTo(AOrgAccount.Groups);
  // The organisation's user accounts are deep-copied too, each one through its own Clone.
  UserAccounts.CopyTo(AOrgAccount.UserAccounts);
}

std::unique_ptr<TISOrgAccount> TISOrgAccount::NewOrgAccount() { return NewOfClass<TISOrgAccount>(ISOrgAccountClass); }

std::unique_ptr<TISOrgAccount> TISOrgAccount::Clone() const {
  std::unique_ptr<TISOrgAccount> result = NewOrgAccount();
  CopyTo(*result);
  return result;
}

void TISOrgAccounts::CopyTo(TISOrgAccounts& AOrgAccounts) const {
  if (&AOrgAccounts == this) return;
  AOrgAccounts.Clear();
  for (int i = 0; i < Count(); ++i) AOrgAccounts.Add(GetItems(i)->Clone());
}

void TISTool::CopyTo(TISTool& ATool) const {
  if (&ATool == this) return;
  ATool.ToolID = ToolID;
  ATool.Name = Name;
  ATool.URL = URL;
  ATool.Category = Category;
  ATool.Order = Order;
  ATool.Visibility = Visibility;
  ATool.Language = Language;
  ATool.SpaceID = SpaceID;
  ATool.IsFooterItem = IsFooterItem;
  ATool.Parameters = Parameters;
}

std::unique_ptr<TISTool> TISTool::NewTool() { return NewOfClass<TISTool>(ISToolClass); }

std::unique_ptr<TISTool> TISTool::Clone() const {
  std::unique_ptr<TISTool> result = NewTool();
  CopyTo(*result);
  return result;
}

// Add returns the index of the new tool, so the reference points at the object the list now holds.
TISTool& TISTools::AddNewTool() { return *GetItems(Add(TISTool::NewTool())); }

void TISTools::CopyTo(TISTools& ATools) const {
  if (&ATools == this) return;
  ATools.Clear();
  for (int i = 0; i < Count(); ++i) ATools.Add(GetItems(i)->Clone());
}

void TISSpace::CopyTo(TISSpace& ASpace) const {
  if (&ASpace == this) return;
  ASpace.SpaceID = SpaceID;
  ASpace.Name = Name;
  ASpace.IsPublic = IsPublic;
  ASpace.Domain = Domain;
  ASpace.AccountID = AccountID;
  ASpace.GroupID = GroupID;
  ASpace.ParentSpaceID = ParentSpaceID;
  ASpace.DefaultLanguage = DefaultLanguage;
  // The tools are cloned one by one into the target's list.
  Tools.CopyTo(ASpace.Tools);
}

std::unique_ptr<TISSpace> TISSpace::NewSpace() { return NewOfClass<TISSpace>(ISSpaceClass); }

std::unique_ptr<TISSpace> TISSpace::Clone() const {
  std::unique_ptr<TISSpace> result = NewSpace();
  CopyTo(*result);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Sessions sub-client

const std::string& TAbstractISInterfaceClient::SessionId() const { return FOwner.SessionId; }

void TISUserSessionsClient::DoLogin(std::string_view, std::string_view, bool, TISUserAccount&) {
  // This base version always raises; Login never reaches the cache when it does.
  RaiseError("Sign in failed!", 0, llError);
}

void TISUserSessionsClient::DoLogout() {}

void TISUserSessionsClient::DoGetSessionInfo(TISUserAccount&, bool) {
  // The message includes the session id as it stands.
  RaiseError("Failed to get session: " + SessionId(), 0, llError);
}

// An empty id here means the base client knows no user.
std::string TISUserSessionsClient::DoGetUserIDBySession() { return {}; }

void TISUserSessionsClient::DoAddISEvent(std::string_view) {}

void TISUserSessionsClient::Login(std::string_view AUserName, std::string_view APassword, bool PasswordEncoded,
                                  TISUserAccount& AUserAccount) {
  TContextScope scope("TISUserSessionsClient.Login");
  // Login reaches the cache only after DoLogin has returned and filled the account.
  DoLogin(AUserName, APassword, PasswordEncoded, AUserAccount);
  // Stored under the SessionID from the reply, with UserID as user data, so Invalidate on that
  // user later drops every session of the user.
  if (cSessionCacheEnabled) SessionsCache().AddObject(AUserAccount.SessionID, AUserAccount.UserID, &AUserAccount);
}

void TISUserSessionsClient::Logout() {
  TContextScope scope("TISUserSessionsClient.Logout");
  DoLogout();
  // The cached entry is removed after DoLogout, under the owner's current SessionId.
  if (cSessionCacheEnabled) SessionsCache().KillObject(SessionId());
}

void TISUserSessionsClient::GetSessionInfo(TISUserAccount& AUserAccount, bool DontUseCache) {
  TContextScope scope("TISUserSessionsClient.GetSessionInfo");
  const std::string sessionId = SessionId();
  // A blank session raises a client error before any cache or service access.
  if (sessionId.empty()) RaiseClientError(cBlankSessionMessage, -1, llDebug);
  // The switch is read once, so the lookup and the store below agree even if it changes meanwhile.
  const bool useCache = cSessionCacheEnabled;
  // DontUseCache skips only the lookup; the fresh answer is still stored below.
  if (useCache && !DontUseCache && SessionsCache().GetObject(sessionId, AUserAccount)) return;
  // The account is checked below against the requested id, ignoring case.
  DoGetSessionInfo(AUserAccount, DontUseCache);
  // Both identifiers are credentials (the requested one is valid at the service): the error is
  // logged, so it shows them masked.
  if (!SameText(sessionId, AUserAccount.SessionID))
    RaiseError("Bad Session ID! Expected %s, Got %s", {MaskSecret(sessionId), MaskSecret(AUserAccount.SessionID)}, 0,
               llError);
  // Stored under the requested session id, and only after that check has passed.
  if (useCache) SessionsCache().AddObject(sessionId, AUserAccount.UserID, &AUserAccount);
}

std::string TISUserSessionsClient::GetUserIDBySession(bool DontUseCache) {
  TContextScope scope("TISUserSessionsClient.GetUserIDBySession");
  // A blank session raises here as well, before the cache or the hook is consulted.
  if (SessionId().empty()) RaiseClientError(cBlankSessionMessage, -1, llDebug);
  // With the cache off or bypassed, the answer comes straight from the hook.
  if (!cSessionCacheEnabled || DontUseCache) return DoGetUserIDBySession();
  // A session the cache does not hold (or no longer) is asked for at the identity service: an
  // empty answer would read as "no such session" for a valid one.
  TISUserAccount cached;
  // The account is read only to get its UserID; a hit also renews the entry's last-use time.
  return SessionsCache().GetObject(SessionId(), cached) ? cached.UserID : DoGetUserIDBySession();
}

// ---------------------------------------------------------------------------------------------
// Accounts sub-client

void TISUserAccountsClient::DoGetUserAccount(TISUserAccount&, bool) {
  // The base hooks raise; GetUserAccount and GetOrgAccount pass that on.
  RaiseError("Failed to get user account", 0, llError);
}

void TISUserAccountsClient::DoGetOrgAccount(TISOrgAccount&, bool) { RaiseError("Failed to get org account", 0, llError); }

void TISUserAccountsClient::DoQueryFullUserDetails(std::string_view, TISUserAccount&) {
  RaiseError("Failed to get full user details", 0, llError);
}

// A null list means no answer, and QueryUsers caches nothing.
std::unique_ptr<TISUserAccounts> TISUserAccountsClient::DoQueryUsers(const TStrings&) { return nullptr; }

std::unique_ptr<TISOrgAccounts> TISUserAccountsClient::DoQueryOrganisations(const TStrings&) { return nullptr; }

std::string TISUserAccountsClient::GetApplicationInstanceId() {
  // Answered from the catalog's QuappGUID, not by the identity service.
  return RunInstrumented("TISUserAccountsClient.GetApplicationInstanceId", [] { return Catalog().QuappGUID; });
}

// AEmail is cleared, so the caller never sees a stale address.
void TISUserAccountsClient::ResetPassword(std::string_view, std::string& AEmail) { AEmail.clear(); }

void TISUserAccountsClient::ChangePassword(std::string_view) {}

void TISUserAccountsClient::GetUserAccount(TISUserAccount& AUserAccount, bool DontUseCache) {
  // This method consults no cache itself; DontUseCache is only passed to the hook.
  RunInstrumented("TISUserAccountsClient.GetUserAccount", [&] { DoGetUserAccount(AUserAccount, DontUseCache); });
}

void TISUserAccountsClient::GetOrgAccount(TISOrgAccount& AOrgAccount, bool DontUseCache) {
  RunInstrumented("TISUserAccountsClient.GetOrgAccount", [&] { DoGetOrgAccount(AOrgAccount, DontUseCache); });
}

// Sessions are keyed by session id with the user id as user data, so they are dropped by
// Invalidate; the user cache is keyed by user id and dropped by KillObject.
void TISUserAccountsClient::DropCachedUser(std::string_view AUserID) {
  if (cSessionCacheEnabled) SessionsCache().Invalidate(AUserID);
  if (cUserCacheEnabled) UserCache().KillObject(AUserID);
}

void TISUserAccountsClient::ActivateUserAccount(std::string_view AUserID, std::string_view, std::string_view,
                                                std::string_view) {
  // Only the cached copies of the user are dropped; the other arguments are not used.
  RunInstrumented("TISUserAccountsClient.ActivateUserAccount", [&] { DropCachedUser(AUserID); });
}

void TISUserAccountsClient::UpdateUserAccount(TISUserAccount& AUserAccount) {
  RunInstrumented("TISUserAccountsClient.UpdateUserAccount", [&] {
    // Cached sessions would hold the old account, so they are dropped before the new one is stored
    // in the user cache.
    if (cSessionCacheEnabled) SessionsCache().Invalidate(AUserAccount.UserID);
    FOwner.UpdateUser(AUserAccount);
  });
}

// The base version creates nothing and returns an empty id.
std::string TISUserAccountsClient::CreateUserAccount(TISUserAccount&) { return {}; }

bool TISUserAccountsClient::AddUserAccount(TISUserAccount&, std::string& AUserId) {
  // The id is cleared before false is returned, so a caller never reads a stale one.
  AUserId.clear();
  return false;
}

void TISUserAccountsClient::DeactivateUserAccount(std::string_view UserID) {
  // Like ActivateUserAccount, this only drops the cached copies.
  RunInstrumented("TISUserAccountsClient.DeactivateUserAccount", [&] { DropCachedUser(UserID); });
}

void TISUserAccountsClient::DeleteUserAccount(std::string_view UserID) {
  // Drops the sessions and the user-cache entry of UserID.
  RunInstrumented("TISUserAccountsClient.DeleteUserAccount", [&] { DropCachedUser(UserID); });
}

void TISUserAccountsClient::LogoutUserAccount(std::string_view UserID) {
  // Dropping the user's sessions makes a later GetSessionInfo ask the hook.
  RunInstrumented("TISUserAccountsClient.LogoutUserAccount", [&] { DropCachedUser(UserID); });
}

void TISUserAccountsClient::QueryFullUserDetails(std::string_view UserID, TISUserAccount& AUserAccount,
                                                 bool ACheckCache) {
  RunInstrumented("TISUserAccountsClient.QueryFullUserDetails", [&] {
    // ACheckCache enables the lookup, the opposite sense of DontUseCache elsewhere; a fetched
    // answer is always stored.
    if (ACheckCache && cUserCacheEnabled && UserCache().GetObject(UserID, AUserAccount)) return;
    DoQueryFullUserDetails(UserID, AUserAccount);
    FOwner.UpdateUser(AUserAccount);
  });
}

std::unique_ptr<TISUserAccounts> TISUserAccountsClient::GetUsersFromCache(const TStrings& Guids) {
  // Null stands for "not fully cached" and sends QueryUsers to the hook; an empty Guids list gives
  // null too.
  if (!cUserCacheEnabled || Guids.empty()) return nullptr;
  auto result = TISUserAccounts::NewUserAccounts();
  for (const std::string& guid : Guids) {
    std::unique_ptr<TISUserAccount> user = TISUserAccount::NewUserAccount();
    // All or nothing: with three ids and the second missing, the result is null, yet the first
    // entry's last-use time has already been renewed.
    if (!UserCache().GetObject(guid, *user)) return nullptr;
    result->Add(std::move(user));
  }
  return result;
}

std::unique_ptr<TISOrgAccounts> TISUserAccountsClient::GetOrganisationsFromCache(const TStrings& Guids) {
  if (!cOrgCacheEnabled || Guids.empty()) return nullptr;
  // Organisations follow the same all-or-nothing rule as GetUsersFromCache.
  auto result = TISOrgAccounts::NewOrgAccounts();
  for (const std::string& guid : Guids) {
    std::unique_ptr<TISOrgAccount> organisation = TISOrgAccount::NewOrgAccount();
    if (!OrgCache().GetObject(guid, *organisation)) return nullptr;
    result->Add(std::move(organisation));
  }
  return result;
}

std::unique_ptr<TISUserAccounts> TISUserAccountsClient::QueryUsers(const TStrings& Guids, bool DontUseCache) {
  return RunInstrumented("TISUserAccountsClient.QueryUsers", [&] {
    std::unique_ptr<TISUserAccounts> result;
    // DontUseCache skips the cache lookup, but an answer from the hook is still stored.
    if (!DontUseCache) result = GetUsersFromCache(Guids);
    if (!result) {
      result = DoQueryUsers(Guids);
      // The users are added by UserID through UserCache().AddObjects.
      if (result) FOwner.UpdateUsers(*result);
    }
    return result;
  });
}

std::unique_ptr<TISUserAccounts> TISUserAccountsClient::QueryUsers(std::string_view, std::string_view, bool, int32_t) {
  // This overload always returns null.
  return nullptr;
}

std::unique_ptr<TISOrgAccounts> TISUserAccountsClient::QueryOrganisations(const TStrings& Guids) {
  return RunInstrumented("TISUserAccountsClient.QueryOrganisations", [&] {
    // This query has no way to bypass the cache; any organisation missing from the cache sends the
    // whole list to the hook.
    std::unique_ptr<TISOrgAccounts> result = GetOrganisationsFromCache(Guids);
    if (!result) {
      result = DoQueryOrganisations(Guids);
      if (result) FOwner.UpdateOrganisations(*result);
    }
    return result;
  });
}

// Both QueryGroups overloads return null.
std::unique_ptr<TISAssets> TISUserAccountsClient::QueryGroups(const TStrings&) { return nullptr; }

std::unique_ptr<TISAssets> TISUserAccountsClient::QueryGroups(std::string_view) { return nullptr; }

// All four reputation calls return Points unchanged and keep no balance.
int32_t TISUserAccountsClient::GainReputationPoints(std::string_view, int32_t Points) { return Points; }
int32_t TISUserAccountsClient::SpendReputationPoints(std::string_view, int32_t Points) { return Points; }
int32_t TISUserAccountsClient::GainReputationPointsForUser(std::string_view, int32_t Points) { return Points; }
int32_t TISUserAccountsClient::SpendReputationPointsForUser(std::string_view, int32_t Points) { return Points; }

bool TISUserAccountsClient::CreateGroup(std::string_view, std::string& AGroupId) {
  // The id is cleared before false is returned.
  AGroupId.clear();
  return false;
}

// Every group operation here reports false.
bool TISUserAccountsClient::DeleteGroup(std::string_view) { return false; }
bool TISUserAccountsClient::UpdateGroup(std::string_view, std::string_view) { return false; }
bool TISUserAccountsClient::AddUsersToGroup(std::string_view, std::string_view) { return false; }
bool TISUserAccountsClient::RemoveUsersFromGroup(std::string_view, std::string_view) { return false; }
bool TISUserAccountsClient::AddUserToGroups(std::string_view, std::string_view) { return false; }
bool TISUserAccountsClient::RemoveUserFromGroups(std::string_view, std::string_view) { return false; }

void TISUserAccountsClient::UpdateOrgAccount(TISOrgAccount& AOrgAccount) {
  // Only the organisation cache is updated; the user and session caches are not touched.
  RunInstrumented("TISUserAccountsClient.UpdateOrgAccount", [&] { FOwner.UpdateOrganisation(AOrgAccount); });
}

// ---------------------------------------------------------------------------------------------
// Spaces sub-client

namespace {
// The space cache rule: a hit under AKey answers; otherwise AFetch, whose found answer is cached.
template <class TRecordType, class TFetch>
bool CachedSpaceLookup(std::string_view AContext, const std::string& AKey, TRecordType& ARecord, TFetch AFetch) {
  // A hit answers true with ARecord filled. A failed fetch answers false and caches nothing. A
  // successful fetch is cached under AKey with empty user data, so Invalidate never removes it.
  return RunInstrumented(AContext, [&] {
    // Keys ignore case, so "Space" + "A1" and "space" + "a1" hit the same entry.
    if (cSpaceCacheEnabled && SpaceCache().GetObject(AKey, ARecord)) return true;
    if (!AFetch()) return false;
    if (cSpaceCacheEnabled) SpaceCache().AddObject(AKey, "", &ARecord);
    return true;
  });
}
}  // namespace

// The base hooks find nothing, so nothing is ever cached through them.
bool TISUserSpacesClient::DoGetUserSpaces(TISSpaces&) { return false; }
bool TISUserSpacesClient::DoGetSpace(std::string_view, TISSpace&) { return false; }
bool TISUserSpacesClient::DoGetSpaceByDomain(std::string_view, TISSpace&) { return false; }

bool TISUserSpacesClient::GetUserSpaces(TISSpaces& ASpaces) {
  // The key is the prefix plus the session id, for example "Sessionabc", so each session has its
  // own space list.
  return CachedSpaceLookup("TISUserSpacesClient.GetUserSpaces", "Session" + SessionId(), ASpaces,
                           [&] { return DoGetUserSpaces(ASpaces); });
}

bool TISUserSpacesClient::GetSpace(std::string_view SpaceID, TISSpace& ASpace) {
  // The "Space" and "Domain" prefixes keep a space id and a domain with the same text apart.
  return CachedSpaceLookup("TISUserSpacesClient.GetSpace", "Space" + std::string(SpaceID), ASpace,
                           [&] { return DoGetSpace(SpaceID, ASpace); });
}

bool TISUserSpacesClient::GetSpaceByDomain(std::string_view Domain, TISSpace& ASpace) {
  return CachedSpaceLookup("TISUserSpacesClient.GetSpaceByDomain", "Domain" + std::string(Domain), ASpace,
                           [&] { return DoGetSpaceByDomain(Domain, ASpace); });
}

// ---------------------------------------------------------------------------------------------
// The client

TISClient::~TISClient() = default;

void TISClient::InvalidateCache() {
  // Only the caches whose switch is on are cleared.
  if (cSessionCacheEnabled) SessionsCache().Clear();
  if (cUserCacheEnabled) UserCache().Clear();
  if (cOrgCacheEnabled) OrgCache().Clear();
  if (cSpaceCacheEnabled) SpaceCache().Clear();
}

TISUserAccountsClientClass TISClient::UserAccountsClass() const {
  // The getter below calls this factory with the client itself.
  return &CreateInterfaceClient<TISUserAccountsClient, TISUserAccountsClient>;
}

TISUserSessionsClientClass TISClient::UserSessionsClass() const {
  return &CreateInterfaceClient<TISUserSessionsClient, TISUserSessionsClient>;
}

TISUserSpacesClientClass TISClient::UserSpacesClass() const {
  return &CreateInterfaceClient<TISUserSpacesClient, TISUserSpacesClient>;
}

// The base check does nothing and never raises.
void TISClient::CheckConnection() {}

std::string TISClient::OwnerAccountId() { return {}; }

void TISClient::ValidateRequest(std::string_view SessionID, bool DontUseCache, TISUserAccount& AUser) {
  // A request is validated only through its session.
  ValidateSession(SessionID, DontUseCache, AUser);
}

void TISClient::ValidateSession(std::string_view SessionID, bool DontUseCache, TISUserAccount& AUser) {
  // A blank id raises before SessionId is overwritten.
  if (SessionID.empty()) RaiseClientError(cBlankSessionMessage, -1, llDebug);
  // The sub-client reads the owner's SessionId, so it must be set before GetSessionInfo; it stays
  // set after the call.
  SessionId = SessionID;
  UserSessions().GetSessionInfo(AUser, DontUseCache);
}

TISUserAccountsClient& TISClient::GetProperty_UserAccounts() {
  // Created once on first access and then reused for the client's lifetime.
  if (!FUserAccounts) FUserAccounts = UserAccountsClass()(*this);
  return *FUserAccounts;
}

TISUserSessionsClient& TISClient::GetProperty_UserSessions() {
  // Built through UserSessionsClass() on the first access only.
  if (!FUserSessions) FUserSessions = UserSessionsClass()(*this);
  return *FUserSessions;
}

TISUserSpacesClient& TISClient::GetProperty_UserSpaces() {
  // Reused after the first access, like the other two sub-clients.
  if (!FUserSpaces) FUserSpaces = UserSpacesClass()(*this);
  return *FUserSpaces;
}

void TISClient::UpdateUser(const TISUserAccount& AUserAccount) {
  // Stored under UserID with empty user data, so Invalidate with a user id leaves it alone;
  // DropCachedUser removes it with KillObject.
  if (cUserCacheEnabled) UserCache().AddObject(AUserAccount.UserID, "", &AUserAccount);
}

void TISClient::UpdateOrganisation(const TISOrgAccount& AOrgAccount) {
  // Stored under AccountID, replacing any earlier record.
  if (cOrgCacheEnabled) OrgCache().AddObject(AOrgAccount.AccountID, "", &AOrgAccount);
}

void TISClient::UpdateUsers(const TISUserAccounts& AUserAccounts) {
  // Bulk insertion keys each account by UserID and skips items without one.
  if (cUserCacheEnabled) UserCache().AddObjects(AUserAccounts.Users);
}

void TISClient::UpdateOrganisations(const TISOrgAccounts& AOrgAccounts) {
  // Each organisation is keyed by AccountID.
  if (cOrgCacheEnabled) OrgCache().AddObjects(AOrgAccounts.Organisations);
}

// ---------------------------------------------------------------------------------------------
// Obtaining a client

TISClientClass ISClientClass = nullptr;
TCreateISClientProc CreateISClientProc;
TDestroyISClientProc DestroyISClientProc;

// A TISClientPtr deleting its client goes through DestroyISClient, so a registered destroy
// procedure applies to it too.
void TISClientDestroyer::operator()(TISClient* AClient) const { DestroyISClient(std::unique_ptr<TISClient>(AClient)); }

TISClientPtr CreateISClient(TCustomObjectServer* ASoapServer) {
  // A creation procedure takes precedence over ISClientClass; only the procedure sees ASoapServer.
  // With neither set, the result is null.
  if (CreateISClientProc) return TISClientPtr(CreateISClientProc(ASoapServer).release());
  if (ISClientClass != nullptr) return TISClientPtr(ISClientClass().release());
  return nullptr;
}

void DestroyISClient(std::unique_ptr<TISClient> AClient) {
  // A null client is ignored.
  if (!AClient) return;
  // A registered procedure takes ownership; otherwise the unique_ptr deletes the client on return.
  if (DestroyISClientProc)
    DestroyISClientProc(std::move(AClient));
  // otherwise the client ends here
}

namespace {
// Guards the identity-service URL and the cookies version.
std::mutex gSettingsLock;
// Built on first use, so a start-up that sets them never meets them unconstructed.
std::string& ISUrl() {
  static std::string url(cDefaultISUrl);
  return url;
}
std::string& CookiesVersion() {
  static std::string version = "2";
  return version;
}
}  // namespace

// A copy is returned under the lock, so a caller never reads the string while another thread
// replaces it.
std::string GetIdentityServiceURL() {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  return ISUrl();
}

void SetIdentityServiceURL(std::string_view AUrl) {
  // An empty URL keeps the current one, whereas SetCookiesVersion accepts an empty value.
  if (AUrl.empty()) return;
  std::lock_guard<std::mutex> lock(gSettingsLock);
  ISUrl() = AUrl;
}

void SetCookiesVersion(std::string_view AVersion) {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  // Unlike the URL setter, an empty version is stored as given.
  CookiesVersion() = AVersion;
}

std::string GetCookiesVersion() {
  // Returns a copy under the same lock as the URL.
  std::lock_guard<std::mutex> lock(gSettingsLock);
  return CookiesVersion();
}
