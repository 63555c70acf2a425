#include "acl/OracleACLManager.h"

namespace {

// This store's names in context entries: its checks, pages and revokes (revokes around the
// generic store's entry) and, as every upsert store, its grants and sets.
constexpr TStoreNames cNames{
    "OracleACLManager", "TOracleACLManager",
    ssRevokeAccessFrom | ssRevokeAccess | ssCheckAccessRights | ssCheckAccessRightsList | ssQueryAccessList,
    ssRevokeAccessFrom | ssRevokeAccess};

// The single check; its trustee list is filled in, the object GUID and mask are parameters.
constexpr std::string_view cSQLCheckAccessRights =
    "SELECT AccessRights FROM (SELECT           AccessRights,           ROW_NUMBER() OVER (ORDER BY ObjectGUID, "
    "TrusteeGUID) AS RowNumber       FROM ACLData       WHERE ObjectGUID = :ObjectGUID AND TrusteeGUID IN (%s) AND "
    "BITAND(AccessRights, :AccessRights) > 0     ) WHERE RowNumber = 1";

// One chunk of a list check: object GUIDs and trustees are filled in (as parameter lists).
constexpr std::string_view cSQLCheckAccessRight =
    "SELECT DISTINCT ObjectGUID FROM ACLData WHERE ObjectGUID IN (%s) AND TrusteeGUID IN (%s) AND "
    "BITAND(AccessRights, :AccessRights) > 0";

// The upsert block of one row (object, trustee): the rights replace the held ones. Its
// placeholders take parameter references (UpsertInBatches); "%%" is one "%".
constexpr std::string_view cSQLGrantAccessRights =
    "BEGIN     UPDATE ACLData SET         ObjectType = %s,         TrusteeType = %d,         AccessRights = %d,  "
    "       LastModifiedAt = SYSDATE     WHERE (ObjectGUID = %s) AND (TrusteeGUID = %s);     IF SQL%%ROWCOUNT = 0 "
    "THEN         INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, "
    "LastModifiedAt)             VALUES (%s, %s, %d, %s, %d, SYSDATE);     END IF;END;";

}  // namespace

TOracleACLManager::TOracleACLManager(TDatabaseServiceConnection& AConnection)
    : TUpsertACLManager(AConnection, cNames) {}

void TOracleACLManager::BatchExecute(const TACLStatement& SQL) {
  RunOwn("BatchExecute", {{"SQL", SQL.SQL}}, [&] {
    TACLStatement block = SQL;
    block.SQL = "BEGIN " + SQL.SQL + " END;";
    ExecuteStatement(block, TACLStatementKind::skUpdate);
  });
}

void TOracleACLManager::Upsert(const std::vector<TUpsert>& AValues) {
  UpsertInBatches(AValues, cSQLGrantAccessRights, cBatchSize, [&](const TACLStatement& ABatch) { BatchExecute(ABatch); });
}

std::string TOracleACLManager::RevokeFromSQL(TACLStatement& AStatement, int32_t AAccessRights,
                                             const std::string& ACondition) {
  return "UPDATE ACLData SET AccessRights = BITAND(AccessRights, " +
         AStatement.Named("AccessRights", int32_t(~AAccessRights)) + "), LastModifiedAt = SYSDATE WHERE " + ACondition;
}

std::string TOracleACLManager::CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees,
                                        const std::string& AAccessRights) {
  RequireParameter(AObjectGUID, "ObjectGUID");
  RequireParameter(AAccessRights, "AccessRights");
  return FillTemplate(cSQLCheckAccessRights, {ATrustees});
}

std::string TOracleACLManager::CheckListChunkSQL(const std::string& AObjects, const std::string& ATrustees,
                                                 const std::string& AAccessRights) {
  RequireParameter(AAccessRights, "AccessRights");
  return FillTemplate(cSQLCheckAccessRight, {AObjects, ATrustees});
}

std::string TOracleACLManager::QueryCondition(TACLStatement& AStatement, const TStrings& AObjectGUIDs,
                                              const TStrings& AObjectTypes) {
  return FilterCondition(AStatement, AObjectGUIDs, AObjectTypes, "t.", "!=");
}

std::string TOracleACLManager::QueryPageSQL(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset,
                                            int32_t APageSize, bool) {
  // Rows numbered from 1 in key order; the page is rows offset + 1 to offset + page size.
  return "SELECT * FROM (SELECT t.*, ROW_NUMBER() OVER (ORDER BY t.ObjectGUID, t.TrusteeGUID) AS RowNumber FROM "
         "ACLData t WHERE " +
         ACondition + ") WHERE RowNumber BETWEEN " + AStatement.Named("FirstRow", int64_t(AOffset) + 1) + " AND " +
         AStatement.Named("LastRow", int64_t(AOffset) + APageSize);
}
