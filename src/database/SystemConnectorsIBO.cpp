#include "database/SystemConnectorsIBO.h"

#include "runtime/StringUtils.h"

namespace {

class TFBPhysicalConnection : public TPhysicalConnection {
 public:
  explicit TFBPhysicalConnection(std::unique_ptr<TFBAttachment> AAttachment) : Attachment(std::move(AAttachment)) {}
  bool Ping() noexcept override { return Attachment->Ping(); }

  std::unique_ptr<TFBAttachment> Attachment;
};

std::unique_ptr<TDatabaseServiceConnection> NewIBOConnection(TDatabaseServiceConnector& AConnector) {
  return std::make_unique<TIBOServiceConnection>(static_cast<TIBOServiceConnector&>(AConnector));
}

std::string PoolKey(const TFBConnectParams& AParams) {
  std::string key = "firebird";
  for (const auto* part : {&AParams.Database, &AParams.UserName, &AParams.Password, &AParams.CharSet}) {
    key.push_back('\0');
    key += *part;
  }
  return key;
}

}  // namespace

TDBFailureKind FirebirdFailureKind(const EFirebirdError& AError) {
  if (AError.ConnectionFailed()) return TDBFailureKind::fkConnectionLost;
  for (ISC_STATUS code : {isc_deadlock, isc_update_conflict, isc_lock_conflict, isc_lock_timeout})
    if (AError.Has(code)) return TDBFailureKind::fkTransientConflict;
  return TDBFailureKind::fkStatement;
}

void RaiseFirebirdFailure(const EFirebirdError& AError) {
  RaiseDBFailure(FirebirdFailureKind(AError), AError, AError.Codes.empty() ? 0 : AError.Codes.front());
}

TIBOServiceConnector::TIBOServiceConnector() : Pool(&ConnectionPool()) { ConnectionClass = NewIBOConnection; }

TDatabaseCapabilities TIBOServiceConnector::Capabilities() const {
  return ::Capabilities({dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcSupportLinkedDocuments,
                         dcSupportsSystemFields, dcSupportsPooling, dcSupportsAutoFetchFirst});
}

TFBConnectParams TIBOServiceConnector::ConnectParams() const {
  TFBConnectParams params;
  params.Database = DBConnectionString.empty() ? GetDBAddress() : DBConnectionString;
  params.UserName = DBUserID;
  params.Password = DBPassword;
  params.CharSet = DBCharSet;
  return params;
}

TIBOServiceConnection::TIBOServiceConnection(TIBOServiceConnector& aServiceConnector)
    : TDatabaseServiceConnection(aServiceConnector) {}

TIBOServiceConnection::~TIBOServiceConnection() { SetProperty_Connected(false); }

void TIBOServiceConnection::SetProperty_Connected(bool AValue) {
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

TFBAttachment& TIBOServiceConnection::Attachment() {
  if (!fAttachment) {
    const TFBConnectParams params = Connector().ConnectParams();
    try {
      fAttachment = Connector().Pool->Acquire(PoolKey(params), [&params] {
        return std::make_unique<TFBPhysicalConnection>(TFBAttachment::Attach(params));
      });
    } catch (const EFirebirdError& E) {
      RaiseFirebirdFailure(E);
    }
  }
  return *static_cast<TFBPhysicalConnection*>(fAttachment.get())->Attachment;
}

std::unique_ptr<TAnyDBRecordset> TIBOServiceConnection::CreateDBRecordset(std::string_view sql,
                                                                         std::string_view DataSourceName,
                                                                         void* Provider, bool) {
  std::string text = ValidateSQL(this, sql);
  if (text.empty() && !DataSourceName.empty()) text = "SELECT * FROM " + ServiceConnector().GetSQLID(DataSourceName);
  return std::make_unique<TIBORecordSet>(*this, Provider, std::move(text), std::string(DataSourceName));
}

std::string TIBOServiceConnection::EscapeString(std::string_view S) { return ReplaceAll(S, "'", "''"); }

std::unique_ptr<TAnyDBTransaction> TIBOServiceConnection::CreateDBTransaction() {
  return std::make_unique<TIBOTransaction>(*this);
}

TIBOTransaction::TIBOTransaction(TIBOServiceConnection& aConnection) : TAnyDBTransaction(aConnection) {}

TIBOTransaction::~TIBOTransaction() {
  if (!fHandle) return;
  try {
    fHandle->Rollback();
  } catch (...) {
    IBOConnection().MarkFailed();
  }
  fHandle.reset();
  if (IBOConnection().fActiveTransaction == this) IBOConnection().fActiveTransaction = nullptr;
}

void TIBOTransaction::StartTransaction() {
  if (fHandle) throw EDatabaseError("Transaction is already active");
  auto& connection = IBOConnection();
  if (connection.fActiveTransaction) throw EDatabaseError("Another transaction is active on this connection");
  try {
    fHandle = std::make_unique<TFBTransaction>(connection.Attachment());
  } catch (...) {
    connection.RaiseFailure();
  }
  connection.fActiveTransaction = this;
}

void TIBOTransaction::Finish(bool ACommit) {
  if (!fHandle) throw EDatabaseError("Transaction is not active");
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
  fStatement.reset();
  EndOwnTransaction(false);
}

TFBTransaction& TIBORecordSet::StatementTransaction() {
  if (auto* own = dynamic_cast<TIBOTransaction*>(GetProperty_Transaction()); own && own->Handle()) {
    EndOwnTransaction(true);
    return *own->Handle();
  }
  if (auto* active = IBOConnection().ActiveTransaction(); active && active->Handle()) {
    EndOwnTransaction(true);
    return *active->Handle();
  }
  if (!fOwnTransaction) fOwnTransaction = std::make_unique<TFBTransaction>(IBOConnection().Attachment());
  return *fOwnTransaction;
}

void TIBORecordSet::EndOwnTransaction(bool ACommit) {
  if (!fOwnTransaction) return;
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
  auto& transaction = StatementTransaction();
  fStatement = std::make_unique<TFBStatement>(IBOConnection().Attachment());
  fStatement->Prepare(transaction, Scan().PositionalSQL);
  return Columns();
}

void TIBORecordSet::DoUnprepare() { fStatement.reset(); }

void TIBORecordSet::Run() {
  // A read-committed statement that waited for a concurrent transaction's row lock fails with an
  // update conflict when that transaction commits. Its own changes are undone then, so running it
  // again is the same as having started it after that commit.
  constexpr int cMaxRestarts = 100;
  const auto values = OccurrenceValues();
  for (int attempt = 0;; ++attempt) {
    try {
      fStatement->Execute(StatementTransaction(), values);
      return;
    } catch (const EFirebirdError& e) {
      if (!e.Has(isc_update_conflict) || attempt == cMaxRestarts) throw;
    }
  }
}

std::vector<TStreamedDBRecordset::TColumnInfo> TIBORecordSet::DoOpen() {
  Run();
  return Columns();
}

bool TIBORecordSet::DoFetch(std::vector<TDBValue>& ARow) { return fStatement->Fetch(ARow); }

void TIBORecordSet::DoClose() {
  fStatement->CloseCursor();
  EndOwnTransaction(true);
}

int64_t TIBORecordSet::DoExecute() {
  Run();
  const int64_t rows = fStatement->RowsAffected();
  fStatement->CloseCursor();
  EndOwnTransaction(true);
  return rows;
}

void TIBORecordSet::OnPlatformError() {
  if (fStatement) fStatement->CloseCursor();
  EndOwnTransaction(false);
  IBOConnection().RaiseFailure();
}
