// The identity client: the records that carry identity data (accounts, organisations, groups,
// spaces), the abstract client TISClient with its sessions, accounts and spaces sub-clients and
// their caching rules, and the factory through which every caller obtains a client.
//
// A web method gets its own client and checks the caller's session:
//   TISClientPtr client = CreateISClient(nullptr);
//   TISUserAccount account;
//   client->ValidateRequest(sessionId, /*DontUseCache=*/false, account);   // throws on failure
// The concrete client that asks the identity service is TISRemoteClient (identity/vld_ISRemoteClient.h),
// registered as ISClientClass by InitializeIdentityUnits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "serialisation/RecordFields.h"
#include "serialisation/TypedLists.h"

// A new instance of AClass when it is a T, else of T itself.
template <class T>
std::unique_ptr<T> NewOfClass(const TSerializableClass* AClass) {
  if (AClass != nullptr) {
    std::unique_ptr<TSerializable> instance = AClass->Create();
    if (auto* typed = dynamic_cast<T*>(instance.get())) {
      instance.release();
      return std::unique_ptr<T>(typed);
    }
  }
  return std::make_unique<T>();
}

// ---------------------------------------------------------------------------------------------
// Records

// One name/value pair.
class TISParameter : public TRecord<TISParameter> {
 public:
  std::string Name;
  std::string Value;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Name).Describe("The name of the pair."),
                  TESSARIN_FIELD(String, Value).Describe("The value of the pair."))

  virtual std::unique_ptr<TISParameter> NewParameter() const { return std::make_unique<TISParameter>(); }
  virtual void CopyTo(TISParameter& AParameter) const;
  std::unique_ptr<TISParameter> Clone() const;
};
TESSARIN_DECLARE_LIST(TISParameter);

// An ordered list of name/value pairs ("Records").
class TISParameters : public TRecord<TISParameters> {
 public:
  _TISParameterList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Records).Describe("The name/value pairs, in order."))

  int Count() const { return Records.Count(); }
  TISParameter* GetItems(int AIndex) const { return Records.GetItems(AIndex); }
  int Add(std::unique_ptr<TISParameter> AParameter) { return Records.Add(std::move(AParameter)); }
  // Appends a new pair and returns it.
  TISParameter& Add(std::string_view AName, std::string_view AValue);
  // Frees every item (the list owns its items).
  void Clear() { Records.Clear(); }
  // Clears AParameters, then appends a clone of each item.
  virtual void CopyTo(TISParameters& AParameters) const;
  virtual std::unique_ptr<TISParameters> NewParameters() const { return std::make_unique<TISParameters>(); }
  std::unique_ptr<TISParameters> Clone() const;
  // The first pair whose Name equals AName ignoring case, or null.
  TISParameter* Find(std::string_view AName) const;
  // The found pair's Value, or "".
  std::string GetState_Parameter(std::string_view AName) const;
};
TESSARIN_DECLARE_LIST(TISParameters);

// Group memberships: one name/value list per group; the pair "GroupId" holds the group's GUID.
class TISAssets : public TRecord<TISAssets> {
 public:
  _TISParametersList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Records)
                      .Describe("One name/value list per group; its pair \"GroupId\" holds the group's GUID."))

  int Count() const { return Records.Count(); }
  TISParameters* GetItems(int AIndex) const { return Records.GetItems(AIndex); }
  int Add(std::unique_ptr<TISParameters> AGroup) { return Records.Add(std::move(AGroup)); }
  void Clear() { Records.Clear(); }
  // Clears AAssets, then appends a clone of each group.
  void CopyTo(TISAssets& AAssets) const;
};

// The account behind a session: what every session check fills.
class TISUserAccount : public TRecord<TISUserAccount> {
 public:
  TISUserAccount();

  std::string SessionID;
  std::string UserID;
  std::string AccountID;  // the user's organisation
  std::string Username;
  std::string Domain;
  std::string Password;   // only used when creating or updating users
  std::string FirstName;
  std::string LastName;
  std::string FullName;
  std::string Organisation;
  TBoolean PrimaryAdministrator = 0;
  std::string Email;
  TBoolean PasswordExpired = 0;
  TDateTime LastLoginDate;  // UTC; the current time at creation
  TDateTime LastModifiedDate = 0;
  TISParameters Parameters;
  TISAssets Groups;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, SessionID).Describe("The session the account was read for."),
                  TESSARIN_FIELD(String, UserID).Describe("The user's GUID (the trustee GUID of the user)."),
                  TESSARIN_FIELD(String, AccountID).Describe("The GUID of the user's organisation."),
                  TESSARIN_FIELD(String, Username).Describe("The login name."),
                  TESSARIN_FIELD(String, Domain).Describe("The user's domain."),
                  TESSARIN_FIELD(String, Password).Describe("Only sent when creating or updating a user."),
                  TESSARIN_FIELD(String, FirstName).Describe("The first name."),
                  TESSARIN_FIELD(String, LastName).Describe("The last name."),
                  TESSARIN_FIELD(String, FullName).Describe("The full name."),
                  TESSARIN_FIELD(String, Organisation).Describe("The organisation's name."),
                  TESSARIN_FIELD(Boolean, PrimaryAdministrator).Describe("True for an organisation administrator."),
                  TESSARIN_FIELD(String, Email).Describe("The e-mail address."),
                  TESSARIN_FIELD(Boolean, PasswordExpired).Describe("True when the password must be changed."),
                  TESSARIN_FIELD(DateTime, LastLoginDate).Describe("The last login (UTC)."),
                  TESSARIN_FIELD(DateTime, LastModifiedDate).Describe("The last change of the account."),
                  TESSARIN_FIELD(Object, Parameters).Describe("Further name/value pairs of the account."),
                  TESSARIN_FIELD(Object, Groups).Describe("The groups the user belongs to."))

  // Copies every member, the two lists by their own CopyTo.
  virtual void CopyTo(TISUserAccount& AUserAccount) const;
  // A new instance of the registered account class (ISUserAccountClass, else TISUserAccount).
  static std::unique_ptr<TISUserAccount> NewUserAccount();
  std::unique_ptr<TISUserAccount> Clone() const;
};
TESSARIN_DECLARE_LIST(TISUserAccount);

// A list of accounts ("Users").
class TISUserAccounts : public TRecord<TISUserAccounts> {
 public:
  _TISUserAccountList Users;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Users).Describe("The accounts."))

  int Count() const { return Users.Count(); }
  TISUserAccount* GetItems(int AIndex) const { return Users.GetItems(AIndex); }
  int Add(std::unique_ptr<TISUserAccount> AUser) { return Users.Add(std::move(AUser)); }
  void Clear() { Users.Clear(); }
  void CopyTo(TISUserAccounts& AUserAccounts) const;
  static std::unique_ptr<TISUserAccounts> NewUserAccounts() { return std::make_unique<TISUserAccounts>(); }
};

// An organisation account.
class TISOrgAccount : public TRecord<TISOrgAccount> {
 public:
  std::string SessionID;
  std::string AccountID;  // key of the organisation cache
  std::string AccountName;
  std::string Site;
  TISParameters Parameters;
  TISAssets Groups;
  TISUserAccounts UserAccounts;  // the organisation's users
  TESSARIN_FIELDS(TESSARIN_FIELD(String, SessionID).Describe("The session the organisation was read for."),
                  TESSARIN_FIELD(String, AccountID).Describe("The organisation's GUID."),
                  TESSARIN_FIELD(String, AccountName).Describe("The organisation's name."),
                  TESSARIN_FIELD(String, Site).Describe("The organisation's site."),
                  TESSARIN_FIELD(Object, Parameters).Describe("Further name/value pairs of the organisation."),
                  TESSARIN_FIELD(Object, Groups).Describe("The organisation's groups."),
                  TESSARIN_FIELD(Object, UserAccounts).Describe("The organisation's users."))

  // Copies everything but SessionID.
  virtual void CopyTo(TISOrgAccount& AOrgAccount) const;
  // A new instance of ISOrgAccountClass, else TISOrgAccount.
  static std::unique_ptr<TISOrgAccount> NewOrgAccount();
  std::unique_ptr<TISOrgAccount> Clone() const;
};
TESSARIN_DECLARE_LIST(TISOrgAccount);

// A list of organisations (not serialised).
class TISOrgAccounts : public TRecord<TISOrgAccounts> {
 public:
  _TISOrgAccountList Organisations;
  TESSARIN_FIELDS()

  int Count() const { return Organisations.Count(); }
  TISOrgAccount* GetItems(int AIndex) const { return Organisations.GetItems(AIndex); }
  int Add(std::unique_ptr<TISOrgAccount> AOrganisation) { return Organisations.Add(std::move(AOrganisation)); }
  void Clear() { Organisations.Clear(); }
  void CopyTo(TISOrgAccounts& AOrgAccounts) const;
  static std::unique_ptr<TISOrgAccounts> NewOrgAccounts() { return std::make_unique<TISOrgAccounts>(); }
};

// A tool entry of a space.
class TISTool : public TRecord<TISTool> {
 public:
  std::string ToolID;
  std::string Name;
  std::string URL;
  std::string Category;
  int32_t Order = 0;
  int32_t Visibility = 0;
  std::string Language;
  std::string SpaceID;
  TBoolean IsFooterItem = 0;
  std::string Parameters;  // free text
  TESSARIN_FIELDS(TESSARIN_FIELD(String, ToolID).Describe("The tool's identifier."),
                  TESSARIN_FIELD(String, Name).Describe("The tool's name."),
                  TESSARIN_FIELD(String, URL).Describe("The tool's address."),
                  TESSARIN_FIELD(String, Category).Describe("The tool's category."),
                  TESSARIN_FIELD(Integer, Order).Describe("Its place in the space's list."),
                  TESSARIN_FIELD(Integer, Visibility).Describe("Who sees the tool."),
                  TESSARIN_FIELD(String, Language).Describe("The tool's language."),
                  TESSARIN_FIELD(String, SpaceID).Describe("The space the tool belongs to."),
                  TESSARIN_FIELD(Boolean, IsFooterItem).Describe("True for a tool shown in the footer."),
                  TESSARIN_FIELD(String, Parameters).Describe("Free text for the tool."))

  virtual void CopyTo(TISTool& ATool) const;
  // A new instance of ISToolClass, else TISTool.
  static std::unique_ptr<TISTool> NewTool();
  std::unique_ptr<TISTool> Clone() const;
};
TESSARIN_DECLARE_LIST(TISTool);

// The tools of a space ("Tools").
class TISTools : public TRecord<TISTools> {
 public:
  _TISToolList Tools;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Tools).Describe("The tools of the space."))

  int Count() const { return Tools.Count(); }
  TISTool* GetItems(int AIndex) const { return Tools.GetItems(AIndex); }
  int Add(std::unique_ptr<TISTool> ATool) { return Tools.Add(std::move(ATool)); }
  // Appends a new tool of the registered tool class and returns it.
  TISTool& AddNewTool();
  void Clear() { Tools.Clear(); }
  // Clears ATools, then appends a clone of each tool.
  void CopyTo(TISTools& ATools) const;
};

// A space as the identity service describes it, with its tools.
class TISSpace : public TRecord<TISSpace> {
 public:
  std::string SpaceID;
  std::string Name;
  TBoolean IsPublic = 1;
  std::string Domain;
  std::string AccountID;
  std::string GroupID;
  std::string ParentSpaceID;
  std::string DefaultLanguage;
  TISTools Tools;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, SpaceID).Describe("The space's identifier."),
                  TESSARIN_FIELD(String, Name).Describe("The space's name."),
                  TESSARIN_FIELD(Boolean, IsPublic).Describe("True for a public space."),
                  TESSARIN_FIELD(String, Domain).Describe("The space's domain."),
                  TESSARIN_FIELD(String, AccountID).Describe("The owning organisation's GUID."),
                  TESSARIN_FIELD(String, GroupID).Describe("The group of the space's members."),
                  TESSARIN_FIELD(String, ParentSpaceID).Describe("The enclosing space."),
                  TESSARIN_FIELD(String, DefaultLanguage).Describe("The space's default language."),
                  TESSARIN_FIELD(Object, Tools).Describe("The space's tools."))

  virtual void CopyTo(TISSpace& ASpace) const;
  // A new instance of ISSpaceClass, else TISSpace.
  static std::unique_ptr<TISSpace> NewSpace();
  std::unique_ptr<TISSpace> Clone() const;
};
TESSARIN_DECLARE_LIST(TISSpace);

// A list of spaces ("Spaces").
class TISSpaces : public TRecord<TISSpaces> {
 public:
  _TISSpaceList Spaces;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Spaces).Describe("The spaces."))

  int Count() const { return Spaces.Count(); }
  TISSpace* GetItems(int AIndex) const { return Spaces.GetItems(AIndex); }
  int Add(std::unique_ptr<TISSpace> ASpace) { return Spaces.Add(std::move(ASpace)); }
  void Clear() { Spaces.Clear(); }
  static std::unique_ptr<TISSpace> NewSpace() { return TISSpace::NewSpace(); }
};

// Record classes the factories create (null: the base record class). Set during start-up only.
extern const TSerializableClass* ISUserAccountClass;
extern const TSerializableClass* ISOrgAccountClass;
extern const TSerializableClass* ISSpaceClass;
extern const TSerializableClass* ISToolClass;

// ---------------------------------------------------------------------------------------------
// The client

class TISClient;

// Base of the three sub-clients: remembers the owning client (not owned).
class TAbstractISInterfaceClient {
 public:
  explicit TAbstractISInterfaceClient(TISClient& AOwner) : FOwner(AOwner) {}
  virtual ~TAbstractISInterfaceClient() = default;
  TAbstractISInterfaceClient(const TAbstractISInterfaceClient&) = delete;
  TAbstractISInterfaceClient& operator=(const TAbstractISInterfaceClient&) = delete;

  // The owner's current session identifier.
  const std::string& SessionId() const;

 protected:
  TISClient& FOwner;
};

// Sessions: login, logout, the session lookup and its cache.
class TISUserSessionsClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  // Transport (base: "Sign in failed!", nothing, "Failed to get session: <id>", "", nothing).
  virtual void DoLogin(std::string_view AUserName, std::string_view APassword, bool PasswordEncoded,
                       TISUserAccount& AUserAccount);
  virtual void DoLogout();
  virtual void DoGetSessionInfo(TISUserAccount& AUserAccount, bool DontUseCache);
  virtual std::string DoGetUserIDBySession();
  virtual void DoAddISEvent(std::string_view AEventKind);

  // DoLogin, then (session cache on) caches the account under its SessionID, user data UserID.
  virtual void Login(std::string_view AUserName, std::string_view APassword, bool PasswordEncoded,
                     TISUserAccount& AUserAccount);
  // DoLogout, then (session cache on) drops the current session's entry.
  virtual void Logout();
  // Fills AUserAccount for the owner's current session: from the session cache (when on and
  // DontUseCache is false), else from DoGetSessionInfo, checks that the answer is for that
  // session and caches it (when on).
  virtual void GetSessionInfo(TISUserAccount& AUserAccount, bool DontUseCache);
  // The current session's user GUID: DoGetUserIDBySession when the cache is off or not to be
  // used, else the cached account's UserID, or DoGetUserIDBySession when none is cached.
  virtual std::string GetUserIDBySession(bool DontUseCache);
};

// Accounts, organisations, groups: lookups with their cache rules and account changes.
class TISUserAccountsClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  // Transport (base: errors or no answer).
  virtual void DoGetUserAccount(TISUserAccount& AUserAccount, bool DontUseCache);
  virtual void DoGetOrgAccount(TISOrgAccount& AOrgAccount, bool DontUseCache);
  virtual void DoQueryFullUserDetails(std::string_view UserID, TISUserAccount& AUserAccount);
  virtual std::unique_ptr<TISUserAccounts> DoQueryUsers(const TStrings& Guids);
  virtual std::unique_ptr<TISOrgAccounts> DoQueryOrganisations(const TStrings& Guids);

  // The application catalog's identifier of this installation.
  virtual std::string GetApplicationInstanceId();
  virtual void ResetPassword(std::string_view AUserName, std::string& AEmail);
  virtual void ChangePassword(std::string_view ANewPassword);
  virtual void GetUserAccount(TISUserAccount& AUserAccount, bool DontUseCache);
  virtual void GetOrgAccount(TISOrgAccount& AOrgAccount, bool DontUseCache);
  // Account changes: the base drops the user's cached sessions and account (when those caches
  // are on); the remote client then asks the service.
  virtual void ActivateUserAccount(std::string_view AUserID, std::string_view ANewPassword,
                                   std::string_view AProfilePicture, std::string_view ACustomMessage);
  virtual void UpdateUserAccount(TISUserAccount& AUserAccount);
  virtual std::string CreateUserAccount(TISUserAccount& AUserAccount);
  virtual bool AddUserAccount(TISUserAccount& AUserAccount, std::string& AUserId);
  virtual void DeactivateUserAccount(std::string_view UserID);
  virtual void DeleteUserAccount(std::string_view UserID);
  virtual void LogoutUserAccount(std::string_view UserID);
  // From the user cache when ACheckCache is set and it holds UserID; else from the service, and
  // the answer refreshes the user cache.
  virtual void QueryFullUserDetails(std::string_view UserID, TISUserAccount& AUserAccount, bool ACheckCache);
  // All from the cache or all from the service (one query for the whole list); null: no answer.
  virtual std::unique_ptr<TISUserAccounts> QueryUsers(const TStrings& Guids, bool DontUseCache);
  // Free-text query "Name=value|Name=value" (base: no answer).
  virtual std::unique_ptr<TISUserAccounts> QueryUsers(std::string_view Query, std::string_view AccountID, bool Exact,
                                                      int32_t MaxCount);
  virtual std::unique_ptr<TISOrgAccounts> QueryOrganisations(const TStrings& Guids);
  virtual std::unique_ptr<TISAssets> QueryGroups(const TStrings& AGroupGUIDs);
  virtual std::unique_ptr<TISAssets> QueryGroups(std::string_view OrganisationGUID);
  virtual int32_t GainReputationPoints(std::string_view AccountID, int32_t Points);
  virtual int32_t SpendReputationPoints(std::string_view AccountID, int32_t Points);
  virtual int32_t GainReputationPointsForUser(std::string_view UserID, int32_t Points);
  virtual int32_t SpendReputationPointsForUser(std::string_view UserID, int32_t Points);
  virtual bool CreateGroup(std::string_view AGroupName, std::string& AGroupId);
  virtual bool DeleteGroup(std::string_view AGroupId);
  virtual bool UpdateGroup(std::string_view AGroupId, std::string_view AGroupName);
  virtual bool AddUsersToGroup(std::string_view AGroupId, std::string_view AUserIds);
  virtual bool RemoveUsersFromGroup(std::string_view AGroupId, std::string_view AUserIds);
  virtual bool AddUserToGroups(std::string_view AUserID, std::string_view AGroupIds);
  virtual bool RemoveUserFromGroups(std::string_view AUserID, std::string_view AGroupIds);
  virtual void UpdateOrgAccount(TISOrgAccount& AOrgAccount);

 protected:
  // Drops the user's cached sessions and cached account (each when its cache is on).
  void DropCachedUser(std::string_view AUserID);
  // A list in which every GUID was found in the cache, else null (also when the cache is off or
  // the list is empty).
  std::unique_ptr<TISUserAccounts> GetUsersFromCache(const TStrings& Guids);
  std::unique_ptr<TISOrgAccounts> GetOrganisationsFromCache(const TStrings& Guids);
};

// Spaces, cached under "Session"/"Space"/"Domain" + identifier.
class TISUserSpacesClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  // Transport (base: not found).
  virtual bool DoGetUserSpaces(TISSpaces& ASpaces);
  virtual bool DoGetSpace(std::string_view SpaceID, TISSpace& ASpace);
  virtual bool DoGetSpaceByDomain(std::string_view Domain, TISSpace& ASpace);
  // True when found (in the space cache, when on, or by the service).
  virtual bool GetUserSpaces(TISSpaces& ASpaces);
  virtual bool GetSpace(std::string_view SpaceID, TISSpace& ASpace);
  virtual bool GetSpaceByDomain(std::string_view Domain, TISSpace& ASpace);
};

// Class references of the sub-clients: create one for an owner.
using TISUserAccountsClientClass = std::unique_ptr<TISUserAccountsClient> (*)(TISClient& AOwner);
using TISUserSessionsClientClass = std::unique_ptr<TISUserSessionsClient> (*)(TISClient& AOwner);
using TISUserSpacesClientClass = std::unique_ptr<TISUserSpacesClient> (*)(TISClient& AOwner);

template <class TBase, class T>
std::unique_ptr<TBase> CreateInterfaceClient(TISClient& AOwner) {
  return std::make_unique<T>(AOwner);
}

// The identity client of one request (one thread; not locked). Owns its sub-clients, created on
// first use, and remembers the session it works for.
class TISClient {
 public:
  TISClient() = default;
  virtual ~TISClient();
  TISClient(const TISClient&) = delete;
  TISClient& operator=(const TISClient&) = delete;

  // Clears each process-wide cache whose switch is on.
  virtual void InvalidateCache();
  virtual TISUserAccountsClientClass UserAccountsClass() const;
  virtual TISUserSessionsClientClass UserSessionsClass() const;
  virtual TISUserSpacesClientClass UserSpacesClass() const;
  // Base: nothing.
  virtual void CheckConnection();
  // Base: "".
  virtual std::string OwnerAccountId();
  // The check in front of every protected call: ValidateSession.
  virtual void ValidateRequest(std::string_view SessionID, bool DontUseCache, TISUserAccount& AUser);

  // Fills AUser for SessionID or throws: an empty identifier is the client error "Access denied!
  // Session ID cannot be blank." (-1); an answer for another session is "Bad Session ID! ..." (0),
  // which shows both identifiers masked (MaskSecret).
  void ValidateSession(std::string_view SessionID, bool DontUseCache, TISUserAccount& AUser);

  TISUserAccountsClient& GetProperty_UserAccounts();
  TISUserSessionsClient& GetProperty_UserSessions();
  TISUserSpacesClient& GetProperty_UserSpaces();
  TISUserAccountsClient& UserAccounts() { return GetProperty_UserAccounts(); }
  TISUserSessionsClient& UserSessions() { return GetProperty_UserSessions(); }
  TISUserSpacesClient& UserSpaces() { return GetProperty_UserSpaces(); }

  // Cache refreshes (each only when its cache is on): a user under UserID (no user data), an
  // organisation under AccountID, or whole lists.
  void UpdateUser(const TISUserAccount& AUserAccount);
  void UpdateOrganisation(const TISOrgAccount& AOrgAccount);
  void UpdateUsers(const TISUserAccounts& AUserAccounts);
  void UpdateOrganisations(const TISOrgAccounts& AOrgAccounts);

  std::string SessionId;  // the identifier of the last ValidateSession

 protected:
  std::unique_ptr<TISUserAccountsClient> FUserAccounts;
  std::unique_ptr<TISUserSessionsClient> FUserSessions;
  std::unique_ptr<TISUserSpacesClient> FUserSpaces;
};

// ---------------------------------------------------------------------------------------------
// Obtaining a client

class TCustomObjectServer;

// Frees a client through DestroyISClient.
struct TISClientDestroyer {
  void operator()(TISClient* AClient) const;
};
using TISClientPtr = std::unique_ptr<TISClient, TISClientDestroyer>;

using TISClientClass = std::unique_ptr<TISClient> (*)();
using TCreateISClientProc = std::function<std::unique_ptr<TISClient>(TCustomObjectServer* ASoapServer)>;
// Receives the client to dispose of (it may keep it alive, for example a shared client).
using TDestroyISClientProc = std::function<void(std::unique_ptr<TISClient> AClient)>;

template <class T>
std::unique_ptr<TISClient> CreateISClientOf() {
  return std::make_unique<T>();
}

// Registration (start-up only): the client class, and hooks that replace creation and freeing.
extern TISClientClass ISClientClass;
extern TCreateISClientProc CreateISClientProc;
extern TDestroyISClientProc DestroyISClientProc;

// A new client owned by the caller: CreateISClientProc when set, else an ISClientClass instance,
// else null. Callers on the service path pass no server.
TISClientPtr CreateISClient(TCustomObjectServer* ASoapServer = nullptr);
// DestroyISClientProc when set, else frees the client.
void DestroyISClient(std::unique_ptr<TISClient> AClient);

// The identity-service endpoint; "$domain" and "$servicedomain" are resolved when a proxy is made.
std::string GetIdentityServiceURL();
// Replaces the endpoint; an empty AUrl keeps the current one.
void SetIdentityServiceURL(std::string_view AUrl);
constexpr std::string_view cDefaultISUrl = "http://ids.$domain/?cls=soap";

// The version suffix of the page framework's login cookie names ("2" until set).
void SetCookiesVersion(std::string_view AVersion);
std::string GetCookiesVersion();

// The messages of the session check.
constexpr std::string_view cBlankSessionMessage = "Access denied! Session ID cannot be blank.";
