// The stores whose grants and sets write single rows through an upsert of their dialect (Firebird,
// SQL Server, Oracle; TDialectSQL::Upsert): the generic store, whose grants and sets these stores
// enter under their own names.
#pragma once

#include "acl/CommonSQLACLManager.h"

class TUpsertACLManager : public TCommonSQLACLManager {
 public:
  // ANames name the concrete store in context entries, its grants and sets included; ADialect
  // has an Upsert.
  TUpsertACLManager(TDatabaseServiceConnection& AConnection, const TStoreNames& ANames, const TDialectSQL& ADialect);
};
