// The database object model every dialect shares: a connector (one per database, shared by all
// request threads) creates connections (one per web-method object); a connection creates
// transactions and record sets (one SQL statement with named parameters and, once opened, named
// fields). The ACL stores use nothing else, so a store works over every dialect.
//
// Ownership: the creator of an object owns it (factories return unique_ptr). A connection must
// outlive its transactions and record sets. Connections, transactions and record sets belong to
// one thread at a time and take no locks; a connector is only read after start-up.
// Errors: a missing field or parameter raises EDatabaseError with the exact texts below; errors
// of the database platform propagate unchanged out of Prepare, Open, Execute, StartTransaction,
// Commit and RollBack.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/DBValue.h"
#include "database/SQLParameters.h"

enum TDatabaseCapability : uint8_t {
  dcSupportsRecordset = 0,
  dcSupportsSQL = 1,
  dcSupportsTransaction = 2,
  dcSupportsCountFunction = 3,
  dcSupportLinkedDocuments = 4,
  dcLimitParameters = 5,
  dcSupportsSystemFields = 6,
  dcSupportsCOM = 7,
  dcSupportsPooling = 8,
  dcSupportsAutoFetchFirst = 9,
  dcSimpleFiltering = 10,
};

// A set of TDatabaseCapability: bit n stands for the member with value n.
using TDatabaseCapabilities = uint16_t;

constexpr TDatabaseCapabilities Capabilities(std::initializer_list<TDatabaseCapability> AMembers) {
  TDatabaseCapabilities result = 0;
  for (auto m : AMembers) result = TDatabaseCapabilities(result | (1u << m));
  return result;
}
constexpr bool HasCapability(TDatabaseCapabilities ASet, TDatabaseCapability AMember) {
  return (ASet >> AMember) & 1u;
}

class TDatabaseServiceConnection;
class TAnyDBRecordset;
class TAnyDBTransaction;

// Describes a kind of connector for the application catalog.
struct TServiceConnectorType {
  std::string DisplayName;
  std::string ConnectorTypeID;
};

class TServiceConnector {
 public:
  virtual ~TServiceConnector() = default;

  TServiceConnectorType* ConnectorType = nullptr;  // not owned; null in this service
  std::string ConnectorID;
  std::string ReadableID;
  std::string DisplayName;
};

class TDatabaseServiceConnector : public TServiceConnector {
 public:
  // The kind of connection CreateConnection makes.
  using TConnectionClass = std::unique_ptr<TDatabaseServiceConnection> (*)(TDatabaseServiceConnector&);

  TDatabaseServiceConnector();

  // A new ConnectionClass object bound to this connector (a plain TDatabaseServiceConnection
  // when no class is set). Thread-safe.
  virtual std::unique_ptr<TDatabaseServiceConnection> CreateConnection();
  // The name as an SQL identifier: with both identifier quotes set, each part between
  // DBSchemaDelimiter quoted; otherwise every character outside 0-9, A-Z, a-z and _ becomes _.
  virtual std::string GetSQLID(std::string_view AName) const;
  // The name as a parameter identifier: enclosed in the parameter quotes when both are set,
  // otherwise the same character replacement.
  virtual std::string GetSQLParameterID(std::string_view AName) const;
  virtual TDatabaseCapabilities Capabilities() const { return 0; }
  // The SQL dialect of this connector's database; a connector of no SQL database raises
  // EDatabaseError "This connector has no SQL dialect".
  virtual TSQLDialect Dialect() const;
  // Every connection connects on its first use. True when a web method opens its connection
  // itself, once the caller passed the session gate and before the store runs, so that a failed
  // connect is answered as the driver's own error (the server databases); false when the store's
  // first statement opens it and reports a failed connect as its operation's failure (Firebird).
  virtual bool ConnectsBeforeTheStore() const { return false; }

  // DBLocation, "/" and DBName when DBLocation is set; DBName alone otherwise.
  std::string GetDBAddress() const;

  // Statements this connector's connections have run (every Open and Execute that reached the
  // database), for tests and diagnostics.
  uint64_t StatementCount() const { return fStatementCount.load(std::memory_order_relaxed); }
  void CountStatement() { fStatementCount.fetch_add(1, std::memory_order_relaxed); }
  // Statements this connector's connections have prepared (a statement kept on its connection and
  // run again is not prepared again), for tests and diagnostics.
  uint64_t PrepareCount() const { return fPrepareCount.load(std::memory_order_relaxed); }
  void CountPrepare() { fPrepareCount.fetch_add(1, std::memory_order_relaxed); }

  TConnectionClass ConnectionClass = nullptr;
  std::string DBDriverID;
  std::string DBName;
  std::string DBLocation;
  std::string DBUserID;
  std::string DBPassword;
  std::string DBConnectionString;
  // Seconds a connect (and, on SQL Server, each statement) may wait for the server; 0: the
  // client library's own limit (none, for FreeTDS).
  int32_t DBConnectTimeout = 10;
  // Seconds a statement may wait for the server's answer (MySQL: the client's read and write
  // time-outs; raised to DBLockWaitTimeout + 5 when lower, so that a lock wait ends with its own
  // error); past it the connection is lost and never used again. 0: no limit.
  int32_t DBStatementTimeout = 30;
  // Seconds a statement waits for a lock another transaction holds (MySQL: the session's
  // innodb_lock_wait_timeout and lock_wait_timeout; Firebird: the transactions' lock time-out);
  // past it the statement fails as a transient conflict. 0: the database's own default.
  int32_t DBLockWaitTimeout = 10;
  bool DBNeedToSetDir = false;
  std::string DBIdentifierLeftQuote = "\"";
  std::string DBIdentifierRightQuote = "\"";
  std::string DBParameterLeftQuote = "\"";
  std::string DBParameterRightQuote = "\"";
  std::string DBCharSet;
  char DBSchemaDelimiter = '.';

 private:
  std::atomic<uint64_t> fStatementCount{0};
  std::atomic<uint64_t> fPrepareCount{0};
};

// Marks connectors of server databases.
class TRemoteDatabaseServiceConnector : public TDatabaseServiceConnector {
 public:
  bool ConnectsBeforeTheStore() const override { return true; }
};

// The SQL a record set runs: a named query of the application catalog when the text (one
// leading and one trailing quote mark removed) names one; otherwise the text unchanged. This
// build has no catalog queries, so the text is always returned unchanged.
std::string ValidateSQL(TDatabaseServiceConnection* AConnection, std::string_view ASQL);

class TServiceConnection {
 public:
  explicit TServiceConnection(TServiceConnector& aServiceConnector) : fServiceConnector(&aServiceConnector) {}
  virtual ~TServiceConnection() = default;
  TServiceConnection(const TServiceConnection&) = delete;
  TServiceConnection& operator=(const TServiceConnection&) = delete;

 protected:
  TServiceConnector* fServiceConnector;  // not owned
};

class TDatabaseServiceConnection : public TServiceConnection {
 public:
  explicit TDatabaseServiceConnection(TDatabaseServiceConnector& aServiceConnector)
      : TServiceConnection(aServiceConnector) {}

  virtual bool GetProperty_Connected() { return false; }
  virtual void SetProperty_Connected(bool) {}
  // A record set for ASQL (run through ValidateSQL); null in this base class.
  virtual std::unique_ptr<TAnyDBRecordset> CreateDBRecordset(std::string_view sql, std::string_view DataSourceName = {},
                                                             void* Provider = nullptr, bool ForUpdate = false);
  // S as the body of a string literal of this dialect; unchanged in this base class.
  virtual std::string EscapeString(std::string_view S) { return std::string(S); }
  // A new transaction on this connection; null in this base class.
  virtual std::unique_ptr<TAnyDBTransaction> CreateDBTransaction();

  TDatabaseServiceConnector& ServiceConnector() const {
    return static_cast<TDatabaseServiceConnector&>(*fServiceConnector);
  }
  TDatabaseCapabilities Capabilities() const { return ServiceConnector().Capabilities(); }
  TSQLDialect Dialect() const { return ServiceConnector().Dialect(); }

  bool IsDefault = false;
};

// A transaction on one connection. While started, record sets of that connection run inside
// it. Concrete transactions roll back in their destructor when neither Commit nor RollBack
// ended them.
class TAnyDBTransaction {
 public:
  explicit TAnyDBTransaction(TDatabaseServiceConnection& aConnection) : Connection(&aConnection) {}
  virtual ~TAnyDBTransaction() = default;
  TAnyDBTransaction(const TAnyDBTransaction&) = delete;
  TAnyDBTransaction& operator=(const TAnyDBTransaction&) = delete;

  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void RollBack() = 0;

  TDatabaseServiceConnection* Connection;  // not owned
};

// A named value of a record set: a field of the current row or a statement parameter.
class TAnyDBColumn {
 public:
  TAnyDBColumn(std::string AName, TAnyDBRecordset& ARecordset) : Name(std::move(AName)), Recordset(&ARecordset) {}
  virtual ~TAnyDBColumn() = default;
  TAnyDBColumn(const TAnyDBColumn&) = delete;
  TAnyDBColumn& operator=(const TAnyDBColumn&) = delete;

  virtual TDBValue Value() const = 0;
  virtual void SetValue(TDBValue AValue) = 0;

  virtual std::string AsString() const { return Value().AsString(); }
  virtual void SetAsString(std::string AValue) { SetValue(TDBValue(std::move(AValue))); }
  virtual std::string AsWideString() const { return AsString(); }
  virtual void SetAsWideString(std::string AValue) { SetAsString(std::move(AValue)); }
  virtual double AsFloat() const { return Value().AsFloat(); }
  virtual void SetAsFloat(double AValue) { SetValue(TDBValue(AValue)); }
  virtual double AsDouble() const { return AsFloat(); }
  virtual void SetAsDouble(double AValue) { SetAsFloat(AValue); }
  virtual double AsCurrency() const { return AsFloat(); }
  virtual void SetAsCurrency(double AValue) { SetAsFloat(AValue); }
  virtual double AsExtended() const { return AsFloat(); }
  virtual void SetAsExtended(double AValue) { SetAsFloat(AValue); }
  virtual TDBDateTime AsDateTime() const { return Value().AsDateTime(); }
  virtual void SetAsDateTime(TDBDateTime AValue) { SetValue(TDBValue(AValue)); }
  virtual TDBDateTime AsDate() const { return AsDateTime(); }
  virtual void SetAsDate(TDBDateTime AValue) { SetAsDateTime(AValue); }
  virtual int32_t AsInteger() const { return Value().AsInteger(); }
  virtual void SetAsInteger(int32_t AValue) { SetValue(TDBValue(AValue)); }
  virtual int64_t AsLargeInt() const { return Value().AsInt64(); }
  virtual void SetAsLargeInt(int64_t AValue) { SetValue(TDBValue(AValue)); }
  virtual int16_t AsSmallInt() const { return int16_t(AsInteger()); }
  virtual void SetAsSmallInt(int16_t AValue) { SetAsInteger(AValue); }
  virtual bool AsBoolean() const { return Value().AsBoolean(); }
  virtual void SetAsBoolean(bool AValue) { SetValue(TDBValue(AValue)); }
  virtual bool IsNull() const { return Value().IsNull(); }
  // True stores null; False leaves the value alone.
  virtual void SetIsNull(bool AValue) {
    if (AValue) SetValue(TDBValue());
  }

  std::string Name;
  TAnyDBRecordset* Recordset;  // the owning record set
};

// The kind of a field's column, as the adapter describes it.
enum class TDBFieldKind { fkUnknown, fkText, fkInteger, fkFloat, fkCurrency, fkBoolean, fkDate, fkTime, fkTimeStamp, fkBlob, fkTextBlob };

class TAnyDBField : public TAnyDBColumn {
 public:
  using TAnyDBColumn::TAnyDBColumn;

  virtual int32_t TimeZoneOffset() const { return 0; }
  virtual void SetTimeZoneOffset(int32_t) {}
  virtual std::string DisplayName() const { return Name; }
  virtual TDBFieldKind Kind() const { return TDBFieldKind::fkUnknown; }

  bool IsNumeric() const;
  bool IsDateTime() const;
  bool IsCurrency() const { return Kind() == TDBFieldKind::fkFloat || Kind() == TDBFieldKind::fkCurrency; }
  bool IsCurrencyDataType() const { return Kind() == TDBFieldKind::fkCurrency; }
  bool IsBlob() const { return Kind() == TDBFieldKind::fkBlob || Kind() == TDBFieldKind::fkTextBlob; }
  bool IsText() const { return Kind() == TDBFieldKind::fkText || Kind() == TDBFieldKind::fkTextBlob; }
  bool IsVLDGUID() const;
  bool IsTimeStamp() const { return Kind() == TDBFieldKind::fkTimeStamp; }
  bool IsTime() const { return Kind() == TDBFieldKind::fkTime; }
  bool IsDate() const { return Kind() == TDBFieldKind::fkDate; }
};

// A statement parameter: holds the value bound when the statement runs.
class TAnyDBParameter : public TAnyDBColumn {
 public:
  using TAnyDBColumn::TAnyDBColumn;

  TDBValue Value() const override { return fValue; }
  void SetValue(TDBValue AValue) override { fValue = std::move(AValue); }
  // The value without a copy.
  const TDBValue& BoundValue() const { return fValue; }
  virtual bool IsBlob() const { return false; }

 private:
  TDBValue fValue;
};

// One SQL statement. Parameters exist after Prepare; fields after Open (and, per adapter,
// Prepare). Forward navigation (Next/EOF) streams rows; rows already read are kept, so First,
// Prev, MoveBy and Last work on what was read (Last and RecordCount read the rest).
class TAnyDBRecordset {
 public:
  TAnyDBRecordset(TDatabaseServiceConnection* aConnection, void* aProvider, std::string aDatasourceName);
  virtual ~TAnyDBRecordset();
  TAnyDBRecordset(const TAnyDBRecordset&) = delete;
  TAnyDBRecordset& operator=(const TAnyDBRecordset&) = delete;

  virtual bool GetProperty_Active() const = 0;
  virtual void SetProperty_Active(bool AValue);
  virtual std::string GetProperty_SQL() const = 0;
  virtual void SetProperty_SQL(std::string AValue) = 0;
  // The connection's capabilities; 0 without a connection.
  virtual TDatabaseCapabilities GetProperty_Capabilities() const;
  virtual void ClearFields() { fFields.clear(); }
  virtual void ClearParams();
  virtual TAnyDBTransaction* GetProperty_Transaction() const { return fTransaction; }
  virtual void SetProperty_Transaction(TAnyDBTransaction* AValue) { fTransaction = AValue; }
  // The first field (parameter) whose name equals AName ignoring letter case, or null. Finding a
  // parameter takes constant time however many the statement has.
  virtual TAnyDBField* FindField(std::string_view AName) const;
  virtual TAnyDBParameter* FindParam(std::string_view AName) const;
  virtual int32_t RecordCount() = 0;
  virtual int32_t RecordNo() const = 0;
  virtual void Prepare() = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void Execute() = 0;
  virtual void First() = 0;
  virtual void Last() = 0;
  virtual void Next() = 0;
  virtual void Prev() = 0;
  virtual int32_t MoveBy(int32_t JumpRecs) = 0;
  virtual bool Eof() const = 0;
  virtual bool Bof() const = 0;
  // Editing through a record set is not offered by the adapters of this build: they raise.
  virtual void Append();
  virtual void Delete();
  virtual void Edit();
  virtual void Insert();
  virtual void Cancel();
  virtual void Post();

  int32_t FieldCount() const { return int32_t(fFields.size()); }
  TAnyDBField& Field(int32_t AIndex) const;
  // The parameters in the order they were created (adapters: order of first appearance).
  int32_t ParamCount() const { return int32_t(fParams.size()); }
  TAnyDBParameter& Param(int32_t AIndex) const;
  // As FindField/FindParam; raise EDatabaseError "Field not found : \"name\"" or
  // "Param not found : \"name\"" when there is none.
  TAnyDBField& FieldByName(std::string_view AName) const;
  TAnyDBParameter& ParamByName(std::string_view AName) const;

  TDatabaseServiceConnection* Connection;  // not owned
  std::string DatasourceName;
  void* Provider;  // handed through by the creator; not owned

 protected:
  // Appends a parameter (every parameter is added through here, so that it is found by name).
  void AddParam(std::unique_ptr<TAnyDBParameter> AParam);

  std::vector<std::unique_ptr<TAnyDBField>> fFields;
  std::vector<std::unique_ptr<TAnyDBParameter>> fParams;
  TAnyDBTransaction* fTransaction = nullptr;  // not owned

 private:
  // Parameter name (ignoring letter case) -> index in fParams of its first parameter, covering the
  // first fIndexedParams parameters; extended on a look-up among many parameters (a short list is
  // searched in place).
  mutable std::unordered_map<std::string, size_t, TSameTextHash, TSameTextEqual> fParamIndex;
  mutable size_t fIndexedParams = 0;
};

// Strips one leading and one trailing quote mark (" or ') from a name.
std::string StripQuoteMarks(std::string_view AName);
