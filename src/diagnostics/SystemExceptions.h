// Errors with codes and levels, the raise operations, the assertions, the per-thread context
// stack and the bracket that instrumented operations put around their bodies.
//
// EVLDException is a server-side failure: it captures the raising thread's context text so the
// log shows where it happened. EVLDClientException is the caller's fault: its message goes to
// the caller unchanged. Any other std::exception is "foreign"; its class name in messages is
// the demangled type name.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "diagnostics/LogLevel.h"
#include "runtime/Format.h"

// An exception whose class name in messages is not its C++ type's (an adapter's error that stands
// for a client library's error class).
class INamedException {
 public:
  virtual ~INamedException() = default;
  virtual std::string ExceptionClass() const = 0;
};

class EExceptionWithCode : public std::exception {
 public:
  EExceptionWithCode(std::string Msg, int32_t AErrorCode) : Message(std::move(Msg)), ErrorCode(AErrorCode) {}
  const char* what() const noexcept override { return Message.c_str(); }

  std::string Message;
  int32_t ErrorCode;
};

class EVLDException : public EExceptionWithCode {
 public:
  // Message := AMessage, or AUserMessage when AMessage is empty; Context := the context text
  // of the calling thread.
  EVLDException(std::string_view AMessage, std::string_view AUserMessage, int32_t AErrorCode, TLogLevel ALogLevel);

  std::string Context;
  std::string UserMessage;
  TLogLevel LogLevel;
  // The exception a wrapping raise turned into this one (the innermost one when wrapped again);
  // null when this one wraps none.
  std::exception_ptr Cause;
};

// E itself when it is a T; otherwise the exception E wraps (its Cause) when that is a T; else null.
template <class T>
const T* FindCause(const std::exception& E) {
  if (const auto* self = dynamic_cast<const T*>(&E)) return self;
  const auto* vld = dynamic_cast<const EVLDException*>(&E);
  if (!vld || !vld->Cause) return nullptr;
  try {
    std::rethrow_exception(vld->Cause);  // the same object as the one Cause holds
  } catch (const T& cause) {
    return &cause;
  } catch (...) {
  }
  return nullptr;
}

class EVLDClientException : public EExceptionWithCode {
 public:
  EVLDClientException(std::string Msg, int32_t AErrorCode, TLogLevel ALogLevel)
      : EExceptionWithCode(std::move(Msg), AErrorCode), LogLevel(ALogLevel) {}

  TLogLevel LogLevel;
};

// The class name shown in messages ("EVLDException", "std::runtime_error", ...; an INamedException
// names its own).
std::string ExceptionClassName(const std::exception& E);

// Raise operations; none returns. Forms with Args format their text first (a pattern that does
// not match raises EFormatError instead).
[[noreturn]] void RaiseError(std::string_view Msg, int32_t ErrorCode, TLogLevel LogLevel);
[[noreturn]] void RaiseError(std::string_view Msg, TFormatArgs Args, int32_t ErrorCode, TLogLevel LogLevel);
[[noreturn]] void RaiseError(std::string_view UserMessage, std::string_view Msg, TFormatArgs Args, int32_t ErrorCode,
                             TLogLevel LogLevel);
[[noreturn]] void RaiseError(std::string_view UserMessage, std::string_view Msg, int32_t ErrorCode, TLogLevel LogLevel);
// Wrapping forms: turn a caught exception into a new EVLDException with the new code and level.
[[noreturn]] void RaiseError(std::string_view UserMessage, const std::exception& E, int32_t ErrorCode,
                             TLogLevel LogLevel);
[[noreturn]] void RaiseError(const std::exception& E, int32_t ErrorCode, TLogLevel LogLevel);
[[noreturn]] void RaiseClientError(std::string_view AText, int32_t ErrorCode, TLogLevel LogLevel);
[[noreturn]] void RaiseClientError(std::string_view AText, TFormatArgs Args, int32_t ErrorCode, TLogLevel LogLevel);

// Call only inside a catch block: re-raises an EVLDException or EVLDClientException unchanged,
// wraps anything else through RaiseError(E, 0, llError).
[[noreturn]] void HandleContextException();

// Raise an EVLDException (Message = UserMessage + DetailedMsg, code 0, llError) when Value is
// null (Assert_Assigned) or not null (Assert_NotAssigned).
void Assert_Assigned(const void* Value, std::string_view UserMessage, std::string_view DetailedMsg);
void Assert_NotAssigned(const void* Value, std::string_view UserMessage, std::string_view DetailedMsg);

// The per-thread chain of instrumented operations. One process-wide instance; all state is
// kept per thread, so no locking is needed.
class TContextStack {
 public:
  // Renders a deferred entry from what PushDeferred was given.
  using TRenderEntry = std::string (*)(const void* ASource);

  void Initialize(std::string_view ContextDescription);
  void Finalize();
  bool IsInitialized() const;
  void Push(std::string_view AText);
  void Push(std::string_view AText, TFormatArgs Args);
  // Pushes an entry whose text is ARender(ASource), made only when the stack is read (when an
  // error is raised); ASource must stay valid and unchanged until the entry is popped.
  void PushDeferred(const void* ASource, TRenderEntry ARender);
  void Pop();
  // The description, then one indented line per entry, then AText (see the context text rules).
  std::string AsString(std::string_view AText) const;
};

TContextStack& ContextStack();
extern std::atomic<bool> gvContextStackEnabled;

// The instrumented-operation bracket: pushes the entry on construction and pops it on every
// exit, both only while gvContextStackEnabled is set and the thread has an open context.
class TContextScope {
 public:
  explicit TContextScope(std::string_view AEntry);
  TContextScope(std::string_view APattern, TFormatArgs Args);
  // The entry is AEntry(), called only when the stack is read while the entry is on it (an error
  // is raised): an entry with arguments costs nothing on a call that succeeds. AEntry is kept in
  // the scope (it must be a small function object, such as a lambda capturing by reference,
  // whose captures outlive the scope); a larger one is called at once.
  template <std::invocable TEntry>
  explicit TContextScope(TEntry&& AEntry) : fPushed(IsWanted()) {
    using TFunction = std::decay_t<TEntry>;
    if (!fPushed) return;
    if constexpr (sizeof(TFunction) <= sizeof(fEntry) && alignof(TFunction) <= alignof(std::max_align_t) &&
                  std::is_trivially_copyable_v<TFunction> && std::invocable<const TFunction&>) {
      const TFunction* kept = std::construct_at(reinterpret_cast<TFunction*>(fEntry), AEntry);
      ContextStack().PushDeferred(kept, [](const void* ASource) -> std::string {
        return (*static_cast<const TFunction*>(ASource))();
      });
    } else {
      ContextStack().Push(std::forward<TEntry>(AEntry)());
    }
  }
  ~TContextScope();
  TContextScope(const TContextScope&) = delete;
  TContextScope& operator=(const TContextScope&) = delete;

 private:
  static bool IsWanted();

  bool fPushed;
  alignas(std::max_align_t) unsigned char fEntry[64];  // the deferred entry's function object
};

// Runs ABody inside the bracket; every exception leaving it goes through HandleContextException
// while the entry is still on the stack, so a wrapped error carries the whole chain. AEntry is
// the entry's text or a function returning it (see TContextScope).
template <class TEntry, class TBody>
decltype(auto) RunInstrumented(TEntry&& AEntry, TBody&& ABody) {
  TContextScope scope(std::forward<TEntry>(AEntry));
  try {
    return ABody();
  } catch (...) {
    HandleContextException();
  }
}
