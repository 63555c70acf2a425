// A fixed set of threads that run jobs in order of arrival, with a bounded queue: a job that
// finds every thread busy and the queue full is refused at once instead of waiting behind
// threads that may be blocked for long (on a hung dependency, say).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TWorkerLane {
 public:
  // AThreads threads; at most AQueueLength jobs wait while all of them are busy.
  TWorkerLane(unsigned AThreads, unsigned AQueueLength);
  ~TWorkerLane();  // Join
  TWorkerLane(const TWorkerLane&) = delete;
  TWorkerLane& operator=(const TWorkerLane&) = delete;

  // Queues the job; false (the job dropped unrun) when the lane is full or joined.
  bool TryPost(std::function<void()> AJob);
  // Runs what is queued, then ends and joins the threads. Further posts are refused.
  void Join();

  unsigned Threads() const { return static_cast<unsigned>(fThreads.size()); }
  unsigned Capacity() const { return fCapacity; }
  // Jobs queued or running, and of them those still waiting for a thread.
  unsigned Busy() const;
  unsigned Waiting() const;

 private:
  void Run();

  const unsigned fCapacity;  // running and waiting jobs together
  mutable std::mutex fLock;
  std::condition_variable fWork;
  std::deque<std::function<void()>> fQueue;
  unsigned fBusy = 0;  // jobs queued or running
  bool fJoining = false;
  std::vector<std::thread> fThreads;
};
