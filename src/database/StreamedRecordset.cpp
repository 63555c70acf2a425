/*
 * A record set built on adapter hooks: Prepare calls DoPrepare and makes fields from the described
 * columns plus one parameter per distinct name, and Open or Execute then run the statement. Rows
 * come from DoFetch one at a time as navigation asks for them and stay in fRows, so backward moves
 * reuse rows already read. Once the cursor reports its end, or Close is called, DoClose runs once,
 * guarded by fCursorDone. Guarded routes every failure other than EDatabaseError to the adapter's
 * OnPlatformError.
 */
#include "database/StreamedRecordset.h"

#include "runtime/StringUtils.h"

TStreamedDBField::TStreamedDBField(std::string AName, TAnyDBRecordset& ARecordset, size_t AIndex, TDBFieldKind AKind,
                                   std::string ARelationName)
    : TAnyDBField(std::move(AName), ARecordset), FRelName(std::move(ARelationName)), fIndex(AIndex), fKind(AKind) {}

TDBValue TStreamedDBField::Value() const {
  // The cast holds because CreateFields makes every field with this record set.
  return static_cast<const TStreamedDBRecordset*>(Recordset)->ColumnValue(fIndex);
}

void TStreamedDBField::SetValue(TDBValue) { throw EDatabaseError("Field is read-only : \"" + Name + "\""); }

TStreamedDBRecordset::TStreamedDBRecordset(TDatabaseServiceConnection* aConnection, void* aProvider,
                                           std::string aDatasourceName, std::string aSQL, TSQLDialect ADialect)
    : TAnyDBRecordset(aConnection, aProvider, std::move(aDatasourceName)),
      fSQL(std::move(aSQL)),
      fDialect(ADialect),
      fScan(SharedSQLParameterScan(fSQL, fDialect)) {}

TStreamedDBRecordset::~TStreamedDBRecordset() = default;

template <class TBody>
decltype(auto) TStreamedDBRecordset::Guarded(TBody&& ABody) {
  try {
    // OnPlatformError runs inside the catch so that it can raise the exception in flight as its
    // own error; if it returns, the original exception is raised again.
    return ABody();
  } catch (const EDatabaseError&) {
    throw;
  } catch (...) {
    OnPlatformError();
    throw;
  }
}

void TStreamedDBRecordset::SetProperty_SQL(std::string AValue) {
  Close();
  if (fPrepared) DoUnprepare();
  fPrepared = false;
  fPreparedColumns.reset();
  fSQL = std::move(AValue);
  // Parameters and fields are cleared; the next Open or Execute prepares the new text again.
  fScan = SharedSQLParameterScan(fSQL, fDialect);
  ClearParams();
  ClearFields();
}

TAnyDBField* TStreamedDBRecordset::FindField(std::string_view AName) const {
  const std::string name = StripQuoteMarks(AName);
  // "ACLData.ObjectGUID" splits at the first dot into relation "ACLData" and field "ObjectGUID",
  // both compared ignoring case.
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return TAnyDBRecordset::FindField(name);
  const std::string_view relation = std::string_view(name).substr(0, dot);
  const std::string_view field = std::string_view(name).substr(dot + 1);
  for (const auto& f : fFields) {
    const auto* streamed = static_cast<const TStreamedDBField*>(f.get());
    if (SameText(f->Name, field) && SameText(streamed->FRelName, relation)) return f.get();
  }
  return nullptr;
}

TDBValueRefs TStreamedDBRecordset::OccurrenceValues() const {
  // Prepare made one parameter per name, in the order of fScan.Names.
  TDBValueRefs values;
  values.reserve(fScan->NameIndexes.size());
  // For ":a, :b, :a" NameIndexes is 0, 1, 0, so the values of parameters a, b and a are passed in
  // that order.
  for (size_t index : fScan->NameIndexes) values.push_back(&Param(int32_t(index)).BoundValue());
  return values;
}

void TStreamedDBRecordset::Prepare() {
  if (fPrepared) return;
  fPreparedColumns = Guarded([&] { return DoPrepare(); });
  // fPrepared is set only after DoPrepare succeeds, so a failed Prepare is tried again on the next
  // call.
  fPrepared = true;
  fRecordCount = -1;
  ClearFields();
  ClearParams();
  if (fPreparedColumns) CreateFields(*fPreparedColumns);
  for (const auto& name : fScan->Names) AddParam(std::make_unique<TAnyDBParameter>(name, *this));
}

void TStreamedDBRecordset::CreateFields(const std::vector<TColumnInfo>& AColumns) {
  ClearFields();
  for (size_t i = 0; i < AColumns.size(); ++i)
    fFields.push_back(std::make_unique<TStreamedDBField>(StripQuoteMarks(AColumns[i].Name), *this, i,
                                                         AColumns[i].Kind, StripQuoteMarks(AColumns[i].RelationName)));
}

void TStreamedDBRecordset::Open() {
  Close();
  Prepare();
  if (Connection) Connection->ServiceConnector().CountStatement();
  auto columns = Guarded([&] { return DoOpen(); });
  fActive = true;
  fCursorDone = false;
  if (columns)
    CreateFields(*columns);
  else if (fFields.empty() && fPreparedColumns)  // closed since it was prepared
    CreateFields(*fPreparedColumns);
  fRows.clear();
  fIndex = 0;
  fBof = true;
  // Reading the first row now makes Eof true at once for an empty result, and its cursor is then
  // already closed.
  fEof = !FetchOne();
}

bool TStreamedDBRecordset::FetchOne() {
  if (fCursorDone) return false;
  std::vector<TDBValue> row;
  if (Guarded([&] { return DoFetch(row); })) {
    fRows.push_back(std::move(row));
    return true;
  }
  // The cursor is closed as soon as its rows end, and fCursorDone keeps Close from closing it
  // again.
  fCursorDone = true;
  Guarded([&] { DoClose(); });
  return false;
}

void TStreamedDBRecordset::FetchAll() {
  while (FetchOne()) {
  }
}

void TStreamedDBRecordset::Close() {
  if (!fActive) return;
  fActive = false;
  if (!fCursorDone) {
    // fCursorDone is set before DoClose, so a DoClose that raises is not repeated.
    fCursorDone = true;
    Guarded([&] { DoClose(); });
  }
  fRows.clear();
  fEof = fBof = true;
  ClearFields();
}

void TStreamedDBRecordset::Execute() {
  Close();
  Prepare();
  if (Connection) Connection->ServiceConnector().CountStatement();
  // Cleared first so that a failing DoExecute leaves RowsAffected answering -1.
  fExecuted = false;
  fRowsAffected = Guarded([&] { return DoExecute(); });
  fExecuted = true;
}

int64_t TStreamedDBRecordset::RowsAffected() {
  if (!fExecuted) return -1;
  // nullopt from DoExecute means the count is asked of the adapter once, here, and then kept.
  if (!fRowsAffected) fRowsAffected = Guarded([&] { return DoRowsAffected(); });
  return *fRowsAffected;
}

int32_t TStreamedDBRecordset::RecordCount() {
  if (fActive) {
    FetchAll();
    return int32_t(fRows.size());
  }
  if (fExecuted && RowsAffected() >= 0) return int32_t(RowsAffected());
  if (fRecordCount < 0) {
    // When neither count is known, the statement is run once just to count its rows and closed
    // again; the count stays until the next Prepare.
    Open();
    FetchAll();
    fRecordCount = int32_t(fRows.size());
    Close();
  }
  return fRecordCount;
}

int32_t TStreamedDBRecordset::RecordNo() const { return fActive && !fRows.empty() ? int32_t(fIndex) + 1 : -1; }

const TDBValue& TStreamedDBRecordset::ColumnValue(size_t AIndex) const {
  static const TDBValue null;
  if (fRows.empty()) return null;
  // fIndex is clamped to the last row read, and a column beyond the row's size reads as null.
  const auto& row = fRows[std::min(fIndex, fRows.size() - 1)];
  return AIndex < row.size() ? row[AIndex] : null;
}

void TStreamedDBRecordset::First() {
  fIndex = 0;
  fBof = true;
  fEof = fRows.empty();
}

void TStreamedDBRecordset::Last() {
  FetchAll();
  // Last leaves the last row current with Eof set; Bof is set only when there are no rows.
  fIndex = fRows.empty() ? 0 : fRows.size() - 1;
  fEof = true;
  fBof = fRows.empty();
}

void TStreamedDBRecordset::Next() {
  if (fEof) return;
  fBof = false;
  // Past the rows already read, one more row is fetched; at the end Eof is set and the last row
  // stays current.
  if (fIndex + 1 < fRows.size() || FetchOne())
    ++fIndex;
  else
    fEof = true;
}

void TStreamedDBRecordset::Prev() {
  if (fBof) return;
  fEof = false;
  // At the first row Bof is set and the row stays current.
  if (fIndex == 0)
    fBof = true;
  else
    --fIndex;
}

int32_t TStreamedDBRecordset::MoveBy(int32_t JumpRecs) {
  int32_t moved = 0;
  for (; JumpRecs > 0 && !fEof; --JumpRecs) {
    const size_t before = fIndex;
    Next();
    // Only actual moves are counted: with 3 rows at index 0, MoveBy(5) moves to 1 and 2, then sets
    // Eof without moving, and returns 2.
    if (fIndex != before) ++moved;
  }
  for (; JumpRecs < 0 && !fBof; ++JumpRecs) {
    const size_t before = fIndex;
    Prev();
    if (fIndex != before) --moved;
  }
  return moved;
}
