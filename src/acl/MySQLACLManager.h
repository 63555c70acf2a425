// The MySQL store of access-control entries (the cloud deployment's): the generic SQL store, whose
// statements are MySQL's, with its own single check and page query. A grant ORs the new bits into
// the held ones.
#pragma once

#include "acl/CommonSQLACLManager.h"

class TMySQLACLManager : public TCommonSQLACLManager {
 public:
  using TCommonSQLACLManager::TCommonSQLACLManager;

 protected:
  bool DoCheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                           int32_t AAccessRights) override;
  void DoQueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize, const std::string& ARecordLocator,
                         TS_QueryACLs& aQueryResult) override;
};
