#include "acl/MySQLACLManager.h"

namespace {

// This store's names in context entries: its single checks and pages.
constexpr TStoreNames cNames{"MySQLACLManager", "TMySQLACLManager", ssCheckAccessRights | ssQueryAccessList};

std::string CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees, const std::string& AAccessRights) {
  return "SELECT AccessRights FROM ACLData WHERE ObjectGUID = " + AObjectGUID + " AND TrusteeGUID IN (" + ATrustees +
         ") AND (AccessRights & " + AAccessRights + ") > 0 LIMIT 1";
}

std::string PageSQL(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset, int32_t APageSize,
                    std::string_view AIndexHint) {
  // Rows of one object type are read from that type's index, whose entries come in page order
  // (InnoDB keeps the primary key after the type), from the position on; left to itself the
  // optimizer reads the type's entries from the first one, so that pages cost more further on.
  const std::string source = AIndexHint.empty() ? "ACLData" : "ACLData " + std::string(AIndexHint);
  // Ordered by the primary key, so that pages of an unchanged table neither overlap nor skip.
  return "SELECT * FROM " + source + " WHERE " + ACondition + " ORDER BY ObjectGUID, TrusteeGUID LIMIT " +
         AStatement.Named("Offset", AOffset) + ", " + AStatement.Named("PageSize", APageSize);
}

constexpr TDialectSQL cMySQLSQL{
    .Schema = TSQLDialect::sdMySQL,
    // Any number of parameters (past 65,535 the client sends the statement as text), 4 MiB a
    // statement (the smallest default max_allowed_packet of the servers in use).
    .Limits = {SIZE_MAX, SIZE_MAX, 4u << 20},
    // utf8mb4_general_ci: trailing blanks ignored, ASCII letters compared as capitals, other
    // bytes as they are.
    .KeyCase = TDialectSQL::TLetterCase::lcUpper,
    .TrailingBlanksIgnored = true,
    .CheckSQL = CheckSQL,
    .CheckListChunkSQL = TCommonSQLACLManager::GenericCheckListChunkSQL,
    .RevokeFromSQL = TCommonSQLACLManager::GenericRevokeFromSQL,
    .PageColumnPrefix = "",
    .NotEqual = "!=",
    .PageSQL = PageSQL,
    .TypeIndexHint = "FORCE INDEX (IX_ACLData_ObjectType)",
    .GrantOnConflict =
        " ON DUPLICATE KEY UPDATE AccessRights = AccessRights | %s, LastModifiedAt = :LastModifiedAt, ObjectType = "
        "VALUES(ObjectType), TrusteeType = VALUES(TrusteeType)",
    .SetOnConflict =
        " ON DUPLICATE KEY UPDATE AccessRights = VALUES(AccessRights), LastModifiedAt = VALUES(LastModifiedAt), "
        "ObjectType = VALUES(ObjectType), TrusteeType = VALUES(TrusteeType)",
};

}  // namespace

const TDialectSQL& MySQLDialectSQL() { return cMySQLSQL; }

TMySQLACLManager::TMySQLACLManager(TDatabaseServiceConnection& AConnection)
    : TCommonSQLACLManager(AConnection, cNames, cMySQLSQL) {}
