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
  TESSARIN_WEB_HEADERS(TESSARIN_FIELD(String, SessionID)
                          .Require("The caller's session at the identity service (the SOAP header, or a top-level JSON member)."))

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
// The operations. Parameters and results are listed in wire order. An absent parameter reads as
// RecordFields.h says; Require marks those whose absence (an empty value) is refused.

// The texts the operations' declarations share.
#define TESSARIN_OBJECTS_TO_CHANGE_ "The GUIDs of the objects (at least one; none may be empty)."
#define TESSARIN_OBJECT_TYPE_ "The type stored with every new entry (not empty)."
#define TESSARIN_GRANT_MASK_ "The right bits (1 read, 2 update, 4 create, 8 delete) to add; not 0."
#define TESSARIN_REVOKE_MASK_ "The right bits to take away; not 0."
#define TESSARIN_CHECK_MASK_ "The right bits asked for (not 0): one held bit grants."
#define TESSARIN_CHECK_RESULT_ "1 when one of the asked bits is held, otherwise 0."
#define TESSARIN_CHECKS_RESULT_ "Per object, in request order: its GUID and whether it is granted."
#define TESSARIN_LIST_CHECK_RESULT_ "1 when every object is granted, otherwise 0."

class GrantAccessToUser : public TWebMethod<GrantAccessToUser, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string ObjectType, UserGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects).Require(TESSARIN_OBJECTS_TO_CHANGE_),
                          TESSARIN_FIELD(String, ObjectType).Require(TESSARIN_OBJECT_TYPE_),
                          TESSARIN_FIELD(String, UserGUID).Require("The user (not empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_GRANT_MASK_))
  TESSARIN_WEB_DOCUMENTATION("Grants", "Grant rights to a user",
                             "Adds the right bits to the user's entry on each object (an entry is made where there "
                             "is none); all objects or none.")
  void Execute() override;
};

class GrantAccessToGroup : public TWebMethod<GrantAccessToGroup, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string ObjectType, GroupGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects).Require(TESSARIN_OBJECTS_TO_CHANGE_),
                          TESSARIN_FIELD(String, ObjectType).Require(TESSARIN_OBJECT_TYPE_),
                          TESSARIN_FIELD(String, GroupGUID).Require("The group (not empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_GRANT_MASK_))
  TESSARIN_WEB_DOCUMENTATION("Grants", "Grant rights to a group",
                             "Adds the right bits to the group's entry on each object (an entry is made where there "
                             "is none); all objects or none.")
  void Execute() override;
};

class GrantAccessToOrganization : public TWebMethod<GrantAccessToOrganization, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string ObjectType, OrganisationGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects).Require(TESSARIN_OBJECTS_TO_CHANGE_),
                          TESSARIN_FIELD(String, ObjectType).Require(TESSARIN_OBJECT_TYPE_),
                          TESSARIN_FIELD(String, OrganisationGUID).Require("The organisation (not empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_GRANT_MASK_))
  TESSARIN_WEB_DOCUMENTATION("Grants", "Grant rights to an organisation",
                             "Adds the right bits to the organisation's entry on each object (an entry is made "
                             "where there is none); all objects or none.")
  void Execute() override;
};

class GrantAccessToPublic : public TWebMethod<GrantAccessToPublic, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string ObjectType;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects).Require(TESSARIN_OBJECTS_TO_CHANGE_),
                          TESSARIN_FIELD(String, ObjectType).Require(TESSARIN_OBJECT_TYPE_),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_GRANT_MASK_))
  TESSARIN_WEB_DOCUMENTATION("Grants", "Grant rights to everyone",
                             "Adds the right bits to the public entry (trustee 044927FF-D489-11E1-A429-385E32E0CE67) "
                             "on each object; all objects or none.")
  void Execute() override;
};

class RevokeAccessFromUser : public TWebMethod<RevokeAccessFromUser, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string UserGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects).Require(TESSARIN_OBJECTS_TO_CHANGE_),
                          TESSARIN_FIELD(String, UserGUID).Require("The user (not empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_REVOKE_MASK_))
  TESSARIN_WEB_DOCUMENTATION("Revokes", "Revoke rights from a user",
                             "Clears the right bits in the user's entry on each object; all objects or none.")
  void Execute() override;
};

class RevokeAccessFromGroup : public TWebMethod<RevokeAccessFromGroup, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string GroupGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects).Require(TESSARIN_OBJECTS_TO_CHANGE_),
                          TESSARIN_FIELD(String, GroupGUID).Require("The group (not empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_REVOKE_MASK_))
  TESSARIN_WEB_DOCUMENTATION("Revokes", "Revoke rights from a group",
                             "Clears the right bits in the group's entry on each object; all objects or none.")
  void Execute() override;
};

class RevokeAccessFromOrganization : public TWebMethod<RevokeAccessFromOrganization, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  std::string OrganisationGUID;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects).Require(TESSARIN_OBJECTS_TO_CHANGE_),
                          TESSARIN_FIELD(String, OrganisationGUID).Require("The organisation (not empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_REVOKE_MASK_))
  TESSARIN_WEB_DOCUMENTATION("Revokes", "Revoke rights from an organisation",
                             "Clears the right bits in the organisation's entry on each object; all objects or none.")
  void Execute() override;
};

class RevokeAccessFromPublic : public TWebMethod<RevokeAccessFromPublic, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  int32_t AccessRights = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects).Require(TESSARIN_OBJECTS_TO_CHANGE_),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_REVOKE_MASK_))
  TESSARIN_WEB_DOCUMENTATION("Revokes", "Revoke rights from everyone",
                             "Clears the right bits in the public entry on each object; all objects or none.")
  void Execute() override;
};

class RevokeAccess : public TWebMethod<RevokeAccess, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList Objects;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Objects).Require(TESSARIN_OBJECTS_TO_CHANGE_))
  TESSARIN_WEB_DOCUMENTATION("Revokes", "Remove every entry of objects",
                             "Deletes all entries of each object, whoever the trustee; all objects or none.")
  void Execute() override;
};

class SetAccessRights : public TWebMethod<SetAccessRights, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _TS_ACLRightList Rights;
  _TS_ACLObjectList Objects;
  TESSARIN_WEB_PARAMETERS(
      TESSARIN_FIELD(EncodedArray, Rights).Require("The entries every object is to have (at least one)."),
      TESSARIN_FIELD(EncodedArray, Objects).Require("The objects whose entries are replaced (at least one)."))
  TESSARIN_WEB_DOCUMENTATION("Sets", "Replace the entries of objects",
                             "Replaces all entries of each object by the given trustees' entries; all objects or none.")
  void Execute() override;
};

class SetAccessRightsList : public TWebMethod<SetAccessRightsList, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _TS_ACLObjectRightList ObjectRights;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, ObjectRights)
                              .Require("Object and entry pairs (at least one); each listed object's entries are "
                                       "replaced by its pairs' entries."))
  TESSARIN_WEB_DOCUMENTATION("Sets", "Replace the entries of objects, per object",
                             "Replaces all entries of each listed object by the entries paired with it; all objects "
                             "or none.")
  void Execute() override;
};

// A request without "AssignMode" is carried out as amCopy.
class AssignAccessRights : public TWebMethod<AssignAccessRights, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  std::string ParentGUID;
  _TS_ACLObjectList Objects;
  TACLAssignMode AssignMode = amCopy;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, ParentGUID).Require("The object whose entries are copied (not empty)."),
                          TESSARIN_FIELD(EncodedArray, Objects).Require("The objects that receive them (at least one)."),
                          TESSARIN_FIELD(Enum, AssignMode, TACLAssignMode_EnumValues)
                              .Describe("0 copy (absent: 0); 1 inherit is not carried out (the call fails)."))
  TESSARIN_WEB_DOCUMENTATION("Sets", "Copy the entries of a parent object",
                             "Replaces all entries of each object by a copy of the parent's entries; all objects or "
                             "none.")
  void Execute() override;
};

class CheckAccessRights : public TWebMethod<CheckAccessRights, AuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  std::string ObjectGUID, TrusteeGUID;
  int32_t AccessRights = 0;
  TBoolean CheckResult = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, ObjectGUID).Require("The object (not empty)."),
                          TESSARIN_FIELD(String, TrusteeGUID).Require("The trustee whose own entry is read (not empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_CHECK_MASK_))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Boolean, CheckResult).Describe(TESSARIN_CHECK_RESULT_))
  TESSARIN_WEB_DOCUMENTATION("Checks", "Check a trustee's rights on an object",
                             "Reads the trustee's own entry only (not its groups', organisation's or the public's).")
  void Execute() override;
};

class CheckAccessRightsList : public TWebMethod<CheckAccessRightsList, AuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  _StringList ObjectGUIDs, TrusteeGUIDs;
  int32_t AccessRights = 0;
  _TS_ACLCheckRightsResultList ChecksResult;
  TBoolean ListCheckResult = 0;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, ObjectGUIDs).Require("The objects (at least one; none empty)."),
                          TESSARIN_FIELD(EncodedArray, TrusteeGUIDs)
                              .Require("The trustees whose entries count (at least one; none empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_CHECK_MASK_))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(EncodedArray, ChecksResult).Describe(TESSARIN_CHECKS_RESULT_),
                       TESSARIN_FIELD(Boolean, ListCheckResult).Describe(TESSARIN_LIST_CHECK_RESULT_))
  TESSARIN_WEB_DOCUMENTATION("Checks", "Check trustees' rights on several objects",
                             "An object is granted when one of the trustees' own entries holds one asked bit.")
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
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, ObjectGUID).Require("The object (not empty)."),
                          TESSARIN_FIELD(String, SessionGUID).Require("The session whose user is checked (not empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_CHECK_MASK_))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Boolean, CheckResult).Describe(TESSARIN_CHECK_RESULT_))
  TESSARIN_WEB_DOCUMENTATION("Checks", "Check a session's rights on an object",
                             "The entries of the session's user, organisation, groups and the public count.")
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
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, ObjectGUIDs).Require("The objects (at least one; none empty)."),
                          TESSARIN_FIELD(String, SessionGUID).Require("The session whose user is checked (not empty)."),
                          TESSARIN_FIELD(Integer, AccessRights).Require(TESSARIN_CHECK_MASK_))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(EncodedArray, ChecksResult).Describe(TESSARIN_CHECKS_RESULT_),
                       TESSARIN_FIELD(Boolean, ListCheckResult).Describe(TESSARIN_LIST_CHECK_RESULT_))
  TESSARIN_WEB_DOCUMENTATION("Checks", "Check a session's rights on several objects",
                             "The entries of the session's user, organisation, groups and the public count.")
  void Execute() override;
};

class GetAccessList : public TWebMethod<GetAccessList, SystemAuthorizedWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  std::string ObjectGUID;
  TS_ACLEntries QueryResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, ObjectGUID).Require("The object (not empty)."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, QueryResult).Describe("The object's entries."))
  TESSARIN_WEB_DOCUMENTATION("Listings", "List the entries of an object", "Every entry of the object.")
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
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(Object, Filter).Require("The objects and/or object types (one list not empty)."),
                          TESSARIN_FIELD(Integer, BatchSize).Describe("Rows per page; absent or 0: 500; negative: refused."),
                          TESSARIN_FIELD(String, RecordLocator)
                              .Describe("Where the page starts: the previous page's RecordLocator; absent: the start."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, QueryResult).Describe("One page of entries."),
                       TESSARIN_FIELD(Object, edTS_ACLChangeEvent).Describe("Always empty."))
  TESSARIN_WEB_DOCUMENTATION("Listings", "List entries by objects or object types, in pages",
                             "Entries of the listed objects and of the listed object types, one page per call.")
  void Execute() override;
};


#undef TESSARIN_OBJECTS_TO_CHANGE_
#undef TESSARIN_OBJECT_TYPE_
#undef TESSARIN_GRANT_MASK_
#undef TESSARIN_REVOKE_MASK_
#undef TESSARIN_CHECK_MASK_
#undef TESSARIN_CHECK_RESULT_
#undef TESSARIN_CHECKS_RESULT_
#undef TESSARIN_LIST_CHECK_RESULT_

// Registers the unit's stub "_TessarinWebMethods" (SOAP methods "<operation>_") and the JSON
// operations, in the published order, into the context's registries (while it is built).
void RegisterTessarinWebMethods(THostContext& AContext);
