// The service's web methods: the session gate every operation runs first (AuthorizedWebMethod,
// and SystemAuthorizedWebMethod, which in cloud mode also asks for a right on the service object
// "Tessarin"), and the eighteen operations, each declared once for the JSON and the SOAP endpoint.
//
// A call's web-method object owns its identity client, the caller's account, its database
// connection and its ACL manager; all are made in Prepare (after the parameters are bound) and
// freed with the object. The connection takes its physical connection from the pool only once the
// caller's session is valid (see ValidateRequest), never while the identity service is asked. Nothing is shared between calls except the connector's pool and the
// identity client's caches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acl/AbstractACLManager.h"
#include "hosting/SystemWebMethod.h"
#include "identity/vld_ISClient.h"
#include "serialisation/TypedLists.h"

class TDatabaseServiceConnection;
class THostContext;
class TServiceContext;

// The object that stands for the service in cloud mode, and the mask asked for on it.
inline constexpr std::string_view cServiceObjectGUID = "Tessarin";
inline constexpr int32_t cServiceObjectRights = cReadWrite;

// The caller's session must be valid at the identity service. The session identifier is taken
// from the request itself: the SOAP header element "SessionID", or the JSON request's top-level
// member "SessionID" (a missing member or null counts as empty; other JSON values as their text).
class AuthorizedWebMethod : public TWebMethod<AuthorizedWebMethod, WebMethod> {
 public:
  explicit AuthorizedWebMethod(TCustomObjectServer& AServer);
  ~AuthorizedWebMethod() override;

  // Makes the identity client, the empty account, the connection from the service's connector
  // (not yet connected) and the ACL store of the connection's dialect.
  void Prepare() override;
  // ValidateRequest, then the inherited actions: the body never runs for a refused caller.
  void ExecuteActions() override;
  // Extracts the session identifier from the request and calls ValidateSession; then, for a
  // connector that connects before the store (the server databases), connects the connection
  // (its failure is the reply).
  virtual void ValidateRequest();
  // "Failed to validate session" (101, llDebug) for an empty identifier; otherwise the identity
  // client's check, which fills FUser (its failures pass unchanged).
  virtual void ValidateSession(const std::string& ASessionID);

  // The "SessionID" value as the endpoint bound it; the gate asks the server for the request's
  // own (TCustomObjectServer::RequestSessionID).
  std::string SessionID;
  TESSARIN_WEB_HEADERS(TESSARIN_FIELD(String, SessionID))

 protected:
  // The context the call is served in.
  TServiceContext& Service();
  TAbstractACLManager& Manager() { return *FACLManager; }

  // Declared so that they go in the order client, account, manager, connection.
  std::unique_ptr<TDatabaseServiceConnection> FConnection;
  std::unique_ptr<TAbstractACLManager> FACLManager;
  std::unique_ptr<TISUserAccount> FUser;
  TISClientPtr FISClient;
};

// In cloud mode (smWeb) the caller's own user GUID must also hold one of the rights 15 on the
// object "Tessarin" (its own entries only: not through a group, organisation or the public).
// In the local modes a valid session is enough.
class SystemAuthorizedWebMethod : public TWebMethod<SystemAuthorizedWebMethod, AuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  // "Current user is not allowed to call <class name>" (code 0, llError) when refused.
  void ValidateRequest() override;
};

// The trustees a session stands for, in order: the public trustee, the user, the user's
// organisation, then each group's "GroupId" value.
TStrings SessionTrustees(const TISUserAccount& AAccount);

// ---------------------------------------------------------------------------------------------
// The operations. Parameters and results are listed in wire order.

class GrantAccessToUser : public TWebMethod<GrantAccessToUser, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string ObjectType, UserGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects), TESSARIN_FIELD(String, ObjectType),
                          TESSARIN_FIELD(String, UserGUID), TESSARIN_FIELD(Integer, AccessRights))
  void Execute() override;
};

class GrantAccessToGroup : public TWebMethod<GrantAccessToGroup, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string ObjectType, GroupGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects), TESSARIN_FIELD(String, ObjectType),
                          TESSARIN_FIELD(String, GroupGUID), TESSARIN_FIELD(Integer, AccessRights))
  void Execute() override;
};

class GrantAccessToOrganization : public TWebMethod<GrantAccessToOrganization, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string ObjectType, OrganisationGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects), TESSARIN_FIELD(String, ObjectType),
                          TESSARIN_FIELD(String, OrganisationGUID), TESSARIN_FIELD(Integer, AccessRights))
  void Execute() override;
};

class GrantAccessToPublic : public TWebMethod<GrantAccessToPublic, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string ObjectType;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects), TESSARIN_FIELD(String, ObjectType),
                          TESSARIN_FIELD(Integer, AccessRights))
  void Execute() override;
};

class RevokeAccessFromUser : public TWebMethod<RevokeAccessFromUser, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string UserGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects), TESSARIN_FIELD(String, UserGUID),
                          TESSARIN_FIELD(Integer, AccessRights))
  void Execute() override;
};

class RevokeAccessFromGroup : public TWebMethod<RevokeAccessFromGroup, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string GroupGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects), TESSARIN_FIELD(String, GroupGUID),
                          TESSARIN_FIELD(Integer, AccessRights))
  void Execute() override;
};

class RevokeAccessFromOrganization : public TWebMethod<RevokeAccessFromOrganization, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string OrganisationGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects), TESSARIN_FIELD(String, OrganisationGUID),
                          TESSARIN_FIELD(Integer, AccessRights))
  void Execute() override;
};

class RevokeAccessFromPublic : public TWebMethod<RevokeAccessFromPublic, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects), TESSARIN_FIELD(Integer, AccessRights))
  void Execute() override;
};

class RevokeAccess : public TWebMethod<RevokeAccess, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects))
  void Execute() override;
};

class SetAccessRights : public TWebMethod<SetAccessRights, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _TS_ACLRightList Rights;
  _TS_ACLObjectList Objects;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Rights), TESSARIN_FIELD(EncodedArray, Objects))
  void Execute() override;
};

class SetAccessRightsList : public TWebMethod<SetAccessRightsList, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _TS_ACLObjectRightList ObjectRights;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, ObjectRights))
  void Execute() override;
};

// A request without "AssignMode" is carried out as amCopy.
class AssignAccessRights : public TWebMethod<AssignAccessRights, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  std::string ParentGUID;
  _TS_ACLObjectList Objects;
  TACLAssignMode AssignMode = amCopy;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, ParentGUID), TESSARIN_FIELD(EncodedArray, Objects),
                          TESSARIN_FIELD(Enum, AssignMode, TACLAssignMode_EnumValues))
  void Execute() override;
};

class CheckAccessRights : public TWebMethod<CheckAccessRights, AuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  std::string ObjectGUID, TrusteeGUID;
  int32_t AccessRights = 0;
  TBoolean CheckResult = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, ObjectGUID), TESSARIN_FIELD(String, TrusteeGUID),
                          TESSARIN_FIELD(Integer, AccessRights))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Boolean, CheckResult))
  void Execute() override;
};

class CheckAccessRightsList : public TWebMethod<CheckAccessRightsList, AuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList ObjectGUIDs, TrusteeGUIDs;
  int32_t AccessRights = 0;
  _TS_ACLCheckRightsResultList ChecksResult;
  TBoolean ListCheckResult = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, ObjectGUIDs), TESSARIN_FIELD(EncodedArray, TrusteeGUIDs),
                          TESSARIN_FIELD(Integer, AccessRights))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(EncodedArray, ChecksResult), TESSARIN_FIELD(Boolean, ListCheckResult))
  void Execute() override;
};

// Checks for the trustees of the session SessionGUID (which may be another user's session than
// the caller's): the public, its user, its organisation and its groups.
class CheckSessionRights : public TWebMethod<CheckSessionRights, AuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  std::string ObjectGUID, SessionGUID;
  int32_t AccessRights = 0;
  TBoolean CheckResult = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, ObjectGUID), TESSARIN_FIELD(String, SessionGUID),
                          TESSARIN_FIELD(Integer, AccessRights))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Boolean, CheckResult))
  void Execute() override;
};

class CheckSessionRightsList : public TWebMethod<CheckSessionRightsList, AuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList ObjectGUIDs;
  std::string SessionGUID;
  int32_t AccessRights = 0;
  _TS_ACLCheckRightsResultList ChecksResult;
  TBoolean ListCheckResult = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, ObjectGUIDs), TESSARIN_FIELD(String, SessionGUID),
                          TESSARIN_FIELD(Integer, AccessRights))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(EncodedArray, ChecksResult), TESSARIN_FIELD(Boolean, ListCheckResult))
  void Execute() override;
};

class GetAccessList : public TWebMethod<GetAccessList, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  std::string ObjectGUID;
  TS_ACLEntries QueryResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, ObjectGUID))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, QueryResult))
  void Execute() override;
};

// "BatchSize" absent or 0: pages of the store's default size; negative: refused with code 103.
class QueryAccessList : public TWebMethod<QueryAccessList, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TS_ACLFilter Filter;
  int32_t BatchSize = NilInteger;
  std::string RecordLocator;
  TS_QueryACLs QueryResult;
  TS_ACLChangeEvent edTS_ACLChangeEvent;  // never filled: changes are not announced
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(Object, Filter), TESSARIN_FIELD(Integer, BatchSize),
                          TESSARIN_FIELD(String, RecordLocator))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, QueryResult), TESSARIN_FIELD(Object, edTS_ACLChangeEvent))
  void Execute() override;
};

// Registers the unit's stub "_TessarinWebMethods" (SOAP methods "<operation>_") and the JSON
// operations, in the published order, into the context's registries (while it is built).
void RegisterTessarinWebMethods(THostContext& AContext);
