/*
 * Holds the shared, non-abstract parts of the database object model. Connector helpers turn names
 * into SQL and parameter identifiers, work out the answer time-out and build the database address.
 * The base connection's factories return null. Field-kind predicates map TDBFieldKind values onto
 * broad groups. The record set base finds fields and parameters by name, range-checks access by
 * index, and raises on every editing operation. FindParam keeps a lazily extended,
 * case-insensitive index over fParams. AddParam only appends, so the next look-up brings the index
 * up to date, and ClearParams resets it.
 */
#include "database/SystemConnectors.h"

#include <algorithm>

#include "runtime/StringUtils.h"

namespace {

// Works byte by byte, so a multi-byte UTF-8 character becomes several underscores. For example,
// "a-b c" gives "a_b_c".
std::string ReplaceNonIdentifierChars(std::string_view AName) {
  std::string result(AName);
  for (char& c : result) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!keep) c = '_';
  }
  return result;
}

// Splits by the platform string list's delimited-text rules: items separated by ADelimiter; an
// item starting with a double quote runs to the closing quote ("" inside stands for one quote).
std::vector<std::string> SplitDelimitedText(std::string_view AText, char ADelimiter) {
  std::vector<std::string> items;
  size_t i = 0;
  // The "<=" test lets an empty text still yield one empty item, so "" gives {""}.
  while (i <= AText.size()) {
    std::string item;
    if (i < AText.size() && AText[i] == '"') {
      ++i;
      while (i < AText.size()) {
        if (AText[i] == '"') {
          if (i + 1 < AText.size() && AText[i + 1] == '"') {
            item.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(AText[i++]);
      }
      while (i < AText.size() && AText[i] != ADelimiter) item.push_back(AText[i++]);
    } else {
      while (i < AText.size() && AText[i] != ADelimiter) item.push_back(AText[i++]);
    }
    items.push_back(std::move(item));
    if (i >= AText.size()) break;
    ++i;  // the delimiter
    // A delimiter at the very end adds an empty final item, so "a." gives {"a", ""}.
    if (i == AText.size()) {
      items.emplace_back();
      break;
    }
  }
  return items;
}

template <class TItem>
TItem* FindByName(const std::vector<std::unique_ptr<TItem>>& AItems, std::string_view AName) {
  // Linear search that returns the first case-insensitive match, so of two items with the same
  // name the earlier one wins.
  for (const auto& item : AItems)
    if (SameText(item->Name, AName)) return item.get();
  return nullptr;
}

[[noreturn]] void RaiseNotSupported(std::string_view AOperation) {
  throw EDatabaseError("Record set operation not supported: " + std::string(AOperation));
}

}  // namespace

std::string StripQuoteMarks(std::string_view AName) {
  // The two ends are stripped independently, so they need not match: "'x\"" gives "x". A lone "\""
  // loses its only character to the prefix step, and the suffix step then sees an empty view.
  if (!AName.empty() && (AName.front() == '"' || AName.front() == '\'')) AName.remove_prefix(1);
  if (!AName.empty() && (AName.back() == '"' || AName.back() == '\'')) AName.remove_suffix(1);
  return std::string(AName);
}

TDatabaseServiceConnector::TDatabaseServiceConnector() = default;

std::unique_ptr<TDatabaseServiceConnection> TDatabaseServiceConnector::CreateConnection() {
  // ConnectionClass lets a subclass connector produce its own connection type without overriding
  // this method.
  if (ConnectionClass) return ConnectionClass(*this);
  return std::make_unique<TDatabaseServiceConnection>(*this);
}

int32_t TDatabaseServiceConnector::AnswerTimeout() const {
  if (DBStatementTimeout <= 0) return 0;
  // A lock wait must finish before the statement's answer time-out does. With 30 s and 10 s this
  // gives max(30, 15) = 30; with 10 s and 10 s it gives 15. A lock wait of 0 leaves the statement
  // time-out as it is.
  return DBLockWaitTimeout > 0 ? std::max(DBStatementTimeout, DBLockWaitTimeout + 5) : DBStatementTimeout;
}

std::string TDatabaseServiceConnector::GetSQLID(std::string_view AName) const {
  if (DBIdentifierLeftQuote.empty() || DBIdentifierRightQuote.empty()) return ReplaceNonIdentifierChars(AName);
  std::string result;
  // Splitting honours quoted parts, so "\"a.b\".c" becomes the parts "a.b" and "c" and is written
  // as "\"a.b\".\"c\"".
  for (const auto& part : SplitDelimitedText(AName, DBSchemaDelimiter)) {
    if (!result.empty()) result.push_back(DBSchemaDelimiter);
    result += DBIdentifierLeftQuote + part + DBIdentifierRightQuote;
  }
  return result;
}

std::string TDatabaseServiceConnector::GetSQLParameterID(std::string_view AName) const {
  if (DBParameterLeftQuote.empty() || DBParameterRightQuote.empty()) return ReplaceNonIdentifierChars(AName);
  return DBParameterLeftQuote + std::string(AName) + DBParameterRightQuote;
}

TSQLDialect TDatabaseServiceConnector::Dialect() const { throw EDatabaseError("This connector has no SQL dialect"); }

std::string TDatabaseServiceConnector::GetDBAddress() const {
  if (DBLocation.empty()) return DBName;
  return DBLocation + "/" + DBName;
}

std::string ValidateSQL(TDatabaseServiceConnection*, std::string_view ASQL) { return std::string(ASQL); }

std::unique_ptr<TAnyDBRecordset> TDatabaseServiceConnection::CreateDBRecordset(std::string_view, std::string_view,
                                                                               void*, bool) {
  return nullptr;
}

std::unique_ptr<TAnyDBTransaction> TDatabaseServiceConnection::CreateDBTransaction() { return nullptr; }

bool TAnyDBField::IsNumeric() const {
  const auto k = Kind();
  return k == TDBFieldKind::fkInteger || k == TDBFieldKind::fkFloat || k == TDBFieldKind::fkCurrency;
}

bool TAnyDBField::IsDateTime() const {
  const auto k = Kind();
  return k == TDBFieldKind::fkDate || k == TDBFieldKind::fkTime || k == TDBFieldKind::fkTimeStamp;
}

// The comparison upper-cases the name, so any letter case of the name matches.
bool TAnyDBField::IsVLDGUID() const { return UpperCase(Name) == "VLD$GUID"; }

TAnyDBRecordset::TAnyDBRecordset(TDatabaseServiceConnection* aConnection, void* aProvider,
                                 std::string aDatasourceName)
    : Connection(aConnection), DatasourceName(std::move(aDatasourceName)), Provider(aProvider) {}

TAnyDBRecordset::~TAnyDBRecordset() = default;

void TAnyDBRecordset::SetProperty_Active(bool AValue) {
  // Returning early when the state already matches keeps an open record set from being reopened,
  // and a closed one from being closed twice.
  if (AValue == GetProperty_Active()) return;
  if (AValue)
    Open();
  else
    Close();
}

TDatabaseCapabilities TAnyDBRecordset::GetProperty_Capabilities() const {
  return Connection ? Connection->Capabilities() : 0;
}

TAnyDBField* TAnyDBRecordset::FindField(std::string_view AName) const { return FindByName(fFields, AName); }

TAnyDBParameter* TAnyDBRecordset::FindParam(std::string_view AName) const {
  // Lists of up to eight parameters are scanned directly and leave the index untouched. Longer
  // lists use the index.
  constexpr size_t cSearchedInPlace = 8;
  if (fParams.size() <= cSearchedInPlace) return FindByName(fParams, AName);
  // Reaching this point requires fParams to have shrunk without ClearParams. The index is then
  // rebuilt from the first parameter.
  if (fIndexedParams > fParams.size()) {  // the list was emptied behind the index's back
    fParamIndex.clear();
    fIndexedParams = 0;
  }
  for (; fIndexedParams < fParams.size(); ++fIndexedParams)
    fParamIndex.try_emplace(fParams[fIndexedParams]->Name, fIndexedParams);
  const auto found = fParamIndex.find(AName);
  return found == fParamIndex.end() ? nullptr : fParams[found->second].get();
}

void TAnyDBRecordset::ClearParams() {
  fParams.clear();
  fParamIndex.clear();
  fIndexedParams = 0;
}

void TAnyDBRecordset::AddParam(std::unique_ptr<TAnyDBParameter> AParam) { fParams.push_back(std::move(AParam)); }

TAnyDBParameter& TAnyDBRecordset::Param(int32_t AIndex) const {
  // The range is checked on the signed value before the cast, so a negative index raises instead
  // of wrapping to a huge size_t.
  if (AIndex < 0 || AIndex >= ParamCount()) throw EDatabaseError("Param index out of range: " + std::to_string(AIndex));
  return *fParams[size_t(AIndex)];
}

TAnyDBField& TAnyDBRecordset::Field(int32_t AIndex) const {
  if (AIndex < 0 || AIndex >= FieldCount()) throw EDatabaseError("Field index out of range: " + std::to_string(AIndex));
  return *fFields[size_t(AIndex)];
}

TAnyDBField& TAnyDBRecordset::FieldByName(std::string_view AName) const {
  if (auto* field = FindField(AName)) return *field;
  throw EDatabaseError("Field not found : \"" + std::string(AName) + "\"");
}

TAnyDBParameter& TAnyDBRecordset::ParamByName(std::string_view AName) const {
  if (auto* param = FindParam(AName)) return *param;
  throw EDatabaseError("Param not found : \"" + std::string(AName) + "\"");
}

// Each editing operation raises EDatabaseError naming itself, for example "Record set operation
// not supported: Append".
void TAnyDBRecordset::Append() { RaiseNotSupported("Append"); }
void TAnyDBRecordset::Delete() { RaiseNotSupported("Delete"); }
void TAnyDBRecordset::Edit() { RaiseNotSupported("Edit"); }
void TAnyDBRecordset::Insert() { RaiseNotSupported("Insert"); }
void TAnyDBRecordset::Cancel() { RaiseNotSupported("Cancel"); }
void TAnyDBRecordset::Post() { RaiseNotSupported("Post"); }
