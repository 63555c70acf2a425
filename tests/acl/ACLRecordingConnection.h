// A connection without a database for tests of the ACL layer: it writes every transaction step
// and every statement (its SQL and bound values) to a journal, keeps the context stack of the
// calling thread as each statement runs, answers every query with one ACLData row, and lets a
// test make any step fail.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/SystemConnectors.h"

// A connector of the given dialect that makes no connections of its own.
class TRecordingConnector : public TDatabaseServiceConnector {
 public:
  explicit TRecordingConnector(TSQLDialect ADialect) : fDialect(ADialect) {}
  TSQLDialect Dialect() const override { return fDialect; }

 private:
  TSQLDialect fDialect;
};

class TRecordingConnection : public TDatabaseServiceConnection {
 public:
  explicit TRecordingConnection(TRecordingConnector& AConnector) : TDatabaseServiceConnection(AConnector) {}

  std::unique_ptr<TAnyDBRecordset> CreateDBRecordset(std::string_view sql, std::string_view DataSourceName = {},
                                                     void* Provider = nullptr, bool ForUpdate = false) override;
  std::unique_ptr<TAnyDBTransaction> CreateDBTransaction() override;

  // Called with each step before it is journaled ("start", "commit", "rollback", "execute <SQL>",
  // "open <SQL>"); an exception it raises is the step's failure.
  std::function<void(const std::string& AStep)> OnStep;

  // Called by the recording record sets and transactions.
  void Step(const std::string& AStep, const std::string& ADetail = {});

  // One line per step: the step, then "  NAME=value" per bound parameter (texts quoted, date-times
  // shown as <time>).
  std::vector<std::string> Journal;
  // The context stack text (ContextStack().AsString("")) at each statement.
  std::vector<std::string> Contexts;
};
