// The MySQL store of access-control entries (the cloud deployment's): the generic SQL store with
// MySQL's SQL (MySQLDialectSQL), under its own names. A grant is one multi-row INSERT ... ON
// DUPLICATE KEY UPDATE that ORs the new bits into the held ones; a set replaces them in
// statements of 75 objects; bit tests and revokes use & and ~; pages are LIMIT offset, count, a
// page of one object type read through that type's index.
#pragma once

#include "acl/CommonSQLACLManager.h"

class TMySQLACLManager : public TCommonSQLACLManager {
 public:
  explicit TMySQLACLManager(TDatabaseServiceConnection& AConnection);
};

// MySQL's SQL; also the generic store's (TCommonSQLACLManager's own constructor).
const TDialectSQL& MySQLDialectSQL();
