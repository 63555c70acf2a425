// The cache of prepared statements a physical connection keeps: what it hands back, what it
// frees, and its bounds.
#include "database/StatementCache.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// A statement that records its destruction.
struct TProbe {
  TProbe(std::string AName, std::set<std::string>& AFreed) : Name(std::move(AName)), Freed(&AFreed) {}
  ~TProbe() { Freed->insert(Name); }
  std::string Name;
  std::set<std::string>* Freed;
};

class StatementCache : public ::testing::Test {
 protected:
  using TCache = TStatementCache<TProbe>;

  void Put(const std::string& AKey, const std::string& AName) {
    fCache.Put(AKey, std::make_unique<TProbe>(AName, fFreed));
  }

  std::set<std::string> fFreed;  // declared first: the cache's statements record into it to the end
  TCache fCache;
};

TEST_F(StatementCache, TakeHandsOutTheKeptStatementOnce) {
  Put("SELECT 1", "one");
  auto taken = fCache.Take("SELECT 1");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->Name, "one");
  EXPECT_EQ(fCache.Take("SELECT 1"), nullptr);  // in use: not handed out twice
  EXPECT_EQ(fCache.Take("SELECT 2"), nullptr);
  EXPECT_TRUE(fFreed.empty());
}

TEST_F(StatementCache, ASecondStatementForAKeptKeyIsFreed) {
  Put("SELECT 1", "first");
  Put("SELECT 1", "second");
  EXPECT_EQ(fFreed, std::set<std::string>{"second"});
  EXPECT_EQ(fCache.Take("SELECT 1")->Name, "first");
}

TEST_F(StatementCache, TheLeastRecentlyUsedGoesFirstWhenFull) {
  for (size_t i = 0; i < TCache::cMaxStatements; ++i) Put("Q" + std::to_string(i), "s" + std::to_string(i));
  // Q0 used again: Q1 is now the least recently used.
  auto used = fCache.Take("Q0");
  fCache.Put("Q0", std::move(used));
  Put("Q-new", "new");
  EXPECT_EQ(fFreed, std::set<std::string>{"s1"});
  EXPECT_EQ(fCache.Count(), TCache::cMaxStatements);
  EXPECT_NE(fCache.Take("Q0"), nullptr);
  EXPECT_EQ(fCache.Take("Q1"), nullptr);
}

TEST_F(StatementCache, KeysAreBoundedInLengthAndInTotal) {
  const std::string tooLong(TCache::cMaxStatementKey + 1, 'x');
  EXPECT_FALSE(TCache::Keeps(tooLong));
  Put(tooLong, "long");
  EXPECT_EQ(fFreed, std::set<std::string>{"long"});
  EXPECT_EQ(fCache.Count(), 0u);

  // Keys of the longest kept length: the total bound holds fewer of them than the count bound.
  const size_t fitting = TCache::cMaxKeyBytes / TCache::cMaxStatementKey;
  for (size_t i = 0; i <= fitting; ++i) Put(std::string(TCache::cMaxStatementKey, char('a' + i)), std::to_string(i));
  EXPECT_EQ(fCache.Count(), fitting);
  EXPECT_EQ(fFreed.count("0"), 1u);  // the oldest made room
}

TEST_F(StatementCache, ClearFreesEveryKeptStatement) {
  Put("A", "a");
  Put("B", "b");
  fCache.Clear();
  EXPECT_EQ(fFreed, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(fCache.Count(), 0u);
  EXPECT_EQ(fCache.Take("A"), nullptr);
}

}  // namespace
