/*
 * Implements the Firebird adapter. The connector derives connect parameters from its settings and
 * shares physical connections through a pool keyed by every parameter. A connection acquires its
 * physical connection lazily in Physical() and has at most one active TIBOTransaction at a time. A
 * record set prepares its statement, reusing one kept on the physical connection under the same
 * positional SQL. It then runs the statement in one of three transactions: a joined transaction,
 * the physical connection's shared read transaction for selects, or a transaction of its own that
 * it commits when done. Update conflicts are retried within limits. Firebird errors are classified
 * as lost connection, transient conflict or statement failure.
 */
#include "database/SystemConnectorsIBO.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "database/ConnectorFactory.h"
#include "runtime/StringUtils.h"

namespace {

std::unique_ptr<TDatabaseServiceConnection> NewIBOConnection(TDatabaseServiceConnector& AConnector) {
  // The static_cast requires the connector to be a TIBOServiceConnector. The TIBOServiceConnector
  // constructor installs this function as its ConnectionClass.
  return std::make_unique<TIBOServiceConnection>(static_cast<TIBOServiceConnector&>(AConnector));
}

// Fields are separated by NUL characters so that adjacent values cannot run together. Connections
// that differ in database, user, password, character set or either time-out never share a pooled
// physical connection.
std::string PoolKey(const TFBConnectParams& AParams) {
  std::string key = "firebird";
  for (const auto* part : {&AParams.Database, &AParams.UserName, &AParams.Password, &AParams.CharSet}) {
    key.push_back('\0');
    key += *part;
  }
  key.push_back('\0');
  key += std::to_string(AParams.LockTimeout);
  key.push_back('\0');
  key += std::to_string(AParams.AnswerTimeout);
  return key;
}

}  // namespace

TDBFailureKind FirebirdFailureKind(const EFirebirdError& AError) {
  // A lost connection is checked first, so an error that also carries a lock code still counts as
  // fkConnectionLost.
  if (AError.ConnectionFailed()) return TDBFailureKind::fkConnectionLost;
  for (ISC_STATUS code : {isc_deadlock, isc_update_conflict, isc_lock_conflict, isc_lock_timeout})
    if (AError.Has(code)) return TDBFailureKind::fkTransientConflict;
  return TDBFailureKind::fkStatement;
}

void RaiseFirebirdFailure(const EFirebirdError& AError) {
  // The first status code is passed along, or 0 when the error carries none.
  RaiseDBFailure(FirebirdFailureKind(AError), AError, AError.Codes.empty() ? 0 : AError.Codes.front());
}

TIBOServiceConnector::TIBOServiceConnector() : Pool(&ConnectionPool()) { ConnectionClass = NewIBOConnection; }

TDatabaseCapabilities TIBOServiceConnector::Capabilities() const {
  return ::Capabilities({dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcSupportLinkedDocuments,
                         dcSupportsSystemFields, dcSupportsPooling, dcSupportsAutoFetchFirst});
}

TFBConnectParams TIBOServiceConnector::ConnectParams() const {
  TFBConnectParams params;
  // A set DBConnectionString takes precedence over the DBLocation/DBName address.
  params.Database = DBConnectionString.empty() ? GetDBAddress() : DBConnectionString;
  params.UserName = DBUserID;
  params.Password = DBPassword;
  params.CharSet = DBCharSet;
  params.LockTimeout = DBLockWaitTimeout;
  params.AnswerTimeout = AnswerTimeout();
  return params;
}

TIBOServiceConnection::TIBOServiceConnection(TIBOServiceConnector& aServiceConnector)
    : TDatabaseServiceConnection(aServiceConnector) {}

TIBOServiceConnection::~TIBOServiceConnection() { SetProperty_Connected(false); }

void TIBOServiceConnection::SetProperty_Connected(bool AValue) {
  // Returns early when the state already matches. Connecting goes through Attachment();
  // disconnecting releases the held attachment.
  if (AValue == GetProperty_Connected()) return;
  if (AValue) {
    Attachment();
    return;
  }
  // With pooling the physical connection goes back to the pool instead of being closed.
  fAttachment.Release();
}

void TIBOServiceConnection::RaiseFailure() {
  RaiseAdapterFailure<EFirebirdError>(FirebirdFailureKind, RaiseFirebirdFailure, [this] { MarkFailed(); });
}

void TFBPhysicalConnection::ReleaseStatements() noexcept {
  // Drops every statement kept on this physical connection, then ends the shared read transaction.
  Statements.Clear();
  EndReadTransaction();
}

TFBTransaction& TFBPhysicalConnection::ReadTransaction() {
  // Created on first use and then shared by every select run on this physical connection until
  // EndReadTransaction resets it.
  if (!fReadTransaction) fReadTransaction = std::make_unique<TFBTransaction>(*Attachment, true);
  return *fReadTransaction;
}

void TFBPhysicalConnection::EndReadTransaction() noexcept {
  fReadTransaction.reset();  // rolls back: it changed nothing
}

TFBPhysicalConnection& TIBOServiceConnection::Physical() {
  if (!fAttachment) {
    const TFBConnectParams params = Connector().ConnectParams();
    try {
      // The pool key includes every connect parameter. A Firebird error raised while acquiring or
      // attaching is classified and re-raised through RaiseFirebirdFailure.
      fAttachment = Connector().Pool->Acquire(PoolKey(params), [&params] {
        return std::make_unique<TFBPhysicalConnection>(TFBAttachment::Attach(params));
      });
    } catch (const EFirebirdError& E) {
      RaiseFirebirdFailure(E);
    }
  }
  return *HeldPhysical();
}

void TIBOServiceConnection::ReleaseKeptStatements() {
  // Run calls this before a DDL statement. It drops the kept statements both on the held physical
  // connection and, through the pool, on idle connections with the same key.
  if (auto* physical = HeldPhysical()) physical->ReleaseStatements();
  Connector().Pool->ReleaseIdleStatements(PoolKey(Connector().ConnectParams()));
}

std::unique_ptr<TAnyDBRecordset> TIBOServiceConnection::CreateDBRecordset(std::string_view sql,
                                                                         std::string_view DataSourceName,
                                                                         void* Provider, bool) {
  std::string text = ValidateSQL(this, sql);
  // With no SQL text but a data source name, the whole source is read. For example, "USERS" gives
  // SELECT * FROM "USERS" under the default identifier quotes.
  if (text.empty() && !DataSourceName.empty()) text = "SELECT * FROM " + ServiceConnector().GetSQLID(DataSourceName);
  return std::make_unique<TIBORecordSet>(*this, Provider, std::move(text), std::string(DataSourceName));
}

// Doubles each single quote, so O'Neil becomes O''Neil.
std::string TIBOServiceConnection::EscapeString(std::string_view S) { return ReplaceAll(S, "'", "''"); }

std::unique_ptr<TAnyDBTransaction> TIBOServiceConnection::CreateDBTransaction() {
  return std::make_unique<TIBOTransaction>(*this);
}

TIBOTransaction::TIBOTransaction(TIBOServiceConnection& aConnection) : TAnyDBTransaction(aConnection) {}

TIBOTransaction::~TIBOTransaction() {
  // Nothing to do when Commit or RollBack already ended the transaction. Otherwise it rolls back,
  // and a failed rollback only marks the connection failed, so the destructor never throws.
  if (!fHandle) return;
  try {
    fHandle->Rollback();
  } catch (...) {
    IBOConnection().MarkFailed();
  }
  fHandle.reset();
  // The connection's slot is cleared only if it still points at this transaction.
  if (IBOConnection().fActiveTransaction == this) IBOConnection().fActiveTransaction = nullptr;
}

void TIBOTransaction::StartTransaction() {
  if (fHandle) throw EDatabaseError("Transaction is already active");
  auto& connection = IBOConnection();
  // A connection allows one started transaction at a time. Record sets on it join that transaction
  // through ActiveTransaction.
  if (connection.fActiveTransaction) throw EDatabaseError("Another transaction is active on this connection");
  try {
    fHandle = std::make_unique<TFBTransaction>(connection.Attachment());
  } catch (...) {
    connection.RaiseFailure();
  }
  // The slot is set only after the handle was created, so a failed start leaves no transaction
  // registered.
  connection.fActiveTransaction = this;
}

void TIBOTransaction::Finish(bool ACommit) {
  if (!fHandle) throw EDatabaseError("Transaction is not active");
  // The handle is moved out and the slot cleared before the server call. The transaction therefore
  // counts as ended even if Commit fails, and a second Commit raises "Transaction is not active".
  auto handle = std::move(fHandle);
  IBOConnection().fActiveTransaction = nullptr;
  try {
    if (ACommit)
      handle->Commit();
    else
      handle->Rollback();
  } catch (...) {
    IBOConnection().MarkFailed();
    IBOConnection().RaiseFailure();  // the handle's destructor rolls back what a failed commit left
  }
}

void TIBOTransaction::Commit() { Finish(true); }
void TIBOTransaction::RollBack() { Finish(false); }

TIBORecordSet::TIBORecordSet(TIBOServiceConnection& aConnection, void* aProvider, std::string aSQL,
                             std::string aDatasourceName)
    : TStreamedDBRecordset(&aConnection, aProvider, std::move(aDatasourceName), std::move(aSQL),
                           TSQLDialect::sdFirebird) {}

TIBORecordSet::~TIBORecordSet() {
  try {
    Close();
  } catch (...) {
  }
  ReturnStatement();
  EndOwnTransaction(false);
}

TFBTransaction* TIBORecordSet::JoinedTransaction() const {
  // The transaction assigned to this record set takes precedence over the connection's active one.
  // Either counts only while it is started.
  if (auto* own = dynamic_cast<TIBOTransaction*>(GetProperty_Transaction()); own && own->Handle()) return own->Handle();
  if (auto* active = IBOConnection().ActiveTransaction(); active && active->Handle()) return active->Handle();
  return nullptr;
}

TFBTransaction& TIBORecordSet::StatementTransaction() {
  if (auto* joined = JoinedTransaction()) {
    // Joining or selecting first commits any transaction this record set started for an earlier
    // statement.
    EndOwnTransaction(true);
    return *joined;
  }
  if (fStatement->IsSelect()) {
    EndOwnTransaction(true);
    return fStatementHome->ReadTransaction();
  }
  // A non-select statement outside any transaction gets its own transaction. DoExecute, DoClose or
  // the destructor ends it.
  if (!fOwnTransaction) fOwnTransaction = std::make_unique<TFBTransaction>(*fStatementHome->Attachment);
  return *fOwnTransaction;
}

void TIBORecordSet::ReturnStatement() noexcept {
  auto statement = std::move(fStatement);
  auto* home = std::exchange(fStatementHome, nullptr);
  // The exchanges reset all three members, so a second call finds no statement and does nothing.
  const bool failed = std::exchange(fStatementFailed, false);
  // A statement that failed, a DDL statement, or one whose physical connection is no longer held
  // is dropped instead of kept.
  if (!statement || failed || statement->IsDDL() || IBOConnection().HeldPhysical() != home) return;
  statement->CloseCursor();
  try {
    // Kept under its positional SQL, the key DoPrepare looks up.
    home->Statements.Put(Scan().PositionalSQL, std::move(statement));
  } catch (...) {  // no memory to keep it: it is freed
  }
}

void TIBORecordSet::EndOwnTransaction(bool ACommit) {
  if (!fOwnTransaction) return;
  // Moving the transaction out first means a failing commit still leaves no own transaction
  // behind.
  auto transaction = std::move(fOwnTransaction);
  try {
    if (ACommit)
      transaction->Commit();
    else
      transaction->Rollback();
  } catch (...) {
    IBOConnection().MarkFailed();
    if (ACommit) throw;  // a rollback that failed is not reported: the attachment is closed
  }
}

std::vector<TStreamedDBRecordset::TColumnInfo> TIBORecordSet::Columns() const {
  std::vector<TColumnInfo> columns;
  for (const auto& c : fStatement->Columns()) columns.push_back(TColumnInfo{c.Name, c.RelationName, c.Kind});
  return columns;
}

std::optional<std::vector<TStreamedDBRecordset::TColumnInfo>> TIBORecordSet::DoPrepare() {
  auto& physical = IBOConnection().Physical();
  // A kept statement for the same positional SQL is reused, and then neither a prepare nor
  // CountPrepare happens.
  fStatement = physical.Statements.Take(Scan().PositionalSQL);
  if (!fStatement) {
    auto statement = std::make_unique<TFBStatement>(*physical.Attachment);
    IBOConnection().ServiceConnector().CountPrepare();
    if (auto* joined = JoinedTransaction()) {
      statement->Prepare(*joined, Scan().PositionalSQL);
    } else {  // preparing reads definitions only
      // Without a joined transaction, a temporary transaction is used just for the prepare and
      // committed right after.
      TFBTransaction transaction(*physical.Attachment, true);
      statement->Prepare(transaction, Scan().PositionalSQL);
      transaction.Commit();
    }
    fStatement = std::move(statement);
  }
  // Records which physical connection the statement belongs to. Run and ReturnStatement compare it
  // with the one the connection currently holds.
  fStatementHome = &physical;
  return Columns();
}

void TIBORecordSet::DoUnprepare() { ReturnStatement(); }

namespace {
// Defaults to 30 s. It is atomic because SetFirebirdRestartBudget may change it while statements
// run.
std::atomic<int64_t> gFirebirdRestartBudgetMs{30000};
}  // namespace

void SetFirebirdRestartBudget(std::chrono::milliseconds ABudget) { gFirebirdRestartBudgetMs = ABudget.count(); }

void TIBORecordSet::Run() {
  // A read-committed statement that waited for a concurrent transaction's row lock fails with an
  // update conflict when that transaction commits. Its own changes are undone then, so running it
  // again is the same as having started it after that commit.
  constexpr int cMaxRestarts = 100;
  // The statement belongs to fStatementHome. If the connection has since released or replaced that
  // physical connection, the statement must not run.
  if (IBOConnection().HeldPhysical() != fStatementHome)
    throw EDatabaseError("The connection was closed since the statement was prepared");
  if (fStatement->IsDDL()) IBOConnection().ReleaseKeptStatements();
  // The parameter values are collected once and reused by every restart.
  const auto values = OccurrenceValues();
  // Each restart may first wait for another transaction's lock: bounded by a time budget too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gFirebirdRestartBudgetMs.load());
  // A wait that ends by the transaction's lock time-out reports an update conflict too, while the
  // other transaction still holds the row: it is not run again but reported as the time-out.
  const int32_t lockTimeout = fStatementHome->Attachment->LockTimeout();
  for (int attempt = 0;; ++attempt) {
    const auto attemptStarted = std::chrono::steady_clock::now();
    try {
      fStatement->Execute(StatementTransaction(), values);
      return;
    } catch (const EFirebirdError& e) {
      if (!e.Has(isc_update_conflict)) throw;
      const auto now = std::chrono::steady_clock::now();
      // Uses 100 ms of slack. With a 10 s lock time-out, an attempt that failed after 9.9 s or
      // more is reported as EDBTransientConflict, while a quicker conflict is retried.
      if (lockTimeout > 0 && now - attemptStarted >= std::chrono::seconds(lockTimeout) - std::chrono::milliseconds(100))
        throw EDBTransientConflict("Lock wait timeout: a row stayed locked by another transaction for " +
                                       std::to_string(lockTimeout) + " s (" + e.what() + ")",
                                   "EFirebirdError", e.Codes.empty() ? 0 : e.Codes.front());
      // Attempts are counted from 0, so the statement runs at most 101 times before the conflict
      // is re-raised, or fewer once the time budget is spent.
      if (attempt == cMaxRestarts || now >= deadline) throw;
    }
  }
}

std::optional<std::vector<TStreamedDBRecordset::TColumnInfo>> TIBORecordSet::DoOpen() {
  Run();
  // The columns were already described by DoPrepare.
  return std::nullopt;  // as described when prepared
}

bool TIBORecordSet::DoFetch(std::vector<TDBValue>& ARow) { return fStatement->Fetch(ARow); }

void TIBORecordSet::DoClose() {
  fStatement->CloseCursor();
  // Commits a transaction this record set started for its statement, if any.
  EndOwnTransaction(true);
}

std::optional<int64_t> TIBORecordSet::DoExecute() {
  Run();
  fStatement->CloseCursor();
  EndOwnTransaction(true);
  return std::nullopt;  // asking costs a round trip to the server: only when wanted
}

// Returns -1 when no statement is prepared.
int64_t TIBORecordSet::DoRowsAffected() { return fStatement ? fStatement->RowsAffected() : -1; }

// Must run inside a catch handler, because it re-raises the current exception. Setting
// fStatementFailed makes ReturnStatement drop the statement rather than keep it.
void TIBORecordSet::OnPlatformError() {
  if (fStatement) fStatement->CloseCursor();
  fStatementFailed = true;
  EndOwnTransaction(false);
  // A statement run again on an attachment that went away may report its own state instead (the
  // close of its last cursor was still on its way to the server): the attachment is asked, and
  // its own error raised when it is what failed.
  try {
    throw;
  } catch (const EFirebirdError& E) {
    if (!E.ConnectionFailed() && fStatementHome && IBOConnection().HeldPhysical() == fStatementHome) {
      try {
        // Probes the attachment. If it fails to answer, the probe's own error is raised in place
        // of the statement's; otherwise the statement's error is raised below.
        fStatementHome->Attachment->AttachmentID();
      } catch (...) {
        IBOConnection().RaiseFailure();
      }
    }
  } catch (...) {
  }
  IBOConnection().RaiseFailure();
}
