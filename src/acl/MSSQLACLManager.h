// The Microsoft SQL Server store of access-control entries: the generic SQL store with T-SQL where
// the generic SQL does not suit. Grants and sets are upserts (an UPDATE of the row, then an INSERT
// when @@ROWCOUNT says none was updated; a grant replaces the held bits) sent as batches of at
// most 75 statements; the single check reads TOP(1); pages are numbered with ROW_NUMBER() in
// (object GUID, trustee GUID) order. Revokes, the list check and the access list are the generic
// store's (their SQL is valid T-SQL). Every caller value is a bound parameter ("?" through ODBC).
#pragma once

#include "acl/UpsertACLManager.h"

class TMSSQLACLManager : public TUpsertACLManager {
 public:
  static constexpr int32_t cBatchSize = 75;  // statements per executed batch

  explicit TMSSQLACLManager(TDatabaseServiceConnection& AConnection);

 protected:
  // Runs the statements of SQL as one batch (no parameters of its own besides SQL's); a failure
  // is "Error update data in database" (302).
  void BatchExecute(const TACLStatement& SQL);

  TSQLDialect SchemaDialect() const override { return TSQLDialect::sdSQLServer; }
  // 2,100 parameters a request.
  TStatementLimits StatementLimits() const override { return {SIZE_MAX, 2100, SIZE_MAX}; }
  // A case-insensitive default collation: trailing blanks ignored, ASCII letters compared as
  // small letters.
  int CompareKeys(std::string_view ALeft, std::string_view ARight) const override {
    return ComparePadded(ALeft, ARight, TLetterCase::lcLower);
  }
  std::string MatchKey(std::string_view AValue) const override { return PaddedKey(AValue, TLetterCase::lcLower); }
  std::string CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees,
                       const std::string& AAccessRights) override;
  std::string QueryCondition(TACLStatement& AStatement, const TStrings& AObjectGUIDs,
                             const TStrings& AObjectTypes) override;
  std::string QueryPageSQL(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset,
                           int32_t APageSize, bool AByOneType) override;

 private:
  void Upsert(const std::vector<TUpsert>& AValues) override;
};
