/*
 * Runs posted jobs on a fixed set of threads. TryPost counts each job into fBusy under the lock
 * before it queues it, so the capacity check covers queued and running jobs together. Run lowers
 * that count only once the job and what it captured are gone. Join sets fJoining and wakes every
 * thread; each thread drains the queue before it returns, and then it is joined.
 */
#include "WorkerLane.h"

#include <exception>

#include "ServerLog.h"

// With 4 threads and a queue of 8, the capacity is 12, so the 13th job that is not yet finished is
// refused.
TWorkerLane::TWorkerLane(unsigned AThreads, unsigned AQueueLength) : fCapacity(AThreads + AQueueLength) {
  fThreads.reserve(AThreads);
  for (unsigned i = 0; i < AThreads; ++i) fThreads.emplace_back([this] { Run(); });
}

TWorkerLane::~TWorkerLane() { Join(); }

bool TWorkerLane::TryPost(std::function<void()> AJob) {
  {
    std::lock_guard lock(fLock);
    if (fJoining || fBusy >= fCapacity) return false;
    ++fBusy;
    fQueue.push_back(std::move(AJob));
  }
  fWork.notify_one();
  return true;
}

unsigned TWorkerLane::Busy() const {
  std::lock_guard lock(fLock);
  return fBusy;
}

unsigned TWorkerLane::Waiting() const {
  std::lock_guard lock(fLock);
  return static_cast<unsigned>(fQueue.size());
}

void TWorkerLane::Join() {
  {
    std::lock_guard lock(fLock);
    fJoining = true;
  }
  fWork.notify_all();
  for (std::thread& thread : fThreads)
    if (thread.joinable()) thread.join();
}

void TWorkerLane::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(fLock);
      fWork.wait(lock, [this] { return fJoining || !fQueue.empty(); });
      if (fQueue.empty()) return;  // joining and nothing left
      job = std::move(fQueue.front());
      fQueue.pop_front();
    }
    try {
      job();
    } catch (const std::exception& E) {
      LogError(std::string("worker: ") + E.what());
    } catch (...) {
      LogError("worker: unknown exception");
    }
    job = nullptr;  // what the job holds goes before the slot is free again
    std::lock_guard lock(fLock);
    --fBusy;
  }
}
