// The Firebird store of access-control entries: the generic SQL store with Firebird's SQL (its
// TDialectSQL in FirebirdACLManager.cpp). Grants and sets are UPDATE OR INSERT statements on the
// primary key (a grant replaces the held bits), sent as EXECUTE BLOCKs of at most 75 statements
// whose values are the block's header parameters; checks and revokes use BIN_AND; pages are
// SELECT FIRST ... SKIP.

#pragma once

#include "acl/UpsertACLManager.h"

class TFirebirdACLManager : public TUpsertACLManager {
 public:
  static constexpr int32_t cBatchSize = 75;  // statements per executed block

  explicit TFirebirdACLManager(TDatabaseServiceConnection& AConnection);
};
