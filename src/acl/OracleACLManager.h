// The Oracle store of access-control entries: the generic SQL store with Oracle's SQL where the
// generic SQL does not suit. Bit tests and revokes use BITAND (a revoke ANDs the complement of
// the mask and stamps SYSDATE); grants and sets are PL/SQL upsert blocks (an UPDATE of the row,
// then an INSERT when SQL%ROWCOUNT says none was updated; a grant replaces the held bits), at most
// 75 of them nested in one anonymous block per executed statement; the single check and the pages
// number rows with ROW_NUMBER() in (object GUID, trustee GUID) order. Every caller value is a
// bound parameter ("?" through ODBC).
#pragma once

#include "acl/UpsertACLManager.h"

class TOracleACLManager : public TUpsertACLManager {
 public:
  static constexpr int32_t cBatchSize = 75;  // upsert blocks per executed statement

  explicit TOracleACLManager(TDatabaseServiceConnection& AConnection);

 protected:
  // Runs "BEGIN " + SQL + " END;" (the batched blocks nested in one anonymous block); a failure
  // is "Error update data in database" (302).
  void BatchExecute(const TACLStatement& SQL);

  TSQLDialect SchemaDialect() const override { return TSQLDialect::sdOracle; }
  // 1,000 values in one IN list (ORA-01795); longer lists are IN lists joined by OR in the same
  // statement.
  TStatementLimits StatementLimits() const override { return {1000, SIZE_MAX, SIZE_MAX}; }
  // Binary order, blanks significant (VARCHAR2).
  int CompareKeys(std::string_view ALeft, std::string_view ARight) const override {
    return ALeft.compare(ARight) < 0 ? -1 : (ALeft == ARight ? 0 : 1);
  }
  std::string MatchKey(std::string_view AValue) const override { return std::string(AValue); }
  std::string RevokeFromSQL(TACLStatement& AStatement, int32_t AAccessRights, const std::string& ACondition) override;
  std::string CheckListChunkSQL(const std::string& AObjects, const std::string& ATrustees,
                                const std::string& AAccessRights) override;
  std::string CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees,
                       const std::string& AAccessRights) override;
  std::string QueryCondition(TACLStatement& AStatement, const TStrings& AObjectGUIDs,
                             const TStrings& AObjectTypes) override;
  std::string QueryPageSQL(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset,
                           int32_t APageSize, bool AByOneType) override;

 private:
  void Upsert(const std::vector<TUpsert>& AValues) override;
};
