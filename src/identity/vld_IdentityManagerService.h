// The identity service's SOAP proxy: the TIDS_ records its operations carry and
// TIdentityManagerServiceSoapIntf, one method per operation. Every call is one document-wrapped
// request in the namespace "http://tempuri.org/" (header "APIVersion", then "SessionID" where the
// operation needs the session; SOAP action = operation name) and one reply element read back.
// The proxy interprets nothing: faults are left in the fault fields for the caller to judge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hosting/SoapClient.h"
#include "serialisation/RecordFields.h"
#include "serialisation/TypedLists.h"

// The namespace of every identity-service element.
inline constexpr std::string_view cIdentityServiceNamespace = "http://tempuri.org/";

class TIDS_Parameter : public TRecord<TIDS_Parameter> {
 public:
  std::string Name;
  std::string Value;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Name), TESSARIN_FIELD(String, Value))
};
TESSARIN_DECLARE_LIST(TIDS_Parameter);

class TIDS_Parameters : public TRecord<TIDS_Parameters> {
 public:
  _TIDS_ParameterList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Records))
};
TESSARIN_DECLARE_LIST(TIDS_Parameters);

// Group memberships: one name/value list per group (the pair "GroupId" holds the group's GUID).
class TIDS_Assets : public TRecord<TIDS_Assets> {
 public:
  _TIDS_ParametersList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Records))
};

class TIDS_User : public TRecord<TIDS_User> {
 public:
  std::string UserId, AccountId, UserName, Domain, FirstName, LastName, FullName, Email, Organisation;
  TBoolean PrimaryAdministrator = 0;
  TDateTime LastLoginDate = 0;
  TDateTime LastModifiedDate = 0;
  TIDS_Parameters Parameters;
  TIDS_Assets Groups;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, UserId), TESSARIN_FIELD(String, AccountId), TESSARIN_FIELD(String, UserName),
                  TESSARIN_FIELD(String, Domain), TESSARIN_FIELD(String, FirstName), TESSARIN_FIELD(String, LastName),
                  TESSARIN_FIELD(String, FullName), TESSARIN_FIELD(String, Email),
                  TESSARIN_FIELD(String, Organisation), TESSARIN_FIELD(Boolean, PrimaryAdministrator),
                  TESSARIN_FIELD(DateTime, LastLoginDate), TESSARIN_FIELD(DateTime, LastModifiedDate),
                  TESSARIN_FIELD(Object, Parameters), TESSARIN_FIELD(Object, Groups))
};
TESSARIN_DECLARE_LIST(TIDS_User);

// A user to create: the user's members, then Password. Registered as "IDS_CreateUser".
class TIDS_CreateUser : public TRecord<TIDS_CreateUser, TIDS_User> {
 public:
  std::string Password;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Password))
};

class TIDS_Users : public TRecord<TIDS_Users> {
 public:
  _TIDS_UserList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Records))
};

class TIDS_Account : public TRecord<TIDS_Account> {
 public:
  std::string AccountId, AccountName, Site;
  TIDS_Parameters Parameters;
  TIDS_Assets Groups;
  TIDS_Users Users;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, AccountId), TESSARIN_FIELD(String, AccountName),
                  TESSARIN_FIELD(String, Site), TESSARIN_FIELD(Object, Parameters), TESSARIN_FIELD(Object, Groups),
                  TESSARIN_FIELD(Object, Users))
};
TESSARIN_DECLARE_LIST(TIDS_Account);

class TIDS_LoginResult : public TRecord<TIDS_LoginResult> {
 public:
  std::string SessionId;
  TIDS_User User;
  TDateTime LastUseDate = 0;
  TBoolean PasswordExpired = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, SessionId), TESSARIN_FIELD(Object, User),
                  TESSARIN_FIELD(DateTime, LastUseDate), TESSARIN_FIELD(Boolean, PasswordExpired))
};

class TIDS_Tool : public TRecord<TIDS_Tool> {
 public:
  std::string ToolID, Name, URL, Category;
  int32_t Order = 0;
  int32_t Visibility = 0;
  std::string Language, SpaceID;
  TBoolean IsFooterItem = 0;
  std::string Parameters;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, ToolID), TESSARIN_FIELD(String, Name), TESSARIN_FIELD(String, URL),
                  TESSARIN_FIELD(String, Category), TESSARIN_FIELD(Integer, Order),
                  TESSARIN_FIELD(Integer, Visibility), TESSARIN_FIELD(String, Language),
                  TESSARIN_FIELD(String, SpaceID), TESSARIN_FIELD(Boolean, IsFooterItem),
                  TESSARIN_FIELD(String, Parameters))
};
TESSARIN_DECLARE_LIST(TIDS_Tool);

class TIDS_Tools : public TRecord<TIDS_Tools> {
 public:
  _TIDS_ToolList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Records))
};

class TIDS_Space : public TRecord<TIDS_Space> {
 public:
  std::string SpaceID, Name;
  TBoolean IsPublic = 0;
  std::string Domain, AccountID, GroupID, ParentSpaceID, DefaultLanguage;
  TIDS_Tools Tools;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, SpaceID), TESSARIN_FIELD(String, Name), TESSARIN_FIELD(Boolean, IsPublic),
                  TESSARIN_FIELD(String, Domain), TESSARIN_FIELD(String, AccountID), TESSARIN_FIELD(String, GroupID),
                  TESSARIN_FIELD(String, ParentSpaceID), TESSARIN_FIELD(String, DefaultLanguage),
                  TESSARIN_FIELD(Object, Tools))
};
TESSARIN_DECLARE_LIST(TIDS_Space);

class TIDS_Spaces : public TRecord<TIDS_Spaces> {
 public:
  _TIDS_SpaceList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Records))
};

class TIDS_AppInstance : public TRecord<TIDS_AppInstance> {
 public:
  std::string InstanceID, InstanceName, URL, Descriptions, Parameters;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, InstanceID), TESSARIN_FIELD(String, InstanceName),
                  TESSARIN_FIELD(String, URL), TESSARIN_FIELD(String, Descriptions),
                  TESSARIN_FIELD(String, Parameters))
};
TESSARIN_DECLARE_LIST(TIDS_AppInstance);

// Note the spelling "EMail" here against "Email" in TIDS_User: the service defines them so.
class TIDS_UserFilter : public TRecord<TIDS_UserFilter> {
 public:
  std::string UserName, FullName, EMail, Organisation, AccountId;
  TBoolean Exact = 0;
  TStrings UserIds;
  TDateTime Modified = 0;
  TBoolean GetExtraData = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, UserName), TESSARIN_FIELD(String, FullName), TESSARIN_FIELD(String, EMail),
                  TESSARIN_FIELD(String, Organisation), TESSARIN_FIELD(String, AccountId),
                  TESSARIN_FIELD(Boolean, Exact), TESSARIN_FIELD(EncodedStrings, UserIds),
                  TESSARIN_FIELD(DateTime, Modified), TESSARIN_FIELD(Boolean, GetExtraData))
};

class TIDS_AccountFilter : public TRecord<TIDS_AccountFilter> {
 public:
  TStrings AccountIds;
  TDateTime Modified = 0;
  TBoolean GetExtraData = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedStrings, AccountIds), TESSARIN_FIELD(DateTime, Modified),
                  TESSARIN_FIELD(Boolean, GetExtraData))
};

class TIDS_GroupFilter : public TRecord<TIDS_GroupFilter> {
 public:
  TStrings GroupIds;
  std::string OrganisationGUID;
  TDateTime Modified = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedStrings, GroupIds), TESSARIN_FIELD(String, OrganisationGUID),
                  TESSARIN_FIELD(DateTime, Modified))
};

class TIDS_QueryUsers : public TRecord<TIDS_QueryUsers> {
 public:
  TBoolean Done = 0;
  std::string RecordLocator;
  _TIDS_UserList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(Boolean, Done), TESSARIN_FIELD(String, RecordLocator),
                  TESSARIN_FIELD(EncodedArray, Records))
};

class TIDS_QueryAccounts : public TRecord<TIDS_QueryAccounts> {
 public:
  TBoolean Done = 0;
  std::string RecordLocator;
  _TIDS_AccountList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(Boolean, Done), TESSARIN_FIELD(String, RecordLocator),
                  TESSARIN_FIELD(EncodedArray, Records))
};

class TIDS_QueryAppInstances : public TRecord<TIDS_QueryAppInstances> {
 public:
  TBoolean Done = 0;
  std::string RecordLocator;
  _TIDS_AppInstanceList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(Boolean, Done), TESSARIN_FIELD(String, RecordLocator),
                  TESSARIN_FIELD(EncodedArray, Records))
};

class TIDS_QueryGroups : public TRecord<TIDS_QueryGroups> {
 public:
  TBoolean Done = 0;
  std::string RecordLocator;
  TIDS_Assets Groups;
  TESSARIN_FIELDS(TESSARIN_FIELD(Boolean, Done), TESSARIN_FIELD(String, RecordLocator),
                  TESSARIN_FIELD(Object, Groups))
};

class TIDS_QueryGroupMemberships : public TRecord<TIDS_QueryGroupMemberships> {
 public:
  TBoolean Done = 0;
  std::string RecordLocator;
  TIDS_Assets GroupMemberships;
  TESSARIN_FIELDS(TESSARIN_FIELD(Boolean, Done), TESSARIN_FIELD(String, RecordLocator),
                  TESSARIN_FIELD(Object, GroupMemberships))
};

// Registers the external name "IDS_CreateUser" (and the other TIDS_ records under their SOAP
// type names, for polymorphic reads). Idempotent; called from the library's start-up and by
// programs that read identity replies.
void RegisterIdentityServiceSerializables();

// The proxy. A proxy object serves one caller on one thread. Methods that answer a record return
// it borrowed: the proxy owns it (TakeObject hands it over) and frees it with itself. A transport
// failure raises (TSoapHttpClient::Invoke); a SOAP fault does not: it fills FFaultString,
// FErrorCode, ... and the result is empty or partly filled.
class TIdentityManagerServiceSoapIntf : public TSoapHttpClient {
 public:
  // The compiled-in endpoint; the identity client always sets FUrl.
  static constexpr std::string_view cDefaultURL = "http://localhost:8002/?cls=soap";

  std::string APIVersion;  // sent with every call ("3.0" from the identity client)
  std::string SessionID;   // sent by the operations that work for a session

  // Sessions.
  TIDS_LoginResult* Login(const std::string& Username, const std::string& Password, bool SecureLogin);
  void Logout();
  TIDS_LoginResult* GetSessionInfo();
  std::string GetUserIDBySession();
  void AddIDSEvent(const std::string& EventKind);
  std::string ResetPassword(const std::string& Username);  // the e-mail address written to
  void UpdatePassword(const std::string& NewPassword);
  TDateTime TestConnection();  // the service's time

  // Users and organisations.
  TIDS_User* GetUserInfo();  // read polymorphically (default TIDS_User)
  TIDS_Account* GetAccountInfo();
  TIDS_User* QueryFullUserDetails(const std::string& UserID);
  TIDS_QueryUsers* QueryUsersDetails(const TIDS_UserFilter& Filter, int32_t BatchSize, const std::string& RecordLocator);
  TIDS_QueryAccounts* QueryAccountDetails(const TIDS_AccountFilter& Filter, int32_t BatchSize,
                                          const std::string& RecordLocator);
  TIDS_QueryGroups* QueryGroupDetails(const TIDS_GroupFilter& Filter, int32_t BatchSize,
                                      const std::string& RecordLocator);
  std::string CreateNewUser(const TIDS_CreateUser& NewUser);  // the new user's GUID
  std::string AddUser(const TIDS_User& User);                 // written polymorphically; new GUID
  void ActivateUser(const std::string& UserID, const std::string& NewPassword, const std::string& ProfilePicture);
  void UpdateUser(const TIDS_User& User);  // written polymorphically
  void UpdateAccount(const TIDS_Account& Account);
  void DeactivateUser(const std::string& UserID);
  void DeleteUser(const std::string& UserID);
  void LogoutUser(const std::string& UserID);
  int32_t GainReputationPoints(const std::string& AccountID, int32_t Points);
  int32_t SpendReputationPoints(const std::string& AccountID, int32_t Points);
  int32_t GainReputationPointsForUser(const std::string& UserID, int32_t Points);
  int32_t SpendReputationPointsForUser(const std::string& UserID, int32_t Points);

  // Groups ("UserIds"/"GroupIds": comma-joined GUIDs, passed through unchanged).
  std::string CreateGroup(const std::string& GroupName);  // the new group's GUID
  void DeleteGroup(const std::string& GroupId);
  void UpdateGroup(const std::string& GroupId, const std::string& GroupName);
  void AddUsersToGroup(const std::string& GroupId, const std::string& UserIds);
  void RemoveUsersFromGroup(const std::string& GroupId, const std::string& UserIds);
  void AddUserToGroups(const std::string& UserId, const std::string& GroupIds);
  void RemoveUserFromGroups(const std::string& UserId, const std::string& GroupIds);

  // Spaces and tools.
  TIDS_Spaces* GetUserSpaces();
  TIDS_Space* GetSpace(const std::string& SpaceID);
  TIDS_Space* GetSpaceByDomain(const std::string& Domain);
  TIDS_Tool* GetTool(const std::string& ToolID);
  TIDS_Tools* GetTools(const std::string& SpaceID);
  void AddSpace(const TIDS_Space& Space);
  void UpdateSpace(const TIDS_Space& Space);
  void RemoveSpace(const std::string& SpaceID);
  void AddTool(const TIDS_Tool& Tool);
  void UpdateTool(const TIDS_Tool& Tool);
  void RemoveTool(const std::string& ToolID);

  // Application instances.
  void RegisterApplicationInstance(const std::string& AppInstanceID, const std::string& AppName,
                                   const std::string& URL, const std::string& Description,
                                   const std::string& Parameters);
  void UnregisterApplicationInstance(const std::string& AppInstanceID);
  TIDS_QueryAppInstances* QueryApplicationInstances(int32_t BatchSize, const std::string& RecordLocator);
  std::string QueryApplicationInstanceOwnerAccountID(const std::string& AppInstanceID);

 private:
  class TCall;
};
