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

void Upsert(const std::vector<TCommonSQLACLManager::TUpsert>& AValues,
            const std::function<void(const TACLStatement&)>& AExecute) {
  TCommonSQLACLManager::UpsertInBatches(AValues, cSQLGrantAccessRights, TMSSQLACLManager::cBatchSize, AExecute);
}

std::string CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees, const std::string& AAccessRights) {
  TCommonSQLACLManager::RequireParameter(AObjectGUID, "ObjectGUID");
  TCommonSQLACLManager::RequireParameter(AAccessRights, "AccessRights");
  return TCommonSQLACLManager::FillTemplate(cSQLCheckAccessRights, {ATrustees});
}

std::string PageSQL(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset, int32_t APageSize,
                    std::string_view) {
  // Rows numbered from 1 in key order; the page is rows offset + 1 to offset + page size. The
  // derived table needs a name in T-SQL.
  return "SELECT * FROM (SELECT t.*, ROW_NUMBER() OVER (ORDER BY t.ObjectGUID, t.TrusteeGUID) AS RowNumber FROM "
         "ACLData t WHERE " +
         ACondition + ") AS Paged WHERE RowNumber BETWEEN " + AStatement.Named("FirstRow", int64_t(AOffset) + 1) +
         " AND " + AStatement.Named("LastRow", int64_t(AOffset) + APageSize);
}

constexpr TDialectSQL cSQLServerSQL{
    .Schema = TSQLDialect::sdSQLServer,
    // 2,100 parameters a request.
    .Limits = {SIZE_MAX, 2100, SIZE_MAX},
    // A case-insensitive default collation: trailing blanks ignored, ASCII letters compared as
    // small letters.
    .KeyCase = TDialectSQL::TLetterCase::lcLower,
    .TrailingBlanksIgnored = true,
    .CheckSQL = CheckSQL,
    // The generic list check and revoke are valid T-SQL.
    .CheckListChunkSQL = TCommonSQLACLManager::GenericCheckListChunkSQL,
    .RevokeFromSQL = TCommonSQLACLManager::GenericRevokeFromSQL,
    .PageColumnPrefix = "t.",
    .NotEqual = "<>",
    .PageSQL = PageSQL,
    // Batches of UPDATE, then INSERT when @@ROWCOUNT is 0; a failure is "Error update data in
    // database" (302).
    .Upsert = Upsert,
};

}  // namespace

TMSSQLACLManager::TMSSQLACLManager(TDatabaseServiceConnection& AConnection)
    : TUpsertACLManager(AConnection, cNames, cSQLServerSQL) {}
