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

void Upsert(const std::vector<TCommonSQLACLManager::TUpsert>& AValues,
            const std::function<void(const TACLStatement&)>& AExecute) {
  TCommonSQLACLManager::UpsertInBatches(AValues, cSQLGrantAccessRights, TOracleACLManager::cBatchSize, AExecute);
}

std::string RevokeFromSQL(TACLStatement& AStatement, int32_t AAccessRights, const std::string& ACondition) {
  return "UPDATE ACLData SET AccessRights = BITAND(AccessRights, " +
         AStatement.Named("AccessRights", int32_t(~AAccessRights)) + "), LastModifiedAt = SYSDATE WHERE " + ACondition;
}

std::string CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees, const std::string& AAccessRights) {
  TCommonSQLACLManager::RequireParameter(AObjectGUID, "ObjectGUID");
  TCommonSQLACLManager::RequireParameter(AAccessRights, "AccessRights");
  return TCommonSQLACLManager::FillTemplate(cSQLCheckAccessRights, {ATrustees});
}

std::string CheckListChunkSQL(const std::string& AObjects, const std::string& ATrustees,
                              const std::string& AAccessRights) {
  TCommonSQLACLManager::RequireParameter(AAccessRights, "AccessRights");
  return TCommonSQLACLManager::FillTemplate(cSQLCheckAccessRight, {AObjects, ATrustees});
}

std::string PageSQL(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset, int32_t APageSize,
                    std::string_view) {
  // Rows numbered from 1 in key order; the page is rows offset + 1 to offset + page size.
  return "SELECT * FROM (SELECT t.*, ROW_NUMBER() OVER (ORDER BY t.ObjectGUID, t.TrusteeGUID) AS RowNumber FROM "
         "ACLData t WHERE " +
         ACondition + ") WHERE RowNumber BETWEEN " + AStatement.Named("FirstRow", int64_t(AOffset) + 1) + " AND " +
         AStatement.Named("LastRow", int64_t(AOffset) + APageSize);
}

constexpr TDialectSQL cOracleSQL{
    .Schema = TSQLDialect::sdOracle,
    // 1,000 values in one IN list (ORA-01795); longer lists are IN lists joined by OR in the same
    // statement.
    .Limits = {1000, SIZE_MAX, SIZE_MAX},
    // Binary order, blanks significant (VARCHAR2).
    .KeyCase = TDialectSQL::TLetterCase::lcKept,
    .TrailingBlanksIgnored = false,
    .CheckSQL = CheckSQL,
    .CheckListChunkSQL = CheckListChunkSQL,
    .RevokeFromSQL = RevokeFromSQL,
    .PageColumnPrefix = "t.",
    .NotEqual = "!=",
    .PageSQL = PageSQL,
    // PL/SQL upsert blocks nested in one anonymous block per executed statement; a failure is
    // "Error update data in database" (302).
    .Upsert = Upsert,
    .BatchPrefix = "BEGIN ",
    .BatchSuffix = " END;",
};

}  // namespace

TOracleACLManager::TOracleACLManager(TDatabaseServiceConnection& AConnection)
    : TUpsertACLManager(AConnection, cNames, cOracleSQL) {}
