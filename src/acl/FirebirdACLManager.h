// The Firebird store of access-control entries: the generic SQL store with Firebird's SQL. Grants
// and sets are UPDATE OR INSERT statements on the primary key (a grant replaces the held bits),
// sent as EXECUTE BLOCKs of at most 75 statements whose values are the block's header
// parameters; checks and revokes use BIN_AND; pages are SELECT FIRST ... SKIP.

#pragma once

#include "acl/UpsertACLManager.h"

class TFirebirdACLManager : public TUpsertACLManager {
 public:
  static constexpr int32_t cBatchSize = 75;  // statements per executed block

  explicit TFirebirdACLManager(TDatabaseServiceConnection& AConnection);

 protected:
  // Runs one EXECUTE BLOCK; a failure is "Error add data to database" (303).
  void BatchExecute(const TACLStatement& ASQL);

  TSQLDialect SchemaDialect() const override { return TSQLDialect::sdFirebird; }
  // 1,500 values in one IN list ("Too many values (more than 1500) in member list"); 10,000
  // parameters a statement, well below the 28,000 to 30,000 where Firebird 3 refuses the
  // statement ("request size limit exceeded").
  TStatementLimits StatementLimits() const override { return {1500, 10000, SIZE_MAX}; }
  // Binary order of the UTF-8 bytes, trailing blanks ignored.
  int CompareKeys(std::string_view ALeft, std::string_view ARight) const override {
    return ComparePadded(ALeft, ARight, TLetterCase::lcKept);
  }
  std::string MatchKey(std::string_view AValue) const override { return PaddedKey(AValue, TLetterCase::lcKept); }
  std::string RevokeFromSQL(TACLStatement& AStatement, int32_t AAccessRights, const std::string& ACondition) override;
  std::string CheckListChunkSQL(const std::string& AObjects, const std::string& ATrustees,
                                const std::string& AAccessRights) override;
  std::string CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees,
                       const std::string& AAccessRights) override;
  std::string QueryPageSQL(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset,
                           int32_t APageSize, bool AByOneType) override;

 private:
  // Sends the upserts of AValues (one statement each) in blocks of cBatchSize statements.
  void Upsert(const std::vector<TUpsert>& AValues) override;
};
