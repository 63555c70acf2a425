/*
 * Implements the identity-service clients (sessions, user and organisation accounts, groups,
 * spaces) on top of a SOAP proxy. Every operation builds a fresh proxy through the owning
 * TISRemoteClient's CreateRemoteIntf, optionally puts the owner's SessionId into its header, makes
 * one call, then reads the proxy's fault string to raise errors or return false. Converter
 * functions copy between the transport records (TIDS_*) and the model objects (TIS*) in both
 * directions. Paged queries repeat a call, feeding back a record locator until the service reports
 * completion. Each sub-client casts its owner to TISRemoteClient in its constructor, so only a
 * TISRemoteClient can own one.
 */
#include "identity/vld_ISRemoteClient.h"


#include "diagnostics/SystemExceptions.h"
#include "hosting/HttpRequest.h"
#include "identity/vld_ISCache.h"
#include "identity/vld_ISMD5.h"
#include "runtime/StringUtils.h"

using TProxy = TIdentityManagerServiceSoapIntf;

// ---------------------------------------------------------------------------------------------
// Converters

namespace {
// Appends each non-null record as a name/value pair without clearing AParameters first, so callers
// that replace parameters clear them beforehand.
void SetParameters_FromIDS(TISParameters& AParameters, const TIDS_Parameters& AValue) {
  for (int i = 0; i < AValue.Records.Count(); ++i) {
    const TIDS_Parameter* item = AValue.Records.GetItems(i);
    if (item != nullptr) AParameters.Add(item->Name, item->Value);
  }
}

// Each non-null group record becomes a new TISParameters owned by AGroups; existing groups stay
// and new ones are appended.
void AppendGroups_FromIDS(TISAssets& AGroups, const TIDS_Assets& AValue) {
  for (int i = 0; i < AValue.Records.Count(); ++i) {
    const TIDS_Parameters* group = AValue.Records.GetItems(i);
    if (group == nullptr) continue;
    auto parameters = std::make_unique<TISParameters>();
    SetParameters_FromIDS(*parameters, *group);
    AGroups.Add(std::move(parameters));
  }
}

// Replaces AValue's records with one record per parameter, in the same order.
void SetIDSParameters_FromParameters(TIDS_Parameters& AValue, const TISParameters& AParameters) {
  AValue.Records.Clear();
  for (int i = 0; i < AParameters.Count(); ++i) {
    TIDS_Parameter& item = AValue.Records.AddNew();
    item.Name = AParameters.GetItems(i)->Name;
    item.Value = AParameters.GetItems(i)->Value;
  }
}
}  // namespace

// The owner argument is unused here. Username falls back to Email when the service sends no user
// name.
void TISRemoteAccountSetter::SetUserAccount_FromUser(TISRemoteClient&, TISUserAccount& AUserAccount,
                                                     const TIDS_User& AValue) const {
  AUserAccount.UserID = AValue.UserId;
  AUserAccount.AccountID = AValue.AccountId;
  AUserAccount.Email = AValue.Email;
  AUserAccount.FirstName = AValue.FirstName;
  AUserAccount.LastName = AValue.LastName;
  AUserAccount.FullName = AValue.FullName;
  AUserAccount.Organisation = AValue.Organisation;
  AUserAccount.Domain = AValue.Domain;
  AUserAccount.PrimaryAdministrator = AValue.PrimaryAdministrator;
  AUserAccount.LastModifiedDate = AValue.LastModifiedDate;
  AUserAccount.Username = AValue.UserName.empty() ? AValue.Email : AValue.UserName;
  // A missing FullName is rebuilt from the name parts; FirstName "Ann" with an empty LastName
  // gives "Ann " and then "Ann" after Trim.
  if (AUserAccount.FullName.empty()) AUserAccount.FullName = Trim(AValue.FirstName + " " + AValue.LastName);
  // Stamped with the current time; SetUserAccount_FromLoginResult replaces this with the service's
  // LastUseDate.
  AUserAccount.LastLoginDate = TISClock::Now();
  // Parameters are replaced, but Groups are only appended to, so converting into an account that
  // already has groups keeps them.
  AUserAccount.Parameters.Clear();
  SetParameters_FromIDS(AUserAccount.Parameters, AValue.Parameters);
  AppendGroups_FromIDS(AUserAccount.Groups, AValue.Groups);
}

// The user fields are set first, because that step stamps LastLoginDate, which the session fields
// below then overwrite.
void TISRemoteAccountSetter::SetUserAccount_FromLoginResult(TISRemoteClient& ARemoteISClient,
                                                            TISUserAccount& AUserAccount,
                                                            const TIDS_LoginResult& AValue) const {
  SetUserAccount_FromUser(ARemoteISClient, AUserAccount, AValue.User);
  AUserAccount.SessionID = AValue.SessionId;
  AUserAccount.LastLoginDate = AValue.LastUseDate;
  // Every successful login or session lookup resets PasswordExpired to 0.
  AUserAccount.PasswordExpired = 0;
}

// Parameters are replaced. Groups and user accounts are appended to the existing lists, and each
// non-null user goes through the same rules as SetUserAccount_FromUser.
void TISRemoteAccountSetter::SetOrgAccount_FromAccount(TISRemoteClient& ARemoteISClient, TISOrgAccount& AAccount,
                                                       const TIDS_Account& AValue) const {
  AAccount.AccountID = AValue.AccountId;
  AAccount.AccountName = AValue.AccountName;
  AAccount.Site = AValue.Site;
  AAccount.Parameters.Clear();
  SetParameters_FromIDS(AAccount.Parameters, AValue.Parameters);
  AppendGroups_FromIDS(AAccount.Groups, AValue.Groups);
  for (int i = 0; i < AValue.Users.Records.Count(); ++i) {
    const TIDS_User* user = AValue.Users.Records.GetItems(i);
    if (user == nullptr) continue;
    std::unique_ptr<TISUserAccount> account = TISUserAccount::NewUserAccount();
    SetUserAccount_FromUser(ARemoteISClient, *account, *user);
    AAccount.UserAccounts.Add(std::move(account));
  }
}

// Copies the scalar fields, then appends one tool per non-null record to the space's existing
// Tools.
void TISRemoteSpaceSetter::SetSpace_FromIDSSpace(TISRemoteClient&, TISSpace& ASpace, const TIDS_Space& AValue) const {
  ASpace.SpaceID = AValue.SpaceID;
  ASpace.Name = AValue.Name;
  ASpace.IsPublic = AValue.IsPublic;
  ASpace.Domain = AValue.Domain;
  ASpace.AccountID = AValue.AccountID;
  ASpace.GroupID = AValue.GroupID;
  ASpace.ParentSpaceID = AValue.ParentSpaceID;
  ASpace.DefaultLanguage = AValue.DefaultLanguage;
  for (int i = 0; i < AValue.Tools.Records.Count(); ++i) {
    const TIDS_Tool* source = AValue.Tools.Records.GetItems(i);
    if (source == nullptr) continue;
    TISTool& tool = ASpace.Tools.AddNewTool();
    tool.ToolID = source->ToolID;
    tool.Name = source->Name;
    tool.URL = source->URL;
    tool.Category = source->Category;
    tool.Order = source->Order;
    tool.Visibility = source->Visibility;
    tool.Language = source->Language;
    tool.SpaceID = source->SpaceID;
    tool.IsFooterItem = source->IsFooterItem;
    tool.Parameters = source->Parameters;
  }
}

// When ACreating is set, UserId is sent empty; otherwise the account's UserID is sent.
// Organisation, PrimaryAdministrator and the dates are not sent.
void SetIDSUser_FromUserAccount(const TISUserAccount& AUserAccount, TIDS_User& AValue, bool ACreating) {
  AValue.UserId = ACreating ? std::string() : AUserAccount.UserID;
  AValue.AccountId = AUserAccount.AccountID;
  AValue.UserName = AUserAccount.Username;
  AValue.FirstName = AUserAccount.FirstName;
  AValue.LastName = AUserAccount.LastName;
  AValue.FullName = AUserAccount.FullName;
  AValue.Email = AUserAccount.Email;
  AValue.Domain = AUserAccount.Domain;
  SetIDSParameters_FromParameters(AValue.Parameters, AUserAccount.Parameters);
}

// Only the ID, name, site and parameters go out; groups and user accounts are not sent.
void SetIDSAccount_FromOrgAccount(const TISOrgAccount& AOrgAccount, TIDS_Account& AValue) {
  AValue.AccountId = AOrgAccount.AccountID;
  AValue.AccountName = AOrgAccount.AccountName;
  AValue.Site = AOrgAccount.Site;
  SetIDSParameters_FromParameters(AValue.Parameters, AOrgAccount.Parameters);
}

// ---------------------------------------------------------------------------------------------
// Calls

namespace {
// A function-local static, so one shared setter is built on first use and reused by every client.
const TISRemoteAccountSetter& DefaultAccountSetter() {
  static const TISRemoteAccountSetter setter;
  return setter;
}

const TISRemoteSpaceSetter& DefaultSpaceSetter() {
  static const TISRemoteSpaceSetter setter;
  return setter;
}

// A reference dynamic_cast throws std::bad_cast when the owner is not a TISRemoteClient.
TISRemoteClient& RemoteOwner(TISClient& AOwner) { return dynamic_cast<TISRemoteClient&>(AOwner); }

// A proxy for one operation; with ASessionHeader the owner's session goes into its header.
std::unique_ptr<TProxy> NewProxy(TISRemoteClient& AClient, bool ASessionHeader) {
  std::unique_ptr<TProxy> proxy = AClient.CreateRemoteIntf();
  // Callers that need no session (Login, ResetPassword, CreateUserAccount, CheckConnection) pass
  // false.
  if (ASessionHeader) proxy->SessionID = AClient.SessionId;
  return proxy;
}

// The common fault rule: a fault raises APrefix followed by the fault string (code 0).
void CheckFault(const TProxy& AProxy, std::string_view APrefix) {
  // With an empty prefix, the message is the fault string alone.
  if (!AProxy.FFaultString.empty()) RaiseError(std::string(APrefix) + AProxy.FFaultString, 0, llError);
}

// One remote operation under its context entry: a proxy (with the session header unless told
// otherwise), the call, the fault rule with APrefix.
template <class TCall>
decltype(auto) RemoteCall(std::string_view AContext, TISRemoteClient& AClient, std::string_view APrefix, TCall ACall,
                          bool ASessionHeader = true) {
  // The proxy lives only inside the lambda, so each call gets a new proxy that is destroyed
  // afterwards. The lambda's result passes through RunInstrumented.
  return RunInstrumented(AContext, [&]() -> decltype(auto) {
    std::unique_ptr<TProxy> proxy = NewProxy(AClient, ASessionHeader);
    // if constexpr lets void calls compile. A non-void result is held until the fault check, so a
    // fault raises instead of returning the value. Because the check comes only after ACall
    // returns, lambdas that dereference a result must test FFaultString themselves.
    if constexpr (std::is_void_v<decltype(ACall(*proxy))>) {
      ACall(*proxy);
      CheckFault(*proxy, APrefix);
    } else {
      auto result = ACall(*proxy);
      CheckFault(*proxy, APrefix);
      return result;
    }
  });
}

// A group change: true on success; a fault raises the fault string itself.
template <class TCall>
bool GroupChange(std::string_view AContext, TISRemoteClient& AClient, TCall ACall) {
  // The result is discarded: success returns true and failure surfaces only through the raised
  // fault, so false is never returned.
  RemoteCall(AContext, AClient, "", ACall);
  return true;
}

// The page size of the next call of a paged query.
int32_t NextPageSize(int32_t ABatchSize, int32_t APageSize, const std::string& ARecordLocator) {
  // With no batch size (0 or NilInteger), the previous page size is kept. Otherwise the locator is
  // read as a number and subtracted: batch 100 and locator "40" give 60, while a non-numeric
  // locator gives 100.
  if (ABatchSize == 0 || ABatchSize == NilInteger) return APageSize;
  return ABatchSize - TryStrToInt(ARecordLocator).value_or(0);
}

// Paged query: calls AQuery (proxy, page size, locator) until an answer is Done or empty,
// handing every record to AConvert. A fault raises APrefix + fault.
template <class TQuery, class TConvert>
void RunPagedQuery(TISRemoteClient& AClient, std::string_view APrefix, int32_t ABatchSize, TQuery AQuery,
                   TConvert AConvert) {
  // One proxy serves every page, so the session header is set once.
  std::unique_ptr<TProxy> proxy = NewProxy(AClient, true);
  std::string locator;
  int32_t pageSize = ABatchSize;
  bool finished = false;
  while (!finished) {
    // The first request uses an empty locator and ABatchSize as the page size.
    auto* answer = AQuery(*proxy, pageSize, locator);
    CheckFault(*proxy, APrefix);
    locator = answer->RecordLocator;
    // Paging stops when Done is 1 or a page is empty, but the records of that last page are still
    // converted below.
    finished = answer->Done == 1 || answer->Records.Count() == 0;
    pageSize = NextPageSize(ABatchSize, pageSize, locator);
    for (int i = 0; i < answer->Records.Count(); ++i)
      if (answer->Records.GetItems(i) != nullptr) AConvert(*answer->Records.GetItems(i));
    // The answer goes back to the proxy after its records are converted, so conversion happens
    // while the answer is still held.
    proxy->FreeObject(answer);
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions

TISRemoteUserSessionsClient::TISRemoteUserSessionsClient(TISClient& AOwner)
    : TISUserSessionsClient(AOwner), fRemote(RemoteOwner(AOwner)) {}

// All conversions in the sessions client go through this setter.
const TISRemoteAccountSetter& TISRemoteUserSessionsClient::AccountSetterclass() const { return DefaultAccountSetter(); }

void TISRemoteUserSessionsClient::DoLogin(std::string_view AUserName, std::string_view APassword, bool PasswordEncoded,
                                          TISUserAccount& AUserAccount) {
  RunInstrumented("TISRemoteUserSessionsClient.DoLogin", [&] {
    // No session header is sent, because login is what produces the session.
    std::unique_ptr<TProxy> proxy = NewProxy(fRemote, false);
    // A plain password is sent as its MD5 in 32 lowercase hex digits; with PasswordEncoded set,
    // APassword is sent unchanged.
    const std::string password = PasswordEncoded ? std::string(APassword) : MD5DigestHex(APassword);
    const TIDS_LoginResult* result = proxy->Login(std::string(AUserName), password, true);
    if (!proxy->FFaultString.empty()) {
      // Error codes 401 and 404 go to RaiseClientError with code -1 at llDebug; any other fault
      // goes to RaiseError at llError.
      if (SameText(proxy->FErrorCode, "401") || SameText(proxy->FErrorCode, "404"))
        RaiseClientError(proxy->FFaultString, -1, llDebug);
      RaiseError(proxy->FFaultString, 0, llError);
    }
    // The result is dereferenced only after the fault handling above.
    AccountSetterclass().SetUserAccount_FromLoginResult(fRemote, AUserAccount, *result);
  });
}

void TISRemoteUserSessionsClient::DoLogout() {
  // Uses the session header so that the current session is the one addressed.
  RunInstrumented("TISRemoteUserSessionsClient.DoLogout", [&] { NewProxy(fRemote, true)->Logout(); });
}

// The bool argument is ignored. Fault messages carry the "Failed to get session: " prefix, and
// code 402 goes to RaiseClientError at llDebug.
void TISRemoteUserSessionsClient::DoGetSessionInfo(TISUserAccount& AUserAccount, bool) {
  RunInstrumented("TISRemoteUserSessionsClient.DoGetSessionInfo", [&] {
    std::unique_ptr<TProxy> proxy = NewProxy(fRemote, true);
    const TIDS_LoginResult* result = proxy->GetSessionInfo();
    if (!proxy->FFaultString.empty()) {
      const std::string message = "Failed to get session: " + proxy->FFaultString;
      if (SameText(proxy->FErrorCode, "402")) RaiseClientError(message, -1, llDebug);
      RaiseError(message, 0, llError);
    }
    AccountSetterclass().SetUserAccount_FromLoginResult(fRemote, AUserAccount, *result);
  });
}

// Returns the service's string for the current session, with faults raised through RemoteCall.
std::string TISRemoteUserSessionsClient::DoGetUserIDBySession() {
  return RemoteCall("TISRemoteUserSessionsClient.DoGetUserIDBySession", fRemote, "Failed to get user Id: ",
                    [](TProxy& AProxy) { return AProxy.GetUserIDBySession(); });
}

void TISRemoteUserSessionsClient::DoAddISEvent(std::string_view AEventKind) {
  RunInstrumented("TISRemoteUserSessionsClient.DoAddISEvent", [&] {
    std::unique_ptr<TProxy> proxy = NewProxy(fRemote, true);
    proxy->AddIDSEvent(std::string(AEventKind));
    // The raised message names the event kind instead of quoting the fault string.
    if (!proxy->FFaultString.empty()) RaiseError("Failed to register event: " + std::string(AEventKind), 0, llError);
  });
}

// ---------------------------------------------------------------------------------------------
// Accounts

TISRemoteUserAccountsClient::TISRemoteUserAccountsClient(TISClient& AOwner)
    : TISUserAccountsClient(AOwner), fRemote(RemoteOwner(AOwner)) {}

const TISRemoteAccountSetter& TISRemoteUserAccountsClient::AccountSetterclass() const { return DefaultAccountSetter(); }

// The lambda checks FFaultString before dereferencing the user, since RemoteCall's fault check
// runs only after the lambda returns.
void TISRemoteUserAccountsClient::DoGetUserAccount(TISUserAccount& AUserAccount, bool) {
  RemoteCall("TISRemoteUserAccountsClient.DoGetUserAccount", fRemote, "Failed to get user account: ",
             [&](TProxy& AProxy) {
               const TIDS_User* user = AProxy.GetUserInfo();
               if (AProxy.FFaultString.empty()) AccountSetterclass().SetUserAccount_FromUser(fRemote, AUserAccount, *user);
             });
  // Reached only when no fault was raised. SetUserAccount_FromUser sets no SessionID, so the
  // account takes this client's SessionId.
  AUserAccount.SessionID = SessionId();
}

// The bool argument is ignored. The org account is filled only when the call has no fault;
// otherwise RemoteCall raises.
void TISRemoteUserAccountsClient::DoGetOrgAccount(TISOrgAccount& AOrgAccount, bool) {
  RemoteCall("TISRemoteUserAccountsClient.DoGetOrgAccount", fRemote, "Failed to get org account: ",
             [&](TProxy& AProxy) {
               const TIDS_Account* account = AProxy.GetAccountInfo();
               if (AProxy.FFaultString.empty())
                 AccountSetterclass().SetOrgAccount_FromAccount(fRemote, AOrgAccount, *account);
             });
}

// Fills AUserAccount for the given UserID, with the same fault guard as DoGetUserAccount.
void TISRemoteUserAccountsClient::DoQueryFullUserDetails(std::string_view UserID, TISUserAccount& AUserAccount) {
  RemoteCall("TISRemoteUserAccountsClient.DoQueryFullUserDetails", fRemote, "Failed to retrieve user: ",
             [&](TProxy& AProxy) {
               const TIDS_User* user = AProxy.QueryFullUserDetails(std::string(UserID));
               if (AProxy.FFaultString.empty()) AccountSetterclass().SetUserAccount_FromUser(fRemote, AUserAccount, *user);
             });
}

// ABatchSize is both the first page size and the basis of NextPageSize. With 0, every page
// requests size 0 and paging runs until Done or an empty page.
std::unique_ptr<TISUserAccounts> TISRemoteUserAccountsClient::QueryUsersByFilter(const TIDS_UserFilter& AFilter,
                                                                                  int32_t ABatchSize) {
  auto result = TISUserAccounts::NewUserAccounts();
  RunPagedQuery(
      fRemote, "QueryUsersDetails Failed: ", ABatchSize,
      [&](TProxy& AProxy, int32_t APageSize, const std::string& ALocator) {
        return AProxy.QueryUsersDetails(AFilter, APageSize, ALocator);
      },
      [&](const TIDS_User& AUser) {
        std::unique_ptr<TISUserAccount> account = TISUserAccount::NewUserAccount();
        AccountSetterclass().SetUserAccount_FromUser(fRemote, *account, AUser);
        result->Add(std::move(account));
      });
  return result;
}

std::unique_ptr<TISUserAccounts> TISRemoteUserAccountsClient::DoQueryUsers(const TStrings& Guids) {
  return RunInstrumented("TISRemoteUserAccountsClient.DoQueryUsers", [&] {
    // An empty ID list returns an empty collection without any remote call.
    if (Guids.empty()) return TISUserAccounts::NewUserAccounts();
    TIDS_UserFilter filter;
    filter.UserIds = Guids;
    // Batch size 0 keeps paging until the service finishes.
    return QueryUsersByFilter(filter, 0);
  });
}

std::unique_ptr<TISOrgAccounts> TISRemoteUserAccountsClient::DoQueryOrganisations(const TStrings& Guids) {
  return RunInstrumented("TISRemoteUserAccountsClient.DoQueryOrganisations", [&] {
    auto result = TISOrgAccounts::NewOrgAccounts();
    // An empty ID list returns the empty collection without contacting the service.
    if (Guids.empty()) return result;
    TIDS_AccountFilter filter;
    filter.AccountIds = Guids;
    // Each account record becomes a new TISOrgAccount converted by SetOrgAccount_FromAccount,
    // including its users and groups.
    RunPagedQuery(
        fRemote, "QueryAccountDetails Failed: ", 0,
        [&](TProxy& AProxy, int32_t APageSize, const std::string& ALocator) {
          return AProxy.QueryAccountDetails(filter, APageSize, ALocator);
        },
        [&](const TIDS_Account& AAccount) {
          std::unique_ptr<TISOrgAccount> organisation = TISOrgAccount::NewOrgAccount();
          AccountSetterclass().SetOrgAccount_FromAccount(fRemote, *organisation, AAccount);
          result->Add(std::move(organisation));
        });
    return result;
  });
}

namespace {
// The items of a "|"-delimited text: blanks around an item are dropped, an item in double quotes
// keeps its "|" characters ("" inside stands for one quote).
TStrings SplitDelimited(std::string_view AText) {
  // For example, ` a | "x|""y" | b` splits into "a", `x|"y` and "b". Empty text gives one empty
  // item.
  TStrings items;
  size_t at = 0;
  // Using `<=` lets a trailing bar produce a final empty item: "a|" gives "a" and "".
  while (at <= AText.size()) {
    while (at < AText.size() && AText[at] == ' ') ++at;
    std::string item;
    if (at < AText.size() && AText[at] == '"') {
      for (++at; at < AText.size(); ++at) {
        if (AText[at] != '"') {
          item += AText[at];
        } else if (at + 1 < AText.size() && AText[at + 1] == '"') {
          item += '"';
          ++at;
        } else {
          ++at;
          break;
        }
      }
      // Characters between the closing quote and the next bar are dropped, so `"ab"cd|e` gives
      // "ab" and "e". Without a further bar, `at` moves past the end and the loop stops.
      const size_t bar = AText.find('|', at);
      at = bar == std::string_view::npos ? AText.size() + 1 : bar + 1;
    } else {
      const size_t bar = AText.find('|', at);
      const size_t end = bar == std::string_view::npos ? AText.size() : bar;
      item = Trim(AText.substr(at, end - at));
      // When there is no bar, end equals the size, so `at` becomes size + 1 and the loop ends.
      at = end + 1;
    }
    items.push_back(std::move(item));
  }
  return items;
}
}  // namespace

// Query holds Name=value items separated by "|". Names match case-insensitively, and items without
// '=' or with unknown names are ignored. Spaces around '=' stay in the name, so "Email = x" sets
// nothing. For example, `FullName=Ann|UserIds=g1, ,g2` sets FullName "Ann" and UserIds g1 and g2.
std::unique_ptr<TISUserAccounts> TISRemoteUserAccountsClient::QueryUsers(std::string_view Query,
                                                                          std::string_view AccountID, bool Exact,
                                                                          int32_t MaxCount) {
  return RunInstrumented("TISRemoteUserAccountsClient.QueryUsers", [&] {
    if (Query.empty()) return TISUserAccounts::NewUserAccounts();
    TIDS_UserFilter filter;
    // AccountID is set even when the query yields no terms.
    filter.AccountId = AccountID;
    for (const std::string& item : SplitDelimited(Query)) {
      const size_t equals = item.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = item.substr(0, equals), value = item.substr(equals + 1);
      if (SameText(name, "UserName"))
        filter.UserName = value;
      else if (SameText(name, "FullName"))
        filter.FullName = value;
      else if (SameText(name, "Email"))
        filter.EMail = value;
      else if (SameText(name, "Organisation"))
        filter.Organisation = value;
      else if (SameText(name, "UserIds"))
        for (const std::string& guid : SplitString(value, ','))
          if (!Trim(guid).empty()) filter.UserIds.push_back(Trim(guid));
    }
    filter.Exact = Exact ? 1 : 0;
    const bool anyText =
        !filter.UserName.empty() || !filter.FullName.empty() || !filter.EMail.empty() || !filter.Organisation.empty();
    // Without any text term or ID, the result is empty unless Query is exactly "*". In that case
    // the search runs with only AccountId and Exact set. MaxCount then serves as the batch size.
    if (!anyText && filter.UserIds.empty() && Query != "*") return TISUserAccounts::NewUserAccounts();
    return QueryUsersByFilter(filter, MaxCount);
  });
}

// Pages the same way as RunPagedQuery, but with page size always 0, and the records are read from
// answer->Groups.
std::unique_ptr<TISAssets> TISRemoteUserAccountsClient::QueryGroupsByFilter(const TIDS_GroupFilter& AFilter) {
  auto result = std::make_unique<TISAssets>();
  std::unique_ptr<TProxy> proxy = NewProxy(fRemote, true);
  std::string locator;
  for (;;) {
    const TIDS_QueryGroups* answer = proxy->QueryGroupDetails(AFilter, 0, locator);
    CheckFault(*proxy, "QueryGroups Failed: ");
    locator = answer->RecordLocator;
    // Groups are appended before the stop test, so the final page is kept.
    AppendGroups_FromIDS(*result, answer->Groups);
    const bool finished = answer->Done == 1 || answer->Groups.Records.Count() == 0;
    // The answer is freed only after its groups were copied and the stop flag was taken from it.
    proxy->FreeObject(answer);
    if (finished) break;
  }
  return result;
}

// Filters by group IDs; an empty list is still sent to the service.
std::unique_ptr<TISAssets> TISRemoteUserAccountsClient::QueryGroups(const TStrings& AGroupGUIDs) {
  return RunInstrumented("TISRemoteUserAccountsClient.QueryGroups", [&] {
    TIDS_GroupFilter filter;
    filter.GroupIds = AGroupGUIDs;
    return QueryGroupsByFilter(filter);
  });
}

// Filters by organisation GUID instead of group IDs.
std::unique_ptr<TISAssets> TISRemoteUserAccountsClient::QueryGroups(std::string_view OrganisationGUID) {
  return RunInstrumented("TISRemoteUserAccountsClient.QueryGroups", [&] {
    TIDS_GroupFilter filter;
    filter.OrganisationGUID = OrganisationGUID;
    return QueryGroupsByFilter(filter);
  });
}

// No session header is sent. The string returned by the service is written to AEmail.
void TISRemoteUserAccountsClient::ResetPassword(std::string_view AUserName, std::string& AEmail) {
  AEmail = RemoteCall(
      "TISRemoteUserAccountsClient.ResetPassword", fRemote, "Failed to reset password: ",
      [&](TProxy& AProxy) { return AProxy.ResetPassword(std::string(AUserName)); }, false);
}

void TISRemoteUserAccountsClient::ChangePassword(std::string_view ANewPassword) {
  RemoteCall("TISRemoteUserAccountsClient.ChangePassword", fRemote, "Failed to change password: ",
             [&](TProxy& AProxy) { AProxy.UpdatePassword(std::string(ANewPassword)); });
}

// The base class step runs first, and an exception from it prevents the remote call. The password
// is copied as stored, not hashed here. No session header is sent, and the service's returned
// string is the result.
std::string TISRemoteUserAccountsClient::CreateUserAccount(TISUserAccount& AUserAccount) {
  TISUserAccountsClient::CreateUserAccount(AUserAccount);
  TIDS_CreateUser user;
  SetIDSUser_FromUserAccount(AUserAccount, user, true);
  user.Password = AUserAccount.Password;
  return RemoteCall(
      "TISRemoteUserAccountsClient.CreateUserAccount", fRemote, "Failed to create user account: ",
      [&](TProxy& AProxy) { return AProxy.CreateNewUser(user); }, false);
}

// An empty returned ID gives false and leaves AUserAccount.UserID unchanged.
bool TISRemoteUserAccountsClient::AddUserAccount(TISUserAccount& AUserAccount, std::string& AUserId) {
  TISUserAccountsClient::AddUserAccount(AUserAccount, AUserId);
  TIDS_User user;
  SetIDSUser_FromUserAccount(AUserAccount, user, true);
  AUserId = RemoteCall("TISRemoteUserAccountsClient.AddUserAccount", fRemote, "Failed to create user account: ",
                       [&](TProxy& AProxy) { return AProxy.AddUser(user); });
  if (AUserId.empty()) return false;
  AUserAccount.UserID = AUserId;
  return true;
}

// ACustomMessage reaches only the base class step; ActivateUser receives the ID, password and
// picture.
void TISRemoteUserAccountsClient::ActivateUserAccount(std::string_view AUserID, std::string_view ANewPassword,
                                                      std::string_view AProfilePicture,
                                                      std::string_view ACustomMessage) {
  TISUserAccountsClient::ActivateUserAccount(AUserID, ANewPassword, AProfilePicture, ACustomMessage);
  RemoteCall("TISRemoteUserAccountsClient.ActivateUserAccount", fRemote, "Failed to activate user account: ",
             [&](TProxy& AProxy) {
               AProxy.ActivateUser(std::string(AUserID), std::string(ANewPassword), std::string(AProfilePicture));
             });
}

void TISRemoteUserAccountsClient::UpdateUserAccount(TISUserAccount& AUserAccount) {
  TISUserAccountsClient::UpdateUserAccount(AUserAccount);
  TIDS_User user;
  // false keeps the account's UserID in the request, so the service can identify the user.
  SetIDSUser_FromUserAccount(AUserAccount, user, false);
  RemoteCall("TISRemoteUserAccountsClient.UpdateUserAccount", fRemote, "Failed to update user account: ",
             [&](TProxy& AProxy) { AProxy.UpdateUser(user); });
}

void TISRemoteUserAccountsClient::DeactivateUserAccount(std::string_view UserID) {
  TISUserAccountsClient::DeactivateUserAccount(UserID);
  RemoteCall("TISRemoteUserAccountsClient.DeactivateUserAccount", fRemote, "Failed to deactivate user account: ",
             [&](TProxy& AProxy) { AProxy.DeactivateUser(std::string(UserID)); });
}

void TISRemoteUserAccountsClient::DeleteUserAccount(std::string_view UserID) {
  TISUserAccountsClient::DeleteUserAccount(UserID);
  RemoteCall("TISRemoteUserAccountsClient.DeleteUserAccount", fRemote, "Failed to delete user account: ",
             [&](TProxy& AProxy) { AProxy.DeleteUser(std::string(UserID)); });
}

void TISRemoteUserAccountsClient::LogoutUserAccount(std::string_view UserID) {
  TISUserAccountsClient::LogoutUserAccount(UserID);
  RemoteCall("TISRemoteUserAccountsClient.LogoutUserAccount", fRemote, "Failed to logout user account: ",
             [&](TProxy& AProxy) { AProxy.LogoutUser(std::string(UserID)); });
}

// The base class step runs first; the remote update sends only the fields
// SetIDSAccount_FromOrgAccount copies.
void TISRemoteUserAccountsClient::UpdateOrgAccount(TISOrgAccount& AOrgAccount) {
  TISUserAccountsClient::UpdateOrgAccount(AOrgAccount);
  TIDS_Account account;
  SetIDSAccount_FromOrgAccount(AOrgAccount, account);
  RemoteCall("TISRemoteUserAccountsClient.UpdateOrgAccount", fRemote, "Failed to update organisation account: ",
             [&](TProxy& AProxy) { AProxy.UpdateAccount(account); });
}

// Returns the integer the service answers with. The four reputation methods differ only in the
// operation and whether an account or user ID is sent.
int32_t TISRemoteUserAccountsClient::GainReputationPoints(std::string_view AccountID, int32_t Points) {
  return RemoteCall("TISRemoteUserAccountsClient.GainReputationPoints", fRemote, "Failed to gain reputation points: ",
                    [&](TProxy& AProxy) { return AProxy.GainReputationPoints(std::string(AccountID), Points); });
}

int32_t TISRemoteUserAccountsClient::SpendReputationPoints(std::string_view AccountID, int32_t Points) {
  return RemoteCall("TISRemoteUserAccountsClient.SpendReputationPoints", fRemote, "Failed to spend reputation points: ",
                    [&](TProxy& AProxy) { return AProxy.SpendReputationPoints(std::string(AccountID), Points); });
}

int32_t TISRemoteUserAccountsClient::GainReputationPointsForUser(std::string_view UserID, int32_t Points) {
  return RemoteCall("TISRemoteUserAccountsClient.GainReputationPointsForUser", fRemote,
                    "Failed to gain reputation points: ",
                    [&](TProxy& AProxy) { return AProxy.GainReputationPointsForUser(std::string(UserID), Points); });
}

int32_t TISRemoteUserAccountsClient::SpendReputationPointsForUser(std::string_view UserID, int32_t Points) {
  return RemoteCall("TISRemoteUserAccountsClient.SpendReputationPointsForUser", fRemote,
                    "Failed to spend reputation points: ",
                    [&](TProxy& AProxy) { return AProxy.SpendReputationPointsForUser(std::string(UserID), Points); });
}

// The empty prefix makes a fault raise with the fault string alone; an empty returned ID gives
// false.
bool TISRemoteUserAccountsClient::CreateGroup(std::string_view AGroupName, std::string& AGroupId) {
  TISUserAccountsClient::CreateGroup(AGroupName, AGroupId);
  AGroupId = RemoteCall("TISRemoteUserAccountsClient.CreateGroup", fRemote, "",
                        [&](TProxy& AProxy) { return AProxy.CreateGroup(std::string(AGroupName)); });
  return !AGroupId.empty();
}

// Returns true or raises, as every GroupChange does.
bool TISRemoteUserAccountsClient::DeleteGroup(std::string_view AGroupId) {
  return GroupChange("TISRemoteUserAccountsClient.DeleteGroup", fRemote,
                     [&](TProxy& AProxy) { AProxy.DeleteGroup(std::string(AGroupId)); });
}

bool TISRemoteUserAccountsClient::UpdateGroup(std::string_view AGroupId, std::string_view AGroupName) {
  return GroupChange("TISRemoteUserAccountsClient.UpdateGroup", fRemote,
                     [&](TProxy& AProxy) { AProxy.UpdateGroup(std::string(AGroupId), std::string(AGroupName)); });
}

// AUserIds is sent as a single string; its format is not interpreted here.
bool TISRemoteUserAccountsClient::AddUsersToGroup(std::string_view AGroupId, std::string_view AUserIds) {
  return GroupChange("TISRemoteUserAccountsClient.AddUsersToGroup", fRemote,
                     [&](TProxy& AProxy) { AProxy.AddUsersToGroup(std::string(AGroupId), std::string(AUserIds)); });
}

bool TISRemoteUserAccountsClient::RemoveUsersFromGroup(std::string_view AGroupId, std::string_view AUserIds) {
  return GroupChange("TISRemoteUserAccountsClient.RemoveUsersFromGroup", fRemote, [&](TProxy& AProxy) {
    AProxy.RemoveUsersFromGroup(std::string(AGroupId), std::string(AUserIds));
  });
}

// AGroupIds goes out unchanged as one string.
bool TISRemoteUserAccountsClient::AddUserToGroups(std::string_view AUserID, std::string_view AGroupIds) {
  return GroupChange("TISRemoteUserAccountsClient.AddUserToGroups", fRemote,
                     [&](TProxy& AProxy) { AProxy.AddUserToGroups(std::string(AUserID), std::string(AGroupIds)); });
}

bool TISRemoteUserAccountsClient::RemoveUserFromGroups(std::string_view AUserID, std::string_view AGroupIds) {
  return GroupChange("TISRemoteUserAccountsClient.RemoveUserFromGroups", fRemote, [&](TProxy& AProxy) {
    AProxy.RemoveUserFromGroups(std::string(AUserID), std::string(AGroupIds));
  });
}

// ---------------------------------------------------------------------------------------------
// Spaces

TISRemoteUserSpacesClient::TISRemoteUserSpacesClient(TISClient& AOwner)
    : TISUserSpacesClient(AOwner), fRemote(RemoteOwner(AOwner)) {}

const TISRemoteSpaceSetter& TISRemoteUserSpacesClient::SpaceSetterClass() const { return DefaultSpaceSetter(); }

// Unlike the account methods, a fault returns false instead of raising. Spaces are appended to
// ASpaces.
bool TISRemoteUserSpacesClient::DoGetUserSpaces(TISSpaces& ASpaces) {
  return RunInstrumented("TISRemoteUserSpacesClient.DoGetUserSpaces", [&] {
    std::unique_ptr<TProxy> proxy = NewProxy(fRemote, true);
    const TIDS_Spaces* spaces = proxy->GetUserSpaces();
    if (!proxy->FFaultString.empty()) return false;
    for (int i = 0; i < spaces->Records.Count(); ++i) {
      const TIDS_Space* source = spaces->Records.GetItems(i);
      if (source == nullptr) continue;
      std::unique_ptr<TISSpace> space = TISSpace::NewSpace();
      SpaceSetterClass().SetSpace_FromIDSSpace(fRemote, *space, *source);
      ASpaces.Add(std::move(space));
    }
    return true;
  });
}

// ASpace is filled only when the call has no fault; otherwise the method returns false.
bool TISRemoteUserSpacesClient::DoGetSpace(std::string_view SpaceID, TISSpace& ASpace) {
  return RunInstrumented("TISRemoteUserSpacesClient.DoGetSpace", [&] {
    std::unique_ptr<TProxy> proxy = NewProxy(fRemote, true);
    const TIDS_Space* space = proxy->GetSpace(std::string(SpaceID));
    if (!proxy->FFaultString.empty()) return false;
    SpaceSetterClass().SetSpace_FromIDSSpace(fRemote, ASpace, *space);
    return true;
  });
}

// Same rule as DoGetSpace, with the space looked up by domain.
bool TISRemoteUserSpacesClient::DoGetSpaceByDomain(std::string_view Domain, TISSpace& ASpace) {
  return RunInstrumented("TISRemoteUserSpacesClient.DoGetSpaceByDomain", [&] {
    std::unique_ptr<TProxy> proxy = NewProxy(fRemote, true);
    const TIDS_Space* space = proxy->GetSpaceByDomain(std::string(Domain));
    if (!proxy->FFaultString.empty()) return false;
    SpaceSetterClass().SetSpace_FromIDSSpace(fRemote, ASpace, *space);
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// The client

TISUserAccountsClientClass TISRemoteClient::UserAccountsClass() const {
  // Returns a factory that builds the remote sub-client, whose constructor casts the owner back to
  // TISRemoteClient.
  return &CreateInterfaceClient<TISUserAccountsClient, TISRemoteUserAccountsClient>;
}

TISUserSessionsClientClass TISRemoteClient::UserSessionsClass() const {
  return &CreateInterfaceClient<TISUserSessionsClient, TISRemoteUserSessionsClient>;
}

TISUserSpacesClientClass TISRemoteClient::UserSpacesClass() const {
  return &CreateInterfaceClient<TISUserSpacesClient, TISRemoteUserSpacesClient>;
}

// No session header is sent; a fault in TestConnection raises with the given prefix.
void TISRemoteClient::CheckConnection() {
  RemoteCall(
      "TISRemoteClient.CheckConnection", *this, "Failed to check connection: ",
      [](TProxy& AProxy) { AProxy.TestConnection(); }, false);
}

std::unique_ptr<TIdentityManagerServiceSoapIntf> TISRemoteClient::CreateRemoteIntf() {
  auto proxy = std::make_unique<TIdentityManagerServiceSoapIntf>();
  const std::string url = GetIdentityServiceURL();
  // Only a URL with a placeholder needs the application's resolution.
  proxy->FUrl = url.find('$') == std::string::npos ? url : ResolveSpecialUrl(url);
  // Every proxy carries RequestAPIVersion.
  proxy->APIVersion = RequestAPIVersion;
  return proxy;
}

// ---------------------------------------------------------------------------------------------
// Units

void InitializeIdentityUnits() {
  // The classes, serializables and caches are set up before ISClientClass is assigned, so the
  // client factory is published last.
  ISUserAccountClass = &ClassOf<TISUserAccount>();
  ISOrgAccountClass = &ClassOf<TISOrgAccount>();
  RegisterIdentityServiceSerializables();
  InitializeISCaches();
  ISClientClass = &CreateISClientOf<TISRemoteClient>;
}

void FinalizeIdentityUnits() {
  // Teardown runs in reverse: the client factory is cleared before the caches are finalized.
  ISClientClass = nullptr;
  FinalizeISCaches();
}
