// The record-set logic the adapters share: named parameters found in the SQL text, fields
// described by the adapter, rows streamed from the adapter's cursor and kept once read (so the
// backward moves work on rows already read), the statement counter, and the report of a failed
// platform call to the adapter, which raises it as its EDBFailure and keeps a connection that
// failed out of the pool.
#pragma once

#include <optional>

#include "database/SQLParameters.h"
#include "database/SystemConnectors.h"

// A field of a streamed record set: the value of its column in the current row.
class TStreamedDBField : public TAnyDBField {
 public:
  TStreamedDBField(std::string AName, TAnyDBRecordset& ARecordset, size_t AIndex, TDBFieldKind AKind,
                   std::string ARelationName);

  TDBValue Value() const override;
  void SetValue(TDBValue AValue) override;  // raises: fields of these record sets are read-only
  TDBFieldKind Kind() const override { return fKind; }

  std::string FRelName;  // the relation (table) the column comes from, when the platform says

 private:
  size_t fIndex;
  TDBFieldKind fKind;
};

class TStreamedDBRecordset : public TAnyDBRecordset {
 public:
  struct TColumnInfo {
    std::string Name;
    std::string RelationName;
    TDBFieldKind Kind = TDBFieldKind::fkUnknown;
  };

  TStreamedDBRecordset(TDatabaseServiceConnection* aConnection, void* aProvider, std::string aDatasourceName,
                       std::string aSQL, TSQLDialect ADialect);
  ~TStreamedDBRecordset() override;

  bool GetProperty_Active() const override { return fActive; }
  std::string GetProperty_SQL() const override { return fSQL; }
  void SetProperty_SQL(std::string AValue) override;
  // Relation-qualified names ("ACLData.ObjectGUID") match the field of that relation.
  TAnyDBField* FindField(std::string_view AName) const override;
  int32_t RecordCount() override;
  int32_t RecordNo() const override;
  void Prepare() override;
  void Open() override;
  void Close() override;
  void Execute() override;
  void First() override;
  void Last() override;
  void Next() override;
  void Prev() override;
  int32_t MoveBy(int32_t JumpRecs) override;
  bool Eof() const override { return fEof; }
  bool Bof() const override { return fBof; }

  // Rows changed by the last Execute (-1 before any); asked of the adapter only when wanted.
  int64_t RowsAffected();
  // The current row's value of column AIndex (null when there is no current row).
  const TDBValue& ColumnValue(size_t AIndex) const;

 protected:
  // Adapter hooks. DoPrepare may describe the columns (returned) or leave them to DoOpen; DoOpen
  // describes them, or returns nullopt for the columns DoPrepare described.
  virtual std::optional<std::vector<TColumnInfo>> DoPrepare() = 0;
  virtual std::optional<std::vector<TColumnInfo>> DoOpen() = 0;
  virtual bool DoFetch(std::vector<TDBValue>& ARow) = 0;
  virtual void DoClose() = 0;
  // Runs the statement; returns the rows it changed when that is known without asking the
  // database, else nullopt (DoRowsAffected answers when they are wanted).
  virtual std::optional<int64_t> DoExecute() = 0;
  virtual int64_t DoRowsAffected() { return -1; }
  virtual void DoUnprepare() {}
  // Called from inside the handler of a failed adapter call (any exception but EDatabaseError):
  // the adapter releases what the statement holds and raises the exception in flight as the
  // EDBFailure its platform error maps to (when it returns, the exception in flight is raised as
  // it is). It closes its physical
  // connection instead of returning it to the pool only when the error says the connection
  // itself failed; after an error of the statement alone (a value too long, a constraint
  // violated, malformed text) the connection stays in use.
  virtual void OnPlatformError() = 0;

  const TSQLParameterScan& Scan() const { return *fScan; }
  // The value of each parameter occurrence, in text order (borrowed from the parameters: valid
  // until a parameter is set or the parameters change).
  TDBValueRefs OccurrenceValues() const;

 private:
  template <class TBody>
  decltype(auto) Guarded(TBody&& ABody);
  void CreateFields(const std::vector<TColumnInfo>& AColumns);
  bool FetchOne();
  void FetchAll();

  std::string fSQL;
  TSQLDialect fDialect;
  std::shared_ptr<const TSQLParameterScan> fScan;
  bool fPrepared = false;
  std::optional<std::vector<TColumnInfo>> fPreparedColumns;  // as DoPrepare described them
  bool fActive = false;
  bool fEof = true;
  bool fBof = true;
  bool fCursorDone = true;
  size_t fIndex = 0;
  std::vector<std::vector<TDBValue>> fRows;
  bool fExecuted = false;
  std::optional<int64_t> fRowsAffected;  // of the last Execute, once known
  int32_t fRecordCount = -1;
};
