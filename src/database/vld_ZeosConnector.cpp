/*
 * Connects the service to MySQL through SOCI's mysql backend and to SQL Server and Oracle through
 * its ODBC backend. Each physical session sits in the shared connection pool under a key built
 * from every setting that shapes it. A connector builds the connect string and the statements run
 * right after connecting; a TZeosServiceConnection draws its pooled session lazily and hands it
 * back on destruction or disconnect. TZeosRecordSet runs statements through SOCI with
 * per-occurrence bound storage and keeps prepared statements on the session for reuse, while
 * TMySQLRecordSet drives the MySQL client's own prepared or text statements. Errors of either path
 * are mapped to a failure kind, and a lost connection marks the session failed so that the pool
 * closes it.
 */
#include "database/vld_ZeosConnector.h"

#include <mysqld_error.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>

#include <algorithm>
#include <utility>

#include "runtime/StringUtils.h"

namespace {

// Registered as ConnectionClass by the connector constructor; the downcast relies on being called
// with that connector.
std::unique_ptr<TDatabaseServiceConnection> NewZeosConnection(TDatabaseServiceConnector& AConnector) {
  return std::make_unique<TZeosServiceConnection>(static_cast<TZeosServiceConnector&>(AConnector));
}

// Each part ends in a NUL byte, so neighbouring parts cannot run together: ("ab","c") and
// ("a","bc") give different keys.
std::string PoolKey(std::initializer_list<std::string_view> AParts) {
  std::string key;
  for (auto part : AParts) {
    key += part;
    key.push_back('\0');
  }
  return key;
}

// "name=value" for a SOCI connect string; the value quoted when it needs to be.
std::string ConnectItem(std::string_view AName, const std::string& AValue) {
  // Empty values and values holding spaces, quotes, '=' or line breaks are quoted. Example: p w'd
  // contains a single quote, so double quotes are used, giving password="p w'd". A value holding
  // both quote kinds raises, since neither quote could enclose it.
  const bool plain = !AValue.empty() && AValue.find_first_of(" '\"=\t\r\n") == std::string::npos;
  if (plain) return std::string(AName) + "=" + AValue + " ";
  const char quote = AValue.find('\'') == std::string::npos ? '\'' : '"';
  if (AValue.find(quote) != std::string::npos)
    throw EDatabaseError("Connection parameter " + std::string(AName) + " holds both quote characters");
  return std::string(AName) + "=" + quote + AValue + quote + " ";
}

// "host:port" -> host and port (port empty when not given).
void SplitHostPort(const std::string& ALocation, std::string& AHost, std::string& APort) {
  // Splits at the last colon. Example: db1:3307 gives db1 and 3307. A value containing ']' is kept
  // whole as the host, so a bracketed address such as [::1] is not split at its inner colons.
  const size_t colon = ALocation.rfind(':');
  if (colon == std::string::npos || ALocation.find(']') != std::string::npos) {
    AHost = ALocation;
    APort.clear();
    return;
  }
  AHost = ALocation.substr(0, colon);
  APort = ALocation.substr(colon + 1);
}

std::string MySQLCharSet(const std::string& ACharSet) {
  // An empty or UTF-8 name becomes utf8mb4, MySQL's four-byte UTF-8; any other name passes through
  // unchanged.
  if (ACharSet.empty() || SameText(ACharSet, "UTF8") || SameText(ACharSet, "UTF-8")) return "utf8mb4";
  return ACharSet;
}

// ODBC connection-string value: braces when it holds a separator.
std::string OdbcValue(const std::string& AValue) {
  // A value holding ';', '{', '}' or '=' is enclosed in braces, with each '}' doubled. Example:
  // a;b}c becomes {a;b}}c}.
  if (AValue.find_first_of(";{}=") == std::string::npos) return AValue;
  return "{" + ReplaceAll(AValue, "}", "}}") + "}";
}

TDBFieldKind KindOf(soci::data_type AType) {
  switch (AType) {
    case soci::dt_string:
    case soci::dt_xml: return TDBFieldKind::fkText;
    case soci::dt_double: return TDBFieldKind::fkFloat;
    case soci::dt_integer:
    case soci::dt_long_long:
    case soci::dt_unsigned_long_long: return TDBFieldKind::fkInteger;
    case soci::dt_date: return TDBFieldKind::fkTimeStamp;
    case soci::dt_blob: return TDBFieldKind::fkBlob;
  }
  // Any type outside the switch is fkUnknown.
  return TDBFieldKind::fkUnknown;
}

TDBValue ReadColumn(const soci::row& ARow, std::size_t AIndex) {
  // A null indicator yields an empty value before any typed read is attempted.
  if (ARow.get_indicator(AIndex) == soci::i_null) return {};
  switch (ARow.get_properties(AIndex).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml: return TDBValue(ARow.get<std::string>(AIndex));
    case soci::dt_double: return TDBValue(ARow.get<double>(AIndex));
    case soci::dt_integer: return TDBValue(int64_t{ARow.get<int>(AIndex)});
    case soci::dt_long_long: return TDBValue(int64_t{ARow.get<long long>(AIndex)});
    case soci::dt_unsigned_long_long: return TDBValue(int64_t(ARow.get<unsigned long long>(AIndex)));
    // std::tm holds no fraction of a second, so the microseconds are zero.
    case soci::dt_date: return TDBValue(TmToDateTime(ARow.get<std::tm>(AIndex), 0));
    case soci::dt_blob: break;
  }
  return {};
}

// The backend's error number of a SOCI error (MySQL errno, ODBC native error); 0 when it has none.
int64_t SociErrorCode(const soci::soci_error& AError) {
  if (const auto* mysql = dynamic_cast<const soci::mysql_soci_error*>(&AError)) return mysql->err_num_;
  if (const auto* odbc = dynamic_cast<const soci::odbc_soci_error*>(&AError)) return odbc->native_error_code();
  return 0;
}

// The client handle under a SOCI mysql session. The backend's type information is not exported
// by the SOCI library, so the downcast is exempt from the sanitizer's dynamic type check.
__attribute__((no_sanitize("vptr"))) MYSQL* MySQLHandle(soci::session& ASession) {
  return static_cast<soci::mysql_session_backend*>(ASession.get_backend())->conn_;
}

// Bounds how long an ODBC statement waits for the server (SQL_ATTR_QUERY_TIMEOUT; the driver
// cancels it then and reports SQLSTATE HYT00). A driver that keeps no such limit refuses the
// attribute, which leaves the statement as it was. Statements of other backends are left alone.
__attribute__((no_sanitize("vptr"))) void SetQueryTimeout(soci::session& ASession, soci::statement& AStatement,
                                                           int32_t ASeconds) {
  if (ASeconds <= 0 || ASession.get_backend_name() != "odbc") return;
  auto* backend = static_cast<soci::odbc_statement_backend*>(AStatement.get_backend());
  // ODBC passes an integer attribute in the pointer argument itself, hence the cast of the
  // seconds.
  SQLSetStmtAttr(backend->hstmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(ASeconds)), 0);
}

// Storage for one parameter occurrence's value while its SOCI statement runs.
struct TSociBound {
  char Kind = 't';  // 't' text (or null), 'i' integer, 'f' floating point, 'd' date-time
  std::string Text;
  long long Integer = 0;
  double Float = 0;
  std::tm DateTime{};
  // i_null makes the server see NULL whatever the storage holds.
  soci::indicator Indicator = soci::i_ok;
};

// The kind of storage a value is bound through (a null is bound as a null text).
char BoundKind(const TDBValue& AValue) {
  // Booleans travel as integers. Example: the values 5, 'x' and null give the kinds i, t and t.
  if (AValue.IsNull()) return 't';
  if (AValue.IsInteger() || AValue.IsBoolean()) return 'i';
  if (AValue.IsFloat()) return 'f';
  if (AValue.IsDateTime()) return 'd';
  return 't';
}

}  // namespace

// Deadlocks and lock-wait time-outs may succeed on retry, so they are transient conflicts. Client
// errors about the link and server errors that end the session count as a lost connection. Every
// other number is a statement error.
TDBFailureKind MySQLFailureKind(unsigned AErrorNumber) {
  switch (AErrorNumber) {
    case ER_LOCK_DEADLOCK:
    case ER_LOCK_WAIT_TIMEOUT: return TDBFailureKind::fkTransientConflict;
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_MALFORMED_PACKET:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    // The server ends the session after these.
    case ER_ABORTING_CONNECTION:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    // Galera: the node is not in the primary component ("WSREP has not yet prepared node").
    case ER_UNKNOWN_COM_ERROR: return TDBFailureKind::fkConnectionLost;
    default: return TDBFailureKind::fkStatement;
  }
}

// SQLSTATE class 08 and HYT01 mean a lost connection. 40001, HYT00 and SQL Server's native errors
// 1205 and 1222 mean a transient conflict. Example: state 42000 with native error 1205 is a
// transient conflict, because the native error is checked too.
TDBFailureKind OdbcFailureKind(std::string_view ASQLState, int64_t ANativeError) {
  constexpr int64_t cSQLServerDeadlockVictim = 1205;
  constexpr int64_t cSQLServerLockTimeout = 1222;
  if (ASQLState.starts_with("08") || ASQLState == "HYT01") return TDBFailureKind::fkConnectionLost;
  if (ASQLState == "40001" || ASQLState == "HYT00" || ANativeError == cSQLServerDeadlockVictim ||
      ANativeError == cSQLServerLockTimeout)
    return TDBFailureKind::fkTransientConflict;
  return TDBFailureKind::fkStatement;
}

// The MySQL error type is tried first, then the ODBC one. An error of neither falls back on SOCI's
// own category, where only connection_error counts as a lost connection.
TDBFailureKind SociFailureKind(const soci::soci_error& AError) {
  if (const auto* mysql = dynamic_cast<const soci::mysql_soci_error*>(&AError)) return MySQLFailureKind(mysql->err_num_);
  if (const auto* odbc = dynamic_cast<const soci::odbc_soci_error*>(&AError))
    return OdbcFailureKind(reinterpret_cast<const char*>(odbc->odbc_error_code()), odbc->native_error_code());
  return AError.get_error_category() == soci::soci_error::connection_error ? TDBFailureKind::fkConnectionLost
                                                                            : TDBFailureKind::fkStatement;
}

void RaiseSociFailure(const soci::soci_error& AError) {
  // The failure carries the backend's error number, 0 for a plain SOCI error.
  RaiseDBFailure(SociFailureKind(AError), AError, SociErrorCode(AError));
}

// A SOCI statement kept for reuse, with the storage its parameters and row are bound to (the
// statement holds pointers into them: they are never resized once bound).
struct TSociStatement {
  // Sized once at prepare time, with one entry per parameter occurrence.
  std::vector<TSociBound> Bound;
  std::unique_ptr<soci::row> Row;
  std::unique_ptr<soci::statement> Statement;  // declared last: freed before what it points to

  // AValues must match Bound in count and order. Each value is converted to its slot's fixed kind,
  // which the statement's key pinned down. Example: 3 given to an 'i' slot stores Integer 3.
  void SetValues(const TDBValueRefs& AValues) {
    for (size_t i = 0; i < AValues.size(); ++i) {
      TSociBound& bound = Bound[i];
      const TDBValue& value = *AValues[i];
      bound.Indicator = value.IsNull() ? soci::i_null : soci::i_ok;
      switch (bound.Kind) {
        case 'i': bound.Integer = value.AsInt64(); break;
        case 'f': bound.Float = value.AsFloat(); break;
        case 'd': {
          int32_t micro = 0;
          // Microseconds are dropped, since std::tm has no field for them.
          bound.DateTime = DateTimeToTm(value.AsDateTime(), micro);
          break;
        }
        // A null leaves Text empty; the i_null indicator already tells the server it is NULL.
        default: bound.Text = value.IsNull() ? std::string() : value.AsString(); break;
      }
    }
  }
};

TSociPhysicalConnection::TSociPhysicalConnection(std::unique_ptr<soci::session> ASession)
    : Session(std::move(ASession)) {}

TSociPhysicalConnection::~TSociPhysicalConnection() = default;

// Frees the kept statements of both caches, MySQL-native and SOCI alike.
void TSociPhysicalConnection::ReleaseStatements() noexcept {
  MySQLStatements.Clear();
  SociStatements.Clear();
}

MYSQL* TSociPhysicalConnection::MySQLHandle() const { return ::MySQLHandle(*Session); }

// Any exception counts as a dead session, since Ping must not throw.
bool TSociPhysicalConnection::Ping() noexcept {
  try {
    return Session->is_connected();
  } catch (...) {
    return false;
  }
}

// Only a session with an open transaction needs work: it is rolled back so that the next user
// starts clean. A failed rollback returns false, so the pool closes the session.
bool TSociPhysicalConnection::Reset() noexcept {
  if (!InTransaction) return true;
  try {
    Session->rollback();
    InTransaction = false;
    return true;
  } catch (...) {
    return false;
  }
}

// Draws from the process-wide pool unless Pool is changed later.
TZeosServiceConnector::TZeosServiceConnector() : Pool(&ConnectionPool()) { ConnectionClass = NewZeosConnection; }

TDatabaseCapabilities TZeosServiceConnector::Capabilities() const {
  return ::Capabilities({dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcLimitParameters});
}

// Release returns the session to the pool, or closes it when it is marked failed, and empties the
// handle.
void TZeosServiceConnector::DestroyZConnection(TPooledConnection& AConnection) { AConnection.Release(); }

TPooledConnection TZeosServiceConnector::CreateZeosPooledConnection(const std::string& AKey,
                                                                    const soci::backend_factory& ABackend,
                                                                    const std::string& AConnectString,
                                                                    const std::vector<std::string>& AAfterConnect) {
  try {
    // The lambda runs only when the pool has no idle session for AKey, so every pooled session has
    // run the after-connect statements. If one of them fails, the new session is discarded and its
    // slot freed. Errors other than soci_error, such as the pool's time-out, propagate unchanged.
    return Pool->Acquire(AKey, [&]() -> std::unique_ptr<TPhysicalConnection> {
      auto session = std::make_unique<soci::session>(ABackend, AConnectString);
      for (const auto& statement : AAfterConnect) *session << statement;
      return std::make_unique<TSociPhysicalConnection>(std::move(session));
    });
  } catch (const soci::soci_error& E) {
    // Whatever the server or driver said (a refused login, a time-out), no connection came about.
    RaiseDBFailure(TDBFailureKind::fkConnectionLost, E, SociErrorCode(E));
  }
}

// Example: DBLocation db1:3307, DBName shop and an empty DBCharSet give host=db1 port=3307
// dbname=shop charset=utf8mb4 connect_timeout=10, plus user and password when set. An empty
// location connects to 127.0.0.1.
std::string TZeosMySQLServiceConnector::ConnectString() const {
  std::string host, port;
  SplitHostPort(DBLocation, host, port);
  std::string result = ConnectItem("host", host.empty() ? "127.0.0.1" : host);
  if (!port.empty()) result += ConnectItem("port", port);
  if (!DBName.empty()) result += ConnectItem("dbname", DBName);
  if (!DBUserID.empty()) result += ConnectItem("user", DBUserID);
  if (!DBPassword.empty()) result += ConnectItem("password", DBPassword);
  result += ConnectItem("charset", MySQLCharSet(DBCharSet));
  result += ConnectItem("connect_timeout", "10");
  if (const int32_t timeout = ReadTimeout(); timeout > 0) {
    result += ConnectItem("read_timeout", std::to_string(timeout));
    result += ConnectItem("write_timeout", std::to_string(timeout));
  }
  return result;
}

// The read time-out outlasts a lock wait, so the server's lock error arrives before the client
// gives up. Example: statement 30 s and lock wait 50 s give max(30, 55) = 55; lock wait 0 gives
// 30; statement 0 gives 0, meaning no time-out.
int32_t TZeosMySQLServiceConnector::ReadTimeout() const {
  if (DBStatementTimeout <= 0) return 0;
  return DBLockWaitTimeout > 0 ? std::max(DBStatementTimeout, DBLockWaitTimeout + 5) : DBStatementTimeout;
}

std::vector<std::string> TZeosMySQLServiceConnector::SessionStatements() const {
  std::vector<std::string> statements = {"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED"};
  if (DBLockWaitTimeout > 0) {
    // Row locks (InnoDB) and table and metadata locks (LOCK TABLES, DDL) alike.
    const std::string seconds = std::to_string(DBLockWaitTimeout);
    statements.push_back("SET SESSION innodb_lock_wait_timeout=" + seconds + ", lock_wait_timeout=" + seconds);
  }
  // With CausalReads, Galera's wsrep_sync_wait is turned on for reads.
  if (CausalReads) statements.emplace_back("SET SESSION wsrep_sync_wait=1");
  return statements;
}

TPooledConnection TZeosMySQLServiceConnector::CreateZConnection() {
  // The key holds every input that changes the session, including the password and the derived
  // read time-out. Sessions opened with different settings are never shared, since TakeIdle
  // matches keys exactly.
  return CreateZeosPooledConnection(PoolKey({"mysql", DBLocation, DBUserID, DBPassword, DBName, DBCharSet,
                                             CausalReads ? "causal" : "", std::to_string(ReadTimeout()),
                                             std::to_string(DBLockWaitTimeout)}),
                                    *soci::factory_mysql(), ConnectString(), SessionStatements());
}

TDatabaseCapabilities TZeosMSSQLServiceConnector::Capabilities() const {
  return TZeosServiceConnector::Capabilities() | ::Capabilities({dcSupportsCOM});
}

std::string TZeosMSSQLServiceConnector::ConnectString() const {
  // A configured connection string is used verbatim, and the parts below are then ignored.
  if (!DBConnectionString.empty()) return DBConnectionString;
  std::string host, port;
  SplitHostPort(DBLocation, host, port);
  // A fixed protocol version: with its automatic choice FreeTDS tries older protocols after a
  // time-out and waits again for each. Its "Timeout" bounds the login and every statement.
  std::string result = "DRIVER={FreeTDS};SERVER=" + OdbcValue(host) + ";PORT=" + (port.empty() ? "1433" : port) +
                       ";DATABASE=" + OdbcValue(DBName) + ";UID=" + OdbcValue(DBUserID) +
                       ";PWD=" + OdbcValue(DBPassword) + ";ClientCharset=UTF-8;TDS_Version=7.4;";
  // Example: host sql1 with no port and DBConnectTimeout 15 give SERVER=sql1;PORT=1433;… ending in
  // Timeout=15;.
  if (DBConnectTimeout > 0) result += "Timeout=" + std::to_string(DBConnectTimeout) + ";";
  return result;
}

TPooledConnection TZeosMSSQLServiceConnector::CreateZConnection() {
  // COM initialisation has no counterpart on this platform. A batch of statements runs whole or
  // stops at its first error, taking its transaction with it (XACT_ABORT), and reports no row
  // counts (NOCOUNT), so that its error reaches the client with the batch's one result.
  // A lock wait ends after DBLockWaitTimeout (error 1222, a transient conflict).
  std::vector<std::string> statements = {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED", "SET NOCOUNT ON",
                                         "SET XACT_ABORT ON"};
  // SET LOCK_TIMEOUT takes milliseconds: a DBLockWaitTimeout of 5 gives 5000, and the value is
  // widened to 64 bits before multiplying.
  if (DBLockWaitTimeout > 0) statements.push_back("SET LOCK_TIMEOUT " + std::to_string(int64_t{DBLockWaitTimeout} * 1000));
  return CreateZeosPooledConnection(
      PoolKey({"mssql", ConnectString(), std::to_string(DBLockWaitTimeout), std::to_string(DBStatementTimeout)}),
      *soci::factory_odbc(), ConnectString(), statements);
}

std::string TZeosOracleServiceConnector::ConnectString() const {
  if (!DBConnectionString.empty()) return DBConnectionString;
  // Oracle is reached through the ODBC data source named by DBName, and its sessions run no
  // after-connect statements.
  return "DSN=" + OdbcValue(DBName) + ";UID=" + OdbcValue(DBUserID) + ";PWD=" + OdbcValue(DBPassword) + ";";
}

TPooledConnection TZeosOracleServiceConnector::CreateZConnection() {
  return CreateZeosPooledConnection(PoolKey({"oracle", ConnectString(), std::to_string(DBStatementTimeout)}),
                                    *soci::factory_odbc(), ConnectString(), {});
}

TZeosServiceConnection::TZeosServiceConnection(TZeosServiceConnector& aServiceConnector)
    : TDatabaseServiceConnection(aServiceConnector) {}

// Hands the pooled session back, or closes it when marked failed, when the connection goes away.
TZeosServiceConnection::~TZeosServiceConnection() { Connector().DestroyZConnection(Connection); }

void TZeosServiceConnection::SetProperty_Connected(bool AValue) {
  // Connecting when already connected, or disconnecting when not, does nothing.
  if (AValue == GetProperty_Connected()) return;
  if (AValue)
    Connection = Connector().CreateZConnection();
  else
    Connector().DestroyZConnection(Connection);
}

TSociPhysicalConnection& TZeosServiceConnection::Physical() {
  // Connects lazily: the first use takes a session from the pool.
  if (!Connection) Connection = Connector().CreateZConnection();
  return *static_cast<TSociPhysicalConnection*>(Connection.get());
}

void TZeosServiceConnection::RaiseFailure() {
  // SOCI's mapping and raiser go to the shared handler; the last callback marks this session
  // failed.
  RaiseAdapterFailure<soci::soci_error>(SociFailureKind, RaiseSociFailure, [this] { MarkFailed(); });
}

std::unique_ptr<TAnyDBRecordset> TZeosServiceConnection::CreateDBRecordset(std::string_view sql,
                                                                          std::string_view DataSourceName,
                                                                          void* Provider, bool) {
  std::string text = ValidateSQL(this, sql);
  // With no SQL but a data source name, the whole table is read. MySQL quotes the name in
  // backticks with inner backticks doubled, so order`s becomes `order``s`; other dialects use the
  // connector's identifier quoting. The ForUpdate flag is ignored.
  if (text.empty() && !DataSourceName.empty()) {
    const std::string table(DataSourceName);
    text = Connector().Dialect() == TSQLDialect::sdMySQL ? "SELECT * FROM `" + ReplaceAll(table, "`", "``") + "`"
                                                         : "SELECT * FROM " + Connector().GetSQLID(table);
  }
  // MySQL gets the record set that drives the client library directly, while SQL Server and Oracle
  // go through SOCI.
  if (Connector().Dialect() == TSQLDialect::sdMySQL)
    return std::make_unique<TMySQLRecordSet>(*this, Provider, std::move(text), std::string(DataSourceName));
  return std::make_unique<TZeosRecordSet>(*this, Provider, std::move(text), std::string(DataSourceName));
}

std::string TZeosServiceConnection::EscapeString(std::string_view S) {
  // MySQL escaping depends on the session's character set, so it needs a live session and may
  // connect. The buffer of 2n+1 bytes fits the worst case, every byte escaped plus a terminator.
  if (Connector().Dialect() != TSQLDialect::sdMySQL) return ReplaceAll(S, "'", "''");
  std::string result(S.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string(Physical().MySQLHandle(), result.data(), S.data(), S.size());
  result.resize(n);
  return result;
}

std::unique_ptr<TAnyDBTransaction> TZeosServiceConnection::CreateDBTransaction() {
  return std::make_unique<TZeosTransaction>(*this);
}

TZeosTransaction::~TZeosTransaction() {
  if (!fActive) return;
  try {
    // Errors are swallowed because a destructor must not throw.
    RollBack();
  } catch (...) {  // the connection is marked failed already
  }
}

template <class TBody>
void TZeosTransaction::Guarded(TBody&& ABody) {
  try {
    ABody();
  } catch (...) {
    ZConnection().MarkFailed();
    ZConnection().RaiseFailure();
  }
}

void TZeosTransaction::StartTransaction() {
  // Refuses a second transaction on the same session, from this object or from another transaction
  // object sharing it. A failed begin goes through RaiseFailure, which marks the session failed
  // only for a lost connection, and the flags are set only after begin succeeded.
  if (fActive) throw EDatabaseError("Transaction is already active");
  auto& physical = ZConnection().Physical();
  if (physical.InTransaction) throw EDatabaseError("Another transaction is active on this connection");
  try {
    physical.Session->begin();
  } catch (...) {
    ZConnection().RaiseFailure();
  }
  physical.InTransaction = true;
  fActive = true;
}

void TZeosTransaction::Commit() {
  if (!fActive) throw EDatabaseError("Transaction is not active");
  // The flags are cleared before the commit, so even when it fails, neither the destructor nor the
  // pool's Reset attempts a rollback; Guarded marks the session failed instead.
  fActive = false;
  auto& physical = ZConnection().Physical();
  physical.InTransaction = false;
  Guarded([&] { physical.Session->commit(); });
}

void TZeosTransaction::RollBack() {
  if (!fActive) throw EDatabaseError("Transaction is not active");
  // The flags are cleared before the rollback, as in Commit.
  fActive = false;
  auto& physical = ZConnection().Physical();
  physical.InTransaction = false;
  Guarded([&] { physical.Session->rollback(); });
}

TZeosRecordSet::TZeosRecordSet(TZeosServiceConnection& aConnection, void* aProvider, std::string aSQL,
                               std::string aDatasourceName)
    : TStreamedDBRecordset(&aConnection, aProvider, std::move(aDatasourceName), std::move(aSQL),
                           aConnection.Connector().Dialect()) {}

TZeosRecordSet::~TZeosRecordSet() {
  try {
    // Close may raise, and the error is swallowed. The statement is then discarded rather than
    // kept, since it may still have an open cursor.
    Close();
  } catch (...) {
  }
  ReturnStatement(false);
}

void TZeosRecordSet::Start(bool AWithRow) {
  // The cache key is the numbered text followed by whether a row is bound and one kind letter per
  // occurrence, because a SOCI statement's bindings are fixed when it is prepared. Example: values
  // 3 and 'x' in a query give the numbered text followed by "\nrow it".
  fRowPending = false;
  const auto values = OccurrenceValues();
  // Each occurrence is bound under a numbered name of its own: SOCI compares names with their
  // letter case, parameters here are found ignoring it.
  std::string key = NumberedSQL(Scan(), "p");
  const size_t textLength = key.size();
  key += AWithRow ? "\nrow " : "\nexecute ";
  for (const auto* value : values) key += BoundKind(*value);
  // A statement prepared under another key (other text or other value kinds) is given back first,
  // so the record set holds one statement at a time.
  if (fStatement && fStatementKey != key) ReturnStatement(true);
  if (!fStatement) {
    auto& physical = ZConnection().Physical();
    fStatement = physical.SociStatements.Take(key);
    if (!fStatement) {
      auto kept = std::make_unique<TSociStatement>();
      kept->Bound.resize(values.size());  // never resized again: the statement points into it
      auto statement = std::make_unique<soci::statement>(*physical.Session);
      for (size_t i = 0; i < values.size(); ++i) {
        TSociBound& bound = kept->Bound[i];
        bound.Kind = BoundKind(*values[i]);
        // The occurrences are named p1, p2 and so on in order, matching the numbered text.
        const std::string name = "p" + std::to_string(i + 1);
        switch (bound.Kind) {
          case 'i': statement->exchange(soci::use(bound.Integer, bound.Indicator, name)); break;
          case 'f': statement->exchange(soci::use(bound.Float, bound.Indicator, name)); break;
          case 'd': statement->exchange(soci::use(bound.DateTime, bound.Indicator, name)); break;
          default: statement->exchange(soci::use(bound.Text, bound.Indicator, name)); break;
        }
      }
      // A row is bound only for queries, and SOCI describes it on execution.
      if (AWithRow) {
        kept->Row = std::make_unique<soci::row>();
        statement->exchange(soci::into(*kept->Row));
      }
      // The statement handle is allocated before the ODBC time-out is set on it, and the statement
      // is prepared after that.
      statement->alloc();
      SetQueryTimeout(*physical.Session, *statement, ZConnection().Connector().DBStatementTimeout);
      // Only the SQL text is prepared; the suffix after textLength belongs to the key alone.
      statement->prepare(key.substr(0, textLength));
      statement->define_and_bind();
      ZConnection().ServiceConnector().CountPrepare();
      kept->Statement = std::move(statement);
      fStatement = std::move(kept);
    }
    // The key and home are recorded for a reused and a new statement alike, so ReturnStatement
    // knows where the statement belongs.
    fStatementKey = std::move(key);
    fStatementHome = &physical;
  }
  // Values are copied into the bound storage on every run, whether the statement is new or reused.
  fStatement->SetValues(values);
}

// Ownership is moved out first, so the record set never keeps a statement it gave away. A
// statement is kept only when it is reusable and not failed and the connection still holds the
// session it was prepared on; otherwise it is freed here.
void TZeosRecordSet::ReturnStatement(bool AReusable) noexcept {
  auto statement = std::move(fStatement);
  auto* home = std::exchange(fStatementHome, nullptr);
  const bool failed = std::exchange(fStatementFailed, false);
  fRowPending = false;
  if (!statement || !AReusable || failed || ZConnection().Connection.get() != home) return;
  try {
    home->SociStatements.Put(fStatementKey, std::move(statement));
  } catch (...) {  // no memory to keep it: it is freed
  }
}

std::optional<std::vector<TStreamedDBRecordset::TColumnInfo>> TZeosRecordSet::DoOpen() {
  Start(true);
  // execute(true) runs the query and fetches the first row into the bound row. Its result says
  // whether such a row exists, so the first DoFetch reads it without fetching.
  fRowPending = fStatement->Statement->execute(true);
  const soci::row& row = *fStatement->Row;
  std::vector<TColumnInfo> columns;
  // Column names and kinds come from the row SOCI described on execution; the middle field stays
  // empty.
  for (std::size_t i = 0; i < row.size(); ++i) {
    const auto& props = row.get_properties(i);
    columns.push_back(TColumnInfo{props.get_name(), {}, KindOf(props.get_data_type())});
  }
  return columns;
}

bool TZeosRecordSet::DoFetch(std::vector<TDBValue>& ARow) {
  // Once the last row is read, the statement is back in the cache, so a later fetch finds no
  // statement and returns false.
  if (!fStatement) return false;
  if (!fRowPending && !fStatement->Statement->fetch()) {
    ReturnStatement(true);  // every row read: the statement can run again
    return false;
  }
  fRowPending = false;
  const soci::row& row = *fStatement->Row;
  ARow.clear();
  for (std::size_t i = 0; i < row.size(); ++i) ARow.push_back(ReadColumn(row, i));
  return true;
}

void TZeosRecordSet::DoClose() {
  ReturnStatement(false);  // closed before its last row: its cursor is still open
}

std::optional<int64_t> TZeosRecordSet::DoExecute() {
  Start(false);
  // With no row bound, execute(true) just runs the statement. The affected-row count is read
  // before the statement is given back for reuse.
  fStatement->Statement->execute(true);
  const int64_t rows = fStatement->Statement->get_affected_rows();
  ReturnStatement(true);
  return rows;
}

void TZeosRecordSet::OnPlatformError() {
  // The failed statement is discarded, not cached. The error is then raised through the
  // connection, which marks the session failed for a lost connection.
  fStatementFailed = true;
  ReturnStatement(false);
  ZConnection().RaiseFailure();
}

TMySQLRecordSet::TMySQLRecordSet(TZeosServiceConnection& aConnection, void* aProvider, std::string aSQL,
                                 std::string aDatasourceName)
    : TStreamedDBRecordset(&aConnection, aProvider, std::move(aDatasourceName), std::move(aSQL),
                           TSQLDialect::sdMySQL) {}

TMySQLRecordSet::~TMySQLRecordSet() {
  try {
    // Close errors are swallowed before the statement is returned or freed.
    Close();
  } catch (...) {
  }
  ReturnStatement();
}

void TMySQLRecordSet::Run() {
  // On the first run, the statement is chosen: a kept or newly prepared server-side statement when
  // the parameter count fits and the cache keeps this text, otherwise a text statement built from
  // the scan. An error the check deems unpreparable falls back to the text statement, while other
  // errors propagate.
  if (!fStatement) {
    auto& physical = ZConnection().Physical();
    const std::string& sql = Scan().PositionalSQL;
    if (Scan().Offsets.size() <= TMySQLPreparedStatement::cMaxParameters &&
        TStatementCache<TMySQLStatement>::Keeps(sql)) {
      fStatement = physical.MySQLStatements.Take(sql);
      if (!fStatement) {
        try {
          fStatement = std::make_unique<TMySQLPreparedStatement>(physical.MySQLHandle(), sql);
          ZConnection().ServiceConnector().CountPrepare();
        } catch (const soci::mysql_soci_error& E) {
          if (!IsUnpreparableStatement(unsigned(E.err_num_))) throw;
        }
      }
      // Only a prepared statement is keepable; a text statement is freed after use.
      fStatementKeepable = bool(fStatement);
    }
    if (!fStatement) fStatement = std::make_unique<TMySQLTextStatement>(physical.MySQLHandle(), Scan());
    fStatementHome = &physical;
  } else if (ZConnection().Connection.get() != fStatementHome) {
    throw EDatabaseError("The connection was closed since the statement was prepared");
  }
  // The start time is set only while Execute runs, so OnPlatformError can tell how long a failed
  // run waited.
  fRunStarted = std::chrono::steady_clock::now();
  fStatement->Execute(OccurrenceValues());
  fRunStarted.reset();
}

void TMySQLRecordSet::ReturnStatement() noexcept {
  auto statement = std::move(fStatement);
  auto* home = std::exchange(fStatementHome, nullptr);
  const bool failed = std::exchange(fStatementFailed, false);
  const bool keepable = std::exchange(fStatementKeepable, false);
  if (!statement || failed || !keepable || ZConnection().Connection.get() != home) return;
  // The pending result is freed before caching, so the next user finds none.
  statement->FreeResult();
  try {
    home->MySQLStatements.Put(Scan().PositionalSQL, std::move(statement));
  } catch (...) {  // no memory to keep it: it is freed
  }
}

std::optional<std::vector<TStreamedDBRecordset::TColumnInfo>> TMySQLRecordSet::DoOpen() {
  Run();
  std::vector<TColumnInfo> columns;
  columns.reserve(fStatement->Columns().size());
  for (const auto& column : fStatement->Columns()) columns.push_back(TColumnInfo{column.Name, {}, column.Kind});
  return columns;
}

// No statement, because it was never opened or was already returned, reads as end of data.
bool TMySQLRecordSet::DoFetch(std::vector<TDBValue>& ARow) { return fStatement && fStatement->Fetch(ARow); }

void TMySQLRecordSet::DoClose() {
  if (fStatement) fStatement->FreeResult();
}

std::optional<int64_t> TMySQLRecordSet::DoExecute() {
  Run();
  // The result is freed before the count is read. The statement stays held for later runs and is
  // returned at destruction.
  fStatement->FreeResult();
  return fStatement->RowsAffected();
}

void TMySQLRecordSet::OnPlatformError() {
  // Raises the mapped failure. A lost connection reported at least the read time-out minus half a
  // second after the run started is reworded to name the time-out. Example: with a 55 s limit, a
  // failure after 54.7 s is reworded, while one after 3 s is raised as it came.
  fStatementFailed = true;
  if (fStatement) fStatement->FreeResult();
  // Cleared here, so a later error outside Run is not taken for a timed-out run.
  const auto started = std::exchange(fRunStarted, std::nullopt);
  try {
    ZConnection().RaiseFailure();
  } catch (const EDBConnectionLost& E) {
    // The client gives up reading after its read time-out and reports a lost connection: said so,
    // with the client's text as the cause.
    const int32_t limit = static_cast<TZeosMySQLServiceConnector&>(ZConnection().Connector()).ReadTimeout();
    if (!started || limit <= 0 ||
        std::chrono::steady_clock::now() - *started < std::chrono::seconds(limit) - std::chrono::milliseconds(500))
      throw;
    throw EDBConnectionLost("The database did not answer within " + std::to_string(limit) + " s (" + E.what() + ")",
                            E.PlatformClass, E.PlatformCode);
  }
}
