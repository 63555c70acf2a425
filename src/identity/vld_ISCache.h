// Time-limited, process-wide caches of identity-service answers (sessions, users, organisations,
// spaces), each with a validator thread that sweeps out expired entries, and the clock the
// identity units read (tests freeze and move it).
//
// A cached object is held as the XML text of its fields, never as a live object: a lookup reads
// that text into an object the caller supplies, so every hit is an independent copy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "serialisation/SystemSerialiser.h"
#include "serialisation/SystemXML.h"

// The current UTC time as a date-time, as every identity unit reads it. Tests may freeze it at a
// given instant and move it forwards; Release returns to the system clock. Thread-safe.
class TISClock {
 public:
  static TDateTime Now();
  static void Freeze(TDateTime AAt);
  // Moves a frozen clock forwards by AMilliseconds (freezing it at the current time first).
  static void Advance(int64_t AMilliseconds);
  static void Release();
};

// The current UTC time as a date-time (days since 1899-12-30).
TDateTime SystemNowUTC();
// Whole milliseconds from AFrom to ATo (rounded, so date-time arithmetic noise does not count).
int64_t MillisecondsBetween(TDateTime ATo, TDateTime AFrom);

// Expiry limits of a cached entry: more than an hour since it was added, or more than ten
// minutes since it was last added or found.
constexpr int64_t cCacheRecordLifeTime = 3600000;
constexpr int64_t cCacheRecordIdleTime = 600000;
// Time between two sweeps of a process-wide cache.
constexpr uint32_t cCacheSweepInterval = 600000;

// The document an object is written into and read from: root element "CacheRecord".
class TCacheSerializer : public TXMLDocument {
 public:
  TCacheSerializer() : TXMLDocument("CacheRecord") {}
};

// One cached object.
class TISCacheRecord {
 public:
  // Serialises AObject now (empty Data for null); both times are set to now.
  TISCacheRecord(const TSerializable* AObject, std::string_view AUserData);
  virtual ~TISCacheRecord() = default;

  // True when more than an hour has passed since LoginTime or more than ten minutes since
  // LastUseTime (both strict) at ADateTime.
  virtual bool IsExpired(TDateTime ADateTime) const;
  // Reads Data into AObject.
  void ReadInto(TSerializable& AObject) const;

  TDateTime LastUseTime;
  TDateTime LoginTime;
  std::string Data;
  std::string UserData;
};

// ASCII letters compare without regard to case (the key order of the cache's sorted list).
struct TCaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view ALeft, std::string_view ARight) const;
};

// A cache of serialised objects under case-insensitive keys. Every public operation holds the
// cache's lock from start to end (serialisation included) and is safe to call from any thread.
// With validation on, a validator thread sweeps every AInterval milliseconds; destruction stops
// and joins it, so the thread never outlives the cache.
class TISObjectCache {
 public:
  explicit TISObjectCache(bool ShouldValidate, uint32_t AInterval = cCacheSweepInterval);
  virtual ~TISObjectCache();
  TISObjectCache(const TISObjectCache&) = delete;
  TISObjectCache& operator=(const TISObjectCache&) = delete;

  // The cache's lock (recursive: the operations below may be called while holding it).
  void Lock() { fCriticalSection.lock(); }
  void Unlock() { fCriticalSection.unlock(); }

  // Stores AObject (serialised now) under AObjectID, replacing any record held under that key.
  void AddObject(std::string_view AObjectID, std::string_view AUserData, const TSerializable* AObject);
  // Reads the record under AObjectID into AObject and renews its last-use time; false (AObject
  // untouched) when there is none.
  bool GetObject(std::string_view AObjectID, TSerializable& AObject);
  // Removes the record under AObjectID, if any.
  void KillObject(std::string_view AObjectID);
  // Removes every record whose user data equals AUserData ignoring case.
  void Invalidate(std::string_view AUserData);
  // Removes every record expired at the current time.
  void Sweep();
  virtual void Clear();
  // Bulk insertion of a list of objects. Base: raises "TISObjectCache.AddObjects Not implemented!".
  virtual void AddObjects(const TAbstractList& AObjects);

  int Count();
  // The longest a record may be used after it was added (0: no limit of its own, the default):
  // a lookup does not find an older record and a sweep removes it. Safe from any thread.
  void SetMaxRecordAge(std::chrono::milliseconds AAge) { fMaxRecordAge = AAge.count(); }
  bool Validating() const { return fThread.joinable(); }
  uint32_t SweepInterval() const { return fSweepInterval; }
  // Number of sweeps the validator thread has completed (for observers such as tests).
  uint64_t SweepCount() const { return fSweepCount.load(); }

 protected:
  // Under the lock and the context entry AContext: stores every item of AObjects for which
  // AKeyOf gives a key (null skips the item), with empty user data.
  void AddRecords(std::string_view AContext, const TAbstractList& AObjects,
                  const std::function<const std::string*(const TSerializable&)>& AKeyOf);

 private:
  // Stores a record, replacing (and freeing) the one under the same key; the caller holds the lock.
  void StoreRecord(std::string_view AObjectID, std::unique_ptr<TISCacheRecord> ARecord);

  void ValidatorLoop();
  // True when ARecord's expiry limits or the maximum age have passed at ANow.
  bool IsOutdated(const TISCacheRecord& ARecord, TDateTime ANow) const;

  std::recursive_mutex fCriticalSection;
  std::map<std::string, std::unique_ptr<TISCacheRecord>, TCaseInsensitiveLess> fCacheList;

  uint32_t fSweepInterval = 0;
  std::mutex fThreadLock;                  // guards fTerminate
  std::condition_variable fTerminateEvent;
  bool fTerminate = false;
  std::atomic<uint64_t> fSweepCount{0};
  std::atomic<int64_t> fMaxRecordAge{0};  // milliseconds; 0 = none
  std::thread fThread;  // last member: started when everything else exists
};

// User accounts (TISUserAccount) keyed by UserID; AddObjects takes a _TISUserAccountList.
class TISUserCache : public TISObjectCache {
 public:
  using TISObjectCache::TISObjectCache;
  void AddObjects(const TAbstractList& AObjects) override;
};

// Organisation accounts (TISOrgAccount) keyed by AccountID; AddObjects takes a _TISOrgAccountList.
class TISOrgCache : public TISObjectCache {
 public:
  using TISObjectCache::TISObjectCache;
  void AddObjects(const TAbstractList& AObjects) override;
};

// The four process-wide caches: created with validation and a ten-minute sweep interval on
// first use (InitializeISCaches creates all four), freed with their threads joined by
// FinalizeISCaches. Callers use them only between these two calls.
TISObjectCache& SessionsCache();  // accounts by session identifier, user data = user GUID
TISUserCache& UserCache();        // accounts by user GUID
TISOrgCache& OrgCache();          // organisations by organisation GUID
TISObjectCache& SpaceCache();     // spaces by "Session"/"Space"/"Domain" + identifier
void InitializeISCaches();
void FinalizeISCaches();

// Switches read by the identity client before every cache use (all on by default; the service
// turns the session cache off at start-up). The caches themselves ignore them.
extern std::atomic<bool> cSessionCacheEnabled;
extern std::atomic<bool> cUserCacheEnabled;
extern std::atomic<bool> cOrgCacheEnabled;
extern std::atomic<bool> cSpaceCacheEnabled;
