/*
 * Builds the generic store under the concrete store's names, adding grants and sets to the
 * operations it enters under those names.
 */
#include "acl/UpsertACLManager.h"

TUpsertACLManager::TUpsertACLManager(TDatabaseServiceConnection& AConnection, const TStoreNames& ANames,
                                     const TDialectSQL& ADialect)
    : TCommonSQLACLManager(
          AConnection,
          {ANames.Unit, ANames.Class, ANames.Own | ssGrantAccessTo | ssSetAccessRights | ssSetAccessRightsList,
           ANames.OwnAndGeneric},
          ADialect) {}
