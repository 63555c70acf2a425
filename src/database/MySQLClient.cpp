/*
 * Runs MySQL statements in one of two ways and hands their rows over as TDBValue:
 * TMySQLPreparedStatement uses the server's prepared-statement protocol with bound parameter and
 * result buffers, and TMySQLTextStatement builds the SQL text with escaped literals and reads
 * text-protocol rows. Both follow the same cycle: Execute frees any previous result, checks the
 * parameter count, runs the statement and stores the whole result on the client; Fetch then
 * returns rows until none is left and frees the result. Column kinds come from KindOfField in both
 * paths, and date-times cross in whole seconds. Client errors raise soci::mysql_soci_error
 * carrying the client's message and error number.
 */
#include "database/MySQLClient.h"

#include <mysqld_error.h>
#include <soci/mysql/soci-mysql.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// Reports the connection's last error, for calls that fail on the connection rather than on a
// statement handle.
[[noreturn]] void RaiseConnectionError(MYSQL* AConnection) {
  throw soci::mysql_soci_error(mysql_error(AConnection), int(mysql_errno(AConnection)));
}

[[noreturn]] void RaiseStatementError(MYSQL_STMT* AStatement) {
  throw soci::mysql_soci_error(mysql_stmt_error(AStatement), int(mysql_stmt_errno(AStatement)));
}

// Only these types can become fkBlob; KindOfField also requires the binary character set.
bool IsBlobType(enum_field_types AType) {
  return AType == MYSQL_TYPE_TINY_BLOB || AType == MYSQL_TYPE_MEDIUM_BLOB || AType == MYSQL_TYPE_LONG_BLOB ||
         AType == MYSQL_TYPE_BLOB;
}

// Blob-typed fields that report any other character set (TEXT columns) become fkText instead of
// fkBlob.
constexpr unsigned cBinaryCharSet = 63;

// DECIMAL maps to fkFloat, so digits beyond double precision are lost. TIME maps to fkTimeStamp.
// Any type not listed (character, enum and others) is text unless it is a binary blob.
TDBFieldKind KindOfField(const MYSQL_FIELD& AField) {
  switch (AField.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return TDBFieldKind::fkInteger;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return TDBFieldKind::fkFloat;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return TDBFieldKind::fkTimeStamp;
    case MYSQL_TYPE_NULL: return TDBFieldKind::fkUnknown;
    default:
      return IsBlobType(AField.type) && AField.charsetnr == cBinaryCharSet ? TDBFieldKind::fkBlob
                                                                            : TDBFieldKind::fkText;
  }
}

// Names are copied with name_length, so each TMySQLColumn owns its name after the metadata is
// freed.
std::vector<TMySQLColumn> ColumnsOf(const MYSQL_FIELD* AFields, unsigned ACount) {
  std::vector<TMySQLColumn> columns;
  columns.reserve(ACount);
  for (unsigned i = 0; i < ACount; ++i)
    columns.push_back({std::string(AFields[i].name, AFields[i].name_length), KindOfField(AFields[i])});
  return columns;
}

// A date-time without its sub-second part (the columns of this schema hold whole seconds, and
// values crossed so before); null for a zero date.
TDBValue DateTimeValue(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond) {
  // A zero date (month or day 0) becomes a null value, not a date-time.
  if (AMonth == 0 || ADay == 0) return {};
  std::tm t{};
  t.tm_year = AYear - 1900;
  t.tm_mon = AMonth - 1;
  t.tm_mday = ADay;
  t.tm_hour = AHour;
  t.tm_min = AMinute;
  t.tm_sec = ASecond;
  return TDBValue(TmToDateTime(t, 0));
}

// Succeeds only when the whole text is consumed and in range: "12" passes, while "12a", "" and
// out-of-range values fail and fall through to a text value.
template <class T>
bool ParseNumber(const char* AText, unsigned long ALength, T& AValue) {
  const auto [end, error] = std::from_chars(AText, AText + ALength, AValue);
  return error == std::errc() && end == AText + ALength;
}

// A value of a text-protocol row as its column's kind.
TDBValue TextValue(const char* AText, unsigned long ALength, const MYSQL_FIELD& AField) {
  // A null pointer is SQL NULL in a text-protocol row.
  if (!AText) return {};
  switch (KindOfField(AField)) {
    case TDBFieldKind::fkInteger: {
      // The uint64 is cast to int64, so values above INT64_MAX wrap: 18446744073709551615 becomes
      // -1.
      if (AField.flags & UNSIGNED_FLAG) {
        uint64_t value = 0;
        if (ParseNumber(AText, ALength, value)) return TDBValue(int64_t(value));
      } else {
        int64_t value = 0;
        if (ParseNumber(AText, ALength, value)) return TDBValue(value);
      }
      break;
    }
    case TDBFieldKind::fkFloat: {
      double value = 0;
      if (ParseNumber(AText, ALength, value)) return TDBValue(value);
      break;
    }
    case TDBFieldKind::fkTimeStamp: {
      int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
      const std::string text(AText, ALength);
      // A TIME such as "12:34:56" becomes that time on 1900-01-01, the same as the prepared path.
      if (AField.type == MYSQL_TYPE_TIME) {
        if (std::sscanf(text.c_str(), "%d:%d:%d", &hour, &minute, &second) == 3)
          return DateTimeValue(1900, 1, 1, hour, minute, second);
      } else if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) >= 3) {
        return DateTimeValue(year, month, day, hour, minute, second);
      }
      // Timestamp text that does not parse gives null, never text.
      return {};
    }
    default: break;
  }
  return TDBValue(std::string(AText, ALength));
}

}  // namespace

// The server's error number for a statement the prepared-statement protocol cannot prepare.
bool IsUnpreparableStatement(unsigned AErrorNumber) { return AErrorNumber == ER_UNSUPPORTED_PS; }

// ---------------------------------------------------------------------------------------------
// Prepared statement

// The parameter and result buffers of a prepared statement.
struct TMySQLPreparedStatement::TBuffers {
  // Indexed by parameter position. Each MYSQL_BIND points into Integers, Floats, Times or
  // ParamLengths, so these vectors must not reallocate between binding and executing.
  std::vector<MYSQL_BIND> Params;
  std::vector<int64_t> Integers;
  std::vector<double> Floats;
  std::vector<MYSQL_TIME> Times;
  std::vector<unsigned long> ParamLengths;

  std::vector<MYSQL_FIELD> Fields;  // the result's columns (names not kept: they are in Columns)
  std::vector<MYSQL_BIND> Results;
  // Indexed by column, and each Results entry points into them. mysql_stmt_bind_result keeps those
  // addresses, which is why Fetch binds again after a buffer grows.
  std::vector<std::vector<char>> Data;  // a text column's buffer; grows when a value did not fit
  std::vector<int64_t> ResultIntegers;
  std::vector<double> ResultFloats;
  std::vector<MYSQL_TIME> ResultTimes;
  std::vector<unsigned long> Lengths;
  std::vector<my_bool> Nulls;
  std::vector<my_bool> Truncated;
};

TMySQLPreparedStatement::TMySQLPreparedStatement(MYSQL* AConnection, const std::string& APositionalSQL)
    : fHandle(mysql_stmt_init(AConnection)), fBuffers(std::make_unique<TBuffers>()) {
  // mysql_stmt_init gives no statement handle when it fails, so the error is read from the
  // connection.
  if (!fHandle) RaiseConnectionError(AConnection);
  if (mysql_stmt_prepare(fHandle, APositionalSQL.data(), APositionalSQL.size())) {
    // The error is built before the handle is closed, because its text and number are read from
    // that handle.
    const soci::mysql_soci_error error(mysql_stmt_error(fHandle), int(mysql_stmt_errno(fHandle)));
    mysql_stmt_close(fHandle);
    throw error;
  }
  // There is no metadata for statements without a result set (INSERT and the like). Fields then
  // stays empty, so Execute stores no result and Fetch returns false.
  if (MYSQL_RES* metadata = mysql_stmt_result_metadata(fHandle)) {
    const unsigned count = mysql_num_fields(metadata);
    const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
    fColumns = ColumnsOf(fields, count);
    fBuffers->Fields.assign(fields, fields + count);
    for (auto& field : fBuffers->Fields) field.name = field.org_name = field.table = field.org_table = field.db =
        field.catalog = field.def = nullptr;  // they point into the metadata freed below
    mysql_free_result(metadata);
    BindResult();
  }
}

TMySQLPreparedStatement::~TMySQLPreparedStatement() { mysql_stmt_close(fHandle); }

// Binds one output buffer per column by kind: integers as LONGLONG with the field's unsigned flag,
// floats as double, timestamps as MYSQL_TIME, and anything else as a char buffer.
void TMySQLPreparedStatement::BindResult() {
  TBuffers& b = *fBuffers;
  const size_t count = b.Fields.size();
  b.Results.assign(count, MYSQL_BIND{});
  b.Data.resize(count);
  b.ResultIntegers.assign(count, 0);
  b.ResultFloats.assign(count, 0);
  b.ResultTimes.assign(count, MYSQL_TIME{});
  b.Lengths.assign(count, 0);
  b.Nulls.assign(count, 0);
  b.Truncated.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    MYSQL_BIND& bind = b.Results[i];
    bind.length = &b.Lengths[i];
    bind.is_null = &b.Nulls[i];
    // Sets the per-column truncation flag that makes mysql_stmt_fetch report MYSQL_DATA_TRUNCATED.
    bind.error = &b.Truncated[i];
    switch (fColumns[i].Kind) {
      case TDBFieldKind::fkInteger:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &b.ResultIntegers[i];
        bind.is_unsigned = (b.Fields[i].flags & UNSIGNED_FLAG) != 0;
        break;
      case TDBFieldKind::fkFloat:
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &b.ResultFloats[i];
        break;
      case TDBFieldKind::fkTimeStamp:
        bind.buffer_type = MYSQL_TYPE_DATETIME;
        bind.buffer = &b.ResultTimes[i];
        break;
      default:
        // The start size is the field's declared length clamped to 1..4096: a field of length 1020
        // gets 1020 bytes, a LONGTEXT gets 4096. A buffer that already has a size is kept.
        if (b.Data[i].empty()) b.Data[i].resize(std::clamp<size_t>(b.Fields[i].length, 1, 4096));
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = b.Data[i].data();
        bind.buffer_length = b.Data[i].size();
        break;
    }
  }
  if (count && mysql_stmt_bind_result(fHandle, b.Results.data())) RaiseStatementError(fHandle);
}

void TMySQLPreparedStatement::Execute(const TDBValueRefs& AValues) {
  // Releases the previous result first, so each stored result belongs to one Execute.
  FreeResult();
  TBuffers& b = *fBuffers;
  const size_t count = AValues.size();
  if (count != mysql_stmt_param_count(fHandle))
    throw EDatabaseError("Statement expects " + std::to_string(mysql_stmt_param_count(fHandle)) +
                         " parameters, got " + std::to_string(count));
  // The vectors are sized before the loop, so the addresses taken below stay valid through
  // mysql_stmt_execute.
  b.Params.assign(count, MYSQL_BIND{});
  b.Integers.resize(count);
  b.Floats.resize(count);
  b.Times.resize(count);
  b.ParamLengths.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const TDBValue& value = *AValues[i];
    MYSQL_BIND& bind = b.Params[i];
    if (value.IsNull()) {
      bind.buffer_type = MYSQL_TYPE_NULL;
    } else if (value.IsInteger() || value.IsBoolean()) {
      b.Integers[i] = value.AsInt64();
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &b.Integers[i];
    } else if (value.IsFloat()) {
      b.Floats[i] = value.AsFloat();
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &b.Floats[i];
    } else if (value.IsDateTime()) {
      int32_t micro = 0;
      // The microseconds are discarded, so only whole seconds reach the server, matching what
      // DateTimeValue reads back.
      const std::tm t = DateTimeToTm(value.AsDateTime(), micro);
      MYSQL_TIME& time = b.Times[i];
      time = MYSQL_TIME{};
      time.year = unsigned(t.tm_year + 1900);
      time.month = unsigned(t.tm_mon + 1);
      time.day = unsigned(t.tm_mday);
      time.hour = unsigned(t.tm_hour);
      time.minute = unsigned(t.tm_min);
      time.second = unsigned(t.tm_sec);
      time.time_type = MYSQL_TIMESTAMP_DATETIME;
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &time;
    } else {
      const std::string& text = *value.TextIf();
      b.ParamLengths[i] = text.size();
      bind.buffer_type = MYSQL_TYPE_STRING;
      // The bind points at the caller's string without copying it, so AValues must stay alive
      // until mysql_stmt_execute returns.
      bind.buffer = const_cast<char*>(text.data());
      bind.buffer_length = text.size();
      bind.length = &b.ParamLengths[i];
    }
  }
  // A statement without parameters skips binding.
  if (count && mysql_stmt_bind_param(fHandle, b.Params.data())) RaiseStatementError(fHandle);
  if (mysql_stmt_execute(fHandle)) RaiseStatementError(fHandle);
  if (!b.Fields.empty()) {
    // Buffers the whole result on the client, so Fetch reads from memory and the affected-row
    // count below is the number of rows for a SELECT.
    if (mysql_stmt_store_result(fHandle)) RaiseStatementError(fHandle);
    fHasResult = true;
  }
  fRowsAffected = int64_t(mysql_stmt_affected_rows(fHandle));
}

bool TMySQLPreparedStatement::Fetch(std::vector<TDBValue>& ARow) {
  if (!fHasResult) return false;
  TBuffers& b = *fBuffers;
  const int status = mysql_stmt_fetch(fHandle);
  if (status == MYSQL_NO_DATA) {
    FreeResult();
    return false;
  }
  // A status of 1 means the fetch failed, while MYSQL_DATA_TRUNCATED still delivers a row.
  if (status == 1) RaiseStatementError(fHandle);
  const bool truncated = status == MYSQL_DATA_TRUNCATED;
  ARow.clear();
  ARow.reserve(fColumns.size());
  for (size_t i = 0; i < fColumns.size(); ++i) {
    if (b.Nulls[i]) {
      ARow.emplace_back();
      continue;
    }
    switch (fColumns[i].Kind) {
      case TDBFieldKind::fkInteger: ARow.emplace_back(b.ResultIntegers[i]); break;
      case TDBFieldKind::fkFloat: ARow.emplace_back(b.ResultFloats[i]); break;
      case TDBFieldKind::fkTimeStamp: {
        const MYSQL_TIME& t = b.ResultTimes[i];
        // A TIME value gets the date 1900-01-01, like the text path.
        if (t.time_type == MYSQL_TIMESTAMP_TIME)
          ARow.push_back(DateTimeValue(1900, 1, 1, int(t.hour), int(t.minute), int(t.second)));
        else
          ARow.push_back(
              DateTimeValue(int(t.year), int(t.month), int(t.day), int(t.hour), int(t.minute), int(t.second)));
        break;
      }
      default: {
        const size_t length = b.Lengths[i];
        // Lengths holds the full length even when the value was cut off. Example: a 10000-byte
        // value in a 4096-byte buffer grows the buffer to 10000, fetches the column again from
        // offset 0, and binds again so later rows use the larger buffer.
        if (truncated && length > b.Data[i].size()) {  // read the whole value, and make room for the next rows
          b.Data[i].resize(length);
          MYSQL_BIND& bind = b.Results[i];
          bind.buffer = b.Data[i].data();
          bind.buffer_length = length;
          if (mysql_stmt_fetch_column(fHandle, &bind, unsigned(i), 0)) RaiseStatementError(fHandle);
          if (mysql_stmt_bind_result(fHandle, b.Results.data())) RaiseStatementError(fHandle);
        }
        ARow.emplace_back(std::string(b.Data[i].data(), length));
        break;
      }
    }
  }
  return true;
}

// Does nothing without a stored result, so both Execute and the end of Fetch may call it.
void TMySQLPreparedStatement::FreeResult() noexcept {
  if (!fHasResult) return;
  fHasResult = false;
  mysql_stmt_free_result(fHandle);
}

// ---------------------------------------------------------------------------------------------
// Text statement

TMySQLTextStatement::TMySQLTextStatement(MYSQL* AConnection, const TSQLParameterScan& AScan)
    : fConnection(AConnection), fScan(AScan) {}

TMySQLTextStatement::~TMySQLTextStatement() { FreeResult(); }

// Writes AValue as an SQL literal in place of a placeholder.
void TMySQLTextStatement::AppendLiteral(std::string& ASQL, const TDBValue& AValue) const {
  if (AValue.IsNull()) {
    ASQL += "NULL";
  } else if (AValue.IsInteger() || AValue.IsBoolean()) {
    ASQL += std::to_string(AValue.AsInt64());
  } else if (AValue.IsFloat()) {
    char text[32];
    // %.17g prints enough digits for the double to read back identically: 0.1 prints as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", AValue.AsFloat());
    ASQL += text;
  } else if (AValue.IsDateTime()) {
    // Whole seconds, as the prepared form binds them.
    ASQL += '\'';
    ASQL += DateTimeToText(std::chrono::floor<std::chrono::seconds>(AValue.AsDateTime()));
    ASQL += '\'';
  } else {
    const std::string& text = *AValue.TextIf();
    const size_t start = ASQL.size();
    // mysql_real_escape_string needs up to 2n+1 bytes; the quotes make it 2n+3. Example: "it's"
    // reserves 11 bytes, escapes to 5 bytes (it\'s), and the string is trimmed to the quote plus
    // those 5 before the closing quote is added.
    ASQL.resize(start + text.size() * 2 + 3);
    ASQL[start] = '\'';
    const unsigned long length = mysql_real_escape_string(fConnection, ASQL.data() + start + 1, text.data(), text.size());
    ASQL.resize(start + 1 + length);
    ASQL += '\'';
  }
}

// Substitutes one literal per placeholder of fScan.PositionalSQL: the text up to Offsets[i] is
// copied, the literal is written, and the one placeholder character is skipped.
void TMySQLTextStatement::Execute(const TDBValueRefs& AValues) {
  FreeResult();
  if (AValues.size() != fScan.Offsets.size())
    throw EDatabaseError("Statement expects " + std::to_string(fScan.Offsets.size()) + " parameters, got " +
                         std::to_string(AValues.size()));
  const std::string& positional = fScan.PositionalSQL;
  std::string sql;
  sql.reserve(positional.size() + 16 * AValues.size());
  // Every occurrence of a name has the same value: its literal is written once and copied.
  constexpr size_t cNotWritten = std::string::npos;
  // Holds one entry per name, indexed by NameIndexes.
  std::vector<std::pair<size_t, size_t>> literals(fScan.Names.size(), {cNotWritten, 0});  // offset, length
  size_t from = 0;
  for (size_t i = 0; i < AValues.size(); ++i) {
    sql.append(positional, from, fScan.Offsets[i] - from);
    auto& [offset, length] = literals[fScan.NameIndexes[i]];
    // Only the first occurrence of a name reads its value; later occurrences copy those bytes from
    // sql, and the values given for them are not read.
    if (offset == cNotWritten) {
      offset = sql.size();
      AppendLiteral(sql, *AValues[i]);
      length = sql.size() - offset;
    } else {
      sql.append(sql, offset, length);
    }
    from = fScan.Offsets[i] + 1;
  }
  sql.append(positional, from, std::string::npos);
  // Query errors are reported from the connection, since the text protocol has no statement
  // handle.
  if (mysql_real_query(fConnection, sql.data(), sql.size())) RaiseConnectionError(fConnection);
  fResult = mysql_store_result(fConnection);
  if (!fResult) {
    // A null store with a nonzero field count means the result could not be read. A zero field
    // count means a statement without a result set.
    if (mysql_field_count(fConnection) != 0) RaiseConnectionError(fConnection);
    fColumns.clear();
    fRowsAffected = int64_t(mysql_affected_rows(fConnection));
    return;
  }
  fColumns = ColumnsOf(mysql_fetch_fields(fResult), mysql_num_fields(fResult));
  // For a result set, RowsAffected is the number of rows it holds.
  fRowsAffected = int64_t(mysql_num_rows(fResult));
}

bool TMySQLTextStatement::Fetch(std::vector<TDBValue>& ARow) {
  if (!fResult) return false;
  const MYSQL_ROW row = mysql_fetch_row(fResult);
  if (!row) {
    FreeResult();
    return false;
  }
  // Byte lengths are used rather than NUL terminators, so values containing zero bytes are kept
  // whole.
  const unsigned long* lengths = mysql_fetch_lengths(fResult);
  const MYSQL_FIELD* fields = mysql_fetch_fields(fResult);
  ARow.clear();
  ARow.reserve(fColumns.size());
  for (size_t i = 0; i < fColumns.size(); ++i) ARow.push_back(TextValue(row[i], lengths[i], fields[i]));
  return true;
}

// Does nothing without a result, so the destructor, Execute and the end of Fetch may all call it.
void TMySQLTextStatement::FreeResult() noexcept {
  if (!fResult) return;
  mysql_free_result(fResult);
  fResult = nullptr;
}
