/*
 * Implements the identity service's SOAP proxy operations. Each method opens a TCall, writes its
 * body parameters in order, sends the request and reads one reply child into a record, string,
 * integer or date. Operations without body parameters may be sent from a cached text template
 * (TPreparedEnvelope) filled with the escaped API version and session; if a value is not plain,
 * they fall back to the element tree, which operations with parameters always use. A reply without
 * a fault must have the response element, the named child and, for some records, their identifier,
 * or an error is raised; under a fault these checks are skipped and defaults come back. Each
 * exchange is timed and recorded as ok, fault or failed.
 */
#include "identity/vld_IdentityManagerService.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "diagnostics/SystemExceptions.h"
#include "identity/IdentityMetrics.h"
#include "identity/IdentitySoapEncoding.h"
#include "runtime/StringUtils.h"

// Guarded by call_once, so the first TCall on any thread registers the six type names, and
// concurrent first callers wait instead of registering twice.
void RegisterIdentityServiceSerializables() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSerializable("IDS_CreateUser", ClassOf<TIDS_CreateUser>());
    RegisterSerializable("IDS_User", ClassOf<TIDS_User>());
    RegisterSerializable("IDS_Account", ClassOf<TIDS_Account>());
    RegisterSerializable("IDS_LoginResult", ClassOf<TIDS_LoginResult>());
    RegisterSerializable("IDS_Space", ClassOf<TIDS_Space>());
    RegisterSerializable("IDS_Tool", ClassOf<TIDS_Tool>());
  });
}

namespace {

// The header of a request: APIVersion, then SessionID when the operation works for a session.
// A header value that is not set (NilString) is left out: the sentinel's bytes are no text and
// must never reach the wire. The service then answers as for a request without that header.
void WriteRequestHeader(TXMLElement& AHeader, const std::string& AAPIVersion, const std::string* ASessionID) {
  // The xsd:string type and the service namespace are part of the element name string, just as
  // RequestName puts the namespace into the message name.
  const std::string attributes = " xsi:type=\"xsd:string\" xmlns=\"" + std::string(cIdentityServiceNamespace) + "\"";
  if (AAPIVersion != NilString) AHeader.AddChild("APIVersion" + attributes, AAPIVersion);
  // With a null pointer (operations that send no session header), no SessionID element is written,
  // even when the proxy holds a session.
  if (ASessionID != nullptr && *ASessionID != NilString) AHeader.AddChild("SessionID" + attributes, *ASessionID);
}

// The message names of an operation: "<Op> xmlns=..." and "<Op>Response xmlns=...".
std::string RequestName(std::string_view AOperation) {
  // Example: "Login" gives Login xmlns="<namespace>" and ReplyName gives LoginResponse
  // xmlns="<namespace>"; the attributes travel inside the name.
  return std::string(AOperation) + " xmlns=\"" + std::string(cIdentityServiceNamespace) + "\"";
}
std::string ReplyName(std::string_view AOperation) {
  return std::string(AOperation) + "Response xmlns=\"" + std::string(cIdentityServiceNamespace) + "\"";
}

// A header value the prepared envelope may carry: the writer puts it into the text escaped and
// otherwise as it is (any other value takes the element tree).
bool IsPlainHeaderValue(const std::string& AValue) {
  // Unset values are refused because WriteRequestHeader leaves their element out, while the
  // template always contains it; empty values also go through the tree.
  if (AValue.empty() || AValue == NilString) return false;
  // Any byte below 0x20 sends the value through the element tree: "3.0" passes, while "3.0\n" or a
  // value with a tab does not.
  for (const unsigned char c : AValue)
    if (c < 0x20) return false;
  return true;
}

// The request of an operation without body parameters, as the element tree writes it, cut
// around its header values: formatted once per operation and header set with marker values,
// then completed per call with the escaped values. Bytes equal to the tree's by construction.
class TPreparedEnvelope {
 public:
  // The request is formatted once with marker values in place of version and session, and the text
  // is split at the markers: text = fBefore + version marker + fBetween + session marker + fAfter.
  TPreparedEnvelope(std::string_view AOperation, bool ASessionHeader) {
    // The URL is left empty because only the formatted request text is kept.
    TClientWebMethod method(std::string(), RequestName(AOperation), ReplyName(AOperation));
    method.SetProperty_SoapStyle(ssDocumentWrapped);
    const std::string session(cSessionMarker);
    WriteRequestHeader(*method.Request->SoapHeader(), std::string(cVersionMarker), ASessionHeader ? &session : nullptr);
    method.Request->ValidateSoapMessage();
    const std::string text = method.Request->Getproperty_Value();
    const size_t version = UniquePosition(text, cVersionMarker);
    // Without a session header the split point is text.size(), so fBetween takes everything after
    // the version marker and fAfter stays empty.
    const size_t sessionAt = ASessionHeader ? UniquePosition(text, cSessionMarker) : text.size();
    // If a marker is missing or occurs twice, or the session comes before the version, fUsable
    // stays false and Text answers "" for every call of this key, so they all use the element
    // tree.
    if (version == std::string::npos || sessionAt == std::string::npos || sessionAt < version) return;
    fBefore = text.substr(0, version);
    fBetween = text.substr(version + cVersionMarker.size(), sessionAt - version - cVersionMarker.size());
    fAfter = ASessionHeader ? text.substr(sessionAt + cSessionMarker.size()) : std::string();
    fSessionHeader = ASessionHeader;
    fUsable = true;
  }

  // The request text for these values, or "" when they need the element tree.
  std::string Text(const std::string& AAPIVersion, const std::string& ASessionID) const {
    if (!fUsable || !IsPlainHeaderValue(AAPIVersion) || (fSessionHeader && !IsPlainHeaderValue(ASessionID))) return {};
    std::string text;
    // The 16 extra bytes are headroom for escaping growth; append still grows past them when a
    // value needs more.
    text.reserve(fBefore.size() + fBetween.size() + fAfter.size() + AAPIVersion.size() + ASessionID.size() + 16);
    // Values are escaped here because the template holds the raw text the tree would have written
    // with escaped values.
    text.append(fBefore).append(XMLEscape(AAPIVersion)).append(fBetween);
    if (fSessionHeader) text.append(XMLEscape(ASessionID)).append(fAfter);
    return text;
  }

 private:
  static constexpr std::string_view cVersionMarker = "VersionMarker7b1f0c";
  static constexpr std::string_view cSessionMarker = "SessionMarker7b1f0c";
  // Returns the marker's position only when it occurs exactly once; a second occurrence would make
  // the split ambiguous, so npos is returned and the envelope stays unusable.
  static size_t UniquePosition(const std::string& AText, std::string_view AMarker) {
    const size_t at = AText.find(AMarker);
    return at != std::string::npos && AText.find(AMarker, at + 1) == std::string::npos ? at : std::string::npos;
  }

  std::string fBefore, fBetween, fAfter;
  bool fSessionHeader = false;
  bool fUsable = false;
};

// The prepared envelope of an operation (operations are the proxy's fixed set, so the table
// stays small); the lock is held for the look-up only.
const TPreparedEnvelope& PreparedEnvelope(std::string_view AOperation, bool ASessionHeader) {
  // There is one template per (operation, session-header) pair for the life of the process;
  // entries are never erased, so the returned reference stays valid after the lock is released.
  static std::mutex lock;
  static std::map<std::pair<std::string, bool>, std::unique_ptr<TPreparedEnvelope>, std::less<>> envelopes;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<TPreparedEnvelope>& envelope = envelopes[{std::string(AOperation), ASessionHeader}];
  // The first caller for a key builds the template while holding the lock, so concurrent first
  // callers wait and each key is formatted only once.
  if (!envelope) envelope = std::make_unique<TPreparedEnvelope>(AOperation, ASessionHeader);
  return *envelope;
}

}  // namespace

// One operation's exchange: the framing common to every call. The request is written into the
// element tree when the operation has body parameters (or a header value the prepared envelope
// does not take); otherwise the prepared envelope is sent. The call ends (both envelopes freed)
// when the object goes, also when a step raised.
class TIdentityManagerServiceSoapIntf::TCall {
 public:
  // Members are destroyed in reverse order, so fBody goes before fInvocation when the call ends,
  // whether normally or by an exception.
  TCall(TIdentityManagerServiceSoapIntf& AProxy, std::string_view AOperation, bool ASessionHeader)
      : fProxy(AProxy), fInvocation(AProxy), fOperation(AOperation), fSessionHeader(ASessionHeader) {
    // Registration runs on every call; call_once makes each repeat a no-op, and the names are
    // always present before a reply record is read by type.
    RegisterIdentityServiceSerializables();
    fProxy.BeginInvoke(std::string(cDefaultURL), RequestName(AOperation), ssDocumentWrapped, std::string(AOperation),
                       ReplyName(AOperation));
  }

  // Writes the body children, in the order of the calls.
  TSoapTypedWriter& Body() {
    // The first Body() call commits this call to the element tree: Invoke then skips the prepared
    // envelope, so an operation with parameters never uses the template.
    if (!fBody) BuildRequestTree();
    return *fBody;
  }

  // Sends the request; returns the reply's message element.
  TSerializer& Invoke() {
    if (!fBody) {
      // Calls without body parameters try the template with the proxy's current APIVersion and
      // SessionID; an empty answer means the header is written into the tree instead.
      fProxy.Method->PreparedRequest =
          PreparedEnvelope(fOperation, fSessionHeader).Text(fProxy.APIVersion, fProxy.SessionID);
      if (fProxy.Method->PreparedRequest.empty()) BuildRequestTree();
    }
    // The timing covers the proxy's Invoke only, not the reply checks that follow.
    const auto start = std::chrono::steady_clock::now();
    try {
      fProxy.Invoke();
    } catch (const EVLDClientException&) {
      throw;  // refused before it was sent (a value XML cannot carry): no call to count
    } catch (...) {
      // Any other exception, such as a transport failure, is counted as failed with its elapsed
      // time and then propagates unchanged.
      RecordIdentityCall(icoFailed, std::chrono::steady_clock::now() - start);
      throw;
    }
    // A fault counts as a completed exchange (icoFault) and raises nothing here; the reply is
    // returned and the readers below answer defaults.
    RecordIdentityCall(Faulted() ? icoFault : icoOk, std::chrono::steady_clock::now() - start);
    // The message element: a reply read into the element tree (not the plain form) gets an empty
    // one added when it is missing, so its presence is looked up before.
    const std::string messageName = std::string(fOperation) + "Response";
    const TXMLElement* body = fProxy.Reply != nullptr ? fProxy.Reply->GetProperty_Children("Body") : nullptr;
    const bool treeMessage = body != nullptr && body->GetProperty_Children(messageName) != nullptr;
    TSerializer& reply = fProxy.ReplyMessage();
    const bool message = dynamic_cast<TXMLElement*>(&reply) != nullptr ? treeMessage : reply.TagName() == messageName;
    // Only a fault excuses a missing message element: a GetSessionInfo reply whose body lacks
    // GetSessionInfoResponse raises "no GetSessionInfoResponse element".
    if (!Faulted() && !message) Malformed("no " + messageName + " element");
    return reply;
  }

  // A fresh record read from the reply child AName, registered with the proxy. Without a fault
  // the child must be there and, when AIdentity is given, the member it names must be set.
  template <class T>
  T* ReadRecord(std::string_view AName, const std::string* (*AIdentity)(const T&) = nullptr) {
    TSerializer& reply = Invoke();
    // The record is created before any check, so a faulted reply still yields a default record.
    auto record = std::make_unique<T>();
    RequireChild(reply, AName);
    reply.ReadObject(AName, *record);
    RequireIdentity(AName, *record, AIdentity);
    // The unique_ptr is handed to the proxy's RegisterObject, and the pointer it returns is the
    // result.
    return fProxy.RegisterObject(std::move(record));
  }

  // A record of the class named by the reply child's xsi:type (default T).
  template <class T>
  T* ReadPolyRecord(std::string_view AName, const std::string* (*AIdentity)(const T&) = nullptr) {
    TSerializer& reply = Invoke();
    RequireChild(reply, AName);
    std::unique_ptr<TSerializable> read;
    reply.ReadPolyObject(AName, read, ClassOf<T>());
    // When the object read is a T, ownership moves from read to record; otherwise read still owns
    // it and frees it at the end of the scope.
    std::unique_ptr<T> record(dynamic_cast<T*>(read.get()));
    // There are three outcomes: a T is kept, a non-T without a fault raises, and no object (or a
    // non-T under a fault) gives a default T; a default T without a fault then fails
    // RequireIdentity, since both callers pass UserIdentity.
    if (record)
      read.release();
    else if (read && !Faulted())
      Malformed(std::string(AName) + " of a type that is no " + SoapTypeName(ClassOf<T>()));
    else
      record = std::make_unique<T>();
    RequireIdentity(AName, *record, AIdentity);
    return fProxy.RegisterObject(std::move(record));
  }

  // The text of the reply child AName; with ARequired it must not be empty (an identifier).
  std::string ReadString(std::string_view AName, bool ARequired = false) {
    TSerializer& reply = Invoke();
    RequireChild(reply, AName);
    std::string value = reply.ReadString(AName);
    // NilString counts as empty: CreateNewUser with NewGUID "" raises "SOAP error in CreateNewUser
    // : the identity service's reply is malformed (an empty NewGUID)".
    if (ARequired && !Faulted() && (value.empty() || value == NilString)) Malformed("an empty " + std::string(AName));
    return value;
  }

  int32_t ReadInteger(std::string_view AName) {
    TSerializer& reply = Invoke();
    RequireChild(reply, AName);
    const std::string text = reply.ReadString(AName);
    // Under a fault the text is ignored and 0 is answered, so the reputation operations return 0
    // then.
    if (Faulted()) return 0;
    // Example: " 42 " trims to "42" and gives 42, while "4x" or "" is no integer and raises
    // Malformed.
    const std::optional<int32_t> value = TryStrToInt(Trim(text));
    if (!value) Malformed(std::string(AName) + " that is no integer");
    // This dereference is reached only when a value is present, because Malformed never returns.
    return *value;
  }

  TDateTime ReadDateTime(std::string_view AName) {
    TSerializer& reply = Invoke();
    RequireChild(reply, AName);
    // The value starts at 0 and, unlike in ReadInteger, nothing checks the read value; only the
    // child's presence is checked.
    TDateTime value = 0;
    reply.ReadDateTime(AName, value);
    return value;
  }

 private:
  // The request's header, then its message element with the writer of the body children.
  void BuildRequestTree() {
    // The header takes the proxy's APIVersion and SessionID as they are at the first Body() call
    // or at the fallback, not as they were at construction.
    WriteRequestHeader(*fProxy.GetProperty_RequestHeader(), fProxy.APIVersion,
                       fSessionHeader ? &fProxy.SessionID : nullptr);
    fBody = std::make_unique<TSoapTypedWriter>(*fProxy.GetProperty_RequestBody());
  }

  // Either a fault code or a fault string marks the reply as a fault, and every reply check skips
  // itself then.
  bool Faulted() const { return !fProxy.FFaultCode.empty() || !fProxy.FFaultString.empty(); }

  // A reply that is no fault and not the operation's answer raises as a failed exchange does: its
  // defaults (an empty session, account, identifier) must never pass for what the service said.
  // The text names what is missing, never the reply's own text.
  [[noreturn]] void Malformed(const std::string& AWhat) const {
    // Raised with code 0 at llError; example: "SOAP error in Login : the identity service's reply
    // is malformed (no LoginResult element)".
    RaiseError("SOAP error in " + std::string(fOperation) + " : the identity service's reply is malformed (" + AWhat +
                   ")",
               0, llError);
  }
  void RequireChild(TSerializer& AReply, std::string_view AName) const {
    if (!Faulted() && !AReply.ChildExist(AName)) Malformed("no " + std::string(AName) + " element");
  }
  template <class T>
  void RequireIdentity(std::string_view AName, const T& ARecord, const std::string* (*AIdentity)(const T&)) const {
    // Callers reading lists, query results or spaces pass no accessor, so for them only the
    // child's presence is checked.
    if (AIdentity == nullptr || Faulted()) return;
    const std::string* identity = AIdentity(ARecord);
    if (identity->empty() || *identity == NilString) Malformed(std::string(AName) + " without its identifier");
  }

  TIdentityManagerServiceSoapIntf& fProxy;
  TSoapInvocation fInvocation;
  std::string_view fOperation;
  bool fSessionHeader;
  std::unique_ptr<TSoapTypedWriter> fBody;
};

namespace {
// The members that identify a reply record: a login result names its session and its user.
const std::string* LoginIdentity(const TIDS_LoginResult& AResult) {
  // Pointing at the empty session makes RequireIdentity fail on it; otherwise the user's id is
  // checked. SessionId "" fails as "LoginResult without its identifier", and so does SessionId
  // "s1" with UserId "".
  return AResult.SessionId.empty() ? &AResult.SessionId : &AResult.User.UserId;
}
const std::string* UserIdentity(const TIDS_User& AUser) { return &AUser.UserId; }
const std::string* AccountIdentity(const TIDS_Account& AAccount) { return &AAccount.AccountId; }
}  // namespace

// Sessions

TIDS_LoginResult* TIdentityManagerServiceSoapIntf::Login(const std::string& Username, const std::string& Password,
                                                         bool SecureLogin) {
  // Login sends no session header; its three parameters put it on the element tree, with
  // SecureLogin written as 1 or 0.
  TCall call(*this, "Login", false);
  call.Body().WriteString("Username", Username);
  call.Body().WriteString("Password", Password);
  call.Body().WriteBoolean("SecureLogin", SecureLogin ? 1 : 0);
  return call.ReadRecord<TIDS_LoginResult>("LoginResult", LoginIdentity);
}

void TIdentityManagerServiceSoapIntf::Logout() {
  // Logout has no body parameters, so it can use the prepared envelope; only the message element
  // is checked.
  TCall call(*this, "Logout", true);
  call.Invoke();
}

TIDS_LoginResult* TIdentityManagerServiceSoapIntf::GetSessionInfo() {
  // A reply without a fault must carry a LoginResult that holds both a session and a user
  // identifier (LoginIdentity).
  TCall call(*this, "GetSessionInfo", true);
  return call.ReadRecord<TIDS_LoginResult>("LoginResult", LoginIdentity);
}

std::string TIdentityManagerServiceSoapIntf::GetUserIDBySession() {
  TCall call(*this, "GetUserIDBySession", true);
  // UserGUID is required: an empty or unset value raises Malformed instead of returning "".
  return call.ReadString("UserGUID", true);
}

void TIdentityManagerServiceSoapIntf::AddIDSEvent(const std::string& EventKind) {
  TCall call(*this, "AddIDSEvent", true);
  call.Body().WriteString("EventKind", EventKind);
  call.Invoke();
}

std::string TIdentityManagerServiceSoapIntf::ResetPassword(const std::string& Username) {
  // No session header is sent; Email is not required, so an empty Email is returned as it is.
  TCall call(*this, "ResetPassword", false);
  call.Body().WriteString("Username", Username);
  return call.ReadString("Email");
}

void TIdentityManagerServiceSoapIntf::UpdatePassword(const std::string& NewPassword) {
  TCall call(*this, "UpdatePassword", true);
  call.Body().WriteString("NewPassword", NewPassword);
  call.Invoke();
}

TDateTime TIdentityManagerServiceSoapIntf::TestConnection() {
  // TestConnection is the only operation here with neither a session header nor body parameters,
  // so its template carries the APIVersion header alone.
  TCall call(*this, "TestConnection", false);
  return call.ReadDateTime("ServerTime");
}

// Users and organisations

TIDS_User* TIdentityManagerServiceSoapIntf::GetUserInfo() {
  TCall call(*this, "GetUserInfo", true);
  // The xsi:type of UserDetails may name a subclass of TIDS_User; any record read must have its
  // UserId set.
  return call.ReadPolyRecord<TIDS_User>("UserDetails", UserIdentity);
}

TIDS_Account* TIdentityManagerServiceSoapIntf::GetAccountInfo() {
  TCall call(*this, "GetAccountInfo", true);
  // The account is read as a plain TIDS_Account and its AccountId must be set.
  return call.ReadRecord<TIDS_Account>("AccountDetails", AccountIdentity);
}

TIDS_User* TIdentityManagerServiceSoapIntf::QueryFullUserDetails(const std::string& UserID) {
  TCall call(*this, "QueryFullUserDetails", true);
  call.Body().WriteString("UserID", UserID);
  return call.ReadPolyRecord<TIDS_User>("UserDetails", UserIdentity);
}

TIDS_QueryUsers* TIdentityManagerServiceSoapIntf::QueryUsersDetails(const TIDS_UserFilter& Filter, int32_t BatchSize,
                                                                    const std::string& RecordLocator) {
  // The filter is written as an object, and BatchSize and RecordLocator are passed as given;
  // QueryResult gets only the presence check.
  TCall call(*this, "QueryUsersDetails", true);
  call.Body().WriteObject("Filter", &Filter);
  call.Body().WriteInteger("BatchSize", BatchSize);
  call.Body().WriteString("RecordLocator", RecordLocator);
  return call.ReadRecord<TIDS_QueryUsers>("QueryResult");
}

TIDS_QueryAccounts* TIdentityManagerServiceSoapIntf::QueryAccountDetails(const TIDS_AccountFilter& Filter,
                                                                         int32_t BatchSize,
                                                                         const std::string& RecordLocator) {
  TCall call(*this, "QueryAccountDetails", true);
  call.Body().WriteObject("Filter", &Filter);
  call.Body().WriteInteger("BatchSize", BatchSize);
  call.Body().WriteString("RecordLocator", RecordLocator);
  return call.ReadRecord<TIDS_QueryAccounts>("QueryResult");
}

TIDS_QueryGroups* TIdentityManagerServiceSoapIntf::QueryGroupDetails(const TIDS_GroupFilter& Filter, int32_t BatchSize,
                                                                     const std::string& RecordLocator) {
  TCall call(*this, "QueryGroupDetails", true);
  call.Body().WriteObject("Filter", &Filter);
  call.Body().WriteInteger("BatchSize", BatchSize);
  call.Body().WriteString("RecordLocator", RecordLocator);
  return call.ReadRecord<TIDS_QueryGroups>("QueryResult");
}

std::string TIdentityManagerServiceSoapIntf::CreateNewUser(const TIDS_CreateUser& NewUser) {
  // CreateNewUser goes without a session header, and the NewGUID in the reply is required.
  TCall call(*this, "CreateNewUser", false);
  call.Body().WriteObject("NewUser", &NewUser);
  return call.ReadString("NewGUID", true);
}

std::string TIdentityManagerServiceSoapIntf::AddUser(const TIDS_User& User) {
  TCall call(*this, "AddUser", true);
  // The user is written with WritePolyObject, the counterpart of the polymorphic read in
  // GetUserInfo; AddUserGUID is required.
  call.Body().WritePolyObject("User", &User);
  return call.ReadString("AddUserGUID", true);
}

void TIdentityManagerServiceSoapIntf::ActivateUser(const std::string& UserID, const std::string& NewPassword,
                                                   const std::string& ProfilePicture) {
  // The children go out as UserID, NewPassword, ProfilePicture, because Body() writes them in the
  // order of the calls.
  TCall call(*this, "ActivateUser", true);
  call.Body().WriteString("UserID", UserID);
  call.Body().WriteString("NewPassword", NewPassword);
  call.Body().WriteString("ProfilePicture", ProfilePicture);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::UpdateUser(const TIDS_User& User) {
  TCall call(*this, "UpdateUser", true);
  call.Body().WritePolyObject("User", &User);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::UpdateAccount(const TIDS_Account& Account) {
  TCall call(*this, "UpdateAccount", true);
  call.Body().WriteObject("Account", &Account);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::DeactivateUser(const std::string& UserID) {
  TCall call(*this, "DeactivateUser", true);
  call.Body().WriteString("UserID", UserID);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::DeleteUser(const std::string& UserID) {
  TCall call(*this, "DeleteUser", true);
  call.Body().WriteString("UserID", UserID);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::LogoutUser(const std::string& UserID) {
  TCall call(*this, "LogoutUser", true);
  call.Body().WriteString("UserID", UserID);
  call.Invoke();
}

int32_t TIdentityManagerServiceSoapIntf::GainReputationPoints(const std::string& AccountID, int32_t Points) {
  TCall call(*this, "GainReputationPoints", true);
  call.Body().WriteString("AccountID", AccountID);
  call.Body().WriteInteger("Points", Points);
  // CurrentPoints must parse as an integer unless the reply is a fault, in which case 0 is
  // answered.
  return call.ReadInteger("CurrentPoints");
}

int32_t TIdentityManagerServiceSoapIntf::SpendReputationPoints(const std::string& AccountID, int32_t Points) {
  TCall call(*this, "SpendReputationPoints", true);
  call.Body().WriteString("AccountID", AccountID);
  call.Body().WriteInteger("Points", Points);
  return call.ReadInteger("CurrentPoints");
}

int32_t TIdentityManagerServiceSoapIntf::GainReputationPointsForUser(const std::string& UserID, int32_t Points) {
  TCall call(*this, "GainReputationPointsForUser", true);
  call.Body().WriteString("UserID", UserID);
  call.Body().WriteInteger("Points", Points);
  return call.ReadInteger("CurrentPoints");
}

int32_t TIdentityManagerServiceSoapIntf::SpendReputationPointsForUser(const std::string& UserID, int32_t Points) {
  TCall call(*this, "SpendReputationPointsForUser", true);
  call.Body().WriteString("UserID", UserID);
  call.Body().WriteInteger("Points", Points);
  return call.ReadInteger("CurrentPoints");
}

// Groups

std::string TIdentityManagerServiceSoapIntf::CreateGroup(const std::string& GroupName) {
  TCall call(*this, "CreateGroup", true);
  call.Body().WriteString("GroupName", GroupName);
  // A missing or empty NewGUID raises Malformed instead of returning an empty group id.
  return call.ReadString("NewGUID", true);
}

void TIdentityManagerServiceSoapIntf::DeleteGroup(const std::string& GroupId) {
  TCall call(*this, "DeleteGroup", true);
  call.Body().WriteString("GroupId", GroupId);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::UpdateGroup(const std::string& GroupId, const std::string& GroupName) {
  TCall call(*this, "UpdateGroup", true);
  call.Body().WriteString("GroupId", GroupId);
  call.Body().WriteString("GroupName", GroupName);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::AddUsersToGroup(const std::string& GroupId, const std::string& UserIds) {
  // GroupId and UserIds each travel as one string; nothing is split here.
  TCall call(*this, "AddUsersToGroup", true);
  call.Body().WriteString("GroupId", GroupId);
  call.Body().WriteString("UserIds", UserIds);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::RemoveUsersFromGroup(const std::string& GroupId, const std::string& UserIds) {
  TCall call(*this, "RemoveUsersFromGroup", true);
  call.Body().WriteString("GroupId", GroupId);
  call.Body().WriteString("UserIds", UserIds);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::AddUserToGroups(const std::string& UserId, const std::string& GroupIds) {
  TCall call(*this, "AddUserToGroups", true);
  call.Body().WriteString("UserId", UserId);
  call.Body().WriteString("GroupIds", GroupIds);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::RemoveUserFromGroups(const std::string& UserId, const std::string& GroupIds) {
  TCall call(*this, "RemoveUserFromGroups", true);
  call.Body().WriteString("UserId", UserId);
  call.Body().WriteString("GroupIds", GroupIds);
  call.Invoke();
}

// Spaces and tools

TIDS_Spaces* TIdentityManagerServiceSoapIntf::GetUserSpaces() {
  TCall call(*this, "GetUserSpaces", true);
  // Only the Spaces child's presence is checked; its content is read as it comes.
  return call.ReadRecord<TIDS_Spaces>("Spaces");
}

TIDS_Space* TIdentityManagerServiceSoapIntf::GetSpace(const std::string& SpaceID) {
  // GetSpace, GetTool and GetTools send no session header, unlike GetSpaceByDomain.
  TCall call(*this, "GetSpace", false);
  call.Body().WriteString("SpaceID", SpaceID);
  return call.ReadRecord<TIDS_Space>("Space");
}

TIDS_Space* TIdentityManagerServiceSoapIntf::GetSpaceByDomain(const std::string& Domain) {
  TCall call(*this, "GetSpaceByDomain", true);
  call.Body().WriteString("Domain", Domain);
  return call.ReadRecord<TIDS_Space>("Space");
}

TIDS_Tool* TIdentityManagerServiceSoapIntf::GetTool(const std::string& ToolID) {
  TCall call(*this, "GetTool", false);
  call.Body().WriteString("ToolID", ToolID);
  return call.ReadRecord<TIDS_Tool>("Tool");
}

TIDS_Tools* TIdentityManagerServiceSoapIntf::GetTools(const std::string& SpaceID) {
  TCall call(*this, "GetTools", false);
  call.Body().WriteString("SpaceID", SpaceID);
  return call.ReadRecord<TIDS_Tools>("Tools");
}

void TIdentityManagerServiceSoapIntf::AddSpace(const TIDS_Space& Space) {
  // AddSpace and the other space and tool changes all carry the session and check only the message
  // element.
  TCall call(*this, "AddSpace", true);
  call.Body().WriteObject("Space", &Space);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::UpdateSpace(const TIDS_Space& Space) {
  TCall call(*this, "UpdateSpace", true);
  call.Body().WriteObject("Space", &Space);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::RemoveSpace(const std::string& SpaceID) {
  TCall call(*this, "RemoveSpace", true);
  call.Body().WriteString("SpaceID", SpaceID);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::AddTool(const TIDS_Tool& Tool) {
  TCall call(*this, "AddTool", true);
  call.Body().WriteObject("Tool", &Tool);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::UpdateTool(const TIDS_Tool& Tool) {
  TCall call(*this, "UpdateTool", true);
  call.Body().WriteObject("Tool", &Tool);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::RemoveTool(const std::string& ToolID) {
  TCall call(*this, "RemoveTool", true);
  call.Body().WriteString("ToolID", ToolID);
  call.Invoke();
}

// Application instances

void TIdentityManagerServiceSoapIntf::RegisterApplicationInstance(const std::string& AppInstanceID,
                                                                  const std::string& AppName, const std::string& URL,
                                                                  const std::string& Description,
                                                                  const std::string& Parameters) {
  // The five string parameters are written in this fixed order.
  TCall call(*this, "RegisterApplicationInstance", true);
  call.Body().WriteString("AppInstanceID", AppInstanceID);
  call.Body().WriteString("AppName", AppName);
  call.Body().WriteString("URL", URL);
  call.Body().WriteString("Description", Description);
  call.Body().WriteString("Parameters", Parameters);
  call.Invoke();
}

void TIdentityManagerServiceSoapIntf::UnregisterApplicationInstance(const std::string& AppInstanceID) {
  TCall call(*this, "UnregisterApplicationInstance", true);
  call.Body().WriteString("AppInstanceID", AppInstanceID);
  call.Invoke();
}

TIDS_QueryAppInstances* TIdentityManagerServiceSoapIntf::QueryApplicationInstances(int32_t BatchSize,
                                                                                   const std::string& RecordLocator) {
  // This query takes no filter, only the paging parameters, and its QueryResult gets only the
  // presence check.
  TCall call(*this, "QueryApplicationInstances", true);
  call.Body().WriteInteger("BatchSize", BatchSize);
  call.Body().WriteString("RecordLocator", RecordLocator);
  return call.ReadRecord<TIDS_QueryAppInstances>("QueryResult");
}

std::string TIdentityManagerServiceSoapIntf::QueryApplicationInstanceOwnerAccountID(const std::string& AppInstanceID) {
  // No session header is sent; OwnerAccountId is not required, so an empty answer is returned as
  // it is.
  TCall call(*this, "QueryApplicationInstanceOwnerAccountID", false);
  call.Body().WriteString("AppInstanceID", AppInstanceID);
  return call.ReadString("OwnerAccountId");
}
