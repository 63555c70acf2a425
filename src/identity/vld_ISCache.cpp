/*
 * Implements the identity units' clock, the cache records, the case-insensitive cache map and the
 * four process-wide caches. A record serialises its object into XML text when it is created and
 * deserialises that text into the caller's object on a hit. TISObjectCache guards its map with one
 * recursive mutex and can run a validator thread that sweeps records outdated by the idle limit,
 * the lifetime limit or an optional maximum age. The process-wide caches sit in a heap struct
 * behind their own mutex; they are created lazily and moved out and destroyed by FinalizeISCaches.
 */
#include "identity/vld_ISCache.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "identity/vld_ISClient.h"
#include "runtime/StringUtils.h"

// ---------------------------------------------------------------------------------------------
// Clock

namespace {
// Date-times count days from 1899-12-30, so the Unix epoch is day 25569.
constexpr double cUnixEpochDays = 25569.0;  // 1970-01-01 as a date-time
constexpr double cMillisecondsPerDay = 86400000.0;

std::atomic<bool> gClockFrozen{false};
// Freeze and Advance store the time before they set the flag. A reader that sees the clock frozen
// therefore reads the new time, and Now needs no lock.
std::atomic<TDateTime> gFrozenTime{0};
std::mutex gClockLock;  // serialises Advance against Freeze/Release
}  // namespace

TDateTime SystemNowUTC() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  // Example: 86400000 ms after the epoch gives 25569 + 1 = 25570.
  return cUnixEpochDays + static_cast<double>(ms) / cMillisecondsPerDay;
}

int64_t MillisecondsBetween(TDateTime ATo, TDateTime AFrom) {
  // Rounding absorbs floating-point noise: a difference of 1/86400 day gives 1000, not 999.
  return std::llround((ATo - AFrom) * cMillisecondsPerDay);
}

TDateTime TISClock::Now() { return gClockFrozen.load() ? gFrozenTime.load() : SystemNowUTC(); }

void TISClock::Freeze(TDateTime AAt) {
  std::lock_guard<std::mutex> lock(gClockLock);
  gFrozenTime = AAt;
  gClockFrozen = true;
}

void TISClock::Advance(int64_t AMilliseconds) {
  std::lock_guard<std::mutex> lock(gClockLock);
  // An unfrozen clock is first pinned to the system time, so Advance(5000) lands 5 s after now.
  const TDateTime from = gClockFrozen.load() ? gFrozenTime.load() : SystemNowUTC();
  gFrozenTime = from + static_cast<double>(AMilliseconds) / cMillisecondsPerDay;
  gClockFrozen = true;
}

void TISClock::Release() {
  std::lock_guard<std::mutex> lock(gClockLock);
  // The frozen time is left as it is; only the flag matters to Now.
  gClockFrozen = false;
}

// ---------------------------------------------------------------------------------------------
// Records

TISCacheRecord::TISCacheRecord(const TSerializable* AObject, std::string_view AUserData)
    : LastUseTime(TISClock::Now()), LoginTime(LastUseTime), UserData(AUserData) {
  // A null object leaves Data empty while the record still counts as stored.
  if (AObject == nullptr) return;
  TCacheSerializer document;
  AObject->Serialize(document);
  Data = document.Getproperty_Value();
}

bool TISCacheRecord::IsExpired(TDateTime ADateTime) const {
  // Both limits are strict: a record added exactly 3600000 ms before ADateTime is not yet expired,
  // one added 3600001 ms before is.
  return MillisecondsBetween(ADateTime, LoginTime) > cCacheRecordLifeTime ||
         MillisecondsBetween(ADateTime, LastUseTime) > cCacheRecordIdleTime;
}

void TISCacheRecord::ReadInto(TSerializable& AObject) const {
  TCacheSerializer document;
  document.Setproperty_Value(Data);
  AObject.DeSerialize(document);
}

bool TCaseInsensitiveLess::operator()(std::string_view ALeft, std::string_view ARight) const {
  // Only the common prefix is compared letter by letter. "ab" sorts before "ABC" by length, and
  // "Ab" and "aB" are neither less than the other, so they map to the same key.
  const size_t length = std::min(ALeft.size(), ARight.size());
  for (size_t i = 0; i < length; ++i) {
    const auto a = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(ALeft[i])));
    const auto b = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(ARight[i])));
    if (a != b) return a < b;
  }
  return ALeft.size() < ARight.size();
}

// ---------------------------------------------------------------------------------------------
// The cache

TISObjectCache::TISObjectCache(bool ShouldValidate, uint32_t AInterval) {
  // Without validation there is no thread and the sweep interval stays 0.
  if (!ShouldValidate) return;
  fSweepInterval = AInterval;
  // The thread starts in the body, after every member exists; fThread is declared last for the
  // same reason.
  fThread = std::thread([this] { ValidatorLoop(); });
}

TISObjectCache::~TISObjectCache() {
  if (fThread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(fThreadLock);
      // fTerminate is set under fThreadLock, so the loop either sees it in its predicate or is
      // already waiting and is woken by the notify.
      fTerminate = true;
    }
    fTerminateEvent.notify_all();
    // Waits for the thread to end whatever it takes: it must never touch a freed cache. A sweep
    // in progress only waits for this cache's lock, which nobody holds during destruction.
    fThread.join();
  }
  // The map is cleared only after the thread has ended, so no sweep runs during the clear.
  std::lock_guard<std::recursive_mutex> lock(fCriticalSection);
  fCacheList.clear();
}

void TISObjectCache::ValidatorLoop() {
  TContextScope scope("CacheValidatorThreadProc");
  std::unique_lock<std::mutex> lock(fThreadLock);
  while (!fTerminate) {
    // The predicate makes a notify sent during a sweep, while the loop was not waiting, still end
    // the loop at the next wait. A timeout returns false and leads to a sweep.
    if (fTerminateEvent.wait_for(lock, std::chrono::milliseconds(fSweepInterval), [this] { return fTerminate; }))
      break;
    // fThreadLock is released during the sweep so the destructor can set fTerminate without
    // waiting for the sweep to finish.
    lock.unlock();
    try {
      Sweep();
    } catch (const std::exception& E) {
      // A failed sweep leaves the entries for the next one; the thread keeps running.
      Logger().Error("Cache sweep failed: %s", {E.what()});
    }
    // The count also grows after a failed sweep.
    ++fSweepCount;
    lock.lock();
  }
}

void TISObjectCache::StoreRecord(std::string_view AObjectID, std::unique_ptr<TISCacheRecord> ARecord) {
  // The transparent comparator looks up a string_view without building a temporary string.
  auto found = fCacheList.find(AObjectID);
  if (found != fCacheList.end())
    found->second = std::move(ARecord);  // the former record is freed here
  else
    fCacheList.emplace(std::string(AObjectID), std::move(ARecord));
}

void TISObjectCache::AddObject(std::string_view AObjectID, std::string_view AUserData, const TSerializable* AObject) {
  std::lock_guard<std::recursive_mutex> lock(fCriticalSection);
  // Runs under the recursive cache lock, so a caller already holding Lock() can add.
  RunInstrumented(Format("TISObjectCache.AddObjectObjectID = %s; UserData = %s", {MaskSecret(AObjectID), AUserData}), [&] {
    StoreRecord(AObjectID, std::make_unique<TISCacheRecord>(AObject, AUserData));
  });
}

bool TISObjectCache::GetObject(std::string_view AObjectID, TSerializable& AObject) {
  std::lock_guard<std::recursive_mutex> lock(fCriticalSection);
  return RunInstrumented(Format("TISObjectCache.GetObjectObjectID = %s", {MaskSecret(AObjectID)}), [&] {
    auto found = fCacheList.find(AObjectID);
    if (found == fCacheList.end()) return false;
    const TDateTime now = TISClock::Now();
    // Expiry is checked on lookup only when a maximum age is set; IsOutdated then applies the idle
    // and lifetime limits as well. Otherwise a record is found until a sweep removes it.
    if (fMaxRecordAge > 0 && IsOutdated(*found->second, now)) {
      fCacheList.erase(found);
      return false;
    }
    // A hit renews the idle limit but not the lifetime limit, which runs from LoginTime.
    found->second->LastUseTime = now;
    found->second->ReadInto(AObject);
    return true;
  });
}

void TISObjectCache::KillObject(std::string_view AObjectID) {
  std::lock_guard<std::recursive_mutex> lock(fCriticalSection);
  RunInstrumented(Format("TISObjectCache.KillObjectObjectID = %s ", {MaskSecret(AObjectID)}), [&] {
    auto found = fCacheList.find(AObjectID);
    if (found != fCacheList.end()) fCacheList.erase(found);
  });
}

void TISObjectCache::Invalidate(std::string_view AUserData) {
  std::lock_guard<std::recursive_mutex> lock(fCriticalSection);
  RunInstrumented(Format("TISObjectCache.InvalidateUserData = %s", {AUserData}), [&] {
    // The user data is matched ignoring case, and records added with empty user data are never
    // matched by a non-empty AUserData.
    std::erase_if(fCacheList, [&](const auto& AEntry) { return SameText(AEntry.second->UserData, AUserData); });
  });
}

void TISObjectCache::Sweep() {
  std::lock_guard<std::recursive_mutex> lock(fCriticalSection);
  RunInstrumented("TISObjectCache.Sweep", [&] {
    const TDateTime now = TISClock::Now();
    // now is taken once, so every record in one sweep is judged against the same instant.
    std::erase_if(fCacheList, [this, now](const auto& AEntry) { return IsOutdated(*AEntry.second, now); });
  });
}

bool TISObjectCache::IsOutdated(const TISCacheRecord& ARecord, TDateTime ANow) const {
  // The atomic is read once, so both tests below use the same value even if SetMaxRecordAge runs
  // meanwhile.
  const int64_t maxAge = fMaxRecordAge;
  // The age test uses >=, unlike the strict expiry limits: with a maximum age of 5000 ms, a record
  // added exactly 5000 ms ago is outdated.
  return ARecord.IsExpired(ANow) || (maxAge > 0 && MillisecondsBetween(ANow, ARecord.LoginTime) >= maxAge);
}

void TISObjectCache::Clear() {
  std::lock_guard<std::recursive_mutex> lock(fCriticalSection);
  RunInstrumented("TISObjectCache.Clear", [&] { fCacheList.clear(); });
}

void TISObjectCache::AddObjects(const TAbstractList&) {
  // This base class always raises; only the user and organisation caches support bulk insertion.
  RaiseError("TISObjectCache.AddObjects Not implemented!", 0, llError);
}

int TISObjectCache::Count() {
  std::lock_guard<std::recursive_mutex> lock(fCriticalSection);
  return static_cast<int>(fCacheList.size());
}

// ---------------------------------------------------------------------------------------------
// Bulk insertion

void TISObjectCache::AddRecords(std::string_view AContext, const TAbstractList& AObjects,
                                const std::function<const std::string*(const TSerializable&)>& AKeyOf) {
  std::lock_guard<std::recursive_mutex> lock(fCriticalSection);
  RunInstrumented(AContext, [&] {
    for (int i = 0; i < AObjects.Count(); ++i) {
      const TSerializable* item = AObjects.ObjectAt(i);
      // A null item or a null key skips the item. For duplicate keys, the later item replaces the
      // earlier one.
      const std::string* key = item != nullptr ? AKeyOf(*item) : nullptr;
      // The key points into the item; StoreRecord copies it into the map before the item could go
      // away.
      if (key != nullptr) StoreRecord(*key, std::make_unique<TISCacheRecord>(item, ""));
    }
  });
}

void TISUserCache::AddObjects(const TAbstractList& AObjects) {
  AddRecords("TISUserCache.AddUsers", AObjects, [](const TSerializable& AItem) -> const std::string* {
    // Items of any other type give no key and are skipped.
    const auto* user = dynamic_cast<const TISUserAccount*>(&AItem);
    return user != nullptr ? &user->UserID : nullptr;
  });
}

void TISOrgCache::AddObjects(const TAbstractList& AObjects) {
  AddRecords("TISOrgCache.AddOrganizations", AObjects, [](const TSerializable& AItem) -> const std::string* {
    // Same rule as for users, keyed by AccountID.
    const auto* organisation = dynamic_cast<const TISOrgAccount*>(&AItem);
    return organisation != nullptr ? &organisation->AccountID : nullptr;
  });
}

// ---------------------------------------------------------------------------------------------
// The process-wide caches

std::atomic<bool> cSessionCacheEnabled{true};
std::atomic<bool> cUserCacheEnabled{true};
std::atomic<bool> cOrgCacheEnabled{true};
std::atomic<bool> cSpaceCacheEnabled{true};

namespace {
struct TProcessCaches {
  std::mutex Lock;
  std::unique_ptr<TISObjectCache> Sessions;
  std::unique_ptr<TISUserCache> Users;
  std::unique_ptr<TISOrgCache> Organisations;
  std::unique_ptr<TISObjectCache> Spaces;
};

TProcessCaches& ProcessCaches() {
  // The struct is heap-allocated and never deleted, so the lock and slots remain usable during
  // static destruction; only the caches themselves are freed.
  static TProcessCaches* caches = new TProcessCaches();  // never destroyed: FinalizeISCaches frees the caches
  return *caches;
}

template <class T>
T& CacheInstance(std::unique_ptr<T> TProcessCaches::*ASlot) {
  TProcessCaches& caches = ProcessCaches();
  std::lock_guard<std::mutex> lock(caches.Lock);
  std::unique_ptr<T>& slot = caches.*ASlot;
  // A missing slot is filled on demand, so an accessor called after FinalizeISCaches creates a
  // fresh cache with its own validator thread.
  if (!slot) slot = std::make_unique<T>(true, cCacheSweepInterval);
  // The reference is returned after the lock is released and stays valid until FinalizeISCaches
  // empties the slot.
  return *slot;
}
}  // namespace

TISObjectCache& SessionsCache() { return CacheInstance(&TProcessCaches::Sessions); }
TISUserCache& UserCache() { return CacheInstance(&TProcessCaches::Users); }
TISOrgCache& OrgCache() { return CacheInstance(&TProcessCaches::Organisations); }
TISObjectCache& SpaceCache() { return CacheInstance(&TProcessCaches::Spaces); }

void InitializeISCaches() {
  SessionsCache();
  UserCache();
  OrgCache();
  SpaceCache();
}

void FinalizeISCaches() {
  TProcessCaches& caches = ProcessCaches();
  std::unique_ptr<TISObjectCache> sessions, spaces;
  std::unique_ptr<TISUserCache> users;
  std::unique_ptr<TISOrgCache> organisations;
  {
    std::lock_guard<std::mutex> lock(caches.Lock);
    // The caches are moved out under the lock, and their destructors, which join the validator
    // threads, run after it is released, so the join never holds up other callers of
    // CacheInstance.
    sessions = std::move(caches.Sessions);
    users = std::move(caches.Users);
    organisations = std::move(caches.Organisations);
    spaces = std::move(caches.Spaces);
  }
  // The caches (and their threads) end here, outside the instance lock.
}
