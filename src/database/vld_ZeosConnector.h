// The server-database connectors over SOCI: MySQL/MariaDB (mysql backend), Microsoft SQL Server
// and Oracle (odbc backend). Every connection is pooled: it takes a physical connection from the
// connector's pool when it is first used (a statement, a transaction, an escape or Connected
// set True; creating it takes none, as with every adapter) and hands it back when destroyed; a connection whose session failed (the server lost or the connection killed) is
// closed instead, while one whose statement failed stays in use. Transactions run at read
// committed; an UPDATE waits for the row lock of a concurrent transaction.
//
// Statements are kept on their physical connection for reuse (TStatementCache), so that a text is
// prepared once per connection: MySQL/MariaDB statements run through the client library's own
// prepared statements (MySQLClient; one that is run once or too large to prepare goes as text
// with its values written in), the ODBC dialects' through SOCI. A kept query is given back only
// when its rows were read to the end, and a statement whose use failed is freed instead.
//
// No SOCI error leaves the connectors: each becomes the EDBFailure its backend's code maps to
// (SociFailureKind), with the same text and class name ("soci::mysql_soci_error", ...); a failed
// connect is always an EDBConnectionLost.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <soci/soci.h>
#include <string_view>

#include "database/DatabaseErrors.h"
#include "database/MySQLClient.h"
#include "database/StatementCache.h"
#include "database/StreamedRecordset.h"
#include "database/SystemConnectors.h"
#include "database/ZDbcPooled.h"

// The failure type of a MySQL/MariaDB error number: a transient conflict for a deadlock (1213) or
// a lock-wait time-out (1205), Galera's certification conflict included (reported as 1213); a lost
// connection when the client lost or could not reach the server, the server ended the connection
// or shuts down, or a Galera node is not part of the primary component ("WSREP has not yet
// prepared node for application use", 1047: the session is of no use until it reconnects,
// through a balancer to another node); a statement error otherwise.
TDBFailureKind MySQLFailureKind(unsigned AErrorNumber);
// The failure type of an ODBC diagnostic: a transient conflict for SQLSTATE 40001 (serialization
// failure, deadlock victim), HYT00 (time-out, a lock wait's included) and SQL Server's deadlock
// (native 1205) and lock time-out (native 1222); a lost connection for SQLSTATE class 08 and HYT01
// (connection time-out); a statement error otherwise.
TDBFailureKind OdbcFailureKind(std::string_view ASQLState, int64_t ANativeError);
// The failure type of any SOCI error: by its backend's codes (the two functions above); a lost
// connection for another error SOCI counts as a connection error; a statement error otherwise.
TDBFailureKind SociFailureKind(const soci::soci_error& AError);
// Raises AError as the EDBFailure of its kind: its text, its class name ("soci::mysql_soci_error",
// "soci::odbc_soci_error", ...) and its backend's error number (MySQL errno, ODBC native error).
[[noreturn]] void RaiseSociFailure(const soci::soci_error& AError);

struct TSociStatement;

// An open SOCI session kept by the pool, with the statements kept on it.
class TSociPhysicalConnection : public TPhysicalConnection {
 public:
  explicit TSociPhysicalConnection(std::unique_ptr<soci::session> ASession);
  ~TSociPhysicalConnection() override;
  bool Ping() noexcept override;
  bool Reset() noexcept override;  // rolls back a transaction left open
  void ReleaseStatements() noexcept override;

  // The client handle of a MySQL session.
  MYSQL* MySQLHandle() const;

  // Declared in this order so that the kept statements are freed before the session closes.
  std::unique_ptr<soci::session> Session;
  bool InTransaction = false;
  TStatementCache<TMySQLStatement> MySQLStatements;  // MySQL: prepared on the server
  TStatementCache<TSociStatement> SociStatements;    // other dialects: SOCI statements
};

class TZeosServiceConnector : public TRemoteDatabaseServiceConnector {
 public:
  TZeosServiceConnector();

  TDatabaseCapabilities Capabilities() const override;  // 39
  // A connected physical connection for this connector's database (from the pool).
  virtual TPooledConnection CreateZConnection() = 0;
  // Gives the connection back (to the pool, or closed when it failed).
  virtual void DestroyZConnection(TPooledConnection& AConnection);
  TSQLDialect Dialect() const override = 0;

  TZConnectionPool* Pool;  // not owned; the process-wide pool unless set

 protected:
  // Acquires from the pool by AKey, opening a new session with AConnectString when needed;
  // AAfterConnect runs once on every new session.
  TPooledConnection CreateZeosPooledConnection(const std::string& AKey, const soci::backend_factory& ABackend,
                                               const std::string& AConnectString,
                                               const std::vector<std::string>& AAfterConnect);
};

// MySQL/MariaDB: DBLocation is the host ("host" or "host:port"), DBName the database.
class TZeosMySQLServiceConnector : public TZeosServiceConnector {
 public:
  TPooledConnection CreateZConnection() override;
  TSQLDialect Dialect() const override { return TSQLDialect::sdMySQL; }
  // The SOCI connect string (contains the password: never log it).
  std::string ConnectString() const;
  // The statements run on each new session: read committed, and with CausalReads
  // "SET SESSION wsrep_sync_wait=1" (a Galera node then applies every write the cluster committed
  // before it answers a read; a server without Galera refuses that variable).
  std::vector<std::string> SessionStatements() const;
  // The client's read and write time-out in seconds (0: none): DBStatementTimeout, at least
  // DBLockWaitTimeout + 5.
  int32_t ReadTimeout() const;

  bool CausalReads = false;
};

// Microsoft SQL Server through ODBC (FreeTDS): DBLocation host[:port], DBName the database,
// DBConnectTimeout the FreeTDS time-out of the login and of each statement; or DBConnectionString,
// when set, the whole ODBC connection string. Sessions run at read committed with NOCOUNT and
// XACT_ABORT on.
class TZeosMSSQLServiceConnector : public TZeosServiceConnector {
 public:
  TDatabaseCapabilities Capabilities() const override;  // 167: adds dcSupportsCOM
  TPooledConnection CreateZConnection() override;
  TSQLDialect Dialect() const override { return TSQLDialect::sdSQLServer; }
  std::string ConnectString() const;
};

// Oracle through ODBC: DBConnectionString, when set, is the whole ODBC connection string;
// otherwise DBName is the ODBC data source name.
class TZeosOracleServiceConnector : public TZeosServiceConnector {
 public:
  TPooledConnection CreateZConnection() override;
  TSQLDialect Dialect() const override { return TSQLDialect::sdOracle; }
  std::string ConnectString() const;
};

class TZeosServiceConnection : public TDatabaseServiceConnection {
 public:
  explicit TZeosServiceConnection(TZeosServiceConnector& aServiceConnector);  // does not connect
  ~TZeosServiceConnection() override;

  bool GetProperty_Connected() override { return bool(Connection); }
  void SetProperty_Connected(bool AValue) override;
  std::unique_ptr<TAnyDBRecordset> CreateDBRecordset(std::string_view sql, std::string_view DataSourceName = {},
                                                     void* Provider = nullptr, bool ForUpdate = false) override;
  // MySQL: the client library's escaping of a string literal body; other dialects: single
  // quotes doubled.
  std::string EscapeString(std::string_view S) override;
  std::unique_ptr<TAnyDBTransaction> CreateDBTransaction() override;

  // The open session, taken from the pool first when none is held (a failed connect raises its
  // EDBConnectionLost).
  TSociPhysicalConnection& Physical();
  TZeosServiceConnector& Connector() const { return static_cast<TZeosServiceConnector&>(ServiceConnector()); }
  void MarkFailed() { Connection.MarkFailed(); }
  // From inside the handler of a failed platform call: raises the exception in flight as the
  // EDBFailure its SOCI error maps to (any other exception as it is), after marking the
  // connection failed when that is a lost connection or the exception is of no known kind (no
  // std::exception). After an error of one statement the session stays in use.
  [[noreturn]] void RaiseFailure();

  TPooledConnection Connection;
};

class TZeosTransaction : public TAnyDBTransaction {
 public:
  explicit TZeosTransaction(TZeosServiceConnection& aConnection) : TAnyDBTransaction(aConnection) {}
  ~TZeosTransaction() override;  // rolls back when still active

  void StartTransaction() override;
  void Commit() override;
  void RollBack() override;

 private:
  TZeosServiceConnection& ZConnection() const { return static_cast<TZeosServiceConnection&>(*Connection); }
  // Ends the transaction with ABody: a session whose transaction could not be ended is left in
  // an unknown state and is marked failed.
  template <class TBody>
  void Guarded(TBody&& ABody);

  bool fActive = false;
};

using TZeosDBField = TStreamedDBField;
using TZeosDBParameter = TAnyDBParameter;

// The record set of the ODBC dialects: a SOCI statement.
class TZeosRecordSet : public TStreamedDBRecordset {
 public:
  TZeosRecordSet(TZeosServiceConnection& aConnection, void* aProvider, std::string aSQL, std::string aDatasourceName);
  ~TZeosRecordSet() override;

 protected:
  std::optional<std::vector<TColumnInfo>> DoPrepare() override { return std::nullopt; }
  std::optional<std::vector<TColumnInfo>> DoOpen() override;
  bool DoFetch(std::vector<TDBValue>& ARow) override;
  void DoClose() override;
  std::optional<int64_t> DoExecute() override;
  void DoUnprepare() override { ReturnStatement(false); }
  void OnPlatformError() override;

 private:
  TZeosServiceConnection& ZConnection() const { return static_cast<TZeosServiceConnection&>(*Connection); }
  // The statement for the current values (kept from an earlier run when its values are of the
  // same kinds, else taken from the connection's kept ones or prepared), with the values set.
  void Start(bool AWithRow);
  // Gives the statement back to its connection when AReusable (and it did not fail), or frees it.
  void ReturnStatement(bool AReusable) noexcept;

  std::unique_ptr<TSociStatement> fStatement;
  std::string fStatementKey;                      // the SQL text and the kinds of its values
  TSociPhysicalConnection* fStatementHome = nullptr;  // the connection it was prepared on
  bool fStatementFailed = false;
  bool fRowPending = false;
};

// The record set of MySQL/MariaDB: a statement of the client library (prepared on the server, or
// sent as text).
class TMySQLRecordSet : public TStreamedDBRecordset {
 public:
  TMySQLRecordSet(TZeosServiceConnection& aConnection, void* aProvider, std::string aSQL, std::string aDatasourceName);
  ~TMySQLRecordSet() override;

 protected:
  std::optional<std::vector<TColumnInfo>> DoPrepare() override { return std::nullopt; }
  std::optional<std::vector<TColumnInfo>> DoOpen() override;
  bool DoFetch(std::vector<TDBValue>& ARow) override;
  void DoClose() override;
  std::optional<int64_t> DoExecute() override;
  void DoUnprepare() override { ReturnStatement(); }
  void OnPlatformError() override;

 private:
  TZeosServiceConnection& ZConnection() const { return static_cast<TZeosServiceConnection&>(*Connection); }
  // Takes the kept statement for the text (or prepares it, or makes a text statement) when the
  // record set holds none, and executes it with the current values.
  void Run();
  // Gives a prepared statement back to its connection (unless it failed), or frees it.
  void ReturnStatement() noexcept;

  std::unique_ptr<TMySQLStatement> fStatement;
  TSociPhysicalConnection* fStatementHome = nullptr;  // the connection it was prepared on
  bool fStatementKeepable = false;                    // prepared on the server (a text one is not kept)
  bool fStatementFailed = false;
  // When the running statement was sent (unset while none runs): a lost connection after the
  // connector's read time-out is reported as the server not answering.
  std::optional<std::chrono::steady_clock::time_point> fRunStarted;
};
