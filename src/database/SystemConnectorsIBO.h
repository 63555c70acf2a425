// The Firebird connector: connections, transactions and record sets over the Firebird client
// library. A database path without a host opens the embedded engine in-process; "host:path" or
// "inet://host:port/path" (DBConnectionString) reaches a Firebird server. Physical attachments
// are pooled: a connection takes one from the connector's pool on its first statement or
// transaction and hands it back when it is destroyed or disconnected.
//
// Transactions are read committed with record versions and wait on row locks held by concurrent
// transactions. A statement run while no transaction of its connection is active runs in a
// transaction of its own that commits when the statement completes, except a plain SELECT: that
// runs in its attachment's read-only read-committed transaction, which stays open for the next
// one (Firebird commits such a transaction when it starts, so it holds back no garbage
// collection, and read committed, each statement sees what was committed before it started).
//
// Every attachment keeps the statements prepared on it (TStatementCache, keyed by the statement's
// positional text): a record set takes the one kept for its text, or prepares it, and gives it
// back when it is done with it, so a text is prepared once per attachment. A statement whose use
// failed is freed instead. Kept statements hold the definitions of the tables they use, so before
// a data-definition statement runs, the statements kept on its attachment and on the idle
// attachments of the same database in its pool are freed.
//
// No EFirebirdError leaves the connector: every error of the client library becomes the
// EDBFailure its status maps to (FirebirdFailureKind), with the same text and class name.
#pragma once

#include <memory>

#include "database/DatabaseErrors.h"
#include "database/FirebirdClient.h"
#include "database/StatementCache.h"
#include "database/StreamedRecordset.h"
#include "database/SystemConnectors.h"
#include "database/ZDbcPooled.h"

class TIBOTransaction;

// The failure type of a Firebird error: a lost connection when its status names a failure of the
// attachment itself (EFirebirdError::ConnectionFailed), a transient conflict when it names a
// deadlock, an update or lock conflict or a lock time-out, a statement error otherwise.
TDBFailureKind FirebirdFailureKind(const EFirebirdError& AError);
// Raises AError as the EDBFailure of its kind: its text, class name "EFirebirdError" and its
// first error code.
[[noreturn]] void RaiseFirebirdFailure(const EFirebirdError& AError);

using TFBStatementCache = TStatementCache<TFBStatement>;

// A pooled Firebird attachment with the statements prepared on it and the read-only transaction
// its queries outside a transaction share.
class TFBPhysicalConnection : public TPhysicalConnection {
 public:
  explicit TFBPhysicalConnection(std::unique_ptr<TFBAttachment> AAttachment) : Attachment(std::move(AAttachment)) {}
  bool Ping() noexcept override { return Attachment->Ping(); }
  void ReleaseStatements() noexcept override;

  // The shared read-only transaction, started when first needed.
  TFBTransaction& ReadTransaction();
  // Ends it (the next query starts a new one).
  void EndReadTransaction() noexcept;

  // Declared in this order so that the transaction ends and the statements are freed before the
  // attachment detaches.
  std::unique_ptr<TFBAttachment> Attachment;
  TFBStatementCache Statements;

 private:
  std::unique_ptr<TFBTransaction> fReadTransaction;
};

class TIBOServiceConnector : public TDatabaseServiceConnector {
 public:
  TIBOServiceConnector();

  // dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcSupportLinkedDocuments,
  // dcSupportsSystemFields, dcSupportsPooling, dcSupportsAutoFetchFirst (855).
  TDatabaseCapabilities Capabilities() const override;
  TSQLDialect Dialect() const override { return TSQLDialect::sdFirebird; }

  // The attachment parameters: DBConnectionString when set, else GetDBAddress; DBUserID,
  // DBPassword, DBCharSet.
  TFBConnectParams ConnectParams() const;

  // The pool the connections draw from (the process-wide one unless set). Not owned.
  TZConnectionPool* Pool;
};

class TIBOServiceConnection : public TDatabaseServiceConnection {
 public:
  explicit TIBOServiceConnection(TIBOServiceConnector& aServiceConnector);
  ~TIBOServiceConnection() override;

  bool GetProperty_Connected() override { return bool(fAttachment); }
  // True takes an attachment from the pool; False hands it back.
  void SetProperty_Connected(bool AValue) override;
  std::unique_ptr<TAnyDBRecordset> CreateDBRecordset(std::string_view sql, std::string_view DataSourceName = {},
                                                     void* Provider = nullptr, bool ForUpdate = false) override;
  // S with every single quote doubled.
  std::string EscapeString(std::string_view S) override;
  std::unique_ptr<TAnyDBTransaction> CreateDBTransaction() override;

  // The attachment, connecting first when needed (a failed connect raises its EDBFailure).
  TFBAttachment& Attachment() { return *Physical().Attachment; }
  // The pooled attachment with its kept statements, connecting first when needed.
  TFBPhysicalConnection& Physical();
  // The pooled attachment held now, or null (does not connect).
  TFBPhysicalConnection* HeldPhysical() const { return static_cast<TFBPhysicalConnection*>(fAttachment.get()); }
  // Frees the statements kept on this attachment and on the idle attachments of its pool to the
  // same database (before a data-definition statement runs).
  void ReleaseKeptStatements();
  // The transaction started on this connection and not yet ended, or null.
  TIBOTransaction* ActiveTransaction() const { return fActiveTransaction; }
  // The physical connection failed: it is closed instead of returned to the pool.
  void MarkFailed() { fAttachment.MarkFailed(); }
  // From inside the handler of a failed platform call: raises the exception in flight as the
  // EDBFailure its Firebird error maps to (any other exception as it is), after marking the
  // connection failed when that is a lost connection or the exception is of no known kind (no
  // std::exception). After an error of one statement the connection stays in use.
  [[noreturn]] void RaiseFailure();

 private:
  friend class TIBOTransaction;
  TIBOServiceConnector& Connector() const { return static_cast<TIBOServiceConnector&>(ServiceConnector()); }

  TPooledConnection fAttachment;
  TIBOTransaction* fActiveTransaction = nullptr;
};

class TIBOTransaction : public TAnyDBTransaction {
 public:
  explicit TIBOTransaction(TIBOServiceConnection& aConnection);
  ~TIBOTransaction() override;  // rolls back when still active

  void StartTransaction() override;
  void Commit() override;
  void RollBack() override;

  // The native transaction while active, else null.
  TFBTransaction* Handle() const { return fHandle.get(); }

 private:
  TIBOServiceConnection& IBOConnection() const { return static_cast<TIBOServiceConnection&>(*Connection); }
  void Finish(bool ACommit);

  std::unique_ptr<TFBTransaction> fHandle;
};

using TIBODBField = TStreamedDBField;
using TIBODBParameter = TAnyDBParameter;

class TIBORecordSet : public TStreamedDBRecordset {
 public:
  TIBORecordSet(TIBOServiceConnection& aConnection, void* aProvider, std::string aSQL, std::string aDatasourceName);
  ~TIBORecordSet() override;

 protected:
  std::optional<std::vector<TColumnInfo>> DoPrepare() override;
  std::optional<std::vector<TColumnInfo>> DoOpen() override;
  bool DoFetch(std::vector<TDBValue>& ARow) override;
  void DoClose() override;
  std::optional<int64_t> DoExecute() override;
  int64_t DoRowsAffected() override;
  void DoUnprepare() override;
  void OnPlatformError() override;

 private:
  TIBOServiceConnection& IBOConnection() const { return static_cast<TIBOServiceConnection&>(*Connection); }
  // The transaction the statement joins: the record set's own Transaction or the connection's
  // active one; null when neither is active.
  TFBTransaction* JoinedTransaction() const;
  // The transaction to run in: the joined one, the attachment's read-only one for a plain
  // SELECT, or a new one of the statement's own.
  TFBTransaction& StatementTransaction();
  // Commits (raising when that fails) or rolls back the statement's own transaction; an
  // attachment whose transaction could not be ended is marked failed.
  void EndOwnTransaction(bool ACommit);
  // Gives the statement back to the attachment it was prepared on (when the connection still
  // holds it and the statement did not fail), or frees it.
  void ReturnStatement() noexcept;
  std::vector<TColumnInfo> Columns() const;
  void Run();

  std::unique_ptr<TFBStatement> fStatement;
  TFBPhysicalConnection* fStatementHome = nullptr;  // the attachment fStatement was prepared on
  bool fStatementFailed = false;
  std::unique_ptr<TFBTransaction> fOwnTransaction;
};
