#include "acl/MySQLACLManager.h"

namespace {

const void* Ptr(const void* AValue) { return AValue; }

}  // namespace

bool TMySQLACLManager::DoCheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                           int32_t AAccessRights) {
  return RunACLOperation(
      "MySQLACLManager.TMySQLACLManager.DoCheckAccessRights(AObjectGUID=%s, ATrusteeGUIDs=%p, AAccessRights=%d)",
      {ContextText(AObjectGUID), Ptr(&ATrusteeGUIDs), AAccessRights},
      [&] { return CheckOne(AObjectGUID, ATrusteeGUIDs, AAccessRights); });
}

void TMySQLACLManager::DoQueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize,
                                         const std::string& ARecordLocator, TS_QueryACLs& aQueryResult) {
  RunACLOperation(
      "MySQLACLManager.TMySQLACLManager.DoQueryAccessList(AFilter=%p, ABatchSize=%d, ARecordLocator=%s, "
      "aQueryResult=%p)",
      {Ptr(&AFilter), ABatchSize, ContextText(ARecordLocator), Ptr(&aQueryResult)},
      [&] { QueryPage(AFilter, ABatchSize, ARecordLocator, aQueryResult); });
}
