/*
 * Implements a SOAP identity service on top of the directory. Handle parses the request envelope,
 * takes the first element of the body as the operation, finds its handler in the Operations table
 * and runs it with a TDevCall. The TDevCall bundles the directory, the clock, the session-id
 * source, the request header and message, and a writer into a reply named "<operation>Response".
 * Handlers refuse by throwing EDevFault through Fail; Handle turns that, or any other
 * std::exception, into a SOAP fault with HTTP status 500. Most operations first resolve the caller
 * from the SessionID header, and account and group changes also need a primary administrator.
 */
#include "DevIdentityService.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

#include "identity/IdentitySoapEncoding.h"
#include "identity/vld_ISMD5.h"
#include "identity/vld_IdentityManagerService.h"
#include "runtime/StringUtils.h"
#include "serialisation/SystemXML.h"

namespace {

// A refusal answered as a SOAP fault.
class EDevFault : public std::runtime_error {
 public:
  // ErrorCode goes into the fault detail. FaultCode defaults to soap:Client; Handle passes
  // soap:Server for unexpected exceptions.
  EDevFault(std::string AErrorCode, const std::string& AMessage, std::string AFaultCode = "soap:Client")
      : std::runtime_error(AMessage), ErrorCode(std::move(AErrorCode)), FaultCode(std::move(AFaultCode)) {}
  std::string ErrorCode;
  std::string FaultCode;
};

// Being noreturn lets handlers use Fail as a guard without a return after it.
[[noreturn]] void Fail(std::string ACode, const std::string& AMessage) { throw EDevFault(std::move(ACode), AMessage); }

// What an operation handler gets: the request's header and message elements and the reply's
// message element, written through a typed writer.
struct TDevCall {
  // All members are references to objects owned by the service or by Handle, so a TDevCall is
  // usable only during the Handle call that built it.
  TDevIdentityData& Data;
  const TDevIdentityService::TClock& Clock;
  const TDevIdentityService::TSessionIdSource& NewSessionId;
  TXMLElement& Header;
  TXMLElement& Message;
  TSoapTypedWriter& Reply;

  std::string Parameter(std::string_view AName) const { return Message.GetProperty_ChildData(AName); }

  // The user of the header's session; "402" when the header names none or an unknown one.
  const TDevUser& SessionUser() const {
    // Checks that the header exists before reading it, so a missing header and an unknown session
    // give different messages.
    if (Header.GetProperty_Children("SessionID") == nullptr) Fail("402", "Missing session: no SessionID header.");
    const std::string sessionId = Header.GetProperty_ChildData("SessionID");
    const std::optional<std::string> userId = Data.SessionUser(sessionId);
    // A session whose user has since been removed counts as unknown too.
    const TDevUser* user = userId ? Data.FindUser(*userId) : nullptr;
    if (user == nullptr) Fail("402", "Invalid or expired session: " + sessionId);
    return *user;
  }
};

void AddParameter(TIDS_Parameters& AList, std::string_view AName, std::string_view AValue) {
  // AddNew appends a record to the list and returns it, so each call adds one name/value entry.
  TIDS_Parameter& parameter = AList.Records.AddNew();
  parameter.Name = AName;
  parameter.Value = AValue;
}

void FillGroup(const TDevGroup& AGroup, TIDS_Parameters& AEntry) {
  AddParameter(AEntry, "GroupId", AGroup.GroupId);
  AddParameter(AEntry, "GroupName", AGroup.GroupName);
  AddParameter(AEntry, "AccountId", AGroup.AccountId);
}

// The password is never copied into a service record. Organisation is the name of the user's
// account, or empty when no organisation matches. Group ids that name no existing group are
// skipped.
void FillUser(const TDevIdentityData& AData, const TDevUser& AUser, TIDS_User& ARecord) {
  ARecord.UserId = AUser.UserId;
  ARecord.AccountId = AUser.AccountId;
  ARecord.UserName = AUser.UserName;
  ARecord.Domain = AUser.Domain;
  ARecord.FirstName = AUser.FirstName;
  ARecord.LastName = AUser.LastName;
  ARecord.FullName = AUser.FullName;
  ARecord.Email = AUser.Email;
  const TDevOrganisation* organisation = AData.FindOrganisation(AUser.AccountId);
  ARecord.Organisation = organisation ? organisation->AccountName : std::string();
  ARecord.PrimaryAdministrator = AUser.PrimaryAdministrator ? 1 : 0;
  for (const auto& [name, value] : AUser.Parameters) AddParameter(ARecord.Parameters, name, value);
  for (const std::string& groupId : AUser.GroupIds)
    if (const TDevGroup* group = AData.FindGroup(groupId)) FillGroup(*group, ARecord.Groups.Records.AddNew());
}

// Groups and users are those whose AccountId equals the organisation's, ignoring case. Each user
// is filled with its own groups too.
void FillAccount(const TDevIdentityData& AData, const TDevOrganisation& AOrganisation, TIDS_Account& ARecord) {
  ARecord.AccountId = AOrganisation.AccountId;
  ARecord.AccountName = AOrganisation.AccountName;
  ARecord.Site = AOrganisation.Site;
  for (const auto& [name, value] : AOrganisation.Parameters) AddParameter(ARecord.Parameters, name, value);
  for (const TDevGroup& group : AData.Groups())
    if (SameText(group.AccountId, AOrganisation.AccountId)) FillGroup(group, ARecord.Groups.Records.AddNew());
  for (const TDevUser& user : AData.Users())
    if (SameText(user.AccountId, AOrganisation.AccountId)) FillUser(AData, user, ARecord.Users.Records.AddNew());
}

void WriteLoginResult(const TDevCall& ACall, const TDevUser& AUser, std::string_view ASessionId) {
  TIDS_LoginResult result;
  result.SessionId = ASessionId;
  FillUser(ACall.Data, AUser, result.User);
  // LastUseDate is the service clock's current time, so an injected clock makes replies
  // repeatable.
  result.LastUseDate = ACall.Clock();
  ACall.Reply.WriteObject("LoginResult", &result);
}

// Paging: the record locator is the number of entries already delivered; a batch size of 0 (or
// less) delivers the rest.
template <class TItem>
std::vector<const TItem*> Page(const std::vector<const TItem*>& AAll, const TDevCall& ACall, TBoolean& ADone,
                               std::string& ARecordLocator) {
  // A worked example with 5 matches, RecordLocator "2" and BatchSize "2": offset 2, end 4, Done 0,
  // next locator "4". The following call gives offset 4, end 5, Done 1, locator "5". A negative or
  // unreadable locator counts as 0, and a locator past the end is clamped, which gives an empty
  // page with Done 1.
  const int32_t batchSize = StrToIntDef(ACall.Parameter("BatchSize"), 0);
  const size_t offset = std::min<size_t>(static_cast<size_t>(std::max(0, StrToIntDef(ACall.Parameter("RecordLocator"), 0))), AAll.size());
  size_t end = AAll.size();
  if (batchSize > 0) end = std::min(end, offset + static_cast<size_t>(batchSize));
  ADone = end >= AAll.size() ? 1 : 0;
  ARecordLocator = std::to_string(end);
  return {AAll.begin() + static_cast<std::ptrdiff_t>(offset), AAll.begin() + static_cast<std::ptrdiff_t>(end)};
}

bool TextMatches(std::string_view AValue, std::string_view AWanted, bool AExact) {
  // An empty filter field matches every value. Otherwise an exact filter uses SameText and the
  // others use ContainsText.
  if (AWanted.empty()) return true;
  return AExact ? SameText(AValue, AWanted) : ContainsText(AValue, AWanted);
}

// Operations

void Login(TDevCall& ACall) {
  const std::string password = ACall.Parameter("Password");
  // With SecureLogin "true" the client sends the MD5 hex digest of the password, compared ignoring
  // case, so either case of hex digits matches. Otherwise the plain password must match exactly.
  // Each successful login adds a new session and leaves earlier ones in place.
  const bool secure = SameText(ACall.Parameter("SecureLogin"), "true");
  const TDevUser* user = ACall.Data.FindUserByLogin(ACall.Parameter("Username"));
  if (user == nullptr) Fail("404", "Unknown user name.");
  if (user->Password.empty()) Fail("401", "Invalid user name or password.");  // added without one: cannot log in
  const bool matches = secure ? SameText(password, MD5DigestHex(user->Password)) : password == user->Password;
  if (!matches) Fail("401", "Invalid user name or password.");
  const std::string sessionId = ACall.NewSessionId();
  ACall.Data.AddSession(sessionId, user->UserId);
  WriteLoginResult(ACall, *user, sessionId);
}

// Logout does not check the session first; an unknown id simply removes nothing.
void Logout(TDevCall& ACall) { ACall.Data.RemoveSession(ACall.Header.GetProperty_ChildData("SessionID")); }

void GetSessionInfo(TDevCall& ACall) {
  const TDevUser& user = ACall.SessionUser();
  // Answers with the same session id the header carried.
  WriteLoginResult(ACall, user, ACall.Header.GetProperty_ChildData("SessionID"));
}

void GetUserIDBySession(TDevCall& ACall) { ACall.Reply.WriteString("UserGUID", ACall.SessionUser().UserId); }

// Needs no session: it only returns the service clock's time.
void TestConnection(TDevCall& ACall) { ACall.Reply.WriteDateTime("ServerTime", ACall.Clock()); }

// Only checks the session; the event itself is not kept.
void AddIDSEvent(TDevCall& ACall) { ACall.SessionUser(); }

void GetUserInfo(TDevCall& ACall) {
  TIDS_User user;
  FillUser(ACall.Data, ACall.SessionUser(), user);
  ACall.Reply.WritePolyObject("UserDetails", &user);
}

// Checks only that the caller has a session. The user asked for may belong to any organisation.
void QueryFullUserDetails(TDevCall& ACall) {
  ACall.SessionUser();
  const TDevUser* found = ACall.Data.FindUser(ACall.Parameter("UserID"));
  if (found == nullptr) Fail("404", "Unknown user: " + ACall.Parameter("UserID"));
  TIDS_User user;
  FillUser(ACall.Data, *found, user);
  ACall.Reply.WritePolyObject("UserDetails", &user);
}

void GetAccountInfo(TDevCall& ACall) {
  const TDevUser& user = ACall.SessionUser();
  const TDevOrganisation* organisation = ACall.Data.FindOrganisation(user.AccountId);
  if (organisation == nullptr) Fail("404", "The user has no organisation account.");
  TIDS_Account account;
  FillAccount(ACall.Data, *organisation, account);
  ACall.Reply.WriteObject("AccountDetails", &account);
}

void QueryUsersDetails(TDevCall& ACall) {
  ACall.SessionUser();
  TIDS_UserFilter filter;
  ACall.Message.ReadObject("Filter", filter);
  std::vector<const TDevUser*> matching;
  // A list of ids takes precedence over every other filter field. Unknown ids are skipped, and a
  // repeated id appears once per repetition.
  if (!filter.UserIds.empty()) {
    for (const std::string& userId : filter.UserIds)
      if (const TDevUser* user = ACall.Data.FindUser(userId)) matching.push_back(user);
  } else {
    // Each filter field left empty matches all. Exact 1 compares whole values, and anything else
    // matches substrings. Users without an organisation are matched against an empty organisation
    // name.
    const bool exact = filter.Exact == 1;
    for (const TDevUser& user : ACall.Data.Users()) {
      const TDevOrganisation* organisation = ACall.Data.FindOrganisation(user.AccountId);
      if ((filter.AccountId.empty() || SameText(user.AccountId, filter.AccountId)) &&
          TextMatches(user.UserName, filter.UserName, exact) && TextMatches(user.FullName, filter.FullName, exact) &&
          TextMatches(user.Email, filter.EMail, exact) &&
          TextMatches(organisation ? organisation->AccountName : "", filter.Organisation, exact))
        matching.push_back(&user);
    }
  }
  TIDS_QueryUsers result;
  for (const TDevUser* user : Page(matching, ACall, result.Done, result.RecordLocator))
    FillUser(ACall.Data, *user, result.Records.AddNew());
  ACall.Reply.WriteObject("QueryResult", &result);
}

void QueryAccountDetails(TDevCall& ACall) {
  ACall.SessionUser();
  TIDS_AccountFilter filter;
  ACall.Message.ReadObject("Filter", filter);
  std::vector<const TDevOrganisation*> matching;
  // A list of ids selects those accounts; without one, every organisation is returned, in
  // directory order.
  if (!filter.AccountIds.empty()) {
    for (const std::string& accountId : filter.AccountIds)
      if (const TDevOrganisation* organisation = ACall.Data.FindOrganisation(accountId)) matching.push_back(organisation);
  } else {
    for (const TDevOrganisation& organisation : ACall.Data.Organisations()) matching.push_back(&organisation);
  }
  TIDS_QueryAccounts result;
  for (const TDevOrganisation* organisation : Page(matching, ACall, result.Done, result.RecordLocator))
    FillAccount(ACall.Data, *organisation, result.Records.AddNew());
  ACall.Reply.WriteObject("QueryResult", &result);
}

void QueryGroupDetails(TDevCall& ACall) {
  ACall.SessionUser();
  TIDS_GroupFilter filter;
  ACall.Message.ReadObject("Filter", filter);
  std::vector<const TDevGroup*> matching;
  if (!filter.GroupIds.empty()) {
    for (const std::string& groupId : filter.GroupIds)
      if (const TDevGroup* group = ACall.Data.FindGroup(groupId)) matching.push_back(group);
  } else {
    // Without ids, OrganisationGUID, when given, narrows the groups to that organisation, compared
    // ignoring case.
    for (const TDevGroup& group : ACall.Data.Groups())
      if (filter.OrganisationGUID.empty() || SameText(group.AccountId, filter.OrganisationGUID)) matching.push_back(&group);
  }
  TIDS_QueryGroups result;
  for (const TDevGroup* group : Page(matching, ACall, result.Done, result.RecordLocator))
    FillGroup(*group, result.Groups.Records.AddNew());
  ACall.Reply.WriteObject("QueryResult", &result);
}

void GetUserSpaces(TDevCall& ACall) {
  ACall.SessionUser();
  // Always answers with an empty list of spaces.
  const TIDS_Spaces none;
  ACall.Reply.WriteObject("Spaces", &none);
}

// Account and group changes. Changes to other accounts than one's own, and group changes, need a
// primary administrator of the organisation concerned ("403" otherwise).

constexpr size_t cMaxText = 1024;
// A changed parameter list holds at most 100 entries, and each name and value holds at most
// cMaxText bytes.
constexpr int cMaxParameters = 100;

// AValue when it is within the bound; the fault never shows the value (it may be a password).
std::string Bounded(const std::string& AValue, std::string_view AWhat) {
  // The length is in bytes. The fault names only the field, so a password's value never appears in
  // the reply.
  if (AValue.size() > cMaxText) Fail("0", std::string(AWhat) + " is too long.");
  return AValue;
}

std::vector<std::pair<std::string, std::string>> NameValues(const TIDS_Parameters& AList) {
  // The count is checked before anything is copied, and the result replaces the whole list rather
  // than merging into it.
  if (AList.Records.Count() > cMaxParameters) Fail("0", "Too many parameters.");
  std::vector<std::pair<std::string, std::string>> result;
  for (int i = 0; i < AList.Records.Count(); ++i) {
    const TIDS_Parameter& parameter = *AList.Records.GetItems(i);
    result.emplace_back(Bounded(parameter.Name, "A parameter name"), Bounded(parameter.Value, "A parameter value"));
  }
  return result;
}

// The user's own details from a service record (not the identifiers, groups or password).
void TakeDetails(const TIDS_User& ARecord, TDevUser& AUser) {
  // Each field is bounded separately, so the first field that is too long names itself in the
  // fault.
  AUser.UserName = Bounded(ARecord.UserName, "UserName");
  AUser.Domain = Bounded(ARecord.Domain, "Domain");
  AUser.FirstName = Bounded(ARecord.FirstName, "FirstName");
  AUser.LastName = Bounded(ARecord.LastName, "LastName");
  AUser.FullName = Bounded(ARecord.FullName, "FullName");
  AUser.Email = Bounded(ARecord.Email, "Email");
  AUser.Parameters = NameValues(ARecord.Parameters);
}

// A copy of the session's user when that user is a primary administrator.
TDevUser Administrator(const TDevCall& ACall, std::string_view AWhat) {
  // Returns a copy, not a reference, because the handler may go on to add or remove users, which
  // can move or destroy the stored record.
  const TDevUser& user = ACall.SessionUser();
  if (!user.PrimaryAdministrator) Fail("403", "Only a primary administrator may " + std::string(AWhat) + ".");
  return user;
}

// A new user from ARecord in organisation AAccountId; its GUID.
std::string AddNewUser(TDevCall& ACall, const TIDS_User& ARecord, std::string AAccountId, std::string APassword) {
  TDevUser user;
  TakeDetails(ARecord, user);
  // UserName and Email must not both be empty, since Login finds users by either of them.
  if (user.UserName.empty() && user.Email.empty()) Fail("0", "A new user needs a user name or an e-mail address.");
  // Each new login is checked against both the name and the e-mail of every user, so a new e-mail
  // "a@x" clashes with an existing user named "a@x". An empty login is skipped, because
  // FindUserByLogin matches nobody for it.
  for (const std::string& login : {user.UserName, user.Email})
    if (ACall.Data.FindUserByLogin(login) != nullptr) Fail("0", "The user name or e-mail address is taken: " + login);
  // An empty AAccountId leaves the user without an organisation; a non-empty one must name an
  // existing organisation.
  if (!AAccountId.empty() && ACall.Data.FindOrganisation(AAccountId) == nullptr)
    Fail("404", "Unknown organisation: " + AAccountId);
  user.UserId = NewGuidText();
  user.AccountId = std::move(AAccountId);
  user.Password = std::move(APassword);
  try {
    // The GUID is made here. When the directory is full, the EDevIdentityDataError becomes a
    // refusal with code "0".
    return ACall.Data.AddUser(std::move(user)).UserId;
  } catch (const EDevIdentityDataError& E) {
    Fail("0", E.what());
  }
}

void ResetPassword(TDevCall& ACall) {
  // Needs no session and changes no password. It looks the user up by name or e-mail and answers
  // with the e-mail address.
  const TDevUser* user = ACall.Data.FindUserByLogin(ACall.Parameter("Username"));
  if (user == nullptr) Fail("404", "Unknown user name.");
  if (user->Email.empty()) Fail("0", "The user has no e-mail address to send a new password to.");
  ACall.Reply.WriteString("Email", user->Email);
}

void UpdatePassword(TDevCall& ACall) {
  // The id is copied because the session's user was just found by SessionUser, so ChangeUser below
  // returns that user's record.
  const std::string userId = ACall.SessionUser().UserId;
  const std::string password = Bounded(ACall.Parameter("NewPassword"), "The new password");
  if (password.empty()) Fail("0", "The new password must not be empty.");
  ACall.Data.ChangeUser(userId)->Password = password;
}

// Needs no session. The organisation comes from the record and must exist when it is given, and a
// password is required.
void CreateNewUser(TDevCall& ACall) {
  TIDS_CreateUser record;
  ACall.Message.ReadObject("NewUser", record);
  if (record.Password.empty()) Fail("0", "A new user needs a password.");
  ACall.Reply.WriteString("NewGUID",
                          AddNewUser(ACall, record, record.AccountId, Bounded(record.Password, "The password")));
}

void AddUser(TDevCall& ACall) {
  // The new user joins the administrator's own organisation with an empty password, which Login
  // refuses.
  const TDevUser administrator = Administrator(ACall, "add users");
  TIDS_User record;
  ACall.Message.ReadObject("User", record);
  if (!record.AccountId.empty() && !SameText(record.AccountId, administrator.AccountId))
    Fail("403", "Users are added to the administrator's own organisation only.");
  ACall.Reply.WriteString("AddUserGUID", AddNewUser(ACall, record, administrator.AccountId, ""));
}

void UpdateUser(TDevCall& ACall) {
  // The caller is copied before the directory is changed. Callers may update themselves; a primary
  // administrator may also update other users of the same organisation.
  const TDevUser caller = ACall.SessionUser();
  TIDS_User record;
  ACall.Message.ReadObject("User", record);
  TDevUser* user = ACall.Data.ChangeUser(record.UserId);
  if (user == nullptr) Fail("404", "Unknown user: " + record.UserId);
  if (!SameText(user->UserId, caller.UserId) &&
      !(caller.PrimaryAdministrator && SameText(user->AccountId, caller.AccountId)))
    Fail("403", "Only a primary administrator may update other users.");
  // Works on a copy that is written back only after every bound and login check has passed, so a
  // refused update leaves the user as it was. Comparing pointers lets a user keep its own name or
  // e-mail.
  TDevUser changed = *user;
  TakeDetails(record, changed);
  for (const std::string& login : {changed.UserName, changed.Email}) {
    const TDevUser* other = ACall.Data.FindUserByLogin(login);
    if (other != nullptr && other != user) Fail("0", "The user name or e-mail address is taken: " + login);
  }
  *user = std::move(changed);
}

// The user of the request's "UserID", in the administrator's organisation.
TDevUser* ManagedUser(TDevCall& ACall, const TDevUser& AAdministrator) {
  // A user of another organisation is reported as unknown (404), just like a missing one.
  const std::string userId = ACall.Parameter("UserID");
  TDevUser* user = ACall.Data.ChangeUser(userId);
  if (user == nullptr || !SameText(user->AccountId, AAdministrator.AccountId)) Fail("404", "Unknown user: " + userId);
  return user;
}

void DeleteUser(TDevCall& ACall) {
  const TDevUser administrator = Administrator(ACall, "delete users");
  TDevUser* user = ManagedUser(ACall, administrator);
  // RemoveUser also ends every session of the removed user.
  if (SameText(user->UserId, administrator.UserId)) Fail("403", "A user cannot delete their own account.");
  ACall.Data.RemoveUser(user->UserId);
}

void LogoutUser(TDevCall& ACall) {
  const TDevUser administrator = Administrator(ACall, "log out users");
  // Ends every session of the managed user, which may include the administrator's own.
  ACall.Data.RemoveSessionsOf(ManagedUser(ACall, administrator)->UserId);
}

void CreateGroup(TDevCall& ACall) {
  // The group gets a new GUID and belongs to the administrator's organisation.
  const TDevUser administrator = Administrator(ACall, "create groups");
  const std::string name = Bounded(ACall.Parameter("GroupName"), "GroupName");
  if (name.empty()) Fail("0", "A group needs a name.");
  try {
    ACall.Reply.WriteString("NewGUID", ACall.Data.AddGroup({NewGuidText(), name, administrator.AccountId}).GroupId);
  } catch (const EDevIdentityDataError& E) {
    Fail("0", E.what());
  }
}

void DeleteGroup(TDevCall& ACall) {
  const TDevUser administrator = Administrator(ACall, "delete groups");
  const std::string groupId = ACall.Parameter("GroupId");
  // A group of another organisation is reported as unknown. RemoveGroup also takes it out of every
  // member's list.
  const TDevGroup* group = ACall.Data.FindGroup(groupId);
  if (group == nullptr || !SameText(group->AccountId, administrator.AccountId)) Fail("404", "Unknown group: " + groupId);
  ACall.Data.RemoveGroup(groupId);
}

void UpdateAccount(TDevCall& ACall) {
  // Only the name, site and parameters change, and they are written back only after all of them
  // pass their bounds.
  const TDevUser administrator = Administrator(ACall, "update the organisation");
  TIDS_Account record;
  ACall.Message.ReadObject("Account", record);
  if (!SameText(record.AccountId, administrator.AccountId))
    Fail("403", "Only the administrator's own organisation can be updated.");
  TDevOrganisation* organisation = ACall.Data.ChangeOrganisation(record.AccountId);
  if (organisation == nullptr) Fail("404", "Unknown organisation: " + record.AccountId);
  TDevOrganisation changed = *organisation;
  changed.AccountName = Bounded(record.AccountName, "AccountName");
  changed.Site = Bounded(record.Site, "Site");
  changed.Parameters = NameValues(record.Parameters);
  *organisation = std::move(changed);
}

using TOperation = void (*)(TDevCall&);

// Built once, on first use. std::less<> lets find take the name without building a key. Operation
// names must match the tag exactly, letter case included.
const std::map<std::string, TOperation, std::less<>>& Operations() {
  static const std::map<std::string, TOperation, std::less<>> operations{
      {"Login", &Login},
      {"Logout", &Logout},
      {"GetSessionInfo", &GetSessionInfo},
      {"GetUserIDBySession", &GetUserIDBySession},
      {"TestConnection", &TestConnection},
      {"AddIDSEvent", &AddIDSEvent},
      {"GetUserInfo", &GetUserInfo},
      {"QueryFullUserDetails", &QueryFullUserDetails},
      {"GetAccountInfo", &GetAccountInfo},
      {"QueryUsersDetails", &QueryUsersDetails},
      {"QueryAccountDetails", &QueryAccountDetails},
      {"QueryGroupDetails", &QueryGroupDetails},
      {"GetUserSpaces", &GetUserSpaces},
      {"ResetPassword", &ResetPassword},
      {"UpdatePassword", &UpdatePassword},
      {"CreateNewUser", &CreateNewUser},
      {"AddUser", &AddUser},
      {"UpdateUser", &UpdateUser},
      {"DeleteUser", &DeleteUser},
      {"LogoutUser", &LogoutUser},
      {"CreateGroup", &CreateGroup},
      {"DeleteGroup", &DeleteGroup},
      {"UpdateAccount", &UpdateAccount},
  };
  return operations;
}

std::string ReplyName(std::string_view AOperation) {
  // For "Login" this gives the reply root text LoginResponse xmlns="…" with the service namespace.
  return std::string(AOperation) + "Response xmlns=\"" + std::string(cIdentityServiceNamespace) + "\"";
}

// Every fault gets HTTP status 500. The message appears both as faultstring and in the detail,
// next to ErrorCode.
TDevSoapReply FaultReply(const EDevFault& AFault) {
  TSoapDocument reply;
  reply.FaultCode()->Setproperty_ElementData(AFault.FaultCode);
  reply.FaultString()->Setproperty_ElementData(AFault.what());
  reply.FaultActor()->Setproperty_ElementData("");
  reply.Faultdetail()->AddChild("ErrorCode", AFault.ErrorCode);
  reply.Faultdetail()->AddChild("ErrorMessage", AFault.what());
  return {500, reply.Getproperty_Value()};
}

// The first element inside the request's body, or null.
TXMLElement* FirstElement(TXMLElement& AParent) {
  // Skips children that are not elements, such as whitespace text before the operation element.
  for (int i = 0; i < AParent.ChildCount(); ++i) {
    TXMLElement* child = AParent.GetProperty_ChildrenByIndex(i);
    if (child->NodeKind() == TXMLElement::TNodeKind::nkElement) return child;
  }
  return nullptr;
}

}  // namespace

TDateTime UtcNowDateTime() {
  using namespace std::chrono;
  // Counts days since 1899-12-30 with a fraction, to millisecond precision. Noon on 1970-01-02 is
  // 129600 s, which is 1.5 days, giving 25570.5.
  const double seconds = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
  return seconds / 86400.0 + 25569.0;  // 1970-01-01 is day 25569 after 1899-12-30
}

std::string NewGuidText() {
  // Uses 16 bytes from a per-thread generator that is seeded once from random_device, then sets
  // the version and variant bits. The result is 38 characters in braces with upper-case hex, which
  // fits the 40-byte buffer together with the terminator.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> byte(0, 255);
  unsigned char bytes[16];
  for (unsigned char& value : bytes) value = static_cast<unsigned char>(byte(generator));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 1
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// An empty clock or session-id source is replaced by the defaults above. Registering the
// serialisable types lets ReadObject and WriteObject handle the service records.
TDevIdentityService::TDevIdentityService(TDevIdentityData& AData, TClock AClock, TSessionIdSource ANewSessionId)
    : fData(AData),
      fClock(AClock ? std::move(AClock) : TClock(&UtcNowDateTime)),
      fNewSessionId(ANewSessionId ? std::move(ANewSessionId) : TSessionIdSource(&NewGuidText)) {
  RegisterIdentityServiceSerializables();
}

TDevSoapReply TDevIdentityService::Handle(std::string_view ARequest) const {
  try {
    TSoapDocument request;
    try {
      // An XML parse error becomes a "400" fault. It is not left for the generic soap:Server path.
      request.Setproperty_Value(ARequest);
    } catch (const EXMLParseError& E) {
      Fail("400", E.what());
    }
    TXMLElement* message = FirstElement(*request.SoapBody());
    if (message == nullptr) Fail("400", "The request has no operation element.");
    const std::string operation = message->TagName();
    auto found = Operations().find(operation);
    if (found == Operations().end()) Fail("404", "Unknown operation: " + operation);
    TSoapDocument reply(ReplyName(operation));
    reply.Encoded = true;
    reply.SoapStyle = ssDocumentWrapped;
    TSoapTypedWriter writer(*reply.SoapMessage());
    TDevCall call{fData, fClock, fNewSessionId, *request.SoapHeader(), *message, writer};
    // The lock covers only the handler and the rendering of the reply; parsing and the operation
    // lookup run without it.
    std::lock_guard lock(fCallLock);  // one call at a time: calls change the directory
    found->second(call);
    return {200, reply.Getproperty_Value()};
  } catch (const EDevFault& E) {
    return FaultReply(E);
  } catch (const std::exception& E) {
    // Any other exception becomes code "0" with soap:Server, so a request always gets an answer.
    return FaultReply(EDevFault("0", E.what(), "soap:Server"));
  }
}
