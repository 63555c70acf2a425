#include "acl/OracleACLManager.h"

namespace {

// This unit's and class's names in context entries.
constexpr std::string_view cUnit = "OracleACLManager";
constexpr std::string_view cClass = "TOracleACLManager";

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
    : TUpsertACLManager(AConnection, cUnit, cClass) {}

void TOracleACLManager::BatchExecute(const TACLStatement& SQL) {
  RunInstrumented([&] { return ContextEntry(cUnit, cClass, "BatchExecute", {{"SQL", SQL.SQL}}); },
                  [&] {
                    TACLStatement block = SQL;
                    block.SQL = "BEGIN " + SQL.SQL + " END;";
                    ExecuteStatement(block, TACLStatementKind::skUpdate);
                  });
}

void TOracleACLManager::Upsert(const std::vector<TUpsert>& AValues) {
  UpsertInBatches(AValues, cSQLGrantAccessRights, cBatchSize, [&](const TACLStatement& ABatch) { BatchExecute(ABatch); });
}

void TOracleACLManager::DoRevokeAccessFrom(const TStrings& AObjectGUIDs, TACLTrusteeType ATrusteeType,
                                           const std::string& ATrusteeGUID, int32_t AAccessRights) {
  RunInstrumented(
      [&] {
        return ContextEntry(cUnit, cClass, "DoRevokeAccessFrom",
                            {{"AObjectGUIDs", &AObjectGUIDs},
                             {"ATrusteeType", int(ATrusteeType)},
                             {"ATrusteeGUID", ATrusteeGUID},
                             {"AAccessRights", AAccessRights}});
      },
      [&] { TCommonSQLACLManager::DoRevokeAccessFrom(AObjectGUIDs, ATrusteeType, ATrusteeGUID, AAccessRights); });
}

std::string TOracleACLManager::RevokeFromSQL(TACLStatement& AStatement, int32_t AAccessRights,
                                             const std::string& ACondition) {
  return "UPDATE ACLData SET AccessRights = BITAND(AccessRights, " +
         AStatement.Named("AccessRights", int32_t(~AAccessRights)) + "), LastModifiedAt = SYSDATE WHERE " + ACondition;
}

void TOracleACLManager::DoRevokeAccess(const TStrings& AObjectGUIDs) {
  RunInstrumented(
      [&] {
        return ContextEntry(cUnit, cClass, "DoRevokeAccess", {{"AObjectGUIDs", &AObjectGUIDs}});
      },
      [&] { TCommonSQLACLManager::DoRevokeAccess(AObjectGUIDs); });
}

std::string TOracleACLManager::CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees,
                                        const std::string& AAccessRights) {
  RequireParameter(AObjectGUID, "ObjectGUID");
  RequireParameter(AAccessRights, "AccessRights");
  return FillTemplate(cSQLCheckAccessRights, {ATrustees});
}

bool TOracleACLManager::DoCheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                            int32_t AAccessRights) {
  return RunInstrumented(
      [&] {
        return ContextEntry(
            cUnit, cClass, "DoCheckAccessRights",
            {{"AObjectGUID", AObjectGUID}, {"ATrusteeGUIDs", &ATrusteeGUIDs}, {"AAccessRights", AAccessRights}});
      },
      [&] { return CheckOne(AObjectGUID, ATrusteeGUIDs, AAccessRights); });
}

std::string TOracleACLManager::CheckListChunkSQL(const std::string& AObjects, const std::string& ATrustees,
                                                 const std::string& AAccessRights) {
  RequireParameter(AAccessRights, "AccessRights");
  return FillTemplate(cSQLCheckAccessRight, {AObjects, ATrustees});
}

bool TOracleACLManager::DoCheckAccessRightsList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs,
                                                int32_t AAccessRights, _TS_ACLCheckRightsResultList& CheckResult) {
  return RunInstrumented(
      [&] {
        return ContextEntry(cUnit, cClass, "DoCheckAccessRightsList",
                            {{"AObjectGUIDs", &AObjectGUIDs},
                             {"ATrusteeGUIDs", &ATrusteeGUIDs},
                             {"AAccessRights", AAccessRights},
                             {"CheckResult", &CheckResult}});
      },
      [&] { return CheckList(AObjectGUIDs, ATrusteeGUIDs, AAccessRights, CheckResult); });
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

void TOracleACLManager::DoQueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize,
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
