// Pins what the ACL stores send out besides their results, so that a change of their code keeps
// it: the context entry of every instrumented operation of every store, and the statements
// (texts, bound values, order, count) and transaction steps of every operation. Runs on a
// recording connection, without a database.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "acl/ACLRecordingConnection.h"
#include "acl/CommonSQLACLManager.h"
#include "acl/FirebirdACLManager.h"
#include "acl/MSSQLACLManager.h"
#include "acl/MySQLACLManager.h"
#include "acl/OracleACLManager.h"

namespace {

struct TStore {
  const char* Name;
  TSQLDialect Dialect;
  std::function<std::unique_ptr<TAbstractACLManager>(TDatabaseServiceConnection&)> Create;
};

const std::vector<TStore>& Stores() {
  static const std::vector<TStore> stores = {
      {"CommonSQL", TSQLDialect::sdMySQL,
       [](TDatabaseServiceConnection& AConnection) { return std::make_unique<TCommonSQLACLManager>(AConnection); }},
      {"MySQL", TSQLDialect::sdMySQL,
       [](TDatabaseServiceConnection& AConnection) { return std::make_unique<TMySQLACLManager>(AConnection); }},
      {"Firebird", TSQLDialect::sdFirebird,
       [](TDatabaseServiceConnection& AConnection) { return std::make_unique<TFirebirdACLManager>(AConnection); }},
      {"MSSQL", TSQLDialect::sdSQLServer,
       [](TDatabaseServiceConnection& AConnection) { return std::make_unique<TMSSQLACLManager>(AConnection); }},
      {"Oracle", TSQLDialect::sdOracle,
       [](TDatabaseServiceConnection& AConnection) { return std::make_unique<TOracleACLManager>(AConnection); }},
  };
  return stores;
}

TStrings Numbered(const std::string& APrefix, int ACount) {
  TStrings guids;
  for (int i = 0; i < ACount; ++i) guids.push_back(APrefix + std::to_string(i));
  return guids;
}

_TS_ACLObjectList Objects(const TStrings& AGUIDs) {
  _TS_ACLObjectList list;
  for (const auto& guid : AGUIDs) {
    auto& object = list.AddNew();
    object.ObjectGUID = guid;
    object.ObjectType = "doc";
  }
  return list;
}

_TS_ACLRightList Rights(const TStrings& ATrustees) {
  _TS_ACLRightList list;
  for (size_t i = 0; i < ATrustees.size(); ++i) {
    auto& right = list.AddNew();
    right.TrusteeType = ttUser;
    right.TrusteeGUID = ATrustees[i];
    right.AccessRights = int32_t(i + 1);
  }
  return list;
}

// Every object with one right; objects repeat every AEvery items.
_TS_ACLObjectRightList ObjectRights(int ACount, int AEvery) {
  _TS_ACLObjectRightList list;
  for (int i = 0; i < ACount; ++i) {
    auto& item = list.AddNew();
    item.ACLObject.ObjectGUID = "o" + std::to_string(i % AEvery);
    item.ACLObject.ObjectType = "doc";
    item.ACLRight.TrusteeType = ttGroup;
    item.ACLRight.TrusteeGUID = "g" + std::to_string(i);
    item.ACLRight.AccessRights = i % 16;
  }
  return list;
}

// One public operation of the manager with the arguments of a table row.
struct TCall {
  const char* Name;
  std::function<void(TAbstractACLManager&)> Run;
};

// Every public operation once, on small lists (the entries do not depend on the sizes).
const std::vector<TCall>& SmallCalls() {
  static const std::vector<TCall> calls = {
      {"GrantAccessTo", [](TAbstractACLManager& AManager) { AManager.GrantAccessTo({"o1", "o2"}, "doc", ttUser, "u1", cRead); }},
      {"RevokeAccessFrom", [](TAbstractACLManager& AManager) { AManager.RevokeAccessFrom({"o1"}, ttGroup, "u1", cUpdate); }},
      {"RevokeAccess", [](TAbstractACLManager& AManager) { AManager.RevokeAccess({"o1"}); }},
      {"CheckAccessRights list", [](TAbstractACLManager& AManager) { AManager.CheckAccessRights("o1", TStrings{"u1"}, cRead); }},
      {"CheckAccessRights one", [](TAbstractACLManager& AManager) { AManager.CheckAccessRights("o1", std::string("u1"), cRead); }},
      {"CheckAccessRightsList",
       [](TAbstractACLManager& AManager) {
         _TS_ACLCheckRightsResultList results;
         AManager.CheckAccessRightsList({"o1"}, {"u1"}, cRead, &results);
       }},
      {"GetAccessList",
       [](TAbstractACLManager& AManager) {
         TS_ACLEntries entries;
         AManager.GetAccessList("o1", entries);
       }},
      {"QueryAccessList",
       [](TAbstractACLManager& AManager) {
         TS_ACLFilter filter;
         filter.ObjectGUIDs = {"o1"};
         filter.ObjectTypes = {"doc"};
         TS_QueryACLs page;
         AManager.QueryAccessList(filter, 10, "5", page);
       }},
      {"SetAccessRights", [](TAbstractACLManager& AManager) { AManager.SetAccessRights(Rights({"u1"}), Objects({"o1"})); }},
      {"SetAccessRightsList", [](TAbstractACLManager& AManager) { AManager.SetAccessRightsList(ObjectRights(1, 1)); }},
      {"AssignAccessRights", [](TAbstractACLManager& AManager) { AManager.AssignAccessRights("o1", Objects({"o2"}), amCopy); }},
  };
  return calls;
}

// AEntry with every pointer (16 hexadecimal digits between "=" and "," or ")") shown as %p.
std::string WithoutPointers(const std::string& AEntry) {
  std::string result;
  for (size_t i = 0; i < AEntry.size(); ++i) {
    result += AEntry[i];
    if (AEntry[i] != '=' || i + 17 >= AEntry.size() || (AEntry[i + 17] != ',' && AEntry[i + 17] != ')')) continue;
    const std::string_view digits = std::string_view(AEntry).substr(i + 1, 16);
    if (digits.find_first_not_of("0123456789ABCDEF") != std::string_view::npos) continue;
    result += "%p";
    i += 16;
  }
  return result;
}

// The entries of a context stack text ("description\r\n    |____A\r\n        |____B\r\n"),
// pointers shown as %p.
std::vector<std::string> Entries(const std::string& AContext) {
  std::vector<std::string> entries;
  size_t start = std::string::npos;  // of the current entry
  for (size_t i = 0; i + 1 < AContext.size(); ++i) {
    if (AContext.compare(i, 2, "\r\n") != 0) continue;
    const size_t bar = AContext.find_first_not_of(' ', i + 2);
    if (bar != std::string::npos && AContext.compare(bar, 5, "|____") != 0) continue;  // inside an entry
    if (start != std::string::npos) entries.push_back(WithoutPointers(AContext.substr(start, i - start)));
    if (bar == std::string::npos) break;
    start = bar + 5;
  }
  return entries;
}

// AText as the body of a C++ string literal.
std::string Escaped(const std::string& AText) {
  std::string result;
  for (char c : AText) {
    if (c == '\n')
      result += "\\n";
    else if (c == '\r')
      result += "\\r";
    else if (c == '"' || c == '\\')
      result += std::string("\\") + c;
    else
      result += c;
  }
  return result;
}

struct TEntryRow {
  const char* Store;
  const char* Entry;
};

// The context entries the stores push, as they were before the entries were built by one helper.
const std::vector<TEntryRow> cEntries = {
#include "acl/ACLGoldenEntries.inc"
};

TEST(ACLGolden, EveryInstrumentedOperationPushesItsEntry) {
  for (const auto& store : Stores()) {
    TRecordingConnector connector(store.Dialect);
    TRecordingConnection connection(connector);
    auto manager = store.Create(connection);
    ContextStack().Initialize("golden");
    for (const auto& call : SmallCalls()) call.Run(*manager);
    ContextStack().Finalize();
    std::set<std::string> seen;
    for (const auto& context : connection.Contexts)
      for (auto& entry : Entries(context)) seen.insert(std::move(entry));
    std::set<std::string> expected;
    for (const auto& row : cEntries)
      if (std::string_view(row.Store) == store.Name) expected.insert(row.Entry);
    EXPECT_EQ(seen, expected) << store.Name;
    if (seen != expected)
      for (const auto& entry : seen) std::printf("{\"%s\", \"%s\"},\n", store.Name, Escaped(entry).c_str());
  }
}

// FNV-1a, 64 bits: a digest that stays the same on every platform.
uint64_t Digest(const std::vector<std::string>& ALines) {
  uint64_t hash = 14695981039346656037ull;
  for (const auto& line : ALines)
    for (unsigned char c : line + "\n") hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// The larger operations: lists across the batch sizes (75 objects per revoke and set statement,
// 75 statements per Firebird block, 500 objects per list-check query).
const std::vector<TCall>& BatchedCalls() {
  static const std::vector<TCall> calls = {
      {"GrantAccessTo 160", [](TAbstractACLManager& AManager) { AManager.GrantAccessTo(Numbered("o", 160), "doc", ttUser, "u1", 5); }},
      {"GrantAccessTo 75", [](TAbstractACLManager& AManager) { AManager.GrantAccessTo(Numbered("o", 75), "doc", ttUser, "u1", 5); }},
      {"RevokeAccessFrom 160", [](TAbstractACLManager& AManager) { AManager.RevokeAccessFrom(Numbered("o", 160), ttUser, "u1", 3); }},
      {"RevokeAccessFrom public 76",
       [](TAbstractACLManager& AManager) { AManager.RevokeAccessFrom(Numbered("o", 76), ttPublic, "x", 3); }},
      {"RevokeAccess 150", [](TAbstractACLManager& AManager) { AManager.RevokeAccess(Numbered("o", 150)); }},
      {"RevokeAccess 151", [](TAbstractACLManager& AManager) { AManager.RevokeAccess(Numbered("o", 151)); }},
      {"CheckAccessRightsList 1001",
       [](TAbstractACLManager& AManager) {
         _TS_ACLCheckRightsResultList results;
         AManager.CheckAccessRightsList(Numbered("o", 1001), {"u1", "u2"}, 7, &results);
       }},
      {"CheckAccessRightsList 500",
       [](TAbstractACLManager& AManager) {
         _TS_ACLCheckRightsResultList results;
         AManager.CheckAccessRightsList(Numbered("o", 500), {"u1"}, 7, &results);
       }},
      {"SetAccessRights 2x160",
       [](TAbstractACLManager& AManager) { AManager.SetAccessRights(Rights({"u1", "u2"}), Objects(Numbered("o", 160))); }},
      {"SetAccessRights 1x75", [](TAbstractACLManager& AManager) { AManager.SetAccessRights(Rights({"u1"}), Objects(Numbered("o", 75))); }},
      {"SetAccessRightsList 160 of 90", [](TAbstractACLManager& AManager) { AManager.SetAccessRightsList(ObjectRights(160, 90)); }},
      {"AssignAccessRights 160", [](TAbstractACLManager& AManager) { AManager.AssignAccessRights("p", Objects(Numbered("o", 160)), amCopy); }},
  };
  return calls;
}

struct TStatementRow {
  const char* Store;
  const char* Call;
  size_t Steps;  // transaction steps and statements
  uint64_t Digest;
};

// The journals of the batched operations, as they were before the batches were cut by one helper.
const std::vector<TStatementRow> cStatements = {
#include "acl/ACLGoldenStatements.inc"
};

TEST(ACLGolden, BatchedOperationsSendTheSameStatements) {
  for (const auto& store : Stores()) {
    for (const auto& call : BatchedCalls()) {
      TRecordingConnector connector(store.Dialect);
      TRecordingConnection connection(connector);
      auto manager = store.Create(connection);
      call.Run(*manager);
      const TStatementRow* expected = nullptr;
      for (const auto& row : cStatements)
        if (std::string_view(row.Store) == store.Name && std::string_view(row.Call) == call.Name) expected = &row;
      const uint64_t digest = Digest(connection.Journal);
      if (!expected || expected->Steps != connection.Journal.size() || expected->Digest != digest) {
        ADD_FAILURE() << store.Name << " " << call.Name << ": " << connection.Journal.size() << " steps";
        std::printf("{\"%s\", \"%s\", %zu, 0x%016llXull},\n", store.Name, call.Name, connection.Journal.size(),
                    static_cast<unsigned long long>(digest));
        for (const auto& line : connection.Journal) std::printf("  | %.200s\n", line.c_str());
      }
    }
  }
}

}  // namespace
