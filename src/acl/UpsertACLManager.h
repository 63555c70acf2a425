// The stores whose grants and sets write single rows through an upsert of their dialect (Firebird,
// SQL Server, Oracle): the grant and both sets built once over the store's Upsert, each under the
// store's own context entry.
#pragma once

#include "acl/CommonSQLACLManager.h"

class TUpsertACLManager : public TCommonSQLACLManager {
 public:
  // ANames name the concrete store in context entries; its grants and sets are entered under
  // them.
  TUpsertACLManager(TDatabaseServiceConnection& AConnection, const TStoreNames& ANames);

 protected:
  void DoGrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType, TACLTrusteeType ATrusteeType,
                       const std::string& ATrusteeGUID, int32_t AAccessRights) override;
  // Revokes the objects' rows, then writes the rights (nothing when either list is empty).
  void DoSetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects) override;
  void DoSetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights) override;

  // Writes the rows of AValues; each replaces the rights held by its (object, trustee).
  virtual void Upsert(const std::vector<TUpsert>& AValues) = 0;
};
