// The prepared statements of one physical connection, kept between uses so that a statement text
// is prepared once per connection and then only executed with new values. Keyed by the text (and
// whatever else an adapter puts into the key); a statement is taken out while it is in use, so two
// users never share one. Bounded: at most cMaxStatements statements and cMaxKeyBytes of keys in
// all; a key longer than cMaxStatementKey is never kept; the least recently used statement goes
// first.
//
// The owner (a physical connection) frees the cache, and with it every statement, before the
// connection itself. Not thread-safe: a physical connection is used by one thread at a time.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

template <class TStatement>
class TStatementCache {
 public:
  static constexpr size_t cMaxStatements = 32;
  static constexpr size_t cMaxStatementKey = 32 * 1024;
  static constexpr size_t cMaxKeyBytes = 256 * 1024;

  // Whether a statement with this key would be kept at all.
  static bool Keeps(std::string_view AKey) { return AKey.size() <= cMaxStatementKey; }

  // The idle statement kept for AKey, taken out of the cache; null when there is none.
  std::unique_ptr<TStatement> Take(const std::string& AKey) {
    const auto found = fIndex.find(AKey);
    if (found == fIndex.end()) return nullptr;
    auto statement = std::move(found->second->second);
    fKeyBytes -= AKey.size();
    fEntries.erase(found->second);
    fIndex.erase(found);
    return statement;
  }

  // Keeps AStatement for AKey as the most recently used one, making room by freeing the least
  // recently used; a statement whose key is too long, or whose key is kept already, is freed.
  void Put(const std::string& AKey, std::unique_ptr<TStatement> AStatement) {
    if (!AStatement || !Keeps(AKey) || fIndex.count(AKey)) return;
    while (!fEntries.empty() && (fEntries.size() >= cMaxStatements || fKeyBytes + AKey.size() > cMaxKeyBytes))
      Evict();
    fEntries.emplace_front(AKey, std::move(AStatement));
    fIndex.emplace(fEntries.front().first, fEntries.begin());
    fKeyBytes += AKey.size();
  }

  // Frees every kept statement.
  void Clear() {
    fIndex.clear();
    fEntries.clear();
    fKeyBytes = 0;
  }

  size_t Count() const { return fEntries.size(); }

 private:
  using TEntries = std::list<std::pair<std::string, std::unique_ptr<TStatement>>>;

  void Evict() {
    fKeyBytes -= fEntries.back().first.size();
    fIndex.erase(fEntries.back().first);
    fEntries.pop_back();
  }

  TEntries fEntries;  // most recently used first
  std::unordered_map<std::string_view, typename TEntries::iterator> fIndex;  // views of the entries' keys
  size_t fKeyBytes = 0;
};
