/*
 * A test connection that runs no SQL and instead records each transaction call and statement as a
 * line of text in Journal, after OnStep has seen it. A query opens with five ACLData columns and
 * fetches one fixed row. An execute reports one row changed. Before a statement's step is
 * journaled, the text of the current context stack is pushed onto Contexts; transaction calls add
 * nothing there.
 */
#include "acl/ACLRecordingConnection.h"

#include "database/StreamedRecordset.h"
#include "diagnostics/SystemExceptions.h"

namespace {

class TRecordingTransaction : public TAnyDBTransaction {
 public:
  explicit TRecordingTransaction(TRecordingConnection& AConnection) : TAnyDBTransaction(AConnection) {}
  void StartTransaction() override { Owner().Step("start"); }
  void Commit() override { Owner().Step("commit"); }
  void RollBack() override { Owner().Step("rollback"); }

 private:
  TRecordingConnection& Owner() { return static_cast<TRecordingConnection&>(*Connection); }
};

// Every query returns the row ("o1", "doc", ttUser, "u1", 1).
class TRecordingRecordset : public TStreamedDBRecordset {
 public:
  TRecordingRecordset(TRecordingConnection& AConnection, std::string ASQL)
      : TStreamedDBRecordset(&AConnection, nullptr, "", std::move(ASQL), AConnection.Dialect()) {}

 protected:
  // No column information is given before the recordset is opened.
  std::optional<std::vector<TColumnInfo>> DoPrepare() override { return std::nullopt; }
  std::optional<std::vector<TColumnInfo>> DoOpen() override {
    Record("open");
    // This arms DoFetch to return the row once; the second fetch returns false.
    fRowsLeft = 1;
    return std::vector<TColumnInfo>{{"ObjectGUID", "ACLData", TDBFieldKind::fkText},
                                    {"ObjectType", "ACLData", TDBFieldKind::fkText},
                                    {"TrusteeType", "ACLData", TDBFieldKind::fkInteger},
                                    {"TrusteeGUID", "ACLData", TDBFieldKind::fkText},
                                    {"AccessRights", "ACLData", TDBFieldKind::fkInteger}};
  }
  bool DoFetch(std::vector<TDBValue>& ARow) override {
    if (fRowsLeft == 0) return false;
    --fRowsLeft;
    ARow = {TDBValue("o1"), TDBValue("doc"), TDBValue(int32_t(1)), TDBValue("u1"), TDBValue(int32_t(1))};
    return true;
  }
  void DoClose() override {}
  // Always reports one affected row, whatever the statement.
  std::optional<int64_t> DoExecute() override {
    Record("execute");
    return 1;
  }
  void OnPlatformError() override {}

 private:
  // The detail has one line per name in Scan().Names, for example "\n  Name='x'" for text.
  // Date-times become <time>, so the journal text does not change with the clock. Null becomes
  // null, and other values use AsString.
  void Record(const std::string& AVerb) {
    std::string values;
    for (const auto& name : Scan().Names) {
      const TDBValue value = ParamByName(name).Value();
      values += "\n  " + name + "=";
      if (value.IsDateTime())
        values += "<time>";
      else if (value.IsText())
        values += "'" + value.AsString() + "'";
      else
        values += value.IsNull() ? "null" : value.AsString();
    }
    auto& connection = static_cast<TRecordingConnection&>(*Connection);
    connection.Contexts.push_back(ContextStack().AsString(""));
    connection.Step(AVerb + " " + GetProperty_SQL(), values);
  }

  int fRowsLeft = 0;
};

}  // namespace

std::unique_ptr<TAnyDBRecordset> TRecordingConnection::CreateDBRecordset(std::string_view sql, std::string_view,
                                                                         void*, bool) {
  return std::make_unique<TRecordingRecordset>(*this, std::string(sql));
}

std::unique_ptr<TAnyDBTransaction> TRecordingConnection::CreateDBTransaction() {
  return std::make_unique<TRecordingTransaction>(*this);
}

void TRecordingConnection::Step(const std::string& AStep, const std::string& ADetail) {
  // If OnStep throws, the exception propagates and the step is never added to Journal.
  if (OnStep) OnStep(AStep);
  Journal.push_back(AStep + ADetail);
}
