#include "acl/MSSQLACLManager.h"

namespace {

// This store's names in context entries: its checks, pages and revokes (revokes around the
// generic store's entry) and, as every upsert store, its grants and sets.
constexpr TStoreNames cNames{"MSSQLACLManager", "TMSSQLACLManager",
                             ssRevokeAccess | ssCheckAccessRights | ssQueryAccessList, ssRevokeAccess};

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

TMSSQLACLManager::TMSSQLACLManager(TDatabaseServiceConnection& AConnection) : TUpsertACLManager(AConnection, cNames) {}

void TMSSQLACLManager::BatchExecute(const TACLStatement& SQL) {
  RunOwn("BatchExecute", {{"SQL", SQL.SQL}}, [&] { ExecuteStatement(SQL, TACLStatementKind::skUpdate); });
}

void TMSSQLACLManager::Upsert(const std::vector<TUpsert>& AValues) {
  UpsertInBatches(AValues, cSQLGrantAccessRights, cBatchSize, [&](const TACLStatement& ABatch) { BatchExecute(ABatch); });
}

std::string TMSSQLACLManager::CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees,
                                       const std::string& AAccessRights) {
  RequireParameter(AObjectGUID, "ObjectGUID");
  RequireParameter(AAccessRights, "AccessRights");
  return FillTemplate(cSQLCheckAccessRights, {ATrustees});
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
