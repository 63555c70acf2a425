// Thin wrappers over the MariaDB/MySQL client library for running statements on a connection that
// SOCI opened (the session keeps connecting, transactions and escaping):
//   - TMySQLPreparedStatement: prepared on the server once, with positional parameters, executed
//     again with new values; its rows are read whole into the client at each execution;
//   - TMySQLTextStatement: sent as text with its values written in as literals, for a statement
//     run once (not worth preparing) or one the server cannot prepare (more parameters than the
//     protocol carries, or a kind of statement it does not prepare).
// Values cross as TDBValue; date-times cross without their sub-second part. Errors raise
// soci::mysql_soci_error (the class of the connector's other MySQL errors) with the client's text
// and error number.
//
// A statement is used by one thread at a time and must not outlive its connection; destructors
// never throw.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/DBValue.h"
#include "database/SQLParameters.h"
#include "database/SystemConnectors.h"

struct TMySQLColumn {
  std::string Name;
  TDBFieldKind Kind = TDBFieldKind::fkUnknown;
};

class TMySQLStatement {
 public:
  virtual ~TMySQLStatement() = default;

  // Runs the statement with one value per parameter occurrence (in text order); the rows of a
  // query are read whole, so that other statements may run on the connection while they are read.
  virtual void Execute(const TDBValueRefs& AValues) = 0;
  // The next row of the last execution; false after the last one (the rows are freed then).
  virtual bool Fetch(std::vector<TDBValue>& ARow) = 0;
  // Frees the rows of the last execution.
  virtual void FreeResult() noexcept = 0;
  // The columns of the statement's rows (none for a statement without rows); known after
  // Execute.
  const std::vector<TMySQLColumn>& Columns() const { return fColumns; }
  // Rows changed by the last execution (for a query: rows read).
  int64_t RowsAffected() const { return fRowsAffected; }

 protected:
  std::vector<TMySQLColumn> fColumns;
  int64_t fRowsAffected = -1;
};

class TMySQLPreparedStatement : public TMySQLStatement {
 public:
  // The most parameters a prepared statement carries.
  static constexpr size_t cMaxParameters = 65535;

  // Prepares APositionalSQL ("?" parameters) on the server.
  TMySQLPreparedStatement(MYSQL* AConnection, const std::string& APositionalSQL);
  ~TMySQLPreparedStatement() override;

  void Execute(const TDBValueRefs& AValues) override;
  bool Fetch(std::vector<TDBValue>& ARow) override;
  void FreeResult() noexcept override;

 private:
  struct TBuffers;
  void BindResult();

  MYSQL_STMT* fHandle;
  std::unique_ptr<TBuffers> fBuffers;
  bool fHasResult = false;
};

class TMySQLTextStatement : public TMySQLStatement {
 public:
  // AScan (the statement's parameters) must outlive the statement.
  TMySQLTextStatement(MYSQL* AConnection, const TSQLParameterScan& AScan);
  ~TMySQLTextStatement() override;

  void Execute(const TDBValueRefs& AValues) override;
  bool Fetch(std::vector<TDBValue>& ARow) override;
  void FreeResult() noexcept override;

 private:
  void AppendLiteral(std::string& ASQL, const TDBValue& AValue) const;

  MYSQL* fConnection;
  const TSQLParameterScan& fScan;
  MYSQL_RES* fResult = nullptr;
};

// True when the server refused to prepare a statement only because it prepares no statement of
// that kind (error 1295): it can still be sent as text.
bool IsUnpreparableStatement(unsigned AErrorNumber);
