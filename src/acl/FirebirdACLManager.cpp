#include "acl/FirebirdACLManager.h"

#include <map>
#include <unordered_map>

namespace {

// This store's names in context entries: its checks, pages and revokes (revokes around the
// generic store's entry) and, as every upsert store, its grants and sets.
constexpr TStoreNames cNames{
    "FirebirdACLManager", "TFirebirdACLManager",
    ssRevokeAccessFrom | ssRevokeAccess | ssCheckAccessRights | ssCheckAccessRightsList | ssQueryAccessList,
    ssRevokeAccessFrom | ssRevokeAccess};

// The longest VARCHAR of character set UTF8.
constexpr size_t cMaxVarCharUTF8 = 8191;

// An EXECUTE BLOCK being built: its statements refer to header parameters, one per distinct
// value, so a block carries each text once however many statements use it.
class TFirebirdBlock {
 public:
  std::string Text(const std::string& AValue) {
    auto [it, added] = fTexts.try_emplace(AValue);
    if (added) {
      const size_t length = std::min(cMaxVarCharUTF8, std::max<size_t>(1, AValue.size()));
      it->second = Declare("VARCHAR(" + std::to_string(length) + ") CHARACTER SET UTF8", AValue);
    }
    return it->second;
  }

  std::string Integer(int32_t AValue) {
    auto [it, added] = fIntegers.try_emplace(AValue);
    if (added) it->second = Declare("INTEGER", AValue);
    return it->second;
  }

  void Add(const std::string& AStatement) {
    fBody += AStatement;
    fBody += "\n\r";
  }

  TACLStatement Finish() {
    std::string header;
    for (const auto& declaration : fDeclarations) header += (header.empty() ? "" : ", ") + declaration;
    fStatement.SQL = "EXECUTE BLOCK (" + header + ") AS BEGIN \n\r" + fBody + "END";
    return std::move(fStatement);
  }

 private:
  std::string Declare(const std::string& AType, TDBValue AValue) {
    const std::string reference = fStatement.Param(std::move(AValue));  // ":P<n>"
    const std::string name = reference.substr(1);
    fDeclarations.push_back(name + " " + AType + " = " + reference);
    return reference;
  }

  TACLStatement fStatement;
  std::vector<std::string> fDeclarations;
  std::unordered_map<std::string, std::string> fTexts;
  std::map<int32_t, std::string> fIntegers;
  std::string fBody;
};

// Sends the upserts of AValues (one statement each) in blocks of cBatchSize statements.
void Upsert(const std::vector<TCommonSQLACLManager::TUpsert>& AValues,
            const std::function<void(const TACLStatement&)>& AExecute) {
  ForEachBatch(AValues, TFirebirdACLManager::cBatchSize, [&](std::span<const TCommonSQLACLManager::TUpsert> ABatch) {
    TFirebirdBlock block;
    for (const auto& value : ABatch)
      block.Add(
          "UPDATE OR INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, "
          "LastModifiedAt) VALUES (" +
          block.Text(*value.ObjectGUID) + ", " + block.Text(*value.ObjectType) + ", " +
          block.Integer(value.TrusteeType) + ", " + block.Text(*value.TrusteeGUID) + ", " +
          block.Integer(value.AccessRights) + ", CURRENT_TIMESTAMP); ");
    AExecute(block.Finish());
  });
}

std::string RevokeFromSQL(TACLStatement& AStatement, int32_t AAccessRights, const std::string& ACondition) {
  AStatement.Named("LastModifiedAt", TCommonSQLACLManager::UtcNow());
  return "UPDATE ACLData SET AccessRights = BIN_AND(AccessRights, " +
         AStatement.Named("AccessRights", int32_t(~AAccessRights)) + "), LastModifiedAt = :LastModifiedAt WHERE " +
         ACondition;
}

std::string CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees, const std::string& AAccessRights) {
  return "SELECT FIRST 1 AccessRights FROM ACLData WHERE ObjectGUID = " + AObjectGUID + " AND TrusteeGUID IN (" +
         ATrustees + ") AND BIN_AND(AccessRights, " + AAccessRights + ") > 0";
}

std::string CheckListChunkSQL(const std::string& AObjects, const std::string& ATrustees,
                              const std::string& AAccessRights) {
  return "SELECT DISTINCT ObjectGUID FROM ACLData WHERE ObjectGUID IN (" + AObjects + ") AND TrusteeGUID IN (" +
         ATrustees + ") AND BIN_AND(AccessRights, " + AAccessRights + ") > 0";
}

std::string PageSQL(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset, int32_t APageSize,
                    std::string_view) {
  return "SELECT FIRST (" + AStatement.Named("PageSize", APageSize) + ") SKIP (" + AStatement.Named("Offset", AOffset) +
         ") * FROM ACLData WHERE " + ACondition + " ORDER BY ObjectGUID, TrusteeGUID";
}

constexpr TDialectSQL cFirebirdSQL{
    .Schema = TSQLDialect::sdFirebird,
    // 1,500 values in one IN list ("Too many values (more than 1500) in member list"); 10,000
    // parameters a statement, well below the 28,000 to 30,000 where Firebird 3 refuses the
    // statement ("request size limit exceeded").
    .Limits = {1500, 10000, SIZE_MAX},
    // Binary order of the UTF-8 bytes, trailing blanks ignored.
    .KeyCase = TDialectSQL::TLetterCase::lcKept,
    .TrailingBlanksIgnored = true,
    .CheckSQL = CheckSQL,
    .CheckListChunkSQL = CheckListChunkSQL,
    .RevokeFromSQL = RevokeFromSQL,
    .PageColumnPrefix = "",
    .NotEqual = "!=",
    .PageSQL = PageSQL,
    // UPDATE OR INSERT on the primary key, in EXECUTE BLOCKs; a failure is "Error add data to
    // database" (303).
    .Upsert = Upsert,
    .BatchArgument = "ASQL",
    .BatchKind = TACLStatementKind::skInsert,
};

}  // namespace

TFirebirdACLManager::TFirebirdACLManager(TDatabaseServiceConnection& AConnection)
    : TUpsertACLManager(AConnection, cNames, cFirebirdSQL) {}
