// The identity object cache: independent copies, keys, the expiry rules at their edges (with a
// frozen clock), removal by key and by user, bulk adds, the validator thread and the start and
// stop of the four process-wide caches.
#include "identity/vld_ISCache.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/SystemExceptions.h"
#include "identity/vld_ISClient.h"

namespace {

constexpr int64_t cMinute = 60000;
const TDateTime cStart = 45000.5;  // a fixed UTC instant in 2023

class ISCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { TISClock::Freeze(cStart); }
  void TearDown() override { TISClock::Release(); }

  static TISUserAccount Account(const std::string& AUserID, const std::string& ASessionID = "S") {
    TISUserAccount account;
    account.UserID = AUserID;
    account.SessionID = ASessionID;
    account.Username = "ann";
    auto group = std::make_unique<TISParameters>();
    group->Add("GroupId", "{G1}");
    account.Groups.Add(std::move(group));
    return account;
  }
};

TEST_F(ISCacheTest, LookupsReturnIndependentCopiesOfTheStoredObject) {
  TISObjectCache cache(false);
  TISUserAccount original = Account("{U1}");
  cache.AddObject("{U1}", "", &original);
  original.Username = "changed after adding";

  TISUserAccount first;
  ASSERT_TRUE(cache.GetObject("{U1}", first));
  EXPECT_EQ(first.Username, "ann");
  ASSERT_EQ(first.Groups.Count(), 1);
  EXPECT_EQ(first.Groups.GetItems(0)->GetState_Parameter("GroupId"), "{G1}");

  first.Username = "changed by the reader";
  first.Groups.Clear();
  TISUserAccount second;
  ASSERT_TRUE(cache.GetObject("{U1}", second));
  EXPECT_EQ(second.Username, "ann");
  EXPECT_EQ(second.Groups.Count(), 1);
}

TEST_F(ISCacheTest, TheStoredFormIsTheObjectsXmlUnderCacheRecord) {
  TISParameter parameter;
  parameter.Name = "a<b";
  parameter.Value = "v";
  TISCacheRecord record(&parameter, "user");
  EXPECT_NE(record.Data.find("<CacheRecord"), std::string::npos) << record.Data;
  EXPECT_NE(record.Data.find("<Name>a&lt;b</Name>"), std::string::npos) << record.Data;
  EXPECT_EQ(record.UserData, "user");
  EXPECT_EQ(record.LoginTime, cStart);
  EXPECT_EQ(record.LastUseTime, cStart);
  EXPECT_TRUE(TISCacheRecord(nullptr, "").Data.empty());
}

TEST_F(ISCacheTest, KeysIgnoreLetterCaseAndAddingReplaces) {
  TISObjectCache cache(false);
  TISUserAccount first = Account("{ab-1}"), second = Account("{AB-1}");
  second.Username = "bob";
  cache.AddObject("{ab-1}", "", &first);
  cache.AddObject("{AB-1}", "", &second);
  EXPECT_EQ(cache.Count(), 1);
  TISUserAccount found;
  ASSERT_TRUE(cache.GetObject("{Ab-1}", found));
  EXPECT_EQ(found.Username, "bob");
}

TEST_F(ISCacheTest, GetObjectOfAMissingKeyLeavesTheTargetUnchanged) {
  TISObjectCache cache(false);
  TISUserAccount target = Account("{U9}");
  EXPECT_FALSE(cache.GetObject("{U9}", target));
  EXPECT_EQ(target.UserID, "{U9}");
  EXPECT_EQ(target.Username, "ann");
  EXPECT_EQ(target.Groups.Count(), 1);
}

// Each case: minutes/milliseconds after adding at which the entry is looked up (renewing its
// last use), then the time of the sweep; whether it survives.
struct TExpiryCase {
  const char* Name;
  int64_t UseAfter;    // ms after adding; -1: never looked up
  int64_t SweepAfter;  // ms after adding
  bool Survives;
};

class ISCacheExpiryTest : public ISCacheTest, public ::testing::WithParamInterface<TExpiryCase> {};

TEST_P(ISCacheExpiryTest, SweepAppliesBothLimitsStrictly) {
  const TExpiryCase& c = GetParam();
  TISObjectCache cache(false);
  TISUserAccount account = Account("{U1}");
  cache.AddObject("{U1}", "", &account);
  int64_t now = 0;
  if (c.UseAfter >= 0) {
    TISClock::Advance(c.UseAfter);
    now = c.UseAfter;
    TISUserAccount found;
    ASSERT_TRUE(cache.GetObject("{U1}", found));
  }
  TISClock::Advance(c.SweepAfter - now);
  cache.Sweep();
  EXPECT_EQ(cache.Count(), c.Survives ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ISCacheExpiryTest,
    ::testing::Values(TExpiryCase{"Idle10MinutesExactly", -1, 10 * cMinute, true},
                      TExpiryCase{"Idle10MinutesAnd1ms", -1, 10 * cMinute + 1, false},
                      TExpiryCase{"Added59UsedNineAgo", 50 * cMinute, 59 * cMinute, true},
                      TExpiryCase{"Added59UsedElevenAgo", 48 * cMinute, 59 * cMinute, false},
                      TExpiryCase{"AddedAnHourExactlyUsedTenAgo", 50 * cMinute, 60 * cMinute, true},
                      TExpiryCase{"AddedAnHourAnd1msUsedJustNow", 60 * cMinute, 60 * cMinute + 1, false},
                      TExpiryCase{"Added61UsedOneAgo", 60 * cMinute, 61 * cMinute, false}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(ISCacheTest, AnExpiredEntryIsFoundUntilTheNextSweepWithoutRenewingItsHour) {
  TISObjectCache cache(false);
  TISUserAccount account = Account("{U1}");
  cache.AddObject("{U1}", "", &account);
  TISClock::Advance(55 * cMinute);
  TISUserAccount found;
  ASSERT_TRUE(cache.GetObject("{U1}", found));  // 55 min idle: expired, but not swept yet
  TISClock::Advance(6 * cMinute);                // used 6 min ago, added 61 min ago
  cache.Sweep();
  EXPECT_EQ(cache.Count(), 0);
}

// The bound an operator sets on the session cache: a record older than it is neither found nor
// kept by a sweep, whatever its use; replacing it (a new validation) starts its age again.
TEST_F(ISCacheTest, AMaximumAgeEndsARecordAtItsBoundEvenWhileItIsUsed) {
  TISObjectCache cache(false);
  cache.SetMaxRecordAge(std::chrono::seconds(5));
  TISUserAccount account = Account("{U1}");
  cache.AddObject("{S1}", "{U1}", &account);
  cache.AddObject("{S2}", "{U1}", &account);
  TISUserAccount found;
  TISClock::Advance(4999);
  ASSERT_TRUE(cache.GetObject("{S1}", found));  // used just before its bound: still the same age
  cache.AddObject("{S2}", "{U1}", &account);   // validated again
  TISClock::Advance(1);
  EXPECT_FALSE(cache.GetObject("{S1}", found));
  EXPECT_TRUE(cache.GetObject("{S2}", found));
  TISClock::Advance(5000);
  cache.Sweep();
  EXPECT_EQ(cache.Count(), 0);
}

TEST_F(ISCacheTest, ReplacingRestartsTheHour) {
  TISObjectCache cache(false);
  TISUserAccount account = Account("{U1}");
  cache.AddObject("{U1}", "", &account);
  TISClock::Advance(50 * cMinute);
  cache.AddObject("{U1}", "", &account);
  TISClock::Advance(50 * cMinute);  // 100 min after the first add, 50 after the second
  TISUserAccount found;
  ASSERT_TRUE(cache.GetObject("{U1}", found));
  TISClock::Advance(5 * cMinute);
  cache.Sweep();
  EXPECT_EQ(cache.Count(), 1);
}

TEST_F(ISCacheTest, InvalidateRemovesEverySessionOfOneUserAndNothingElse) {
  TISObjectCache cache(false);
  TISUserAccount a = Account("{USER-A}"), b = Account("{USER-B}");
  cache.AddObject("S1", "{USER-A}", &a);
  cache.AddObject("S2", "{user-a}", &a);
  cache.AddObject("S3", "{USER-B}", &b);
  cache.AddObject("S4", "", &b);
  cache.Invalidate("{User-A}");
  TISUserAccount found;
  EXPECT_FALSE(cache.GetObject("S1", found));
  EXPECT_FALSE(cache.GetObject("S2", found));
  EXPECT_TRUE(cache.GetObject("S3", found));
  EXPECT_TRUE(cache.GetObject("S4", found));
}

TEST_F(ISCacheTest, KillObjectAndClearRemoveRecords) {
  TISObjectCache cache(false);
  TISUserAccount a = Account("{U1}");
  cache.AddObject("K1", "", &a);
  cache.AddObject("K2", "", &a);
  cache.KillObject("k1");
  cache.KillObject("missing");
  EXPECT_EQ(cache.Count(), 1);
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0);
}

TEST_F(ISCacheTest, BaseBulkAddIsRefused) {
  TISObjectCache cache(false);
  _TISUserAccountList users;
  try {
    cache.AddObjects(users);
    FAIL() << "no exception";
  } catch (const EVLDException& E) {
    EXPECT_EQ(E.Message, "TISObjectCache.AddObjects Not implemented!");
    EXPECT_EQ(E.ErrorCode, 0);
    EXPECT_EQ(E.LogLevel, llError);
  }
}

TEST_F(ISCacheTest, UserAndOrganisationCachesAddWholeListsByTheirKeys) {
  TISUserCache users(false);
  TISUserAccount old = Account("{U2}");
  old.Username = "old";
  users.AddObject("{U2}", "", &old);
  TISUserAccounts list;
  list.Add(std::make_unique<TISUserAccount>(Account("{U1}")));
  list.Add(std::make_unique<TISUserAccount>(Account("{U2}")));
  users.AddObjects(list.Users);
  EXPECT_EQ(users.Count(), 2);
  TISUserAccount found;
  ASSERT_TRUE(users.GetObject("{u2}", found));
  EXPECT_EQ(found.Username, "ann");

  TISOrgCache organisations(false);
  TISOrgAccounts orgs;
  TISOrgAccount& acme = *orgs.GetItems(orgs.Add(std::make_unique<TISOrgAccount>()));
  acme.AccountID = "{O1}";
  acme.AccountName = "Acme";
  acme.UserAccounts.Add(std::make_unique<TISUserAccount>(Account("{U1}")));
  organisations.AddObjects(orgs.Organisations);
  TISOrgAccount org;
  ASSERT_TRUE(organisations.GetObject("{O1}", org));
  EXPECT_EQ(org.AccountName, "Acme");
  ASSERT_EQ(org.UserAccounts.Count(), 1);
  EXPECT_EQ(org.UserAccounts.GetItems(0)->UserID, "{U1}");
}

// ---------------------------------------------------------------------------------------------
// The validator thread

// Polls ACondition until it holds or a generous deadline passes (no timing is asserted).
template <class TCondition>
bool Eventually(TCondition ACondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ACondition();
}

// The ids of the process's threads as the kernel lists them.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    closedir(tasks);
  }
  return ids;
}

// The threads listed now that were not listed in ABefore. A thread that has ended can stay
// listed for a moment after join() returned (the kernel removes it a little later), and one
// that ended just before ABefore was taken can disappear from the list at any time: so compare
// thread ids, not counts, and wait for an ended thread to leave the list.
std::set<std::string> NewThreads(const std::set<std::string>& ABefore) {
  std::set<std::string> added;
  for (const std::string& id : ThreadIds())
    if (!ABefore.contains(id)) added.insert(id);
  return added;
}

bool NewThreadsEnd(const std::set<std::string>& ABefore) {
  return Eventually([&] { return NewThreads(ABefore).empty(); });
}

TEST_F(ISCacheTest, TheValidatorThreadSweepsExpiredEntries) {
  TISObjectCache cache(true, 5);
  EXPECT_TRUE(cache.Validating());
  TISUserAccount account = Account("{U1}");
  cache.AddObject("fresh-later", "", &account);
  cache.AddObject("old", "", &account);
  TISClock::Advance(11 * cMinute);
  cache.AddObject("fresh-later", "", &account);  // re-added: idle time starts again
  ASSERT_TRUE(Eventually([&] { return cache.Count() == 1; }));
  TISUserAccount found;
  EXPECT_TRUE(cache.GetObject("fresh-later", found));
  const uint64_t sweeps = cache.SweepCount();
  EXPECT_TRUE(Eventually([&] { return cache.SweepCount() > sweeps; }));
}

TEST_F(ISCacheTest, ACacheWithoutValidationHasNoThread) {
  const std::set<std::string> before = ThreadIds();
  {
    TISObjectCache cache(false);
    EXPECT_FALSE(cache.Validating());
    EXPECT_TRUE(NewThreads(before).empty());
  }
}

TEST_F(ISCacheTest, DestructionStopsTheThreadWhileOtherThreadsUseTheCache) {
  const std::set<std::string> before = ThreadIds();
  for (int round = 0; round < 5; ++round) {
    auto cache = std::make_unique<TISObjectCache>(true, 1);
    TISClock::Release();  // real time: sweeps find nothing to expire but keep running
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t)
      users.emplace_back([&cache, t] {
        TISUserAccount account;
        for (int i = 0; i < 200; ++i) {
          const std::string key = "K" + std::to_string((t * 7 + i) % 13);
          account.UserID = key;
          cache->AddObject(key, "u" + std::to_string(t), &account);
          TISUserAccount found;
          cache->GetObject(key, found);
          if (i % 50 == 0) cache->Invalidate("u" + std::to_string(t));
        }
      });
    for (std::thread& user : users) user.join();
    cache.reset();  // joins the validator thread
    EXPECT_TRUE(NewThreadsEnd(before)) << NewThreads(before).size() << " threads left";
  }
}

TEST_F(ISCacheTest, TheFourProcessCachesStartWithThreadsAndStopCleanly) {
  FinalizeISCaches();  // nothing started yet in this program, or a previous test's caches
  const std::set<std::string> before = ThreadIds();
  InitializeISCaches();
  EXPECT_EQ(NewThreads(before).size(), 4u);  // a started thread is listed at once
  for (TISObjectCache* cache : {&SessionsCache(), static_cast<TISObjectCache*>(&UserCache()),
                                static_cast<TISObjectCache*>(&OrgCache()), &SpaceCache()}) {
    EXPECT_TRUE(cache->Validating());
    EXPECT_EQ(cache->SweepInterval(), 600000u);
  }
  EXPECT_EQ(&SessionsCache(), &SessionsCache());
  TISUserAccount account = Account("{U1}");
  UserCache().AddObject("{U1}", "", &account);
  FinalizeISCaches();
  EXPECT_TRUE(NewThreadsEnd(before)) << NewThreads(before).size() << " threads left";
  InitializeISCaches();  // a later start gets fresh, empty caches
  EXPECT_EQ(UserCache().Count(), 0);
  FinalizeISCaches();
  EXPECT_TRUE(NewThreadsEnd(before)) << NewThreads(before).size() << " threads left";
}

}  // namespace
