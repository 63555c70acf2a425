/*
 * Wraps the legacy Firebird client API: TFBAttachment attaches to or creates a database,
 * TFBTransaction starts read-committed transactions on it, and TFBStatement prepares SQL, binds
 * TDBValue parameters into an input XSQLDA and reads rows from an output XSQLDA back into
 * TDBValues. Calls that wait on the server run inside an answer bound, so a silent server ends in
 * EFirebirdError::NoAnswer instead of blocking. Checked failures become EFirebirdError, which
 * keeps the message text, SQL code and GDS codes; ConnectionFailed tells a lost connection from
 * other errors. A statement must be prepared before Execute, and executed before Fetch returns
 * rows.
 */
#include "database/FirebirdClient.h"

#include "database/FirebirdAnswerBound.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace {

// SQL dialect used for creating databases, for prepare and for execute immediate.
constexpr unsigned short cDialect = 3;
// Size of the client API's status vector (the length of ISC_STATUS_ARRAY).
constexpr size_t cStatusSize = 20;
using TStatus = ISC_STATUS[cStatusSize];

// A status vector reports an error when its first cluster is a GDS code other than 0; a clean
// vector raises nothing.
void Check(const ISC_STATUS* AStatus, const char* AContext) {
  if (AStatus[0] == 1 && AStatus[1] != 0) throw EFirebirdError(AStatus, AContext);
}

// Runs ACall, a client API call on AAttachment that fills AStatus, within the attachment's answer
// bound; raises EFirebirdError::NoAnswer when the bound ran out, else what AStatus holds.
template <class TCall>
void CallBounded(TFBAttachment& AAttachment, const ISC_STATUS* AStatus, const char* AContext, TCall ACall) {
  // RanOut is asked before the status, so a call cut off by the watchdog reports NoAnswer rather
  // than the network error the abort leaves in AStatus.
  TFBAnswerBound bound(AAttachment.Handle(), AAttachment.AnswerTimeout());
  ACall();
  if (bound.RanOut()) throw EFirebirdError::NoAnswer(AAttachment.AnswerTimeout(), AContext);
  Check(AStatus, AContext);
}

// A parameter buffer (DPB, TPB) as the client library expects it.
class TParamBuffer {
 public:
  explicit TParamBuffer(char AVersion) { fBytes.push_back(AVersion); }
  void Add(char AItem) { fBytes.push_back(AItem); }
  void AddString(char AItem, const std::string& AValue) {
    // The item length is stored in one byte, so 255 is the longest value a buffer can carry.
    if (AValue.size() > 255) throw EDatabaseError("Firebird connection parameter too long");
    fBytes.push_back(AItem);
    fBytes.push_back(char(AValue.size()));
    fBytes.insert(fBytes.end(), AValue.begin(), AValue.end());
  }
  void AddInteger(char AItem, int32_t AValue) {
    fBytes.push_back(AItem);
    // Integers always take four bytes, least significant first: 0x01020304 becomes 04 03 02 01.
    fBytes.push_back(4);
    for (int i = 0; i < 4; ++i) fBytes.push_back(char((uint32_t(AValue) >> (8 * i)) & 0xFF));
  }
  short Length() const { return short(fBytes.size()); }
  const char* Data() const { return fBytes.data(); }

 private:
  std::vector<char> fBytes;
};

TParamBuffer ConnectBuffer(const TFBConnectParams& AParams) {
  TParamBuffer dpb(isc_dpb_version1);
  // Empty fields are left out of the buffer entirely instead of being sent as empty strings.
  if (!AParams.UserName.empty()) dpb.AddString(isc_dpb_user_name, AParams.UserName);
  if (!AParams.Password.empty()) dpb.AddString(isc_dpb_password, AParams.Password);
  if (!AParams.CharSet.empty()) dpb.AddString(isc_dpb_lc_ctype, AParams.CharSet);
  // A local path is for the in-process engine only: never fall back to a network connect.
  if (!IsRemoteFirebirdDatabase(AParams.Database)) dpb.AddString(isc_dpb_config, "Providers=Engine12");
  return dpb;
}

// isc_portable_integer reads ALength bytes, least significant first, whatever the host byte order.
int64_t ReadInfoInteger(const char* AData, short ALength) { return isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(AData), ALength); }

template <class T>
T LoadAs(const char* AData) {
  T value;
  // memcpy reads from a byte buffer that need not be aligned for T.
  std::memcpy(&value, AData, sizeof value);
  return value;
}

template <class T>
void StoreAs(char* AData, T AValue) {
  std::memcpy(AData, &AValue, sizeof AValue);
}

// Used for scaled integers: a scale of -2 gives a factor of 0.01.
double PowerOfTen(int AExponent) { return std::pow(10.0, AExponent); }

}  // namespace

// The Firebird client library keeps per-process allocations (character set converters, its
// authentication plugin's number buffers, the embedded engine's ICU collations) that it never
// frees; LeakSanitizer should not report them as leaks of this program.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libEngine12.so\nleak:libicuuc.so\nleak:libicui18n.so\n";
}

EFirebirdError::EFirebirdError(const ISC_STATUS* AStatus, const std::string& AContext)
    : std::runtime_error([&] {
        // fb_interpret advances the vector pointer one message at a time and returns 0 when no
        // message is left; the messages are joined with newlines.
        std::string text;
        char buffer[1024];
        const ISC_STATUS* vector = AStatus;
        while (fb_interpret(buffer, sizeof buffer, &vector) > 0) {
          if (!text.empty()) text += "\n";
          text += buffer;
        }
        if (text.empty()) text = "Firebird error";
        // The context names the failed call, e.g. "... (prepare)".
        return text + " (" + AContext + ")";
      }()),
      SQLCode(isc_sqlcode(AStatus)) {
  // Walks the argument clusters to collect every GDS code in order; Has and ConnectionFailed
  // search this list.
  for (const ISC_STATUS* p = AStatus; *p != isc_arg_end;) {
    const ISC_STATUS kind = *p++;
    switch (kind) {
      case isc_arg_gds:
        Codes.push_back(*p++);
        break;
      case isc_arg_cstring:
        // A counted string takes two slots: its length and its pointer.
        p += 2;
        break;
      default:  // string, number, interpreted text, SQL state, warning: one value each
        ++p;
        break;
    }
  }
}

EFirebirdError::EFirebirdError(const std::string& AText, ISC_STATUS ACode)
    : std::runtime_error(AText), SQLCode(-902), Codes{ACode} {}

EFirebirdError EFirebirdError::NoAnswer(int32_t ASeconds, const std::string& AContext) {
  // Carries isc_network_error so ConnectionFailed reports it as a lost connection, matching the
  // watchdog's abort of the attachment.
  return EFirebirdError("The database did not answer within " + std::to_string(ASeconds) + " s (" + AContext + ")",
                        isc_network_error);
}

bool EFirebirdError::Has(ISC_STATUS ACode) const {
  for (auto c : Codes)
    if (c == ACode) return true;
  return false;
}

// True when any of these codes appears anywhere in the vector, not only as the first code.
bool EFirebirdError::ConnectionFailed() const {
  static constexpr ISC_STATUS cConnectionCodes[] = {
      isc_network_error,     isc_net_read_err,         isc_net_write_err,      isc_net_connect_err,
      isc_net_connect_listen_err, isc_net_event_connect_err, isc_net_event_listen_err, isc_net_lookup_err,
      isc_net_init_error,    isc_net_server_shutdown,  isc_lost_db_connection, isc_conn_lost,
      isc_shutdown,          isc_shutinprog,           isc_att_shutdown,       isc_bad_db_handle,
      isc_unavailable};
  for (auto code : cConnectionCodes)
    if (Has(code)) return true;
  return false;
}

// Any colon (host:path, host/port:path) marks a remote database; a name without one is opened by
// the in-process engine.
bool IsRemoteFirebirdDatabase(const std::string& ADatabase) { return ADatabase.find(':') != std::string::npos; }

std::unique_ptr<TFBAttachment> TFBAttachment::Attach(const TFBConnectParams& AParams) {
  std::unique_ptr<TFBAttachment> result(new TFBAttachment);
  const TParamBuffer dpb = ConnectBuffer(AParams);
  TStatus status;
  isc_attach_database(status, 0, AParams.Database.c_str(), &result->fHandle, dpb.Length(), dpb.Data());
  Check(status, "attach database");
  // Negative lock timeouts are clamped to 0, which adds no lock-timeout item to transactions.
  result->fLockTimeout = std::max(0, AParams.LockTimeout);
  // The answer bound applies only to remote databases; a local engine call has no network peer to
  // lose.
  if (IsRemoteFirebirdDatabase(AParams.Database)) result->fAnswerTimeout = std::max(0, AParams.AnswerTimeout);
  return result;
}

std::unique_ptr<TFBAttachment> TFBAttachment::Create(const TFBConnectParams& AParams, int APageSize) {
  std::unique_ptr<TFBAttachment> result(new TFBAttachment);
  TParamBuffer dpb = ConnectBuffer(AParams);
  dpb.AddInteger(isc_dpb_sql_dialect, cDialect);
  // Creation adds the dialect, the page size and, when given, the database's default character set
  // to the connect items.
  dpb.AddInteger(isc_dpb_page_size, APageSize);
  if (!AParams.CharSet.empty()) dpb.AddString(isc_dpb_set_db_charset, AParams.CharSet);
  TStatus status;
  isc_create_database(status, 0, AParams.Database.c_str(), &result->fHandle, dpb.Length(), dpb.Data(), 0);
  Check(status, "create database");
  return result;
}

TFBAttachment::~TFBAttachment() {
  // Detach failures are ignored, since a destructor cannot report them.
  if (fHandle) {
    TStatus status;
    isc_detach_database(status, &fHandle);
  }
}

bool TFBAttachment::Ping() noexcept {
  const char items[] = {isc_info_attachment_id, isc_info_end};
  char buffer[32];
  TStatus status;
  // Success means the server answered an info request; the call runs outside any answer bound and
  // never raises.
  return isc_database_info(status, &fHandle, sizeof items, items, sizeof buffer, buffer) == 0;
}

int64_t TFBAttachment::AttachmentID() {
  const char items[] = {isc_info_attachment_id, isc_info_end};
  char buffer[32];
  TStatus status;
  isc_database_info(status, &fHandle, sizeof items, items, sizeof buffer, buffer);
  Check(status, "database info");
  if (buffer[0] != isc_info_attachment_id) throw EDatabaseError("Firebird attachment id not reported");
  // The reply is the item byte, a two-byte length, then the value of that length.
  const short length = short(ReadInfoInteger(buffer + 1, 2));
  return ReadInfoInteger(buffer + 3, length);
}

void TFBAttachment::ExecuteImmediate(const std::string& ASQL) {
  // If execution or commit raises, the transaction's destructor rolls it back.
  TFBTransaction transaction(*this);
  TStatus status;
  CallBounded(*this, status, "execute immediate", [&] {
    isc_dsql_execute_immediate(status, &fHandle, transaction.Handle(), 0, ASQL.c_str(), cDialect, nullptr);
  });
  transaction.Commit();
}

TFBTransaction::TFBTransaction(TFBAttachment& AAttachment, bool AReadOnly) : fAttachment(&AAttachment) {
  TParamBuffer tpb(isc_tpb_version3);
  // Read-committed with record versions and waiting on locks; the wait ends after the attachment's
  // lock timeout when one is set.
  tpb.Add(AReadOnly ? isc_tpb_read : isc_tpb_write);
  tpb.Add(isc_tpb_read_committed);
  tpb.Add(isc_tpb_rec_version);
  tpb.Add(isc_tpb_wait);
  if (AAttachment.LockTimeout() > 0) tpb.AddInteger(isc_tpb_lock_timeout, AAttachment.LockTimeout());
  TStatus status;
  CallBounded(AAttachment, status, "start transaction",
              [&] { isc_start_transaction(status, &fHandle, 1, AAttachment.Handle(), tpb.Length(), tpb.Data()); });
}

TFBTransaction::~TFBTransaction() {
  // Commit and rollback clear the handle on success, so only a transaction still open is rolled
  // back here, with errors ignored.
  if (fHandle) {
    TStatus status;
    isc_rollback_transaction(status, &fHandle);
  }
}

void TFBTransaction::Commit() {
  TStatus status;
  CallBounded(*fAttachment, status, "commit", [&] { isc_commit_transaction(status, &fHandle); });
}

void TFBTransaction::Rollback() {
  TStatus status;
  CallBounded(*fAttachment, status, "rollback", [&] { isc_rollback_transaction(status, &fHandle); });
}

// An XSQLDA with the buffers its variables point to.
struct TFBStatement::TSQLDA {
  explicit TSQLDA(short ACount) { Resize(ACount); }

  void Resize(short ACount) {
    // XSQLDA_LENGTH sizes the header plus its variables; at least one is allocated so sqlvar is
    // always valid.
    const size_t bytes = XSQLDA_LENGTH(std::max<short>(ACount, 1));
    // Allocated in max_align_t units so the XSQLDA cast is suitably aligned; the bytes are zeroed
    // before version and capacity are set.
    Memory.reset(new std::max_align_t[(bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]);
    std::memset(Memory.get(), 0, bytes);
    Get()->version = SQLDA_VERSION1;
    Get()->sqln = std::max<short>(ACount, 1);
  }
  XSQLDA* Get() { return reinterpret_cast<XSQLDA*>(Memory.get()); }
  XSQLVAR& Var(size_t AIndex) { return Get()->sqlvar[AIndex]; }
  size_t Count() { return size_t(Get()->sqld); }

  // Points every variable at a buffer of ASize bytes (and an indicator).
  void Allocate(size_t AIndex, size_t ASize) {
    // Eight spare zeroed bytes follow each value; the pointers stay valid until PrepareBuffers or
    // the next Allocate of that index.
    Buffers[AIndex].assign(ASize + 8, 0);
    Var(AIndex).sqldata = Buffers[AIndex].data();
    Var(AIndex).sqlind = &Indicators[AIndex];
  }
  void PrepareBuffers() {
    // Must run before any Allocate, because it replaces the vectors that sqldata and sqlind point
    // into.
    Buffers.assign(Count(), {});
    Indicators.assign(Count(), 0);
  }

  std::unique_ptr<std::max_align_t[]> Memory;
  std::vector<std::vector<char>> Buffers;
  std::vector<ISC_SHORT> Indicators;
  // BindParams rewrites sqltype, sqllen and sqlscale for each value, so the server's originals are
  // kept here for the next binding.
  std::vector<short> DescribedTypes;  // input: the types the server described
  std::vector<short> DescribedSubTypes;
  std::vector<short> DescribedScales;
};

TFBStatement::TFBStatement(TFBAttachment& AAttachment) : fAttachment(&AAttachment) {
  TStatus status;
  isc_dsql_allocate_statement(status, AAttachment.Handle(), &fHandle);
  Check(status, "allocate statement");
}

TFBStatement::~TFBStatement() {
  if (fHandle) {
    TStatus status;
    isc_dsql_free_statement(status, &fHandle, DSQL_drop);
  }
}

size_t TFBStatement::ParamCount() const { return fIn ? fIn->Count() : 0; }

void TFBStatement::Prepare(TFBTransaction& ATransaction, const std::string& ASQL) {
  // Any cursor of a previous execution is closed first.
  CloseCursor();
  TStatus status;
  // Starts with room for 20 output columns; prepare fills in sqld, the real count.
  fOut = std::make_unique<TSQLDA>(short(20));
  CallBounded(*fAttachment, status, "prepare", [&] {
    isc_dsql_prepare(status, ATransaction.Handle(), &fHandle, 0, ASQL.c_str(), cDialect, fOut->Get());
  });
  // When the statement has more columns than sqln, the descriptor is enlarged and described again.
  if (fOut->Get()->sqld > fOut->Get()->sqln) {
    fOut->Resize(fOut->Get()->sqld);
    isc_dsql_describe(status, &fHandle, 1, fOut->Get());
    Check(status, "describe");
  }
  fIn = std::make_unique<TSQLDA>(short(20));
  // Input parameters are described the same way: a first try for 20, then again when more are
  // needed.
  isc_dsql_describe_bind(status, &fHandle, 1, fIn->Get());
  Check(status, "describe parameters");
  if (fIn->Get()->sqld > fIn->Get()->sqln) {
    fIn->Resize(fIn->Get()->sqld);
    isc_dsql_describe_bind(status, &fHandle, 1, fIn->Get());
    Check(status, "describe parameters");
  }
  // The Described vectors start empty on each fresh TSQLDA, so they hold one entry per parameter
  // of this statement.
  fIn->PrepareBuffers();
  for (size_t i = 0; i < fIn->Count(); ++i) {
    fIn->DescribedTypes.push_back(fIn->Var(i).sqltype);
    fIn->DescribedSubTypes.push_back(fIn->Var(i).sqlsubtype);
    fIn->DescribedScales.push_back(fIn->Var(i).sqlscale);
  }

  fType = StatementType();
  // Only SELECT statements open a cursor; an EXECUTE PROCEDURE with outputs returns its row from
  // Execute.
  fIsQuery = fType == isc_info_sql_stmt_select || fType == isc_info_sql_stmt_select_for_upd;
  fIsProcedure = fType == isc_info_sql_stmt_exec_procedure;

  fColumns.clear();
  fOut->PrepareBuffers();
  for (size_t i = 0; i < fOut->Count(); ++i) {
    XSQLVAR& var = fOut->Var(i);
    // The low bit of sqltype only marks a nullable column, so it is masked off to get the type.
    const short base = short(var.sqltype & ~1);
    // A VARYING value is preceded by a two-byte length, hence two more bytes.
    fOut->Allocate(i, size_t(var.sqllen) + (base == SQL_VARYING ? 2 : 0));
    TDBFieldKind kind = TDBFieldKind::fkUnknown;
    switch (base) {
      case SQL_TEXT:
      case SQL_VARYING: kind = TDBFieldKind::fkText; break;
      case SQL_SHORT:
      case SQL_LONG:
      // A scaled integer such as NUMERIC(10,2) is reported as currency, an unscaled one as
      // integer.
      case SQL_INT64: kind = var.sqlscale == 0 ? TDBFieldKind::fkInteger : TDBFieldKind::fkCurrency; break;
      case SQL_FLOAT:
      case SQL_DOUBLE:
      case SQL_D_FLOAT: kind = TDBFieldKind::fkFloat; break;
      case SQL_TIMESTAMP: kind = TDBFieldKind::fkTimeStamp; break;
      case SQL_TYPE_DATE: kind = TDBFieldKind::fkDate; break;
      case SQL_TYPE_TIME: kind = TDBFieldKind::fkTime; break;
      case SQL_BOOLEAN: kind = TDBFieldKind::fkBoolean; break;
      // Blob subtype 1 is text; every other subtype is binary.
      case SQL_BLOB: kind = var.sqlsubtype == 1 ? TDBFieldKind::fkTextBlob : TDBFieldKind::fkBlob; break;
      default: break;
    }
    fColumns.push_back(TColumn{std::string(var.aliasname, size_t(var.aliasname_length)),
                               std::string(var.relname, size_t(var.relname_length)), kind});
  }
}

int TFBStatement::StatementType() {
  const char items[] = {isc_info_sql_stmt_type};
  char buffer[16];
  TStatus status;
  isc_dsql_sql_info(status, &fHandle, sizeof items, items, sizeof buffer, buffer);
  Check(status, "statement info");
  if (buffer[0] != isc_info_sql_stmt_type) return 0;
  const short length = short(ReadInfoInteger(buffer + 1, 2));
  return int(ReadInfoInteger(buffer + 3, length));
}

void TFBStatement::BindParams(TFBTransaction& ATransaction, const TDBValueRefs& AParams) {
  // The number of values must match the described parameters exactly.
  if (AParams.size() != fIn->Count())
    throw EDatabaseError("Statement expects " + std::to_string(fIn->Count()) + " parameters, got " +
                         std::to_string(AParams.size()));
  for (size_t i = 0; i < AParams.size(); ++i) {
    XSQLVAR& var = fIn->Var(i);
    const TDBValue& value = *AParams[i];
    // Conversions follow the type the server described, not the type left over from the previous
    // binding.
    const short described = short(fIn->DescribedTypes[i] & ~1);
    var.sqlsubtype = fIn->DescribedSubTypes[i];
    var.sqlscale = fIn->DescribedScales[i];
    if (value.IsNull()) {
      // NULL is sent as the described type with its nullable bit and an indicator of -1; a buffer
      // of at least 10 bytes is still attached.
      var.sqltype = short(fIn->DescribedTypes[i] | 1);
      fIn->Allocate(i, size_t(std::max<short>(var.sqllen, 8)) + 2);
      fIn->Indicators[i] = -1;
      continue;
    }
    fIn->Indicators[i] = 0;
    switch (described) {
      case SQL_SHORT:
      case SQL_LONG:
      case SQL_INT64: {
        // A scaled column takes the value times 10 to the power of -scale, rounded: 12.34 at scale
        // -2 is sent as 1234.
        const int64_t scaled = var.sqlscale == 0 ? value.AsInt64()
                                                 : std::llround(value.AsFloat() * PowerOfTen(-var.sqlscale));
        // Every integer parameter is sent as a 64-bit value, leaving the narrowing to the server.
        var.sqltype = SQL_INT64 | 1;
        var.sqllen = sizeof(ISC_INT64);
        fIn->Allocate(i, sizeof(ISC_INT64));
        StoreAs<ISC_INT64>(var.sqldata, scaled);
        break;
      }
      case SQL_FLOAT:
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        var.sqltype = SQL_DOUBLE | 1;
        var.sqllen = sizeof(double);
        fIn->Allocate(i, sizeof(double));
        StoreAs<double>(var.sqldata, value.AsFloat());
        break;
      case SQL_TIMESTAMP:
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIME: {
        int32_t micro = 0;
        // The value is split into calendar fields (UTC) and microseconds.
        std::tm t = DateTimeToTm(value.AsDateTime(), micro);
        fIn->Allocate(i, sizeof(ISC_TIMESTAMP));
        var.sqltype = short(described | 1);
        if (described == SQL_TIMESTAMP) {
          ISC_TIMESTAMP ts;
          isc_encode_timestamp(&t, &ts);
          // Firebird time counts units of 100 microseconds, so 123456 microseconds add 1234 units
          // and the last 56 are dropped.
          ts.timestamp_time += ISC_TIME(micro / 100);
          StoreAs(var.sqldata, ts);
        } else if (described == SQL_TYPE_DATE) {
          ISC_DATE d;
          isc_encode_sql_date(&t, &d);
          StoreAs(var.sqldata, d);
        } else {
          ISC_TIME tm;
          isc_encode_sql_time(&t, &tm);
          StoreAs(var.sqldata, ISC_TIME(tm + ISC_TIME(micro / 100)));
        }
        break;
      }
      case SQL_BOOLEAN:
        var.sqltype = SQL_BOOLEAN | 1;
        var.sqllen = 1;
        fIn->Allocate(i, 1);
        var.sqldata[0] = value.AsBoolean() ? FB_TRUE : FB_FALSE;
        break;
      case SQL_BLOB: {
        const std::string text = value.AsString();
        ISC_QUAD id{};
        isc_blob_handle blob = 0;
        TStatus status;
        // The text is written into a new blob in the same transaction, and the parameter carries
        // the blob's id.
        isc_create_blob2(status, fAttachment->Handle(), ATransaction.Handle(), &blob, &id, 0, nullptr);
        Check(status, "create blob");
        // Segments of at most 32768 bytes, which fit the unsigned short length the call takes.
        for (size_t offset = 0; offset < text.size(); offset += 32768) {
          const size_t n = std::min<size_t>(32768, text.size() - offset);
          isc_put_segment(status, &blob, static_cast<unsigned short>(n), text.data() + offset);
          // On a failed write the blob is cancelled first, then the original status is raised.
          if (status[1]) {
            TStatus ignored;
            isc_cancel_blob(ignored, &blob);
            Check(status, "write blob");
          }
        }
        isc_close_blob(status, &blob);
        Check(status, "close blob");
        var.sqltype = SQL_BLOB | 1;
        fIn->Allocate(i, sizeof(ISC_QUAD));
        StoreAs(var.sqldata, id);
        break;
      }
      default: {  // text, and any type the server converts from text
        const std::string text = value.AsString();
        // 32765 bytes plus the two-byte length keeps the buffer within what a short sqllen can
        // describe.
        if (text.size() > 32765) throw EDatabaseError("Parameter value too long for a text parameter");
        var.sqltype = SQL_VARYING | 1;
        // A non-text parameter sent as text has its subtype cleared, so the server's subtype for
        // that column is not applied to the text.
        if (described != SQL_TEXT && described != SQL_VARYING) var.sqlsubtype = 0;
        var.sqllen = short(text.size());
        fIn->Allocate(i, text.size() + 2);
        // A VARYING value is the length as two bytes, then the bytes themselves.
        StoreAs<unsigned short>(var.sqldata, static_cast<unsigned short>(text.size()));
        std::memcpy(var.sqldata + 2, text.data(), text.size());
        break;
      }
    }
  }
}

void TFBStatement::Execute(TFBTransaction& ATransaction, const TDBValueRefs& AParams) {
  CloseCursor();
  // A row left from an earlier procedure call is discarded.
  fSingletonRow.reset();
  BindParams(ATransaction, AParams);
  // A statement without parameters passes no input descriptor.
  XSQLDA* in = fIn->Count() ? fIn->Get() : nullptr;
  TStatus status;
  // A procedure with output parameters answers in the execute call itself; its one row is kept for
  // the next Fetch.
  if (fIsProcedure && fOut->Count() > 0) {
    CallBounded(*fAttachment, status, "execute",
                [&] { isc_dsql_execute2(status, ATransaction.Handle(), &fHandle, 1, in, fOut->Get()); });
    // Recorded because ReadRow opens blobs in the transaction the results came from.
    fCursorTransaction = &ATransaction;
    std::vector<TDBValue> row;
    ReadRow(row);
    fSingletonRow = std::move(row);
    return;
  }
  CallBounded(*fAttachment, status, "execute", [&] { isc_dsql_execute(status, ATransaction.Handle(), &fHandle, 1, in); });
  // Only a query leaves a cursor open; other statements are done once execute returns.
  fCursorOpen = fIsQuery;
  fCursorTransaction = &ATransaction;
}

bool TFBStatement::Fetch(std::vector<TDBValue>& ARow) {
  // A stored procedure row is returned once, and a later Fetch finds no open cursor and returns
  // false.
  if (fSingletonRow) {
    ARow = std::move(*fSingletonRow);
    fSingletonRow.reset();
    return true;
  }
  if (!fCursorOpen) return false;
  TStatus status;
  ISC_STATUS rc = 0;
  {
    // Bounded by hand instead of with CallBounded because the return code is needed to detect the
    // end of the cursor.
    TFBAnswerBound bound(fAttachment->Handle(), fAttachment->AnswerTimeout());
    rc = isc_dsql_fetch(status, &fHandle, 1, fOut->Get());
    if (bound.RanOut()) throw EFirebirdError::NoAnswer(fAttachment->AnswerTimeout(), "fetch");
  }
  // 100 is the client API's end-of-cursor code; the cursor is closed so the next Fetch returns
  // false without calling the server.
  if (rc == 100) {
    CloseCursor();
    return false;
  }
  Check(status, "fetch");
  ReadRow(ARow);
  return true;
}

void TFBStatement::ReadRow(std::vector<TDBValue>& ARow) {
  ARow.clear();
  ARow.reserve(fOut->Count());
  for (size_t i = 0; i < fOut->Count(); ++i) {
    XSQLVAR& var = fOut->Var(i);
    // A column is NULL only when it is nullable (low bit set) and its indicator is negative.
    if ((var.sqltype & 1) && *var.sqlind < 0) {
      ARow.emplace_back();
      continue;
    }
    const char* data = var.sqldata;
    switch (var.sqltype & ~1) {
      case SQL_VARYING:
        // The first two bytes give the length of the text that follows.
        ARow.emplace_back(std::string(data + 2, LoadAs<unsigned short>(data)));
        break;
      case SQL_TEXT: {
        std::string text(data, size_t(var.sqllen));
        if (var.sqlsubtype != 1) text.erase(text.find_last_not_of(' ') + 1);  // blank padding (not for OCTETS)
        ARow.emplace_back(std::move(text));
        break;
      }
      case SQL_SHORT:
      case SQL_LONG:
      case SQL_INT64: {
        const int64_t raw = (var.sqltype & ~1) == SQL_SHORT  ? LoadAs<ISC_SHORT>(data)
                            : (var.sqltype & ~1) == SQL_LONG ? LoadAs<ISC_LONG>(data)
                                                             : LoadAs<ISC_INT64>(data);
        // A scaled value becomes a floating-point number: raw 1234 at scale -2 gives 12.34.
        if (var.sqlscale == 0)
          ARow.emplace_back(raw);
        else
          ARow.emplace_back(double(raw) * PowerOfTen(var.sqlscale));
        break;
      }
      case SQL_FLOAT: ARow.emplace_back(double(LoadAs<float>(data))); break;
      case SQL_DOUBLE:
      case SQL_D_FLOAT: ARow.emplace_back(LoadAs<double>(data)); break;
      case SQL_BOOLEAN: ARow.emplace_back(data[0] != 0); break;
      case SQL_TIMESTAMP: {
        const auto ts = LoadAs<ISC_TIMESTAMP>(data);
        std::tm t{};
        isc_decode_timestamp(&ts, &t);
        // The fraction below a second, in 100-microsecond units, becomes microseconds: 1234 gives
        // 123400.
        ARow.emplace_back(TmToDateTime(t, int32_t(ts.timestamp_time % 10000) * 100));
        break;
      }
      case SQL_TYPE_DATE: {
        const auto d = LoadAs<ISC_DATE>(data);
        std::tm t{};
        isc_decode_sql_date(&d, &t);
        ARow.emplace_back(TmToDateTime(t, 0));
        break;
      }
      case SQL_TYPE_TIME: {
        const auto tm = LoadAs<ISC_TIME>(data);
        std::tm t{};
        isc_decode_sql_time(&tm, &t);
        // A time has no date, so it is placed on 1970-01-01.
        t.tm_year = 70;
        t.tm_mon = 0;
        t.tm_mday = 1;
        ARow.emplace_back(TmToDateTime(t, int32_t(tm % 10000) * 100));
        break;
      }
      case SQL_BLOB: {
        auto id = LoadAs<ISC_QUAD>(data);
        isc_blob_handle blob = 0;
        TStatus status;
        // The blob is opened in the cursor's transaction, so Execute must have run before rows are
        // read.
        isc_open_blob2(status, fAttachment->Handle(), fCursorTransaction->Handle(), &blob, &id, 0, nullptr);
        Check(status, "open blob");
        std::string content;
        char segment[32768];
        for (;;) {
          unsigned short got = 0;
          const ISC_STATUS rc = isc_get_segment(status, &blob, &got, sizeof segment, segment);
          // isc_segment means the buffer was filled with part of a segment, so reading goes on;
          // any other nonzero code ends the loop.
          if (rc != 0 && rc != isc_segment) break;
          content.append(segment, got);
        }
        // Reaching the end of the blob is not an error; any other code is raised after the blob is
        // closed.
        const bool failed = status[1] != 0 && status[1] != isc_segstr_eof;
        TStatus closeStatus;
        isc_close_blob(closeStatus, &blob);
        if (failed) Check(status, "read blob");
        ARow.emplace_back(std::move(content));
        break;
      }
      // Types without a case, such as unknown or array columns, are read as NULL.
      default: ARow.emplace_back(); break;
    }
  }
}

void TFBStatement::CloseCursor() noexcept {
  if (!fCursorOpen) return;
  fCursorOpen = false;
  TStatus status;
  // DSQL_close ends only the cursor; the statement stays prepared for another Execute.
  isc_dsql_free_statement(status, &fHandle, DSQL_close);
}

// The sum of inserted, updated and deleted rows the server reports for the last execution;
// selected rows are not counted.
int64_t TFBStatement::RowsAffected() {
  const char items[] = {isc_info_sql_records};
  char buffer[64];
  TStatus status;
  isc_dsql_sql_info(status, &fHandle, sizeof items, items, sizeof buffer, buffer);
  Check(status, "statement info");
  if (buffer[0] != isc_info_sql_records) return 0;
  int64_t total = 0;
  // Skips the item byte and the two-byte length of the records cluster to reach its sub-items.
  const char* p = buffer + 3;
  const char* end = buffer + sizeof buffer;
  // Each sub-item is an item byte, a two-byte length and a value of that length, up to
  // isc_info_end or the end of the buffer.
  while (p < end && *p != isc_info_end) {
    const char item = *p++;
    const short length = short(ReadInfoInteger(p, 2));
    p += 2;
    const int64_t value = ReadInfoInteger(p, length);
    p += length;
    if (item == isc_info_req_insert_count || item == isc_info_req_update_count || item == isc_info_req_delete_count)
      total += value;
  }
  return total;
}
