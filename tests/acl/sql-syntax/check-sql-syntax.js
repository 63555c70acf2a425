// Parses statement texts with the T-SQL or PL/SQL grammar of antlr4ts-sql (the ANTLR grammars of
// both dialects) and reports every syntax error. Input: a JSON file holding an array of
// {"dialect": "tsql" | "plsql", "sql": "..."}. Exit status 0 when every text parses, 1 otherwise.
'use strict';
const fs = require('fs');
const { antlr4tsSQL, SQLDialect, PredictionMode } = require('antlr4ts-sql');

const dialects = { tsql: SQLDialect.TSQL, plsql: SQLDialect.PLSQL };
const statements = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

// The syntax errors of one text: parsed in the fast SLL mode first, and again in full LL mode
// when that found errors (SLL may report an error where LL finds none, never the reverse).
function syntaxErrors(dialect, sql, mode) {
  const errors = [];
  const listener = {
    syntaxError: (recognizer, symbol, line, column, message) =>
      errors.push(`${line}:${column} ${message.length > 200 ? message.slice(0, 200) + '...' : message}`),
  };
  const grammar = new antlr4tsSQL(dialects[dialect]);
  const parser = grammar.getParser(grammar.getTokens(sql, [listener]), [listener]);
  parser.interpreter.setPredictionMode(mode);
  grammar.getParseTree(parser);
  return errors;
}

let failures = 0;
for (const { dialect, sql } of statements) {
  let errors = syntaxErrors(dialect, sql, PredictionMode.SLL);
  if (errors.length > 0) errors = syntaxErrors(dialect, sql, PredictionMode.LL);
  if (errors.length > 0) {
    ++failures;
    console.log(`${dialect}: ${errors.join('; ')}\n  in: ${sql.length > 400 ? sql.slice(0, 400) + '...' : sql}`);
  }
}
console.log(`${statements.length} statements parsed, ${failures} with syntax errors`);
process.exit(failures === 0 ? 0 : 1);
