/*
 * Models an ACLData table in memory so that SQL Server and Oracle statement texts can run without
 * a server. Each text is tokenized, parsed by the dialect's rules into statements, and executed
 * against the shared rows. Errors are raised as EDBStatementError, with messages in the style of
 * the dialect. TModelConnection hands out recordsets and transactions, and each open, execute,
 * start, commit and rollback is first passed to OnStep (which may throw) and journaled before the
 * database acts on it. TModelDatabase serializes callers with one mutex and lets one connection at
 * a time own an open transaction, while the others wait up to cLockWait for their turn. A change
 * that fails puts back the rows it began with, and a rollback puts back the snapshot taken when
 * the transaction began.
 */
#include "acl/ACLModelConnection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "database/DatabaseErrors.h"
#include "database/DatabaseSchema.h"
#include "database/StreamedRecordset.h"
#include "runtime/StringUtils.h"

namespace {

// Every model error is a statement error with code 0, whatever dialect message it imitates, so
// callers classify it the same way in both dialects; [[noreturn]] lets parser and evaluator
// functions end on a Fail call without a return.
[[noreturn]] void Fail(const std::string& AMessage) { throw EDBStatementError(AMessage, "EModelSQLError", 0); }

// Every other dialect follows the Oracle branches throughout this file; the TModelDatabase
// constructor admits only SQL Server and Oracle.
bool IsSQLServer(TSQLDialect ADialect) { return ADialect == TSQLDialect::sdSQLServer; }

// ---- the table

constexpr std::array<std::string_view, 6> cColumns = {"ObjectGUID",   "ObjectType",  "TrusteeType",
                                                      "TrusteeGUID",  "AccessRights", "LastModifiedAt"};
// These values index both cColumns and each TRow, so their order must stay the same as the order
// of cColumns.
enum TColumn : size_t { coObjectGUID, coObjectType, coTrusteeType, coTrusteeGUID, coAccessRights, coLastModifiedAt };

using TRow = std::vector<TDBValue>;

// Names are matched with SameText; an unknown name yields nullopt, which ColumnOf turns into the
// dialect's invalid-column error.
std::optional<size_t> ColumnIndex(std::string_view AName) {
  for (size_t i = 0; i < cColumns.size(); ++i)
    if (SameText(cColumns[i], AName)) return i;
  return std::nullopt;
}

}  // namespace

// Exists turns false after DROP TABLE, and from then on every statement that needs the table fails
// as if it were missing. The struct is copied whole for the snapshots that undo a failed change or
// a rollback.
struct TModelDatabase::TState {
  bool Exists = true;
  std::vector<TRow> Rows;
};

namespace {

// ---- tokens

enum class TTokenKind { tkWord, tkNumber, tkString, tkParam, tkSysVar, tkSymbol, tkEnd };

struct TToken {
  TTokenKind Kind;
  std::string Text;  // words as written; parameters without ":"; system variables upper-cased
};

bool IsNameStart(char AChar) { return std::isalpha(static_cast<unsigned char>(AChar)) || AChar == '_'; }
bool IsNameChar(char AChar) { return std::isalnum(static_cast<unsigned char>(AChar)) || AChar == '_' || AChar == '$' || AChar == '#'; }

// Drops whitespace and comments and always appends one tkEnd token, so the parser can look past
// the last real token without bounds checks. For example, "ObjectGUID = :g" becomes the word
// ObjectGUID, the symbol "=", the parameter g, and then the end token.
std::vector<TToken> Tokenize(std::string_view ASQL) {
  std::vector<TToken> tokens;
  size_t i = 0;
  auto word = [&](size_t AFrom) {
    size_t end = AFrom;
    while (end < ASQL.size() && IsNameChar(ASQL[end])) ++end;
    return end;
  };
  while (i < ASQL.size()) {
    const char c = ASQL[i];
    const char next = i + 1 < ASQL.size() ? ASQL[i + 1] : '\0';
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && next == '-') {
      // A line comment runs to the next newline; when there is none, find returns npos, and the
      // min clamps the position to the end of the text.
      i = std::min(ASQL.find('\n', i), ASQL.size());
    } else if (c == '/' && next == '*') {
      const size_t end = ASQL.find("*/", i + 2);
      if (end == std::string_view::npos) Fail("Unterminated comment");
      i = end + 2;
    } else if (IsNameStart(c)) {
      const size_t end = word(i);
      tokens.push_back({TTokenKind::tkWord, std::string(ASQL.substr(i, end - i))});
      i = end;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t end = i;
      while (end < ASQL.size() && std::isdigit(static_cast<unsigned char>(ASQL[end]))) ++end;
      tokens.push_back({TTokenKind::tkNumber, std::string(ASQL.substr(i, end - i))});
      i = end;
    } else if (c == '\'') {
      std::string text;
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= ASQL.size()) Fail("Unclosed quotation mark");
        if (ASQL[j] == '\'') {
          if (j + 1 < ASQL.size() && ASQL[j + 1] == '\'') {
            text += '\'';
            ++j;
            continue;
          }
          break;
        }
        text += ASQL[j];
      }
      tokens.push_back({TTokenKind::tkString, text});
      i = j + 1;
    } else if (c == ':' && IsNameStart(next)) {
      const size_t end = word(i + 1);
      tokens.push_back({TTokenKind::tkParam, std::string(ASQL.substr(i + 1, end - i - 1))});
      i = end;
    } else if (c == '@' && next == '@' && i + 2 < ASQL.size() && IsNameStart(ASQL[i + 2])) {
      const size_t end = word(i + 2);
      tokens.push_back({TTokenKind::tkSysVar, "@@" + UpperCase(ASQL.substr(i + 2, end - i - 2))});
      i = end;
    } else {
      // Two-character operators are tried first, so that "<>" is one token rather than "<"
      // followed by ">".
      const std::string_view two = ASQL.substr(i, 2);
      if (two == "<>" || two == "!=" || two == ">=" || two == "<=") {
        tokens.push_back({TTokenKind::tkSymbol, std::string(two)});
        i += 2;
      } else if (std::string_view("(),;.*=<>&|~+-%").find(c) != std::string_view::npos) {
        tokens.push_back({TTokenKind::tkSymbol, std::string(1, c)});
        ++i;
      } else {
        Fail("Unexpected character '" + std::string(1, c) + "'");
      }
    }
  }
  tokens.push_back({TTokenKind::tkEnd, ""});
  return tokens;
}

// ---- syntax tree

struct TExpr;
using TExprPtr = std::unique_ptr<TExpr>;

struct TExpr {
  enum TKind { ekColumn, ekParam, ekNumber, ekString, ekUnary, ekBinary, ekIn, ekBetween, ekBitAnd, ekNow, ekRowNumber,
               ekRowCount };
  TKind Kind;
  std::string Name;   // column, parameter or operator
  std::string Table;  // the qualifier of a column
  int64_t Number = 0;
  std::vector<TExprPtr> Args;   // operands; IN: the value, then the list; BETWEEN: value, low, high
  std::vector<TExprPtr> Order;  // ROW_NUMBER's ORDER BY
};

struct TSelect;

// When Expr is null and StarTable is empty, the item is a bare "*" that expands to every column of
// the source.
struct TSelectItem {
  TExprPtr Expr;  // null for a star
  std::string Alias;
  std::string StarTable;  // "t" for t.*
};

// Exactly one of Table and Derived is set; Select stores Table as "ACLData" whatever case the text
// used.
struct TSource {
  std::string Table;
  std::unique_ptr<TSelect> Derived;
  std::string Alias;
};

struct TSelect {
  bool Distinct = false;
  TExprPtr Top;
  std::vector<TSelectItem> Items;
  TSource From;
  TExprPtr Where;
};

// Only the fields that the kind uses are filled: Select for skSelect, Assignments and Condition
// for UPDATE, Assignments for INSERT, Condition and Body for IF, and Body for a block.
struct TStatement {
  enum TKind { skSelect, skUpdate, skInsert, skIf, skBlock, skDropTable };
  TKind Kind;
  std::unique_ptr<TSelect> Select;
  std::vector<std::pair<size_t, TExprPtr>> Assignments;  // UPDATE SET, INSERT (column, value)
  TExprPtr Condition;                                    // UPDATE WHERE, IF
  std::vector<TStatement> Body;                          // IF, BEGIN ... END
};

// ---- parser

constexpr std::string_view cReserved[] = {
    "SELECT", "FROM",  "WHERE",  "AND",  "OR",    "NOT",   "IN",    "BETWEEN", "AS",    "ON",    "SET",
    "VALUES", "INTO",  "UPDATE", "INSERT", "IF",  "THEN",  "END",   "BEGIN",   "ORDER", "BY",    "DISTINCT",
    "TOP",    "OVER",  "DROP",   "TABLE", "LIMIT", "UNION", "GROUP", "HAVING",  "JOIN",  "OFFSET", "FETCH",
    "DUPLICATE", "KEY", "ELSE"};

// A recursive-descent parser over the token list; fPos never moves past the final tkEnd token, so
// Peek is always valid.
class TParser {
 public:
  TParser(std::string_view ASQL, TSQLDialect ADialect) : fTokens(Tokenize(ASQL)), fDialect(ADialect) {}

  // On Oracle, the text must hold exactly one statement with no trailing ";", or one BEGIN ... END
  // block followed by ";"; "UPDATE ACLData SET ... ;" therefore fails with ORA-00911. On SQL
  // Server, any number of statements may follow each other, separated by optional semicolons, but
  // an empty text fails.
  std::vector<TStatement> Script() {
    std::vector<TStatement> statements;
    if (!IsSQLServer(fDialect)) {
      // Oracle runs one statement per call: an SQL statement without ";", or one PL/SQL block.
      if (IsWord("IF")) Fail("ORA-00900: invalid SQL statement");
      if (IsWord("BEGIN")) {
        statements.push_back(Block());
        Expect(";");
      } else {
        statements.push_back(Statement());
        if (IsSymbol(";")) Fail("ORA-00911: invalid character");
      }
      ExpectEnd();
      return statements;
    }
    while (Peek().Kind != TTokenKind::tkEnd) {
      if (Accept(";")) continue;
      statements.push_back(Statement());
    }
    if (statements.empty()) Fail("Empty statement");
    return statements;
  }

 private:
  // Lookahead past the end is clamped to the last token, so Peek(2) near the end yields tkEnd
  // instead of reading out of range.
  const TToken& Peek(size_t AAhead = 0) const { return fTokens[std::min(fPos + AAhead, fTokens.size() - 1)]; }
  TToken Next() {
    TToken token = Peek();
    if (fPos < fTokens.size() - 1) ++fPos;
    return token;
  }
  bool IsWord(std::string_view AWord, size_t AAhead = 0) const {
    return Peek(AAhead).Kind == TTokenKind::tkWord && SameText(Peek(AAhead).Text, AWord);
  }
  bool IsSymbol(std::string_view ASymbol) const {
    return Peek().Kind == TTokenKind::tkSymbol && Peek().Text == ASymbol;
  }
  bool Accept(std::string_view ASymbol) {
    if (!IsSymbol(ASymbol)) return false;
    Next();
    return true;
  }
  bool AcceptWord(std::string_view AWord) {
    if (!IsWord(AWord)) return false;
    Next();
    return true;
  }
  [[noreturn]] void SyntaxError() const {
    const TToken& token = Peek();
    Fail(token.Kind == TTokenKind::tkEnd ? "Incorrect syntax: unexpected end of statement"
                                         : "Incorrect syntax near '" + token.Text + "'");
  }
  void Expect(std::string_view ASymbol) {
    if (!Accept(ASymbol)) SyntaxError();
  }
  void ExpectWord(std::string_view AWord) {
    if (!AcceptWord(AWord)) SyntaxError();
  }
  void ExpectEnd() const {
    if (Peek().Kind != TTokenKind::tkEnd) SyntaxError();
  }
  // Name and the optional-alias checks in Select both use this list, so a following keyword such
  // as WHERE is never taken as a table alias.
  static bool Reserved(const std::string& AWord) {
    for (auto word : cReserved)
      if (SameText(word, AWord)) return true;
    return false;
  }
  // A name that is no reserved word.
  std::string Name() {
    if (Peek().Kind != TTokenKind::tkWord || Reserved(Peek().Text)) SyntaxError();
    return Next().Text;
  }
  // ACLData is the only table the model knows; any other name fails with the dialect's
  // missing-object error.
  void ExpectTable() {
    const std::string name = Name();
    if (!SameText(name, "ACLData")) Fail(IsSQLServer(fDialect) ? "Invalid object name '" + name + "'"
                                                               : "ORA-00942: table or view does not exist");
  }
  size_t ColumnOf(const std::string& AName) const {
    const auto index = ColumnIndex(AName);
    if (!index) Fail(IsSQLServer(fDialect) ? "Invalid column name '" + AName + "'"
                                           : "ORA-00904: \"" + UpperCase(AName) + "\": invalid identifier");
    return *index;
  }

  // SELECT is only peeked, not consumed, because Select expects to read the word itself;
  // SyntaxError is [[noreturn]], so no return is needed after it.
  TStatement Statement() {
    if (IsWord("SELECT")) return {TStatement::skSelect, Select(), {}, {}, {}};
    if (AcceptWord("UPDATE")) return Update();
    if (AcceptWord("INSERT")) return Insert();
    if (IsWord("IF")) return If();
    if (IsWord("BEGIN")) return Block();
    if (AcceptWord("DROP")) {
      ExpectWord("TABLE");
      ExpectTable();
      return {TStatement::skDropTable, {}, {}, {}, {}};
    }
    SyntaxError();
  }

  // BEGIN statements END (T-SQL: ";" optional; PL/SQL: every statement ends with ";", no SELECT).
  TStatement Block() {
    // On SQL Server, a SELECT inside a block parses, but Execute later rejects it, because only a
    // SELECT that stands alone in the text returns rows.
    ExpectWord("BEGIN");
    TStatement block{TStatement::skBlock, {}, {}, {}, {}};
    while (!IsWord("END")) {
      if (IsSQLServer(fDialect) && Accept(";")) continue;
      if (!IsSQLServer(fDialect) && IsWord("SELECT"))
        Fail("PLS-00428: an INTO clause is expected in this SELECT statement");
      block.Body.push_back(Statement());
      if (!IsSQLServer(fDialect)) Expect(";");
    }
    ExpectWord("END");
    // A block with no statements is rejected as a syntax error in both dialects.
    if (block.Body.empty()) SyntaxError();
    return block;
  }

  // T-SQL: IF condition statement. PL/SQL: IF condition THEN statements END IF.
  TStatement If() {
    ExpectWord("IF");
    // On SQL Server the body is a single statement, so running several statements under one
    // condition needs IF cond BEGIN ... END.
    TStatement result{TStatement::skIf, {}, {}, Condition(), {}};
    if (IsSQLServer(fDialect)) {
      result.Body.push_back(Statement());
      return result;
    }
    ExpectWord("THEN");
    while (!IsWord("END")) {
      result.Body.push_back(Statement());
      Expect(";");
    }
    ExpectWord("END");
    ExpectWord("IF");
    if (result.Body.empty()) SyntaxError();
    return result;
  }

  TStatement Update() {
    ExpectTable();
    TStatement update{TStatement::skUpdate, {}, {}, {}, {}};
    ExpectWord("SET");
    do {
      const size_t column = ColumnOf(Name());
      Expect("=");
      update.Assignments.emplace_back(column, Expression());
    } while (Accept(","));
    // Without a WHERE clause, Condition stays null and the update applies to every row.
    if (AcceptWord("WHERE")) update.Condition = Condition();
    return update;
  }

  TStatement Insert() {
    ExpectWord("INTO");
    ExpectTable();
    std::vector<size_t> columns;
    Expect("(");
    do columns.push_back(ColumnOf(Name()));
    while (Accept(","));
    Expect(")");
    ExpectWord("VALUES");
    Expect("(");
    TStatement insert{TStatement::skInsert, {}, {}, {}, {}};
    // One value is read for each listed column: too few values fail at Expect(",") and too many
    // fail at Expect(")").
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) Expect(",");
      insert.Assignments.emplace_back(columns[i], Expression());
    }
    Expect(")");
    return insert;
  }

  std::unique_ptr<TSelect> Select() {
    ExpectWord("SELECT");
    auto select = std::make_unique<TSelect>();
    select->Distinct = AcceptWord("DISTINCT");
    // TOP is accepted only on SQL Server, and only in the parenthesized form TOP (n).
    if (IsSQLServer(fDialect) && AcceptWord("TOP")) {
      Expect("(");
      select->Top = Expression();
      Expect(")");
    }
    do {
      TSelectItem item;
      if (Accept("*")) {
      } else if (Peek().Kind == TTokenKind::tkWord && Peek(1).Text == "." && Peek(2).Text == "*") {
        item.StarTable = Next().Text;
        Next();
        Next();
      } else {
        item.Expr = Expression();
        if (AcceptWord("AS")) item.Alias = Name();
      }
      select->Items.push_back(std::move(item));
    } while (Accept(","));
    ExpectWord("FROM");
    if (Accept("(")) {
      select->From.Derived = Select();
      Expect(")");
      const bool as = AcceptWord("AS");
      // Oracle rejects AS before a table alias, while SQL Server requires an alias on a derived
      // table.
      if (as && !IsSQLServer(fDialect)) Fail("ORA-00933: SQL command not properly ended");
      if (as || (Peek().Kind == TTokenKind::tkWord && !Reserved(Peek().Text))) select->From.Alias = Name();
      if (select->From.Alias.empty() && IsSQLServer(fDialect))
        Fail("Incorrect syntax: a derived table needs a correlation name");
    } else {
      ExpectTable();
      select->From.Table = "ACLData";
      if (IsWord("AS") && !IsSQLServer(fDialect)) Fail("ORA-00933: SQL command not properly ended");
      AcceptWord("AS");
      if (Peek().Kind == TTokenKind::tkWord && !Reserved(Peek().Text)) select->From.Alias = Name();
    }
    if (AcceptWord("WHERE")) select->Where = Condition();
    return select;
  }

  // ---- expressions, lowest precedence first

  TExprPtr Condition() { return Or(); }
  // Conditions and values share one precedence ladder: OR, then AND, then NOT, then one
  // comparison, IN or BETWEEN, then & | + - at a single level, then unary operators, then
  // primaries.
  TExprPtr Expression() { return Or(); }

  static TExprPtr Binary(std::string AOperator, TExprPtr ALeft, TExprPtr ARight) {
    auto expr = std::make_unique<TExpr>(TExpr{TExpr::ekBinary, std::move(AOperator), {}, 0, {}, {}});
    expr->Args.push_back(std::move(ALeft));
    expr->Args.push_back(std::move(ARight));
    return expr;
  }

  TExprPtr Or() {
    TExprPtr left = And();
    while (AcceptWord("OR")) left = Binary("OR", std::move(left), And());
    return left;
  }

  TExprPtr And() {
    TExprPtr left = Not();
    while (AcceptWord("AND")) left = Binary("AND", std::move(left), Not());
    return left;
  }

  TExprPtr Not() {
    if (!AcceptWord("NOT")) return Predicate();
    auto expr = std::make_unique<TExpr>(TExpr{TExpr::ekUnary, "NOT", {}, 0, {}, {}});
    // NOT recurses into itself, so "NOT NOT x" nests two unary nodes.
    expr->Args.push_back(Not());
    return expr;
  }

  TExprPtr Predicate() {
    TExprPtr left = Bits();
    for (std::string_view op : {"=", "<>", "!=", ">", "<", ">=", "<="})
      if (Accept(op)) return Binary(std::string(op), std::move(left), Bits());
    if (AcceptWord("IN")) {
      auto in = std::make_unique<TExpr>(TExpr{TExpr::ekIn, {}, {}, 0, {}, {}});
      in->Args.push_back(std::move(left));
      Expect("(");
      do in->Args.push_back(Bits());
      while (Accept(","));
      Expect(")");
      // Args holds the tested value followed by the list, so size minus 1 is the length of the
      // list; an Oracle list of 1001 items fails.
      if (!IsSQLServer(fDialect) && in->Args.size() - 1 > 1000)
        Fail("ORA-01795: maximum number of expressions in a list is 1000");
      return in;
    }
    if (AcceptWord("BETWEEN")) {
      auto between = std::make_unique<TExpr>(TExpr{TExpr::ekBetween, {}, {}, 0, {}, {}});
      between->Args.push_back(std::move(left));
      between->Args.push_back(Bits());
      // BETWEEN consumes its own AND and parses its bounds with Bits, so that AND is never read as
      // a logical AND.
      ExpectWord("AND");
      between->Args.push_back(Bits());
      return between;
    }
    return left;
  }

  // The four operators share one precedence level and fold to the left: "1 + 2 & 3" is (1 + 2) &
  // 3, which gives 3. Oracle rejects & and |, and uses the BITAND function for them instead.
  TExprPtr Bits() {
    TExprPtr left = Unary();
    for (;;) {
      std::string op = Peek().Kind == TTokenKind::tkSymbol ? Peek().Text : "";
      if (op != "&" && op != "|" && op != "+" && op != "-") return left;
      if (!IsSQLServer(fDialect) && (op == "&" || op == "|")) Fail("ORA-00911: invalid character");
      Next();
      left = Binary(op, std::move(left), Unary());
    }
  }

  TExprPtr Unary() {
    if (IsSymbol("~") || IsSymbol("-")) {
      const std::string op = Next().Text;
      if (op == "~" && !IsSQLServer(fDialect)) Fail("ORA-00911: invalid character");
      auto expr = std::make_unique<TExpr>(TExpr{TExpr::ekUnary, op, {}, 0, {}, {}});
      expr->Args.push_back(Unary());
      return expr;
    }
    return Primary();
  }

  TExprPtr Primary() {
    const TToken token = Peek();
    switch (token.Kind) {
      case TTokenKind::tkNumber:
        Next();
        return std::make_unique<TExpr>(TExpr{TExpr::ekNumber, {}, {}, std::stoll(token.Text), {}, {}});
      case TTokenKind::tkString:
        Next();
        return std::make_unique<TExpr>(TExpr{TExpr::ekString, token.Text, {}, 0, {}, {}});
      case TTokenKind::tkParam:
        Next();
        return std::make_unique<TExpr>(TExpr{TExpr::ekParam, token.Text, {}, 0, {}, {}});
      case TTokenKind::tkSysVar:
        // Only @@ROWCOUNT is known, and only on SQL Server; any other system variable is a syntax
        // error.
        if (!IsSQLServer(fDialect) || token.Text != "@@ROWCOUNT") SyntaxError();
        Next();
        return std::make_unique<TExpr>(TExpr{TExpr::ekRowCount, {}, {}, 0, {}, {}});
      case TTokenKind::tkSymbol:
        if (Accept("(")) {
          TExprPtr inner = Expression();
          Expect(")");
          return inner;
        }
        SyntaxError();
      case TTokenKind::tkWord: return Word();
      case TTokenKind::tkEnd: SyntaxError();
    }
    SyntaxError();
  }

  // A name followed by "(" is a function call. Oracle's SYSDATE and SQL%ROWCOUNT are recognized
  // before the name is treated as a column, which may be written as t.c.
  TExprPtr Word() {
    const std::string name = Name();
    if (Accept("(")) return Function(name);
    if (!IsSQLServer(fDialect) && SameText(name, "SYSDATE"))
      return std::make_unique<TExpr>(TExpr{TExpr::ekNow, {}, {}, 0, {}, {}});
    if (!IsSQLServer(fDialect) && SameText(name, "SQL") && Accept("%")) {
      if (!SameText(Name(), "ROWCOUNT")) SyntaxError();
      return std::make_unique<TExpr>(TExpr{TExpr::ekRowCount, {}, {}, 0, {}, {}});
    }
    auto column = std::make_unique<TExpr>(TExpr{TExpr::ekColumn, name, {}, 0, {}, {}});
    if (Accept(".")) {
      column->Table = name;
      column->Name = Name();
    }
    return column;
  }

  // The model knows GetDate() on SQL Server, BITAND on Oracle, and ROW_NUMBER() OVER (ORDER BY
  // ...) on both. The ORDER BY items are parsed with Bits, so ASC and DESC are not accepted and
  // numbering is always ascending.
  TExprPtr Function(const std::string& AName) {
    if (IsSQLServer(fDialect) && SameText(AName, "GetDate")) {
      Expect(")");
      return std::make_unique<TExpr>(TExpr{TExpr::ekNow, {}, {}, 0, {}, {}});
    }
    if (!IsSQLServer(fDialect) && SameText(AName, "BITAND")) {
      auto expr = std::make_unique<TExpr>(TExpr{TExpr::ekBitAnd, {}, {}, 0, {}, {}});
      expr->Args.push_back(Expression());
      Expect(",");
      expr->Args.push_back(Expression());
      Expect(")");
      return expr;
    }
    if (SameText(AName, "ROW_NUMBER")) {
      Expect(")");
      ExpectWord("OVER");
      Expect("(");
      ExpectWord("ORDER");
      ExpectWord("BY");
      auto expr = std::make_unique<TExpr>(TExpr{TExpr::ekRowNumber, {}, {}, 0, {}, {}});
      do expr->Order.push_back(Bits());
      while (Accept(","));
      Expect(")");
      return expr;
    }
    Fail(IsSQLServer(fDialect) ? "'" + AName + "' is not a recognized built-in function name"
                               : "ORA-00904: \"" + UpperCase(AName) + "\": invalid identifier");
  }

  std::vector<TToken> fTokens;
  size_t fPos = 0;
  TSQLDialect fDialect;
};

// ---- evaluation

// A relation: named columns and rows.
struct TRelation {
  std::vector<std::string> Columns;
  std::vector<TRow> Rows;
};

// The row an expression is evaluated on.
struct TRowContext {
  const TRelation* Relation = nullptr;
  const TRow* Row = nullptr;
  std::string Name;  // the alias, or the table's name
  int64_t RowNumber = 0;
};

// Runs one parsed script against the shared state. Parameters are keyed by lower-case name and
// passed through Stored, so on Oracle an empty-text parameter arrives as NULL.
class TExecutor {
 public:
  TExecutor(TSQLDialect ADialect, TModelDatabase::TState& AState, const std::map<std::string, TDBValue>& AParameters)
      : fDialect(ADialect), fState(AState) {
    for (const auto& [name, value] : AParameters) fParameters[LowerCase(name)] = Stored(value);
  }

  // RowsAffected is fRowCount after the last top-level statement. Only UPDATE and INSERT set that
  // count, so an IF that does not run, or a DROP, leaves it unchanged. For example, in "UPDATE
  // ...; IF @@ROWCOUNT = 0 INSERT ...", an update that matches no row lets the insert run, and the
  // result reports 1.
  TModelDatabase::TResult Run(const std::vector<TStatement>& AScript) {
    TModelDatabase::TResult result;
    for (const auto& statement : AScript) {
      if (statement.Kind == TStatement::skSelect) {
        if (AScript.size() != 1) Fail("The model runs a query only alone");
        TRelation rows = Select(*statement.Select);
        result.IsQuery = true;
        result.Columns = rows.Columns;
        result.Rows = std::move(rows.Rows);
        return result;
      }
      Execute(statement);
      result.RowsAffected = fRowCount;
    }
    return result;
  }

 private:
  bool SQLServer() const { return IsSQLServer(fDialect); }

  void RequireTable() const {
    if (!fState.Exists) Fail(SQLServer() ? "Invalid object name 'ACLData'" : "ORA-00942: table or view does not exist");
  }

  void Execute(const TStatement& AStatement) {
    switch (AStatement.Kind) {
      // A SELECT reaches this point only when it is nested in an IF or a block; it fails with the
      // PL/SQL message in either dialect.
      case TStatement::skSelect: Fail("PLS-00428: an INTO clause is expected in this SELECT statement");
      case TStatement::skUpdate: return Update(AStatement);
      case TStatement::skInsert: return Insert(AStatement);
      case TStatement::skIf:
        // A condition that evaluates to NULL or to a non-boolean value skips the body, just as a
        // false one does.
        if (IsTrue(Evaluate(*AStatement.Condition, {})))
          for (const auto& inner : AStatement.Body) Execute(inner);
        return;
      case TStatement::skBlock:
        for (const auto& inner : AStatement.Body) Execute(inner);
        return;
      case TStatement::skDropTable:
        RequireTable();
        fState.Exists = false;
        fState.Rows.clear();
        return;
    }
  }

  // The relation carries a copy of the rows, so a SELECT reads a fixed picture of the table.
  TRelation Table() const {
    RequireTable();
    TRelation table;
    for (auto column : cColumns) table.Columns.emplace_back(column);
    table.Rows = fState.Rows;
    return table;
  }

  TRowContext Context(const TRelation& ATable, const TRow& ARow, const std::string& AName) const {
    return TRowContext{&ATable, &ARow, AName, 0};
  }

  // Each row is matched and evaluated against its values from before the update. The new rows are
  // written only after every matched row has passed Validate, so a failing row leaves no row
  // changed. fRowCount counts the matched rows, even when an assignment leaves a value unchanged.
  void Update(const TStatement& AStatement) {
    const TRelation table = Table();
    std::vector<std::pair<size_t, TRow>> changed;
    for (size_t i = 0; i < fState.Rows.size(); ++i) {
      const TRowContext row = Context(table, fState.Rows[i], "ACLData");
      if (AStatement.Condition && !IsTrue(Evaluate(*AStatement.Condition, row))) continue;
      TRow updated = fState.Rows[i];
      for (const auto& [column, value] : AStatement.Assignments) {
        // Key columns are refused, so the duplicate-key check in Insert stays the only guard on
        // the (ObjectGUID, TrusteeGUID) pair.
        if (column == coObjectGUID || column == coTrusteeGUID) Fail("The model does not update key columns");
        updated[column] = Stored(Evaluate(*value, row));
      }
      Validate(updated);
      changed.emplace_back(i, std::move(updated));
    }
    for (auto& [index, row] : changed) fState.Rows[index] = std::move(row);
    fRowCount = int64_t(changed.size());
  }

  void Insert(const TStatement& AStatement) {
    RequireTable();
    TRow row(cColumns.size());
    // Columns the INSERT does not list stay NULL, except ObjectType on SQL Server, which starts as
    // the empty text.
    if (SQLServer()) row[coObjectType] = TDBValue("");  // its default
    for (const auto& [column, value] : AStatement.Assignments) row[column] = Stored(Evaluate(*value, {}));
    Validate(row);
    // The key check runs after Validate, so a NULL key fails as a NULL first. It compares with the
    // dialect's rules: on SQL Server, "A " duplicates an existing "a".
    for (const auto& existing : fState.Rows)
      if (Equal(existing[coObjectGUID], row[coObjectGUID]) && Equal(existing[coTrusteeGUID], row[coTrusteeGUID]))
        Fail(SQLServer() ? "Violation of PRIMARY KEY constraint 'PK_ACLData'. Cannot insert duplicate key"
                         : "ORA-00001: unique constraint (PK_ACLDATA) violated");
    fState.Rows.push_back(std::move(row));
    fRowCount = 1;
  }

  // A value as a column stores it: Oracle keeps an empty text as NULL.
  TDBValue Stored(TDBValue AValue) const {
    // Because of this rule, an empty ObjectGUID or TrusteeGUID on Oracle becomes NULL and fails
    // Validate as a NULL insert.
    if (!SQLServer() && AValue.IsText() && AValue.AsString().empty()) return {};
    return AValue;
  }

  void Validate(const TRow& ARow) const {
    for (size_t column = 0; column < cColumns.size(); ++column) {
      const TDBValue& value = ARow[column];
      const std::string name(cColumns[column]);
      if (value.IsNull()) {
        // LastModifiedAt may be NULL in both dialects, and ObjectType only on Oracle; every other
        // NULL column fails with the dialect's not-null message.
        const bool nullable = column == coLastModifiedAt || (column == coObjectType && !SQLServer());
        if (!nullable)
          Fail(SQLServer() ? "Cannot insert the value NULL into column '" + name + "'"
                           : "ORA-01400: cannot insert NULL into (\"ACLDATA\".\"" + UpperCase(name) + "\")");
        continue;
      }
      switch (column) {
        case coObjectGUID:
        case coObjectType:
        case coTrusteeGUID:
          if (!value.IsText()) Fail("Conversion failed for column '" + name + "'");
          // Text widths come from ACLDataColumnWidth for the dialect, so the same text can fit one
          // dialect and be too long for the other.
          if (!FitsColumnWidth(value.AsString(), ACLDataColumnWidth(fDialect, name)))
            Fail(SQLServer() ? "String or binary data would be truncated in table 'ACLData', column '" + name + "'"
                             : "ORA-12899: value too large for column \"ACLDATA\".\"" + UpperCase(name) + "\"");
          break;
        case coTrusteeType:
        case coAccessRights:
          if (!value.IsInteger()) Fail("Conversion failed for column '" + name + "'");
          // Integers must fit a 32-bit signed column; for example, an AccessRights value of
          // 2147483648 fails as an overflow.
          if (value.AsInt64() < INT32_MIN || value.AsInt64() > INT32_MAX)
            Fail("Arithmetic overflow converting expression to data type int");
          break;
        case coLastModifiedAt:
          if (!value.IsDateTime()) Fail("Conversion failed for column '" + name + "'");
          break;
      }
    }
  }

  // ---- queries

  TRelation Select(const TSelect& ASelect) {
    // The steps run in this order: read the source (a subquery is evaluated first), filter by
    // WHERE, order by ROW_NUMBER if the list has one, project the items, drop duplicates for
    // DISTINCT, and finally cut to TOP. A name stays empty only for an unaliased derived table,
    // and then every qualified column fails to bind.
    const TRelation source = ASelect.From.Derived ? Select(*ASelect.From.Derived) : Table();
    const std::string name = !ASelect.From.Alias.empty() ? ASelect.From.Alias : ASelect.From.Table;
    std::vector<const TRow*> rows;
    for (const auto& row : source.Rows)
      if (!ASelect.Where || IsTrue(Evaluate(*ASelect.Where, Context(source, row, name)))) rows.push_back(&row);

    // Rows are numbered (and kept) in the order of the one ROW_NUMBER of the select list.
    const TExpr* numbering = nullptr;
    // When the list holds more than one ROW_NUMBER, the last of them decides the order.
    for (const auto& item : ASelect.Items)
      if (item.Expr && item.Expr->Kind == TExpr::ekRowNumber) numbering = item.Expr.get();
    if (numbering) {
      std::vector<std::pair<std::vector<TDBValue>, const TRow*>> keyed;
      for (const TRow* row : rows) {
        std::vector<TDBValue> key;
        for (const auto& part : numbering->Order) key.push_back(Evaluate(*part, Context(source, *row, name)));
        keyed.emplace_back(std::move(key), row);
      }
      // The sort is stable, so rows with equal keys keep the table's insertion order; NULL keys
      // sort first through Compare.
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& ALeft, const auto& ARight) {
        for (size_t i = 0; i < ALeft.first.size(); ++i) {
          const int order = Compare(ALeft.first[i], ARight.first[i]);
          if (order != 0) return order < 0;
        }
        return false;
      });
      rows.clear();
      for (const auto& [key, row] : keyed) rows.push_back(row);
    }

    TRelation result;
    for (const auto& item : ASelect.Items) {
      if (item.Expr) {
        // An item's column name is its alias if it has one, otherwise the source's spelling of a
        // plain column, and otherwise an empty name for a computed expression.
        result.Columns.push_back(!item.Alias.empty() ? item.Alias
                                 : item.Expr->Kind == TExpr::ekColumn ? ColumnName(source, item.Expr->Name)
                                                                      : std::string());
        continue;
      }
      if (!item.StarTable.empty() && !SameText(item.StarTable, name)) Fail("Invalid qualifier '" + item.StarTable + "'");
      result.Columns.insert(result.Columns.end(), source.Columns.begin(), source.Columns.end());
    }
    // Oracle reports column names upper-cased; this is also why outer queries over a derived table
    // on Oracle find its columns through SameText.
    if (!SQLServer())
      for (auto& column : result.Columns) column = UpperCase(column);

    int64_t number = 0;
    for (const TRow* row : rows) {
      TRowContext context = Context(source, *row, name);
      // Numbers start at 1 in output order and are given before duplicates are dropped.
      context.RowNumber = ++number;
      TRow out;
      for (const auto& item : ASelect.Items) {
        if (item.Expr)
          out.push_back(Evaluate(*item.Expr, context));
        else
          out.insert(out.end(), row->begin(), row->end());
      }
      // Equal is false when either value is NULL, so a row that holds a NULL never counts as
      // already seen, and every such row is kept.
      const bool seen = ASelect.Distinct && std::any_of(result.Rows.begin(), result.Rows.end(), [&](const TRow& AOther) {
                          for (size_t i = 0; i < out.size(); ++i)
                            if (!Equal(out[i], AOther[i])) return false;
                          return true;
                        });
      if (!seen) result.Rows.push_back(std::move(out));
    }
    if (ASelect.Top) {
      // TOP is evaluated with no row and applies after DISTINCT: TOP (2) over three distinct rows
      // keeps the first two in output order.
      const TDBValue top = Evaluate(*ASelect.Top, {});
      if (!top.IsInteger() || top.AsInt64() < 0) Fail("The TOP clause needs a non-negative integer");
      if (result.Rows.size() > size_t(top.AsInt64())) result.Rows.resize(size_t(top.AsInt64()));
    }
    return result;
  }

  std::string ColumnName(const TRelation& ARelation, const std::string& AName) const {
    for (const auto& column : ARelation.Columns)
      if (SameText(column, AName)) return column;
    return AName;
  }

  // ---- values

  // Texts compare by the dialect's rules (SQL Server: ASCII letter case and trailing blanks
  // ignored); numbers by value. NULL sorts first.
  int Compare(const TDBValue& ALeft, const TDBValue& ARight) const {
    // A NULL sorts before any value, and two NULLs compare as equal here; Equal is what keeps NULL
    // from ever matching.
    if (ALeft.IsNull() || ARight.IsNull()) return ALeft.IsNull() == ARight.IsNull() ? 0 : (ALeft.IsNull() ? -1 : 1);
    if (ALeft.IsText() && ARight.IsText()) {
      std::string left = ALeft.AsString(), right = ARight.AsString();
      if (SQLServer()) {
        // find_last_not_of plus 1 trims trailing blanks; for an all-blank text, npos + 1 wraps to
        // 0, so "   " compares equal to "". Together with lower-casing, 'Ab  ' equals 'aB'.
        left = LowerCase(left.substr(0, left.find_last_not_of(' ') + 1));
        right = LowerCase(right.substr(0, right.find_last_not_of(' ') + 1));
      }
      return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
    }
    if (ALeft.IsInteger() && ARight.IsInteger())
      return ALeft.AsInt64() < ARight.AsInt64() ? -1 : (ALeft.AsInt64() == ARight.AsInt64() ? 0 : 1);
    if (ALeft.IsDateTime() && ARight.IsDateTime())
      return ALeft.AsDateTime() < ARight.AsDateTime() ? -1 : (ALeft == ARight ? 0 : 1);
    // Values of different kinds, such as an integer and a text, are never converted to each other;
    // the comparison fails instead.
    Fail("Conversion failed when comparing values of different types");
  }

  bool Equal(const TDBValue& ALeft, const TDBValue& ARight) const {
    return !ALeft.IsNull() && !ARight.IsNull() && Compare(ALeft, ARight) == 0;
  }

  // Only a true boolean counts as true, so NULL and non-boolean values reject a row in WHERE.
  static bool IsTrue(const TDBValue& AValue) { return AValue.IsBoolean() && AValue.AsBoolean(); }

  static int64_t Integer(const TDBValue& AValue) {
    if (!AValue.IsInteger()) Fail("Operand type clash: an integer is expected");
    return AValue.AsInt64();
  }

  TDBValue Column(const TExpr& AExpr, const TRowContext& ARow) const {
    if (!ARow.Relation) Fail("Invalid column name '" + AExpr.Name + "'");
    // A qualifier must match the context's alias or table name; with an alias, the plain table
    // name no longer binds.
    if (!AExpr.Table.empty() && !SameText(AExpr.Table, ARow.Name))
      Fail("The multi-part identifier '" + AExpr.Table + "." + AExpr.Name + "' could not be bound");
    for (size_t i = 0; i < ARow.Relation->Columns.size(); ++i)
      if (SameText(ARow.Relation->Columns[i], AExpr.Name)) return (*ARow.Row)[i];
    Fail(SQLServer() ? "Invalid column name '" + AExpr.Name + "'"
                     : "ORA-00904: \"" + UpperCase(AExpr.Name) + "\": invalid identifier");
  }

  const TDBValue& Parameter(const std::string& AName) const {
    // Lookup is by lower-case name, matching how the constructor stored the parameters, so
    // :ObjectGUID finds a value bound as objectguid.
    const auto found = fParameters.find(LowerCase(AName));
    if (found == fParameters.end()) Fail("No value bound to :" + AName);
    return found->second;
  }

  TDBValue Evaluate(const TExpr& AExpr, const TRowContext& ARow) const {
    switch (AExpr.Kind) {
      case TExpr::ekColumn: return Column(AExpr, ARow);
      case TExpr::ekParam: return Parameter(AExpr.Name);
      case TExpr::ekNumber: return TDBValue(AExpr.Number);
      // Literals pass through Stored as well, so on Oracle '' is NULL exactly as a stored empty
      // text would be.
      case TExpr::ekString: return Stored(TDBValue(AExpr.Name));
      case TExpr::ekNow:
        // The current time is cut to microseconds, so values compare the same way after being
        // stored and read back.
        return TDBValue(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
      case TExpr::ekRowCount: return TDBValue(fRowCount);
      case TExpr::ekRowNumber:
        // ROW_NUMBER has a value only while Select builds output rows; anywhere else RowNumber is
        // still 0, and evaluation fails.
        if (ARow.RowNumber == 0) Fail("Windowed functions can only appear in the SELECT or ORDER BY clauses");
        return TDBValue(ARow.RowNumber);
      case TExpr::ekUnary: {
        const TDBValue operand = Evaluate(*AExpr.Args[0], ARow);
        if (AExpr.Name == "NOT") return operand.IsNull() ? TDBValue() : TDBValue(!IsTrue(operand));
        if (operand.IsNull()) return {};
        return TDBValue(AExpr.Name == "~" ? ~Integer(operand) : -Integer(operand));
      }
      case TExpr::ekBitAnd: {
        const TDBValue left = Evaluate(*AExpr.Args[0], ARow), right = Evaluate(*AExpr.Args[1], ARow);
        if (left.IsNull() || right.IsNull()) return {};
        return TDBValue(Integer(left) & Integer(right));
      }
      // IN follows three-valued logic: a match gives true; no match with a NULL in the list gives
      // NULL; otherwise the result is false. For example, 'a' IN ('b', NULL) gives NULL.
      case TExpr::ekIn: {
        const TDBValue value = Evaluate(*AExpr.Args[0], ARow);
        if (value.IsNull()) return {};
        bool unknown = false;
        for (size_t i = 1; i < AExpr.Args.size(); ++i) {
          const TDBValue item = Evaluate(*AExpr.Args[i], ARow);
          if (item.IsNull()) unknown = true;
          else if (Compare(value, item) == 0) return TDBValue(true);
        }
        return unknown ? TDBValue() : TDBValue(false);
      }
      case TExpr::ekBetween: {
        const TDBValue value = Evaluate(*AExpr.Args[0], ARow), low = Evaluate(*AExpr.Args[1], ARow),
                       high = Evaluate(*AExpr.Args[2], ARow);
        if (value.IsNull() || low.IsNull() || high.IsNull()) return {};
        return TDBValue(Compare(low, value) <= 0 && Compare(value, high) <= 0);
      }
      case TExpr::ekBinary: return Binary(AExpr, ARow);
    }
    Fail("Unknown expression");
  }

  // AND and OR always evaluate both sides, so an error on the right surfaces even when the left
  // already decides the result. A false left makes AND false and a true left makes OR true;
  // otherwise any NULL gives NULL. Non-boolean operands count as false.
  TDBValue Binary(const TExpr& AExpr, const TRowContext& ARow) const {
    const std::string& op = AExpr.Name;
    const TDBValue left = Evaluate(*AExpr.Args[0], ARow);
    if (op == "AND" || op == "OR") {
      const TDBValue right = Evaluate(*AExpr.Args[1], ARow);
      const bool isAnd = op == "AND";
      if (IsTrue(left) != isAnd && !left.IsNull()) return TDBValue(!isAnd);
      if (IsTrue(right) != isAnd && !right.IsNull()) return TDBValue(!isAnd);
      if (left.IsNull() || right.IsNull()) return {};
      return TDBValue(isAnd);
    }
    const TDBValue right = Evaluate(*AExpr.Args[1], ARow);
    // Arithmetic and comparisons with a NULL operand give NULL; arithmetic also needs integers on
    // both sides.
    if (left.IsNull() || right.IsNull()) return {};
    if (op == "&") return TDBValue(Integer(left) & Integer(right));
    if (op == "|") return TDBValue(Integer(left) | Integer(right));
    if (op == "+") return TDBValue(Integer(left) + Integer(right));
    if (op == "-") return TDBValue(Integer(left) - Integer(right));
    const int order = Compare(left, right);
    if (op == "=") return TDBValue(order == 0);
    if (op == "<>" || op == "!=") return TDBValue(order != 0);
    if (op == ">") return TDBValue(order > 0);
    if (op == "<") return TDBValue(order < 0);
    if (op == ">=") return TDBValue(order >= 0);
    if (op == "<=") return TDBValue(order <= 0);
    Fail("Unknown operator " + op);
  }

  TSQLDialect fDialect;
  TModelDatabase::TState& fState;
  std::unordered_map<std::string, TDBValue> fParameters;  // by lower-case name, as stored
  int64_t fRowCount = 0;
};

// The parameter occurrences of a text.
size_t ParameterCount(std::string_view ASQL) {
  // Counts occurrences, not distinct names: a text that uses :g twice counts 2 toward SQL Server's
  // limit of 2100.
  size_t count = 0;
  for (const auto& token : Tokenize(ASQL)) count += token.Kind == TTokenKind::tkParam;
  return count;
}

// ---- the connection's objects

class TModelTransaction : public TAnyDBTransaction {
 public:
  // A transaction step is journaled through the connection's Step, which may throw, before the
  // database's Begin or End runs; fActive records whether this object still owns the database.
  explicit TModelTransaction(TModelConnection& AConnection) : TAnyDBTransaction(AConnection) {}
  // An active transaction left at destruction is rolled back in the database directly, with no
  // Step call, so the destructor neither throws from OnStep nor adds a journal entry.
  ~TModelTransaction() override {
    if (fActive) Owner().Database().End(&Owner(), false);
  }

  void StartTransaction() override {
    // When OnStep throws here, Begin never runs and fActive stays false, so the destructor has
    // nothing to roll back.
    Owner().Step({"start", {}, {}});
    Owner().Database().Begin(&Owner());
    fActive = true;
  }
  void Commit() override { Finish("commit", true); }
  void RollBack() override { Finish("rollback", false); }

 private:
  TModelConnection& Owner() { return static_cast<TModelConnection&>(*Connection); }
  void Finish(const std::string& AKind, bool ACommit) {
    if (!fActive) throw EDatabaseError("Transaction is not active");
    // Step comes first: when OnStep throws, fActive stays true and the database keeps this owner,
    // so the destructor's rollback restores the snapshot and frees the turn.
    Owner().Step({AKind, {}, {}});
    fActive = false;
    Owner().Database().End(&Owner(), ACommit);
  }

  bool fActive = false;
};

class TModelRecordset : public TStreamedDBRecordset {
 public:
  TModelRecordset(TModelConnection& AConnection, std::string ASQL)
      : TStreamedDBRecordset(&AConnection, nullptr, "", std::move(ASQL), AConnection.Dialect()) {}

 protected:
  std::optional<std::vector<TColumnInfo>> DoPrepare() override { return std::nullopt; }
  // The whole result is materialized at open; columns have no type information, and DoFetch then
  // hands out the rows one by one from memory.
  std::optional<std::vector<TColumnInfo>> DoOpen() override {
    fResult = Run("open");
    if (!fResult.IsQuery) Fail("The statement returns no rows");
    fNext = 0;
    std::vector<TColumnInfo> columns;
    for (const auto& name : fResult.Columns) columns.push_back({name, "", TDBFieldKind::fkUnknown});
    return columns;
  }
  bool DoFetch(std::vector<TDBValue>& ARow) override {
    if (fNext >= fResult.Rows.size()) return false;
    ARow = fResult.Rows[fNext++];
    return true;
  }
  void DoClose() override { fResult = {}; }
  std::optional<int64_t> DoExecute() override { return Run("execute").RowsAffected; }
  void OnPlatformError() override {}

 private:
  // Values are read under the names Scan reports, in the order it reports them. The step is
  // recorded before the database runs, so a throwing OnStep fails the statement before it touches
  // any row, and the journal holds the SQL with its bound values.
  TModelDatabase::TResult Run(const std::string& AKind) {
    auto& connection = static_cast<TModelConnection&>(*Connection);
    TModelStep step{AKind, GetProperty_SQL(), {}};
    std::map<std::string, TDBValue> values;
    for (const auto& name : Scan().Names) {
      const TDBValue value = ParamByName(name).Value();
      step.Parameters.emplace_back(name, value);
      values[name] = value;
    }
    connection.Step(std::move(step));
    return connection.Database().Run(&connection, GetProperty_SQL(), values);
  }

  TModelDatabase::TResult fResult;
  size_t fNext = 0;
};

std::unique_ptr<TDatabaseServiceConnection> NewModelConnection(TDatabaseServiceConnector& AConnector) {
  // The cast holds because TModelConnector installs this function as its ConnectionClass.
  return std::make_unique<TModelConnection>(static_cast<TModelConnector&>(AConnector));
}

constexpr auto cLockWait = std::chrono::seconds(30);

}  // namespace

TModelDatabase::TModelDatabase(TSQLDialect ADialect) : fDialect(ADialect), fState(std::make_unique<TState>()) {
  if (ADialect != TSQLDialect::sdSQLServer && ADialect != TSQLDialect::sdOracle)
    throw std::invalid_argument("The model database knows SQL Server and Oracle only");
}

TModelDatabase::~TModelDatabase() = default;

// ALock must hold fLock. The wait ends when no transaction is open or the caller owns the open
// one, with the predicate rechecked after every wakeup; after cLockWait it fails with the
// dialect's lock-timeout message.
void TModelDatabase::WaitForTurn(std::unique_lock<std::mutex>& ALock, const void* AOwner) {
  if (!fTurn.wait_for(ALock, cLockWait, [&] { return fOwner == nullptr || fOwner == AOwner; }))
    Fail(IsSQLServer(fDialect) ? "Lock request time out period exceeded."
                               : "ORA-30006: resource busy; acquire with WAIT timeout expired");
}

TModelDatabase::TResult TModelDatabase::Run(const void* AOwner, std::string_view ASQL,
                                            const std::map<std::string, TDBValue>& AParameters) {
  // The parameter limit is checked on the raw text before parsing, and only for SQL Server.
  if (IsSQLServer(fDialect) && ParameterCount(ASQL) > 2100)
    Fail("The incoming request has too many parameters. The server supports a maximum of 2100 parameters.");
  // Parsing happens outside the lock, so a syntax error never waits for another connection's
  // transaction.
  const std::vector<TStatement> script = TParser(ASQL, fDialect).Script();
  std::unique_lock lock(fLock);
  // Reads wait too: while one connection holds an open transaction, even a SELECT from another
  // connection blocks until End or the timeout.
  WaitForTurn(lock, AOwner);
  if (script.front().Kind == TStatement::skSelect) return TExecutor(fDialect, *fState, AParameters).Run(script);
  // The whole script is undone together: in "UPDATE ...; INSERT ...", a duplicate-key failure in
  // the insert also restores the rows the update changed.
  TState before = *fState;  // a failing statement changes nothing
  try {
    return TExecutor(fDialect, *fState, AParameters).Run(script);
  } catch (...) {
    *fState = std::move(before);
    throw;
  }
}

void TModelDatabase::Begin(const void* AOwner) {
  std::unique_lock lock(fLock);
  // A second Begin from the owner fails at once instead of waiting on itself, which would only end
  // at the timeout.
  if (fOwner == AOwner) Fail("A transaction is already open on this connection");
  WaitForTurn(lock, AOwner);
  fOwner = AOwner;
  // The snapshot is what a rollback restores; statements run inside the transaction keep changing
  // fState directly.
  fSaved = std::make_unique<TState>(*fState);
}

void TModelDatabase::End(const void* AOwner, bool ACommit) {
  std::lock_guard lock(fLock);
  // A call from a connection that does not own the open transaction, such as a destructor after
  // Finish, does nothing.
  if (fOwner != AOwner) return;
  if (!ACommit) *fState = std::move(*fSaved);
  fSaved.reset();
  fOwner = nullptr;
  // Every waiter wakes and rechecks its predicate; one Begin wins ownership, while waiters that
  // only run statements may proceed until a new owner appears.
  fTurn.notify_all();
}

TModelConnector::TModelConnector(TModelDatabase& ADatabase) : Database(ADatabase) {
  ConnectionClass = NewModelConnection;
}

// Only the SQL text is kept; the other arguments have no effect on the model recordset.
std::unique_ptr<TAnyDBRecordset> TModelConnection::CreateDBRecordset(std::string_view sql, std::string_view, void*,
                                                                     bool) {
  return std::make_unique<TModelRecordset>(*this, std::string(sql));
}

std::unique_ptr<TAnyDBTransaction> TModelConnection::CreateDBTransaction() {
  return std::make_unique<TModelTransaction>(*this);
}

// Doubling quotes matches Tokenize's literal rule, so it's written between quotes as 'it''s' reads
// back as it's.
std::string TModelConnection::EscapeString(std::string_view S) { return ReplaceAll(S, "'", "''"); }

void TModelConnection::Step(TModelStep AStep) {
  // OnStep runs before the step is journaled, so a step that OnStep fails never appears in
  // Journal, and the caller never runs it.
  if (OnStep) OnStep(AStep);
  Journal.push_back(std::move(AStep));
}
