#include "database/FirebirdAnswerBound.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

class TAnswerWatchdog {
 public:
  static TAnswerWatchdog& Instance() {
    static TAnswerWatchdog watchdog;
    return watchdog;
  }

  ~TAnswerWatchdog() {
    std::unique_lock<std::mutex> lock(fLock);
    if (!fRunning || fThreadOwner != getpid()) return;  // a forked child does not own the thread
    fStopping = true;
    fChanged.notify_all();
    lock.unlock();
    pthread_join(fThread, nullptr);
  }

  uint64_t Watch(isc_db_handle* AHandle, int32_t ASeconds) {
    std::lock_guard<std::mutex> lock(fLock);
    StartThreadIfNeeded();
    const uint64_t id = fNextWatch++;
    fWatches[id] = TWatch{AHandle, TClock::now() + std::chrono::seconds(ASeconds), false};
    fChanged.notify_all();
    return id;
  }

  // Ends a watch; true when the watchdog closed its attachment.
  bool Unwatch(uint64_t AId) {
    std::lock_guard<std::mutex> lock(fLock);
    auto found = fWatches.find(AId);
    if (found == fWatches.end()) return false;
    const bool ranOut = found->second.RanOut;
    fWatches.erase(found);
    return ranOut;
  }

 private:
  struct TWatch {
    isc_db_handle* Handle;
    TClock::time_point Deadline;
    bool RanOut;
  };

  // Under fLock.
  void StartThreadIfNeeded() {
    if (fRunning && fThreadOwner == getpid()) return;
    // In a forked child the parent's thread does not exist: watches of the parent's calls are
    // not the child's either.
    fWatches.clear();
    fStopping = false;
    if (pthread_create(&fThread, nullptr, &TAnswerWatchdog::ThreadMain, this) != 0) {
      fRunning = false;  // calls then wait as the client library lets them
      return;
    }
    fRunning = true;
    fThreadOwner = getpid();
  }

  static void* ThreadMain(void* AWatchdog) {
    static_cast<TAnswerWatchdog*>(AWatchdog)->Run();
    return nullptr;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(fLock);
    while (!fStopping) {
      TClock::time_point next = TClock::time_point::max();
      const TClock::time_point now = TClock::now();
      for (auto& [id, watch] : fWatches) {
        if (watch.RanOut) continue;
        if (watch.Deadline <= now) {
          // The call still runs on its own thread; closing the client side ends it there. The
          // lock keeps the watch (and so the attachment) from going meanwhile.
          ISC_STATUS_ARRAY status;
          fb_cancel_operation(status, watch.Handle, fb_cancel_abort);
          watch.RanOut = true;
        } else if (watch.Deadline < next) {
          next = watch.Deadline;
        }
      }
      if (next == TClock::time_point::max())
        fChanged.wait(lock);
      else
        fChanged.wait_until(lock, next);
    }
  }

  std::mutex fLock;
  std::condition_variable fChanged;
  std::map<uint64_t, TWatch> fWatches;
  uint64_t fNextWatch = 1;
  bool fRunning = false;
  bool fStopping = false;
  pid_t fThreadOwner = 0;
  pthread_t fThread{};
};

}  // namespace

TFBAnswerBound::TFBAnswerBound(isc_db_handle* AHandle, int32_t ASeconds) {
  if (ASeconds > 0) fWatch = TAnswerWatchdog::Instance().Watch(AHandle, ASeconds);
}

TFBAnswerBound::~TFBAnswerBound() { RanOut(); }

bool TFBAnswerBound::RanOut() {
  if (fWatch != 0) {
    fRanOut = TAnswerWatchdog::Instance().Unwatch(fWatch);
    fWatch = 0;
  }
  return fRanOut;
}
