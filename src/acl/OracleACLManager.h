// The Oracle store of access-control entries: the generic SQL store with Oracle's SQL where the
// generic SQL does not suit (its TDialectSQL in OracleACLManager.cpp). Bit tests and revokes use
// BITAND (a revoke ANDs the complement of the mask and stamps SYSDATE); grants and sets are PL/SQL
// upsert blocks (an UPDATE of the row, then an INSERT when SQL%ROWCOUNT says none was updated; a
// grant replaces the held bits), at most 75 of them nested in one anonymous block per executed
// statement; the single check and the pages number rows with ROW_NUMBER() in (object GUID, trustee
// GUID) order. Every caller value is a bound parameter ("?" through ODBC).
#pragma once

#include "acl/UpsertACLManager.h"

class TOracleACLManager : public TUpsertACLManager {
 public:
  static constexpr int32_t cBatchSize = 75;  // upsert blocks per executed statement

  explicit TOracleACLManager(TDatabaseServiceConnection& AConnection);
};
