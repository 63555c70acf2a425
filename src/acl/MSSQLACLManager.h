// The Microsoft SQL Server store of access-control entries: the generic SQL store with T-SQL where
// the generic SQL does not suit (its TDialectSQL in MSSQLACLManager.cpp). Grants and sets are
// upserts (an UPDATE of the row, then an INSERT when @@ROWCOUNT says none was updated; a grant
// replaces the held bits) sent as batches of at most 75 statements; the single check reads TOP(1);
// pages are numbered with ROW_NUMBER() in (object GUID, trustee GUID) order. Revokes, the list
// check and the access list are the generic store's (their SQL is valid T-SQL). Every caller value
// is a bound parameter ("?" through ODBC).
#pragma once

#include "acl/UpsertACLManager.h"

class TMSSQLACLManager : public TUpsertACLManager {
 public:
  static constexpr int32_t cBatchSize = 75;  // statements per executed batch

  explicit TMSSQLACLManager(TDatabaseServiceConnection& AConnection);
};
