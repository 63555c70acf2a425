#include "acl/UpsertACLManager.h"

TUpsertACLManager::TUpsertACLManager(TDatabaseServiceConnection& AConnection, const TStoreNames& ANames)
    : TCommonSQLACLManager(AConnection, {ANames.Unit, ANames.Class,
                                         ANames.Own | ssGrantAccessTo | ssSetAccessRights | ssSetAccessRightsList,
                                         ANames.OwnAndGeneric}) {}

void TUpsertACLManager::DoGrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType,
                                        TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                                        int32_t AAccessRights) {
  RunStep(ssGrantAccessTo, "DoGrantAccessTo",
          {{"AObjectGUIDs", &AObjectGUIDs},
           {"AObjectType", AObjectType},
           {"ATrusteeType", int(ATrusteeType)},
           {"ATrusteeGUID", ATrusteeGUID},
           {"AAccessRights", AAccessRights}},
          [&] { Upsert(GrantUpserts(AObjectGUIDs, AObjectType, ATrusteeType, ATrusteeGUID, AAccessRights)); });
}

void TUpsertACLManager::DoSetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects) {
  RunStep(ssSetAccessRights, "DoSetAccessRights", {{"ARights", &ARights}, {"AObjects", &AObjects}}, [&] {
    if (ARights.Count() == 0 || AObjects.Count() == 0) return;
    DoRevokeAccess2(AObjects);
    Upsert(SetUpserts(ARights, AObjects));
  });
}

void TUpsertACLManager::DoSetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights) {
  RunStep(ssSetAccessRightsList, "DoSetAccessRightsList", {{"AObjectRights", &AObjectRights}}, [&] {
    if (AObjectRights.Count() == 0) return;
    DoRevokeAccess3(AObjectRights);
    Upsert(SetListUpserts(AObjectRights));
  });
}
