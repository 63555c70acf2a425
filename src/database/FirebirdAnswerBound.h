// Bounds the wait for a Firebird server's answer. The legacy client API has no read time-out, so
// a server that stops answering (frozen, its host gone without a reset) would hold a call for as
// long as the operating system keeps the connection. A call to a server runs inside a
// TFBAnswerBound; when it has not returned within its bound, one process-wide watchdog thread
// closes the client side of the call's attachment (fb_cancel_operation with fb_cancel_abort),
// which ends the call at once with a network error. That attachment is never used again.
//
// Threads: the watchdog thread is started on first use, again in a forked child that uses it,
// and stopped and joined when the program (or the library) ends.
#pragma once

#include <ibase.h>

#include <cstdint>

class TFBAnswerBound {
 public:
  // Watches the calls made on AHandle from now for ASeconds (0 or less: not at all).
  TFBAnswerBound(isc_db_handle* AHandle, int32_t ASeconds);
  ~TFBAnswerBound();
  TFBAnswerBound(const TFBAnswerBound&) = delete;
  TFBAnswerBound& operator=(const TFBAnswerBound&) = delete;

  // Ends the watch; true when the bound ran out and the attachment was closed. Call it after
  // the call returned, before looking at its status.
  bool RanOut();

 private:
  uint64_t fWatch = 0;  // 0: not watched
  bool fRanOut = false;
};
