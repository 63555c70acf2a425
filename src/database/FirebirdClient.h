// Thin RAII wrappers over the Firebird client library (ISC API): an attachment (embedded or
// server), a transaction that waits on row locks, and a prepared DSQL statement with
// positional parameters and a forward cursor. Values cross as TDBValue.
//
// Each object is used by one thread at a time. Errors raise EFirebirdError with the client's
// message text; destructors never throw.
#pragma once

#include <ibase.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/DBValue.h"
#include "database/SystemConnectors.h"

class EFirebirdError : public std::runtime_error {
 public:
  EFirebirdError(const ISC_STATUS* AStatus, const std::string& AContext);
  // The server did not answer a call within ASeconds (TFBAnswerBound closed the attachment): a
  // connection failure, "The database did not answer within N s (context)".
  static EFirebirdError NoAnswer(int32_t ASeconds, const std::string& AContext);
  // True when the status vector named this error code anywhere.
  bool Has(ISC_STATUS ACode) const;
  // True when the error is of the attachment itself, not of one statement: the network or the
  // connection to the server failed, or the database or the attachment was shut down. Such an
  // attachment is never used again.
  bool ConnectionFailed() const;

  ISC_LONG SQLCode;
  std::vector<ISC_STATUS> Codes;  // the error codes of the status vector, in order

 private:
  EFirebirdError(const std::string& AText, ISC_STATUS ACode);
};

struct TFBConnectParams {
  std::string Database;  // a file path (embedded engine) or "host:path" / "inet://host:port/path"
  std::string UserName;
  std::string Password;
  std::string CharSet = "UTF8";
  // Seconds a transaction of the attachment waits for a lock another transaction holds before
  // it fails with a lock time-out; 0: as long as that transaction lasts.
  int32_t LockTimeout = 0;
  // A server only: seconds a call waits for the server's answer before the attachment is closed
  // and the call fails (TFBAnswerBound); 0: as long as the connection lasts.
  int32_t AnswerTimeout = 0;
};

// True when ADatabase names a server ("host:path", "inet://..."), false for a local file path.
bool IsRemoteFirebirdDatabase(const std::string& ADatabase);

class TFBAttachment {
 public:
  // Attaches; a local path is opened by the embedded engine only (never over the network).
  static std::unique_ptr<TFBAttachment> Attach(const TFBConnectParams& AParams);
  // Creates a new database (dialect 3, default character set AParams.CharSet) and stays attached.
  static std::unique_ptr<TFBAttachment> Create(const TFBConnectParams& AParams, int APageSize = 16384);
  ~TFBAttachment();
  TFBAttachment(const TFBAttachment&) = delete;
  TFBAttachment& operator=(const TFBAttachment&) = delete;

  isc_db_handle* Handle() { return &fHandle; }
  // Asks the server for the attachment id; false when the attachment no longer works.
  bool Ping() noexcept;
  int64_t AttachmentID();
  // Runs one statement without parameters in its own committed transaction.
  void ExecuteImmediate(const std::string& ASQL);
  // TFBConnectParams::LockTimeout of the attach.
  int32_t LockTimeout() const { return fLockTimeout; }
  // TFBConnectParams::AnswerTimeout of the attach (0 for the embedded engine).
  int32_t AnswerTimeout() const { return fAnswerTimeout; }

 private:
  TFBAttachment() = default;
  isc_db_handle fHandle = 0;
  int32_t fLockTimeout = 0;
  int32_t fAnswerTimeout = 0;
};

// A read-committed (record versions) transaction that waits for row locks held by concurrent
// transactions instead of failing at once (for at most the attachment's LockTimeout); read-write unless made read only (which a query needs
// no more than: such a transaction ends without writing anything to the database).
class TFBTransaction {
 public:
  explicit TFBTransaction(TFBAttachment& AAttachment, bool AReadOnly = false);
  ~TFBTransaction();  // rolls back when still active
  TFBTransaction(const TFBTransaction&) = delete;
  TFBTransaction& operator=(const TFBTransaction&) = delete;

  void Commit();
  void Rollback();
  bool Active() const { return fHandle != 0; }
  isc_tr_handle* Handle() { return &fHandle; }
  TFBAttachment& Attachment() { return *fAttachment; }

 private:
  TFBAttachment* fAttachment;
  isc_tr_handle fHandle = 0;
};

class TFBStatement {
 public:
  struct TColumn {
    std::string Name;
    std::string RelationName;
    TDBFieldKind Kind;
  };

  explicit TFBStatement(TFBAttachment& AAttachment);
  ~TFBStatement();
  TFBStatement(const TFBStatement&) = delete;
  TFBStatement& operator=(const TFBStatement&) = delete;

  // Prepares ASQL (positional "?" parameters) in ATransaction; describes columns and parameters.
  // A prepared statement may be executed in any transaction of its attachment.
  void Prepare(TFBTransaction& ATransaction, const std::string& ASQL);
  const std::vector<TColumn>& Columns() const { return fColumns; }
  size_t ParamCount() const;
  // A plain SELECT (not FOR UPDATE): it needs no more than a read-only transaction.
  bool IsSelect() const { return fType == isc_info_sql_stmt_select; }
  // A data-definition statement (its effect holds the definitions of what it changes).
  bool IsDDL() const { return fType == isc_info_sql_stmt_ddl; }
  // Runs the statement with one value per "?"; a query opens its cursor.
  void Execute(TFBTransaction& ATransaction, const TDBValueRefs& AParams);
  // The next row of the open cursor; false at the end (the cursor is closed then).
  bool Fetch(std::vector<TDBValue>& ARow);
  void CloseCursor() noexcept;
  // Rows inserted, updated or deleted by the last Execute.
  int64_t RowsAffected();

 private:
  struct TSQLDA;
  void BindParams(TFBTransaction& ATransaction, const TDBValueRefs& AParams);
  void ReadRow(std::vector<TDBValue>& ARow);
  int StatementType();

  TFBAttachment* fAttachment;
  isc_stmt_handle fHandle = 0;
  std::unique_ptr<TSQLDA> fIn;
  std::unique_ptr<TSQLDA> fOut;
  std::vector<TColumn> fColumns;
  TFBTransaction* fCursorTransaction = nullptr;  // the transaction of the open cursor
  bool fCursorOpen = false;
  int fType = 0;  // isc_info_sql_stmt_...
  bool fIsQuery = false;
  bool fIsProcedure = false;
  std::optional<std::vector<TDBValue>> fSingletonRow;  // EXECUTE PROCEDURE output
};
