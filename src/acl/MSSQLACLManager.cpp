#include "acl/MSSQLACLManager.h"

namespace {

// This unit's and class's names in context entries.
constexpr std::string_view cUnit = "MSSQLACLManager";
constexpr std::string_view cClass = "TMSSQLACLManager";

// The single check; its trustee list is filled in, the object GUID and mask are parameters.
constexpr std::string_view cSQLCheckAccessRights =
    "SELECT TOP(1) AccessRights FROM ACLData WHERE ObjectGUID = :ObjectGUID AND TrusteeGUID IN (%s) AND "
    "(AccessRights & :AccessRights) > 0";

// The upsert of one row (object, trustee): the rights replace the held ones. Its placeholders
// take parameter references (UpsertInBatches).
constexpr std::string_view cSQLGrantAccessRights =
    "UPDATE ACLData SET     ObjectType = %s,     TrusteeType = %d,     AccessRights = %d,     LastModifiedAt = "
    "GetDate() WHERE (ObjectGUID = %s) AND (TrusteeGUID = %s); IF @@ROWCOUNT = 0     INSERT INTO ACLData "
    "(ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, LastModifiedAt)         VALUES (%s, %s, %d, "
    "%s, %d, GetDate());";

}  // namespace

TMSSQLACLManager::TMSSQLACLManager(TDatabaseServiceConnection& AConnection)
    : TUpsertACLManager(AConnection, cUnit, cClass) {}

void TMSSQLACLManager::BatchExecute(const TACLStatement& SQL) {
  RunInstrumented([&] { return ContextEntry(cUnit, cClass, "BatchExecute", {{"SQL", SQL.SQL}}); },
                  [&] { ExecuteStatement(SQL, TACLStatementKind::skUpdate); });
}

void TMSSQLACLManager::Upsert(const std::vector<TUpsert>& AValues) {
  UpsertInBatches(AValues, cSQLGrantAccessRights, cBatchSize, [&](const TACLStatement& ABatch) { BatchExecute(ABatch); });
}

void TMSSQLACLManager::DoRevokeAccess(const TStrings& AObjectGUIDs) {
  RunInstrumented(
      [&] {
        return ContextEntry(cUnit, cClass, "DoRevokeAccess", {{"AObjectGUIDs", &AObjectGUIDs}});
      },
      [&] { TCommonSQLACLManager::DoRevokeAccess(AObjectGUIDs); });
}

std::string TMSSQLACLManager::CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees,
                                       const std::string& AAccessRights) {
  RequireParameter(AObjectGUID, "ObjectGUID");
  RequireParameter(AAccessRights, "AccessRights");
  return FillTemplate(cSQLCheckAccessRights, {ATrustees});
}

bool TMSSQLACLManager::DoCheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                           int32_t AAccessRights) {
  return RunInstrumented(
      [&] {
        return ContextEntry(
            cUnit, cClass, "DoCheckAccessRights",
            {{"AObjectGUID", AObjectGUID}, {"ATrusteeGUIDs", &ATrusteeGUIDs}, {"AAccessRights", AAccessRights}});
      },
      [&] { return CheckOne(AObjectGUID, ATrusteeGUIDs, AAccessRights); });
}

std::string TMSSQLACLManager::QueryCondition(TACLStatement& AStatement, const TStrings& AObjectGUIDs,
                                             const TStrings& AObjectTypes) {
  return FilterCondition(AStatement, AObjectGUIDs, AObjectTypes, "t.", "<>");
}

std::string TMSSQLACLManager::QueryPageSQL(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset,
                                           int32_t APageSize, bool) {
  // Rows numbered from 1 in key order; the page is rows offset + 1 to offset + page size. The
  // derived table needs a name in T-SQL.
  return "SELECT * FROM (SELECT t.*, ROW_NUMBER() OVER (ORDER BY t.ObjectGUID, t.TrusteeGUID) AS RowNumber FROM "
         "ACLData t WHERE " +
         ACondition + ") AS Paged WHERE RowNumber BETWEEN " + AStatement.Named("FirstRow", int64_t(AOffset) + 1) +
         " AND " + AStatement.Named("LastRow", int64_t(AOffset) + APageSize);
}

void TMSSQLACLManager::DoQueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize,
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
