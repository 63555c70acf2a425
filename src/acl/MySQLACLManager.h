// The MySQL store of access-control entries (the cloud deployment's): the generic SQL store, whose
// statements are MySQL's, under its own names. A grant ORs the new bits into the held ones.
#pragma once

#include "acl/CommonSQLACLManager.h"

class TMySQLACLManager : public TCommonSQLACLManager {
 public:
  explicit TMySQLACLManager(TDatabaseServiceConnection& AConnection);
};
