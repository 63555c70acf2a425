/*
 * Implements the two benchmark floors behind TDatabaseFloor: one over Firebird's ISC API and one
 * over MariaDB's C API, plus a lookup timing helper and the two factory functions. Each floor
 * keeps one attachment or connection and a lookup statement prepared for the current trustee
 * count, preparing it again only when that count changes. Firebird parameters go through
 * TRawSQLDA, which owns the XSQLDA and a buffer per variable; Describe must run after Prepare and
 * before any SetText or SetInteger, so the buffers exist. MariaDB binds MYSQL_BIND arrays that
 * point into member or local storage, which must stay in place until the execute. Client errors
 * become std::runtime_error carrying the client's text.
 */
#include "floors/DatabaseFloors.h"

#include <ibase.h>
#include <mysql.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock during a run does not distort the seconds.
double SecondsSince(TClock::time_point AStart) {
  return std::chrono::duration<double>(TClock::now() - AStart).count();
}

// ---------------------------------------------------------------------------------------------
// Firebird (ISC API)

void FBCheck(const ISC_STATUS* AStatus, const char* AWhat) {
  // A status vector reports an error only when it starts with 1 (isc_arg_gds) and has a nonzero
  // code after it; anything else returns without throwing.
  if (AStatus[0] != 1 || AStatus[1] == 0) return;
  std::string text = std::string(AWhat) + ":";
  char buffer[512];
  // fb_interpret advances this pointer past each message it formats, so the loop collects every
  // message in the vector until it returns 0.
  const ISC_STATUS* vector = AStatus;
  while (fb_interpret(buffer, sizeof buffer, &vector) > 0) text += std::string(" ") + buffer;
  throw std::runtime_error(text);
}

std::vector<char> Buffer(std::initializer_list<char> ABytes) { return std::vector<char>(ABytes); }

// Appends one parameter-buffer clumplet: the item tag, a single length byte, then the value bytes.
void AddString(std::vector<char>& ABuffer, char AItem, const std::string& AValue) {
  ABuffer.push_back(AItem);
  ABuffer.push_back(char(AValue.size()));
  ABuffer.insert(ABuffer.end(), AValue.begin(), AValue.end());
}

// An XSQLDA of ACount variables, each with a buffer of its own.
class TRawSQLDA {
 public:
  // A count below 1 is raised to 1, so the memory always holds at least one XSQLVAR and sqln
  // matches the room that was allocated.
  explicit TRawSQLDA(short ACount) : fMemory(XSQLDA_LENGTH(ACount < 1 ? 1 : ACount)) {
    Get()->version = SQLDA_VERSION1;
    // sqln is the capacity the server may fill; describe calls write the real number into sqld.
    Get()->sqln = ACount < 1 ? 1 : ACount;
  }
  XSQLDA* Get() { return reinterpret_cast<XSQLDA*>(fMemory.data()); }
  XSQLVAR& Var(int AIndex) { return Get()->sqlvar[AIndex]; }
  // sqld is what the server described and can exceed sqln; Describe checks for that before
  // Allocate uses it.
  int Count() { return Get()->sqld; }

  // Buffers for what the server described, every variable without its null flag except the
  // output columns (which keep it and get an indicator).
  void Allocate(bool AOutput) {
    // Both vectors are sized before the loop, because sqldata and sqlind keep raw pointers into
    // them and a later resize of the outer vectors would leave those pointers dangling.
    fData.assign(size_t(Count()), std::vector<char>());
    fIndicators.assign(size_t(Count()), 0);
    for (int i = 0; i < Count(); ++i) {
      XSQLVAR& var = Var(i);
      // Clearing the low bit of sqltype drops the nullable flag for inputs, so the server never
      // reads their indicator as null.
      if (!AOutput) var.sqltype = short(var.sqltype & ~1);
      // Two extra bytes leave room for the length prefix of a VARYING value.
      fData[size_t(i)].assign(size_t(var.sqllen) + 2, 0);
      var.sqldata = fData[size_t(i)].data();
      var.sqlind = &fIndicators[size_t(i)];
    }
  }
  // Sets variable AIndex to a text (as VARCHAR of its length) or an integer.
  void SetText(int AIndex, const std::string& AValue) {
    // Overrides the described type with SQL_VARYING of the value's own length and lets the server
    // convert. Example: "abc" gives five bytes, a length of 3 in host byte order followed by a, b,
    // c, with sqllen 3.
    XSQLVAR& var = Var(AIndex);
    auto& data = fData[size_t(AIndex)];
    // The resize may move the buffer, which is why sqldata is set again at the end of the method.
    data.resize(AValue.size() + 2);
    const unsigned short length = static_cast<unsigned short>(AValue.size());
    std::memcpy(data.data(), &length, 2);
    std::memcpy(data.data() + 2, AValue.data(), AValue.size());
    var.sqltype = SQL_VARYING;
    var.sqllen = short(AValue.size());
    var.sqldata = data.data();
  }
  // Binds a 4-byte ISC_LONG with scale 0, whatever type the server described for that slot.
  void SetInteger(int AIndex, int AValue) {
    XSQLVAR& var = Var(AIndex);
    auto& data = fData[size_t(AIndex)];
    data.resize(sizeof(ISC_LONG));
    const ISC_LONG value = AValue;
    std::memcpy(data.data(), &value, sizeof value);
    var.sqltype = SQL_LONG;
    var.sqllen = sizeof(ISC_LONG);
    var.sqlscale = 0;
    var.sqldata = data.data();
  }

 private:
  // Raw bytes of the XSQLDA header and its sqlvar array, sized by XSQLDA_LENGTH.
  std::vector<char> fMemory;
  // One value buffer per variable, each pointed at by that variable's sqldata.
  std::vector<std::vector<char>> fData;
  std::vector<short> fIndicators;
};

// A nonzero fTransaction marks an open transaction. Lookup starts and commits its own transaction
// only when none is open.
class TFirebirdFloor : public TDatabaseFloor {
 public:
  TFirebirdFloor(const std::string& ADatabase, const std::string& AUser, const std::string& APassword) {
    std::vector<char> dpb = Buffer({isc_dpb_version1});
    if (!AUser.empty()) AddString(dpb, isc_dpb_user_name, AUser);
    if (!APassword.empty()) AddString(dpb, isc_dpb_password, APassword);
    // Sets the connection character set to UTF8, so text parameters travel as UTF-8.
    AddString(dpb, isc_dpb_lc_ctype, "UTF8");
    const bool remote = ADatabase.find("://") != std::string::npos || ADatabase.find(':') != std::string::npos;
    // Only a local path gets Providers=Engine12, so the file is opened by the embedded engine.
    if (!remote) AddString(dpb, isc_dpb_config, "Providers=Engine12");
    ISC_STATUS_ARRAY status;
    isc_attach_database(status, 0, ADatabase.c_str(), &fDatabase, short(dpb.size()), dpb.data());
    FBCheck(status, "attach");
  }
  // Status is ignored here so the destructor never throws. The statement is dropped and any open
  // transaction rolled back before the detach.
  ~TFirebirdFloor() override {
    ISC_STATUS_ARRAY status;
    if (fLookup) isc_dsql_free_statement(status, &fLookup, DSQL_drop);
    if (fTransaction) isc_rollback_transaction(status, &fTransaction);
    isc_detach_database(status, &fDatabase);
  }

  // Parameter layout: 0 is the object, 1 to n are the trustees, n+1 is the mask. With 2 trustees
  // that is object at 0, trustees at 1 and 2, and mask 1 at 3.
  bool Lookup(const TFloorLookup& ALookup) override {
    const size_t trustees = ALookup.TrusteeGUIDs.size();
    const bool own = !fTransaction;
    // The transaction must be open before PrepareLookup, because Prepare prepares inside
    // fTransaction.
    if (own) Start(true);
    if (!fLookup || fLookupTrustees != trustees) PrepareLookup(trustees);
    TRawSQLDA& params = *fLookupParams;
    params.SetText(0, ALookup.ObjectGUID);
    for (size_t i = 0; i < trustees; ++i) params.SetText(int(i + 1), ALookup.TrusteeGUIDs[i]);
    params.SetInteger(int(trustees + 1), 1);
    ISC_STATUS_ARRAY status;
    isc_dsql_execute(status, &fTransaction, &fLookup, SQL_DIALECT_V6, params.Get());
    FBCheck(status, "execute");
    // The fetch returns 100 when no row matched. Any other nonzero result is passed to FBCheck.
    const ISC_STATUS fetched = isc_dsql_fetch(status, &fLookup, SQL_DIALECT_V6, fLookupColumns->Get());
    if (fetched != 100) FBCheck(status, "fetch");
    // DSQL_close closes the cursor but keeps the prepared statement, so the next execute does not
    // fail on a cursor that is still open.
    isc_dsql_free_statement(status, &fLookup, DSQL_close);
    FBCheck(status, "close");
    if (own) Commit();
    return fetched != 100;
  }

  void StartTransaction() override { Start(false); }
  // On success the commit resets fTransaction to zero, which is what Lookup tests to decide
  // whether to start a transaction of its own.
  void Commit() override {
    ISC_STATUS_ARRAY status;
    isc_commit_transaction(status, &fTransaction);
    FBCheck(status, "commit");
  }

  // Without a MATCHING clause, UPDATE OR INSERT matches rows by the primary key. The measured time
  // includes preparing and dropping the statement.
  double UpsertPerObjectSeconds(const std::vector<std::string>& AObjectGUIDs, const TFloorGrant& AGrant) override {
    const auto start = TClock::now();
    Start(false);
    isc_stmt_handle statement = Prepare(
        "UPDATE OR INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, "
        "LastModifiedAt) VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
    // The statement returns no columns, but Describe needs an output SQLDA, so it gets one with
    // room for a single variable.
    TRawSQLDA params(5), columns(1);
    Describe(statement, params, columns);
    ISC_STATUS_ARRAY status;
    for (const auto& object : AObjectGUIDs) {
      params.SetText(0, object);
      params.SetText(1, AGrant.ObjectType);
      params.SetInteger(2, AGrant.TrusteeType);
      params.SetText(3, AGrant.TrusteeGUID);
      params.SetInteger(4, AGrant.AccessRights);
      isc_dsql_execute(status, &fTransaction, &statement, SQL_DIALECT_V6, params.Get());
      FBCheck(status, "execute upsert");
    }
    isc_dsql_free_statement(status, &statement, DSQL_drop);
    Commit();
    return SecondsSince(start);
  }

  // Example with 160 objects: blocks of 75, 75 and 10. The statement is prepared for 75 once, then
  // prepared again for the final 10.
  double UpsertBatchedSeconds(const std::vector<std::string>& AObjectGUIDs, const TFloorGrant& AGrant) override {
    constexpr size_t cBlock = 75;
    const auto start = TClock::now();
    Start(false);
    ISC_STATUS_ARRAY status;
    isc_stmt_handle statement = 0;
    size_t prepared = 0;  // the block size the statement was prepared for
    // Room for 79 variables: the 4 shared values plus up to 75 object GUIDs.
    TRawSQLDA params(short(cBlock + 4)), columns(1);
    for (size_t first = 0; first < AObjectGUIDs.size(); first += cBlock) {
      const size_t count = std::min(cBlock, AObjectGUIDs.size() - first);
      if (count != prepared) {
        if (statement) isc_dsql_free_statement(status, &statement, DSQL_drop);
        // The block's inputs are declared in the order T, TT, G, R, then O0 to On-1, which matches
        // parameter indices 0 to 3 and then 4+i below.
        std::string header = "T VARCHAR(255) CHARACTER SET UTF8 = ?, TT INTEGER = ?, G VARCHAR(64) CHARACTER SET "
                             "UTF8 = ?, R INTEGER = ?";
        std::string body;
        for (size_t i = 0; i < count; ++i) {
          header += ", O" + std::to_string(i) + " VARCHAR(64) CHARACTER SET UTF8 = ?";
          body += "UPDATE OR INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, "
                  "LastModifiedAt) VALUES (:O" + std::to_string(i) + ", :T, :TT, :G, :R, CURRENT_TIMESTAMP);\n";
        }
        // Prepare needs the transaction opened above.
        statement = Prepare("EXECUTE BLOCK (" + header + ") AS BEGIN\n" + body + "END");
        Describe(statement, params, columns);
        prepared = count;
      }
      params.SetText(0, AGrant.ObjectType);
      params.SetInteger(1, AGrant.TrusteeType);
      params.SetText(2, AGrant.TrusteeGUID);
      params.SetInteger(3, AGrant.AccessRights);
      for (size_t i = 0; i < count; ++i) params.SetText(int(i + 4), AObjectGUIDs[first + i]);
      isc_dsql_execute(status, &fTransaction, &statement, SQL_DIALECT_V6, params.Get());
      FBCheck(status, "execute block");
    }
    if (statement) isc_dsql_free_statement(status, &statement, DSQL_drop);
    Commit();
    return SecondsSince(start);
  }

  std::string LookupTransaction() const override { return "read only, read committed"; }

 private:
  // A read-committed (record versions) transaction that waits for locks; read only for a lookup
  // of its own (the cheapest transaction Firebird has for a query).
  void Start(bool AReadOnly) {
    // A write or read-only transaction at read committed. rec_version reads the latest committed
    // version of a row instead of waiting on uncommitted ones, and wait blocks on lock conflicts
    // instead of failing at once.
    const char tpb[] = {isc_tpb_version3, char(AReadOnly ? isc_tpb_read : isc_tpb_write), isc_tpb_read_committed,
                        isc_tpb_rec_version, isc_tpb_wait};
    ISC_STATUS_ARRAY status;
    isc_start_transaction(status, &fTransaction, 1, &fDatabase, short(sizeof tpb), tpb);
    FBCheck(status, "start transaction");
  }
  // The store's check: the object, its trustees, the mask.
  void PrepareLookup(size_t ATrustees) {
    ISC_STATUS_ARRAY status;
    if (fLookup) isc_dsql_free_statement(status, &fLookup, DSQL_drop);
    // One placeholder per trustee. For 3 trustees this builds "?, ?, ?".
    std::string in = "?";
    for (size_t i = 1; i < ATrustees; ++i) in += ", ?";
    // FIRST 1 stops at the first matching row, and BIN_AND keeps only rows that share a bit with
    // the mask.
    fLookup = Prepare("SELECT FIRST 1 AccessRights FROM ACLData WHERE ObjectGUID = ? AND TrusteeGUID IN (" + in +
                      ") AND BIN_AND(AccessRights, ?) > 0");
    // Sized for the object, the trustees and the mask.
    fLookupParams = std::make_unique<TRawSQLDA>(short(ATrustees + 2));
    fLookupColumns = std::make_unique<TRawSQLDA>(1);
    Describe(fLookup, *fLookupParams, *fLookupColumns);
    fLookupTrustees = ATrustees;
  }
  // Prepares inside fTransaction, so every caller opens a transaction first.
  isc_stmt_handle Prepare(const std::string& ASQL) {
    ISC_STATUS_ARRAY status;
    isc_stmt_handle statement = 0;
    isc_dsql_allocate_statement(status, &fDatabase, &statement);
    FBCheck(status, "allocate");
    isc_dsql_prepare(status, &fTransaction, &statement, 0, ASQL.c_str(), SQL_DIALECT_V6, nullptr);
    FBCheck(status, "prepare");
    return statement;
  }
  // Describes the parameters before the columns, and throws when the server reports more variables
  // than an SQLDA has room for.
  void Describe(isc_stmt_handle& AStatement, TRawSQLDA& AParams, TRawSQLDA& AColumns) {
    ISC_STATUS_ARRAY status;
    isc_dsql_describe_bind(status, &AStatement, SQL_DIALECT_V6, AParams.Get());
    FBCheck(status, "describe parameters");
    if (AParams.Count() > AParams.Get()->sqln) throw std::runtime_error("too many parameters");
    AParams.Allocate(false);
    isc_dsql_describe(status, &AStatement, SQL_DIALECT_V6, AColumns.Get());
    FBCheck(status, "describe columns");
    if (AColumns.Count() > AColumns.Get()->sqln) throw std::runtime_error("too many columns");
    AColumns.Allocate(true);
  }

  isc_db_handle fDatabase = 0;
  isc_tr_handle fTransaction = 0;
  isc_stmt_handle fLookup = 0;
  size_t fLookupTrustees = 0;
  std::unique_ptr<TRawSQLDA> fLookupParams, fLookupColumns;
};

// ---------------------------------------------------------------------------------------------
// MariaDB (C API)

class TMariaDBFloor : public TDatabaseFloor {
 public:
  TMariaDBFloor(const std::string& AHost, unsigned APort, const std::string& AUser, const std::string& APassword,
                const std::string& ADatabase)
      : fMySQL(mysql_init(nullptr)) {
    if (!fMySQL) throw std::runtime_error("mysql_init failed");
    // The character set is set before connecting, so it applies from the handshake on.
    mysql_options(fMySQL, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(fMySQL, AHost.c_str(), AUser.c_str(), APassword.c_str(), ADatabase.c_str(), APort,
                            nullptr, 0))
      Fail("connect");
    Query("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");  // as the store's connections
  }
  ~TMariaDBFloor() override {
    if (fLookup) mysql_stmt_close(fLookup);
    mysql_close(fMySQL);
  }

  // Lookups outside StartTransaction rely on autocommit; no transaction is started here.
  bool Lookup(const TFloorLookup& ALookup) override {
    const size_t trustees = ALookup.TrusteeGUIDs.size();
    if (!fLookup || fLookupTrustees != trustees) PrepareLookup(trustees);
    // The GUIDs are copied into fTexts so that each bind points at storage that lives until the
    // execute. Both vectors are resized before any data() pointer is taken.
    fTexts.resize(trustees + 1);
    fLengths.resize(trustees + 1);
    fParams.assign(trustees + 2, MYSQL_BIND{});
    fTexts[0] = ALookup.ObjectGUID;
    for (size_t i = 0; i < trustees; ++i) fTexts[i + 1] = ALookup.TrusteeGUIDs[i];
    // Binds indices 0 to n, the object and the trustees. The mask goes in the last slot.
    for (size_t i = 0; i <= trustees; ++i) BindText(fParams[i], fTexts[i], fLengths[i]);
    BindInteger(fParams[trustees + 1], fMask);
    if (mysql_stmt_bind_param(fLookup, fParams.data()) || mysql_stmt_execute(fLookup)) Fail(fLookup, "lookup");
    // mysql_stmt_fetch returns 0 for a row, 1 for an error and MYSQL_NO_DATA when nothing matched.
    const int fetched = mysql_stmt_fetch(fLookup);
    if (fetched == 1) Fail(fLookup, "fetch");
    // Drains any remaining rows so the result set is fully consumed before it is freed.
    while (fetched == 0 && mysql_stmt_fetch(fLookup) == 0) {
    }
    mysql_stmt_free_result(fLookup);
    return fetched != MYSQL_NO_DATA;
  }

  // Outside a transaction the connection is in autocommit mode: every statement is one.
  void StartTransaction() override { Query("START TRANSACTION"); }
  // Runs COMMIT as a text query, ending the transaction StartTransaction opened.
  void Commit() override { Query("COMMIT"); }

  // On a duplicate key the rights are ORed into the stored ones. Rights and time therefore appear
  // twice, which makes 8 parameters.
  double UpsertPerObjectSeconds(const std::vector<std::string>& AObjectGUIDs, const TFloorGrant& AGrant) override {
    const auto start = TClock::now();
    Query("START TRANSACTION");
    MYSQL_STMT* statement = Prepare(
        "INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, LastModifiedAt) "
        "VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE AccessRights = AccessRights | ?, LastModifiedAt = ?, "
        "ObjectType = VALUES(ObjectType), TrusteeType = VALUES(TrusteeType)");
    std::string object, type = AGrant.ObjectType, trustee = AGrant.TrusteeGUID;
    unsigned long objectLength = 0, typeLength = 0, trusteeLength = 0;
    int trusteeType = AGrant.TrusteeType, rights = AGrant.AccessRights;
    // One timestamp is used for every row of the run.
    MYSQL_TIME now = Now();
    MYSQL_BIND params[8]{};
    // Binds again for each row, because assigning to object may move its buffer and BindText
    // refreshes both the pointer and the length.
    for (const auto& guid : AObjectGUIDs) {
      object = guid;
      BindText(params[0], object, objectLength);
      BindText(params[1], type, typeLength);
      BindInteger(params[2], trusteeType);
      BindText(params[3], trustee, trusteeLength);
      BindInteger(params[4], rights);
      BindTime(params[5], now);
      BindInteger(params[6], rights);
      BindTime(params[7], now);
      if (mysql_stmt_bind_param(statement, params) || mysql_stmt_execute(statement)) Fail(statement, "upsert");
    }
    mysql_stmt_close(statement);
    Query("COMMIT");
    return SecondsSince(start);
  }

  // Builds one text statement with every value escaped inline, with no prepared statement.
  double UpsertBatchedSeconds(const std::vector<std::string>& AObjectGUIDs, const TFloorGrant& AGrant) override {
    const auto start = TClock::now();
    const MYSQL_TIME now = Now();
    char stamp[32];
    // A quoted UTC literal down to the second, shared by the insert values and the update.
    std::snprintf(stamp, sizeof stamp, "'%04u-%02u-%02u %02u:%02u:%02u'", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    const std::string tail = ", " + Literal(AGrant.ObjectType) + ", " + std::to_string(AGrant.TrusteeType) + ", " +
                             Literal(AGrant.TrusteeGUID) + ", " + std::to_string(AGrant.AccessRights) + ", " + stamp +
                             ")";
    std::string sql =
        "INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, LastModifiedAt) VALUES ";
    // The first row opens with "(" and later rows with ",(". For objects a and b this gives ('a',
    // tail),('b', tail).
    for (size_t i = 0; i < AObjectGUIDs.size(); ++i) sql += (i ? ",(" : "(") + Literal(AObjectGUIDs[i]) + tail;
    sql += " ON DUPLICATE KEY UPDATE AccessRights = AccessRights | " + std::to_string(AGrant.AccessRights) +
           ", LastModifiedAt = " + stamp + ", ObjectType = VALUES(ObjectType), TrusteeType = VALUES(TrusteeType)";
    Query("START TRANSACTION");
    Query(sql);
    Query("COMMIT");
    return SecondsSince(start);
  }

  std::string LookupTransaction() const override { return "autocommit, read committed"; }

 private:
  [[noreturn]] void Fail(const char* AWhat) { throw std::runtime_error(std::string(AWhat) + ": " + mysql_error(fMySQL)); }
  [[noreturn]] void Fail(MYSQL_STMT* AStatement, const char* AWhat) {
    throw std::runtime_error(std::string(AWhat) + ": " + mysql_stmt_error(AStatement));
  }
  // Stores and frees any result set, so the connection is free for the next command. Statements
  // without results store nothing.
  void Query(const std::string& ASQL) {
    if (mysql_real_query(fMySQL, ASQL.data(), ASQL.size())) Fail("query");
    if (MYSQL_RES* result = mysql_store_result(fMySQL)) mysql_free_result(result);
  }
  // The store's check: the object, its trustees, the mask.
  void PrepareLookup(size_t ATrustees) {
    if (fLookup) mysql_stmt_close(fLookup);
    std::string in = "?";
    for (size_t i = 1; i < ATrustees; ++i) in += ", ?";
    fLookup = Prepare("SELECT AccessRights FROM ACLData WHERE ObjectGUID = ? AND TrusteeGUID IN (" + in +
                      ") AND (AccessRights & ?) > 0 LIMIT 1");
    fColumn = MYSQL_BIND{};
    fColumn.buffer_type = MYSQL_TYPE_LONG;
    fColumn.buffer = &fRights;
    if (mysql_stmt_bind_result(fLookup, &fColumn)) Fail(fLookup, "bind result");
    fLookupTrustees = ATrustees;
  }
  MYSQL_STMT* Prepare(const std::string& ASQL) {
    MYSQL_STMT* statement = mysql_stmt_init(fMySQL);
    if (!statement) Fail("statement");
    if (mysql_stmt_prepare(statement, ASQL.data(), ASQL.size())) Fail(statement, "prepare");
    return statement;
  }
  // Escaping needs at most 2n+1 bytes, and the two quotes make it 2n+3. Example: O'x (3 bytes)
  // gets a buffer of 9; the escape writes O\'x with n=4, the resize keeps 5 bytes, and the closing
  // quote gives 'O\'x'.
  std::string Literal(const std::string& AValue) {
    std::string result(AValue.size() * 2 + 3, '\0');
    result[0] = '\'';
    const unsigned long n = mysql_real_escape_string(fMySQL, result.data() + 1, AValue.data(), AValue.size());
    result.resize(n + 1);
    return result + "'";
  }
  // The length points at the caller's variable, which must outlive the execute.
  static void BindText(MYSQL_BIND& ABind, std::string& AText, unsigned long& ALength) {
    ABind = MYSQL_BIND{};
    ABind.buffer_type = MYSQL_TYPE_STRING;
    ABind.buffer = AText.data();
    ALength = AText.size();
    ABind.buffer_length = ALength;
    ABind.length = &ALength;
  }
  static void BindInteger(MYSQL_BIND& ABind, int& AValue) {
    ABind = MYSQL_BIND{};
    ABind.buffer_type = MYSQL_TYPE_LONG;
    ABind.buffer = &AValue;
  }
  static void BindTime(MYSQL_BIND& ABind, MYSQL_TIME& AValue) {
    ABind = MYSQL_BIND{};
    ABind.buffer_type = MYSQL_TYPE_DATETIME;
    ABind.buffer = &AValue;
  }
  // UTC with second resolution, from gmtime_r.
  static MYSQL_TIME Now() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    MYSQL_TIME result{};
    result.year = unsigned(t.tm_year + 1900);
    result.month = unsigned(t.tm_mon + 1);
    result.day = unsigned(t.tm_mday);
    result.hour = unsigned(t.tm_hour);
    result.minute = unsigned(t.tm_min);
    result.second = unsigned(t.tm_sec);
    result.time_type = MYSQL_TIMESTAMP_DATETIME;
    return result;
  }

  MYSQL* fMySQL;
  MYSQL_STMT* fLookup = nullptr;
  size_t fLookupTrustees = 0;
  std::vector<MYSQL_BIND> fParams;
  std::vector<std::string> fTexts;
  std::vector<unsigned long> fLengths;
  // The mask bound for every lookup: rows qualify when bit 0 of AccessRights is set.
  int fMask = 1;
  int fRights = 0;
  MYSQL_BIND fColumn{};
};

}  // namespace

// Example: 2000 lookups in 0.5 s give 0.5 × 1e6 / 2000 = 250 microseconds. An empty list returns
// 0.
double MeanLookupMicroseconds(TDatabaseFloor& AFloor, const std::vector<TFloorLookup>& ALookups,
                              bool AOneTransaction) {
  if (ALookups.empty()) return 0;
  // This warm-up lookup prepares the statement for the first lookup's trustee count. It runs
  // outside the clock and outside the single transaction.
  AFloor.Lookup(ALookups.front());  // prepared before the clock starts
  const auto start = TClock::now();
  if (AOneTransaction) AFloor.StartTransaction();
  for (const auto& lookup : ALookups)
    if (!AFloor.Lookup(lookup)) throw std::runtime_error("lookup found no row: " + lookup.ObjectGUID);
  if (AOneTransaction) AFloor.Commit();
  return SecondsSince(start) * 1e6 / double(ALookups.size());
}

// Returns an attached Firebird floor; a failed attach throws from the constructor.
std::unique_ptr<TDatabaseFloor> FirebirdFloor(const std::string& ADatabase, const std::string& AUser,
                                              const std::string& APassword) {
  return std::make_unique<TFirebirdFloor>(ADatabase, AUser, APassword);
}

// Returns a connected MariaDB floor; a failed connect throws from the constructor.
std::unique_ptr<TDatabaseFloor> MariaDBFloor(const std::string& AHost, unsigned APort, const std::string& AUser,
                                             const std::string& APassword, const std::string& ADatabase) {
  return std::make_unique<TMariaDBFloor>(AHost, APort, AUser, APassword, ADatabase);
}
