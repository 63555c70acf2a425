// The identity client the service uses: TISRemoteClient asks the identity service over SOAP
// (one proxy per operation), converts its TIDS_ records into the program's identity records and
// turns SOAP faults into errors. The caching rules are those of the base client
// (identity/vld_ISClient.h). Also the start and stop of the identity units.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "identity/vld_ISClient.h"
#include "identity/vld_IdentityManagerService.h"

class TISRemoteClient;

// Maps the service's user, login and organisation records into accounts. Derive and return the
// derived converter from a sub-client's AccountSetterclass to change the mapping.
class TISRemoteAccountSetter {
 public:
  virtual ~TISRemoteAccountSetter() = default;
  // UserID, AccountID, names, e-mail, organisation, domain, administrator flag, modification date;
  // Username falls back to Email, FullName to "FirstName LastName" (trimmed); LastLoginDate := now;
  // Parameters replaced, Groups appended.
  virtual void SetUserAccount_FromUser(TISRemoteClient& ARemoteISClient, TISUserAccount& AUserAccount,
                                       const TIDS_User& AValue) const;
  // The user mapping, then SessionID, LastLoginDate := LastUseDate, PasswordExpired := false.
  virtual void SetUserAccount_FromLoginResult(TISRemoteClient& ARemoteISClient, TISUserAccount& AUserAccount,
                                              const TIDS_LoginResult& AValue) const;
  // AccountID, AccountName, Site; Parameters replaced; Groups appended; one account per user
  // (of the registered account class) appended to UserAccounts.
  virtual void SetOrgAccount_FromAccount(TISRemoteClient& ARemoteISClient, TISOrgAccount& AAccount,
                                         const TIDS_Account& AValue) const;
};

// Maps the service's space records (with their tools) into spaces.
class TISRemoteSpaceSetter {
 public:
  virtual ~TISRemoteSpaceSetter() = default;
  virtual void SetSpace_FromIDSSpace(TISRemoteClient& ARemoteISClient, TISSpace& ASpace, const TIDS_Space& AValue) const;
};

// The service's user record for an update or an addition (UserId left empty when ACreating).
void SetIDSUser_FromUserAccount(const TISUserAccount& AUserAccount, TIDS_User& AValue, bool ACreating);
// The service's organisation record for an update.
void SetIDSAccount_FromOrgAccount(const TISOrgAccount& AOrgAccount, TIDS_Account& AValue);

class TISRemoteUserSessionsClient : public TISUserSessionsClient {
 public:
  explicit TISRemoteUserSessionsClient(TISClient& AOwner);

  // "Login" (no session header); the password goes as its MD5 hex digest unless PasswordEncoded.
  // Faults with error code "401" or "404" are client errors (-1), others errors (0).
  void DoLogin(std::string_view AUserName, std::string_view APassword, bool PasswordEncoded,
               TISUserAccount& AUserAccount) override;
  void DoLogout() override;
  // "GetSessionInfo": a fault with error code "402" is the client error "Failed to get session:
  // <fault>" (-1); any other fault the same text as an error (0).
  void DoGetSessionInfo(TISUserAccount& AUserAccount, bool DontUseCache) override;
  std::string DoGetUserIDBySession() override;
  void DoAddISEvent(std::string_view AEventKind) override;

  virtual const TISRemoteAccountSetter& AccountSetterclass() const;

 private:
  TISRemoteClient& fRemote;
};

class TISRemoteUserAccountsClient : public TISUserAccountsClient {
 public:
  explicit TISRemoteUserAccountsClient(TISClient& AOwner);
  using TISUserAccountsClient::QueryGroups;
  using TISUserAccountsClient::QueryUsers;

  void DoGetUserAccount(TISUserAccount& AUserAccount, bool DontUseCache) override;
  void DoGetOrgAccount(TISOrgAccount& AOrgAccount, bool DontUseCache) override;
  void DoQueryFullUserDetails(std::string_view UserID, TISUserAccount& AUserAccount) override;
  // Paged "QueryUsersDetails"/"QueryAccountDetails" by GUID; an empty list answers empty
  // without a call.
  std::unique_ptr<TISUserAccounts> DoQueryUsers(const TStrings& Guids) override;
  std::unique_ptr<TISOrgAccounts> DoQueryOrganisations(const TStrings& Guids) override;
  void ResetPassword(std::string_view AUserName, std::string& AEmail) override;
  void ChangePassword(std::string_view ANewPassword) override;
  std::string CreateUserAccount(TISUserAccount& AUserAccount) override;
  bool AddUserAccount(TISUserAccount& AUserAccount, std::string& AUserId) override;
  void ActivateUserAccount(std::string_view AUserID, std::string_view ANewPassword, std::string_view AProfilePicture,
                           std::string_view ACustomMessage) override;
  void UpdateUserAccount(TISUserAccount& AUserAccount) override;
  void DeactivateUserAccount(std::string_view UserID) override;
  void DeleteUserAccount(std::string_view UserID) override;
  void LogoutUserAccount(std::string_view UserID) override;
  void UpdateOrgAccount(TISOrgAccount& AOrgAccount) override;
  int32_t GainReputationPoints(std::string_view AccountID, int32_t Points) override;
  int32_t SpendReputationPoints(std::string_view AccountID, int32_t Points) override;
  int32_t GainReputationPointsForUser(std::string_view UserID, int32_t Points) override;
  int32_t SpendReputationPointsForUser(std::string_view UserID, int32_t Points) override;
  bool CreateGroup(std::string_view AGroupName, std::string& AGroupId) override;
  bool DeleteGroup(std::string_view AGroupId) override;
  bool UpdateGroup(std::string_view AGroupId, std::string_view AGroupName) override;
  bool AddUsersToGroup(std::string_view AGroupId, std::string_view AUserIds) override;
  bool RemoveUsersFromGroup(std::string_view AGroupId, std::string_view AUserIds) override;
  bool AddUserToGroups(std::string_view AUserID, std::string_view AGroupIds) override;
  bool RemoveUserFromGroups(std::string_view AUserID, std::string_view AGroupIds) override;
  // "Name=value|Name=value" with the names UserName, FullName, Email, Organisation and UserIds
  // (comma-separated GUIDs); "*" alone queries everything. Always answers a list.
  std::unique_ptr<TISUserAccounts> QueryUsers(std::string_view Query, std::string_view AccountID, bool Exact,
                                              int32_t MaxCount) override;
  std::unique_ptr<TISAssets> QueryGroups(const TStrings& AGroupGUIDs) override;
  std::unique_ptr<TISAssets> QueryGroups(std::string_view OrganisationGUID) override;

  virtual const TISRemoteAccountSetter& AccountSetterclass() const;

 private:
  std::unique_ptr<TISUserAccounts> QueryUsersByFilter(const TIDS_UserFilter& AFilter, int32_t ABatchSize);
  std::unique_ptr<TISAssets> QueryGroupsByFilter(const TIDS_GroupFilter& AFilter);

  TISRemoteClient& fRemote;
};

class TISRemoteUserSpacesClient : public TISUserSpacesClient {
 public:
  explicit TISRemoteUserSpacesClient(TISClient& AOwner);

  // True exactly when the service answered without a fault (a fault raises nothing).
  bool DoGetUserSpaces(TISSpaces& ASpaces) override;
  bool DoGetSpace(std::string_view SpaceID, TISSpace& ASpace) override;
  bool DoGetSpaceByDomain(std::string_view Domain, TISSpace& ASpace) override;

  virtual const TISRemoteSpaceSetter& SpaceSetterClass() const;

 private:
  TISRemoteClient& fRemote;
};

class TISRemoteClient : public TISClient {
 public:
  TISRemoteClient() = default;

  TISUserAccountsClientClass UserAccountsClass() const override;
  TISUserSessionsClientClass UserSessionsClass() const override;
  TISUserSpacesClientClass UserSpacesClass() const override;
  // "TestConnection"; a fault raises "Failed to check connection: <fault>".
  void CheckConnection() override;
  // A fresh proxy for one operation: the identity-service URL with "$domain"/"$servicedomain"
  // resolved, APIVersion = RequestAPIVersion, no session.
  virtual std::unique_ptr<TIdentityManagerServiceSoapIntf> CreateRemoteIntf();

  std::string RequestAPIVersion = "3.0";
};

// Start of the identity units (once, by the library's start-up entry; tests pair it with
// FinalizeIdentityUnits): the four caches with their validator threads, the record class
// references, the service's record names and TISRemoteClient as ISClientClass.
void InitializeIdentityUnits();
// Stop: the caches are freed and their threads joined; no client class is registered any more.
void FinalizeIdentityUnits();
