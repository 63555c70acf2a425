#include "acl/MySQLACLManager.h"

namespace {

// This store's names in context entries: its single checks and pages.
constexpr TStoreNames cNames{"MySQLACLManager", "TMySQLACLManager", ssCheckAccessRights | ssQueryAccessList};

}  // namespace

TMySQLACLManager::TMySQLACLManager(TDatabaseServiceConnection& AConnection)
    : TCommonSQLACLManager(AConnection, cNames) {}
