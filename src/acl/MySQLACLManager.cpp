#include "acl/MySQLACLManager.h"

namespace {

// This unit's and class's names in context entries.
constexpr std::string_view cUnit = "MySQLACLManager";
constexpr std::string_view cClass = "TMySQLACLManager";

}  // namespace

bool TMySQLACLManager::DoCheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                           int32_t AAccessRights) {
  return RunInstrumented(
      [&] {
        return ContextEntry(
            cUnit, cClass, "DoCheckAccessRights",
            {{"AObjectGUID", AObjectGUID}, {"ATrusteeGUIDs", &ATrusteeGUIDs}, {"AAccessRights", AAccessRights}});
      },
      [&] { return CheckOne(AObjectGUID, ATrusteeGUIDs, AAccessRights); });
}

void TMySQLACLManager::DoQueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize,
                                         const std::string& ARecordLocator, TS_QueryACLs& aQueryResult) {
  RunInstrumented(
      [&] {
        return ContextEntry(cUnit, cClass, "DoQueryAccessList",
                            {{"AFilter", &AFilter},
                             {"ABatchSize", ABatchSize},
                             {"ARecordLocator", ARecordLocator},
                             {"aQueryResult", &aQueryResult}});
      },
      [&] { QueryPage(AFilter, ABatchSize, ARecordLocator, aQueryResult); });
}
