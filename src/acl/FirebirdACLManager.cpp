#include "acl/FirebirdACLManager.h"

#include <map>
#include <unordered_map>

namespace {

const void* Ptr(const void* AValue) { return AValue; }

// The longest VARCHAR of character set UTF8.
constexpr size_t cMaxVarCharUTF8 = 8191;

// An EXECUTE BLOCK being built: its statements refer to header parameters, one per distinct
// value, so a block carries each text once however many statements use it.
class TFirebirdBlock {
 public:
  std::string Text(const std::string& AValue) {
    auto [it, added] = fTexts.try_emplace(AValue);
    if (added) {
      const size_t length = std::min(cMaxVarCharUTF8, std::max<size_t>(1, AValue.size()));
      it->second = Declare("VARCHAR(" + std::to_string(length) + ") CHARACTER SET UTF8", AValue);
    }
    return it->second;
  }

  std::string Integer(int32_t AValue) {
    auto [it, added] = fIntegers.try_emplace(AValue);
    if (added) it->second = Declare("INTEGER", AValue);
    return it->second;
  }

  void Add(const std::string& AStatement) {
    fBody += AStatement;
    fBody += "\n\r";
    ++fCount;
  }
  int32_t Count() const { return fCount; }

  TACLStatement Finish() {
    std::string header;
    for (const auto& declaration : fDeclarations) header += (header.empty() ? "" : ", ") + declaration;
    fStatement.SQL = "EXECUTE BLOCK (" + header + ") AS BEGIN \n\r" + fBody + "END";
    return std::move(fStatement);
  }

 private:
  std::string Declare(const std::string& AType, TDBValue AValue) {
    const std::string reference = fStatement.Param(std::move(AValue));  // ":P<n>"
    const std::string name = reference.substr(1);
    fDeclarations.push_back(name + " " + AType + " = " + reference);
    return reference;
  }

  TACLStatement fStatement;
  std::vector<std::string> fDeclarations;
  std::unordered_map<std::string, std::string> fTexts;
  std::map<int32_t, std::string> fIntegers;
  std::string fBody;
  int32_t fCount = 0;
};

}  // namespace

void TFirebirdACLManager::BatchExecute(const TACLStatement& ASQL) {
  RunACLOperation("FirebirdACLManager.TFirebirdACLManager.BatchExecute(ASQL=%s)", {ContextText(ASQL.SQL)},
                  [&] { ExecuteStatement(ASQL, TACLStatementKind::skInsert); });
}

void TFirebirdACLManager::Upsert(const std::vector<TUpsert>& AValues) {
  TFirebirdBlock block;
  for (const auto& value : AValues) {
    block.Add("UPDATE OR INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, "
              "LastModifiedAt) VALUES (" +
              block.Text(*value.ObjectGUID) + ", " + block.Text(*value.ObjectType) + ", " +
              block.Integer(value.TrusteeType) + ", " + block.Text(*value.TrusteeGUID) + ", " +
              block.Integer(value.AccessRights) + ", CURRENT_TIMESTAMP); ");
    if (block.Count() == cBatchSize) {
      BatchExecute(block.Finish());
      block = TFirebirdBlock();
    }
  }
  if (block.Count() > 0) BatchExecute(block.Finish());
}

void TFirebirdACLManager::DoGrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType,
                                          TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                                          int32_t AAccessRights) {
  RunACLOperation(
      "FirebirdACLManager.TFirebirdACLManager.DoGrantAccessTo(AObjectGUIDs=%p, AObjectType=%s, ATrusteeType=%d, "
      "ATrusteeGUID=%s, AAccessRights=%d)",
      {Ptr(&AObjectGUIDs), ContextText(AObjectType), int(ATrusteeType), ContextText(ATrusteeGUID), AAccessRights},
      [&] {
        std::vector<TUpsert> values;
        values.reserve(AObjectGUIDs.size());
        for (const auto& guid : AObjectGUIDs)
          values.push_back({&guid, &AObjectType, int32_t(ATrusteeType), &ATrusteeGUID, AAccessRights});
        Upsert(values);
      });
}

void TFirebirdACLManager::DoRevokeAccessFrom(const TStrings& AObjectGUIDs, TACLTrusteeType ATrusteeType,
                                             const std::string& ATrusteeGUID, int32_t AAccessRights) {
  RunACLOperation(
      "FirebirdACLManager.TFirebirdACLManager.DoRevokeAccessFrom(AObjectGUIDs=%p, ATrusteeType=%d, "
      "ATrusteeGUID=%s, AAccessRights=%d)",
      {Ptr(&AObjectGUIDs), int(ATrusteeType), ContextText(ATrusteeGUID), AAccessRights},
      [&] { TCommonSQLACLManager::DoRevokeAccessFrom(AObjectGUIDs, ATrusteeType, ATrusteeGUID, AAccessRights); });
}

std::string TFirebirdACLManager::RevokeFromSQL(TACLStatement& AStatement, int32_t AAccessRights,
                                               const std::string& ACondition) {
  AStatement.Named("LastModifiedAt", UtcNow());
  return "UPDATE ACLData SET AccessRights = BIN_AND(AccessRights, " +
         AStatement.Named("AccessRights", int32_t(~AAccessRights)) +
         "), LastModifiedAt = :LastModifiedAt WHERE " + ACondition;
}

void TFirebirdACLManager::DoRevokeAccess(const TStrings& AObjectGUIDs) {
  RunACLOperation("FirebirdACLManager.TFirebirdACLManager.DoRevokeAccess(AObjectGUIDs=%p)", {Ptr(&AObjectGUIDs)},
                  [&] {
                    for (size_t first = 0; first < AObjectGUIDs.size(); first += cBatchCount) {
                      const TStrings part(AObjectGUIDs.begin() + first,
                                          AObjectGUIDs.begin() + std::min(AObjectGUIDs.size(), first + cBatchCount));
                      TCommonSQLACLManager::DoRevokeAccess(part);
                    }
                  });
}

std::string TFirebirdACLManager::CheckSQL(const std::string& AObjectGUID, const std::string& ATrustees,
                                          const std::string& AAccessRights) {
  return "SELECT FIRST 1 AccessRights FROM ACLData WHERE ObjectGUID = " + AObjectGUID + " AND TrusteeGUID IN (" +
         ATrustees + ") AND BIN_AND(AccessRights, " + AAccessRights + ") > 0";
}

bool TFirebirdACLManager::DoCheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                              int32_t AAccessRights) {
  return RunACLOperation(
      "FirebirdACLManager.TFirebirdACLManager.DoCheckAccessRights(AObjectGUID=%s, ATrusteeGUIDs=%p, "
      "AAccessRights=%d)",
      {ContextText(AObjectGUID), Ptr(&ATrusteeGUIDs), AAccessRights},
      [&] { return CheckOne(AObjectGUID, ATrusteeGUIDs, AAccessRights); });
}

std::string TFirebirdACLManager::CheckListChunkSQL(const std::string& AObjects, const std::string& ATrustees,
                                                   const std::string& AAccessRights) {
  return "SELECT DISTINCT ObjectGUID FROM ACLData WHERE ObjectGUID IN (" + AObjects + ") AND TrusteeGUID IN (" +
         ATrustees + ") AND BIN_AND(AccessRights, " + AAccessRights + ") > 0";
}

bool TFirebirdACLManager::DoCheckAccessRightsList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs,
                                                  int32_t AAccessRights, _TS_ACLCheckRightsResultList& CheckResult) {
  return RunACLOperation(
      "FirebirdACLManager.TFirebirdACLManager.DoCheckAccessRightsList(AObjectGUIDs=%p, ATrusteeGUIDs=%p, "
      "AAccessRights=%d, CheckResult=%p)",
      {Ptr(&AObjectGUIDs), Ptr(&ATrusteeGUIDs), AAccessRights, Ptr(&CheckResult)},
      [&] { return CheckList(AObjectGUIDs, ATrusteeGUIDs, AAccessRights, CheckResult); });
}

std::string TFirebirdACLManager::QueryPageSQL(TACLStatement& AStatement, const std::string& ACondition,
                                              int32_t AOffset, int32_t APageSize) {
  return "SELECT FIRST (" + AStatement.Named("PageSize", APageSize) + ") SKIP (" +
         AStatement.Named("Offset", AOffset) + ") * FROM ACLData WHERE " + ACondition +
         " ORDER BY ObjectGUID, TrusteeGUID";
}

void TFirebirdACLManager::DoQueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize,
                                            const std::string& ARecordLocator, TS_QueryACLs& aQueryResult) {
  RunACLOperation(
      "FirebirdACLManager.TFirebirdACLManager.DoQueryAccessList(AFilter=%p, ABatchSize=%d, ARecordLocator=%s, "
      "aQueryResult=%p)",
      {Ptr(&AFilter), ABatchSize, ContextText(ARecordLocator), Ptr(&aQueryResult)},
      [&] { QueryPage(AFilter, ABatchSize, ARecordLocator, aQueryResult); });
}

void TFirebirdACLManager::DoSetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects) {
  RunACLOperation("FirebirdACLManager.TFirebirdACLManager.DoSetAccessRights(ARights=%p, AObjects=%p)",
                  {Ptr(&ARights), Ptr(&AObjects)}, [&] {
                    if (ARights.Count() == 0 || AObjects.Count() == 0) return;
                    DoRevokeAccess2(AObjects);
                    std::vector<TUpsert> values;
                    for (int i = 0; i < AObjects.Count(); ++i)
                      for (int j = 0; j < ARights.Count(); ++j) {
                        const TS_ACLObject& object = *AObjects[i];
                        const TS_ACLRight& right = *ARights[j];
                        values.push_back({&object.ObjectGUID, &object.ObjectType, int32_t(right.TrusteeType),
                                          &right.TrusteeGUID, right.AccessRights});
                      }
                    Upsert(values);
                  });
}

void TFirebirdACLManager::DoSetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights) {
  RunACLOperation("FirebirdACLManager.TFirebirdACLManager.DoSetAccessRightsList(AObjectRights=%p)",
                  {Ptr(&AObjectRights)}, [&] {
                    if (AObjectRights.Count() == 0) return;
                    DoRevokeAccess3(AObjectRights);
                    std::vector<TUpsert> values;
                    for (int i = 0; i < AObjectRights.Count(); ++i) {
                      const TS_ACLObjectRight& item = *AObjectRights[i];
                      values.push_back({&item.ACLObject.ObjectGUID, &item.ACLObject.ObjectType,
                                        int32_t(item.ACLRight.TrusteeType), &item.ACLRight.TrusteeGUID,
                                        item.ACLRight.AccessRights});
                    }
                    Upsert(values);
                  });
}
