#include "acl/UpsertACLManager.h"

TUpsertACLManager::TUpsertACLManager(TDatabaseServiceConnection& AConnection, std::string_view AUnitName,
                                     std::string_view AClassName)
    : TCommonSQLACLManager(AConnection), fUnitName(AUnitName), fClassName(AClassName) {}

void TUpsertACLManager::DoGrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType,
                                        TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                                        int32_t AAccessRights) {
  RunInstrumented(
      [&] {
        return ContextEntry(fUnitName, fClassName, "DoGrantAccessTo",
                            {{"AObjectGUIDs", &AObjectGUIDs},
                             {"AObjectType", AObjectType},
                             {"ATrusteeType", int(ATrusteeType)},
                             {"ATrusteeGUID", ATrusteeGUID},
                             {"AAccessRights", AAccessRights}});
      },
      [&] { Upsert(GrantUpserts(AObjectGUIDs, AObjectType, ATrusteeType, ATrusteeGUID, AAccessRights)); });
}

void TUpsertACLManager::DoSetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects) {
  RunInstrumented(
      [&] {
        return ContextEntry(fUnitName, fClassName, "DoSetAccessRights", {{"ARights", &ARights}, {"AObjects", &AObjects}});
      },
      [&] {
        if (ARights.Count() == 0 || AObjects.Count() == 0) return;
        DoRevokeAccess2(AObjects);
        Upsert(SetUpserts(ARights, AObjects));
      });
}

void TUpsertACLManager::DoSetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights) {
  RunInstrumented(
      [&] {
        return ContextEntry(fUnitName, fClassName, "DoSetAccessRightsList", {{"AObjectRights", &AObjectRights}});
      },
      [&] {
        if (AObjectRights.Count() == 0) return;
        DoRevokeAccess3(AObjectRights);
        Upsert(SetListUpserts(AObjectRights));
      });
}
