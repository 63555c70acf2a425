// Errors with codes and levels, the raise operations, the assertions and the per-thread
// context stack.
#include "diagnostics/SystemExceptions.h"

#include "runtime/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

namespace {

// Appended after the description and after each entry in AsString; the trailing AText line gets no
// line break of its own.
constexpr std::string_view cLineBreak = "\r\n";

// One pushed entry: its text, or the function that makes it when the stack is read.
struct TStackEntry {
  // Used when Render is null, which is the case for entries made by Push.
  std::string Text;
  const void* Source = nullptr;
  // Non-null only for PushDeferred entries; it is called with Source each time AsText runs.
  TContextStack::TRenderEntry Render = nullptr;

  // A deferred entry is rendered on every read, so its source's current state is what shows up in
  // the text.
  std::string AsText() const { return Render ? Render(Source) : Text; }
};

// The context of one thread: the request's description, the pushed entries and the number of
// open Initialize calls. The entry list exists only while the context is open.
struct TThreadContext {
  std::string Description;
  std::unique_ptr<std::vector<TStackEntry>> Entries;
  int Depth = 0;
};

// Each thread has its own instance, so the one shared TContextStack object reads and writes only
// the calling thread's state and takes no lock.
thread_local TThreadContext tvContext;

// indent(n): n times four blanks and "|____" for n >= 1; four blanks for n = 0.
std::string Indent(size_t ALevel) {
  if (ALevel == 0) return "    ";
  std::string result;
  // Four characters per level plus the five of "|____"; for example, Indent(2) is eight blanks
  // followed by "|____", 13 characters.
  result.reserve(ALevel * 4 + 5);
  for (size_t i = 0; i < ALevel; ++i) result += "    ";
  result += "|____";
  return result;
}

}  // namespace

// Read only by TContextScope; direct Push and Pop calls on the stack ignore it.
std::atomic<bool> gvContextStackEnabled{true};

// ---------------------------------------------------------------------------------------------
// Exceptions

EVLDException::EVLDException(std::string_view AMessage, std::string_view AUserMessage, int32_t AErrorCode,
                             TLogLevel ALogLevel)
    : EExceptionWithCode(std::string(AMessage.empty() ? AUserMessage : AMessage), AErrorCode),
      Context(ContextStack().AsString({})),
      UserMessage(AUserMessage),
      LogLevel(ALogLevel) {}

std::string ExceptionClassName(const std::exception& E) {
  // The cross-cast succeeds only when the exception's dynamic type derives from both
  // std::exception and INamedException.
  if (const auto* named = dynamic_cast<const INamedException*>(&E)) return named->ExceptionClass();
  return DemangledTypeName(typeid(E));
}

// ---------------------------------------------------------------------------------------------
// Raise operations

void RaiseError(std::string_view UserMessage, std::string_view Msg, int32_t ErrorCode, TLogLevel LogLevel) {
  // The constructor reads the context stack now, so any TContextScope entries still open on this
  // thread end up in Context.
  throw EVLDException(Msg, UserMessage, ErrorCode, LogLevel);
}

void RaiseError(std::string_view Msg, int32_t ErrorCode, TLogLevel LogLevel) {
  // With an empty user message, the constructor uses Msg as Message, and UserMessage stays empty.
  RaiseError(std::string_view(), Msg, ErrorCode, LogLevel);
}

void RaiseError(std::string_view Msg, TFormatArgs Args, int32_t ErrorCode, TLogLevel LogLevel) {
  // Format runs before anything is thrown, so a pattern error escapes as its own exception instead
  // of this one.
  RaiseError(std::string_view(), Format(Msg, Args), ErrorCode, LogLevel);
}

void RaiseError(std::string_view UserMessage, std::string_view Msg, TFormatArgs Args, int32_t ErrorCode,
                TLogLevel LogLevel) {
  RaiseError(UserMessage, Format(Msg, Args), ErrorCode, LogLevel);
}

void RaiseError(std::string_view UserMessage, const std::exception& E, int32_t ErrorCode, TLogLevel LogLevel) {
  // When E is already one of ours, it is re-raised with its Message kept.
  const auto* inner = dynamic_cast<const EVLDException*>(&E);
  // An inner error keeps its Message and gets UserMessage prefixed; for example, "Open: " plus "no
  // file" gives "Open: no file". A foreign E gets the Message "class - what", such as
  // "std::runtime_error - boom", and UserMessage unchanged.
  EVLDException error = inner ? EVLDException(inner->Message, std::string(UserMessage) + inner->UserMessage,
                                              ErrorCode, LogLevel)
                              : EVLDException(Format("%s - %s", {ExceptionClassName(E), E.what()}), UserMessage,
                                              ErrorCode, LogLevel);
  // Raised from a handler of E: the caught exception is E (or E's own cause when E wraps one).
  error.Cause = inner && inner->Cause ? inner->Cause : std::current_exception();
  throw error;
}

void RaiseError(const std::exception& E, int32_t ErrorCode, TLogLevel LogLevel) {
  RaiseError(std::string_view(), E, ErrorCode, LogLevel);
}

void RaiseClientError(std::string_view AText, int32_t ErrorCode, TLogLevel LogLevel) {
  // No context text is captured here, and the message reaches the caller unchanged.
  throw EVLDClientException(std::string(AText), ErrorCode, LogLevel);
}

void RaiseClientError(std::string_view AText, TFormatArgs Args, int32_t ErrorCode, TLogLevel LogLevel) {
  RaiseClientError(Format(AText, Args), ErrorCode, LogLevel);
}

void HandleContextException() {
  // A bare throw with no active exception would call std::terminate, so this raises an
  // EVLDException instead.
  if (!std::current_exception()) RaiseError("HandleContextException called outside an exception handler", 0, llError);
  try {
    // Rethrowing the active exception lets the catch clauses below sort it by type.
    throw;
  } catch (const EVLDException&) {
    throw;
  } catch (const EVLDClientException&) {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (const std::exception& E) {
    RaiseError(E, 0, llError);
  } catch (...) {
    // A non-std::exception object has no what(); the ABI call gives its type_info, which may be
    // null, and then "unknown" is used.
    const std::type_info* type = abi::__cxa_current_exception_type();
    RaiseError(Format("%s - %s", {type ? DemangledTypeName(*type) : std::string("unknown"), "Unknown exception"}), 0,
               llError);
  }
}

// ---------------------------------------------------------------------------------------------
// Assertions

void Assert_Assigned(const void* Value, std::string_view UserMessage, std::string_view DetailedMsg) {
  // The user message is UserMessage alone, while Message is UserMessage followed by DetailedMsg.
  if (Value == nullptr) RaiseError(UserMessage, std::string(UserMessage) + std::string(DetailedMsg), 0, llError);
}

void Assert_NotAssigned(const void* Value, std::string_view UserMessage, std::string_view DetailedMsg) {
  if (Value != nullptr) RaiseError(UserMessage, std::string(UserMessage) + std::string(DetailedMsg), 0, llError);
}

// ---------------------------------------------------------------------------------------------
// Context stack

void TContextStack::Initialize(std::string_view ContextDescription) {
  // The list is created only on the outermost call; a nested Initialize keeps existing entries but
  // replaces Description.
  if (!tvContext.Entries) tvContext.Entries = std::make_unique<std::vector<TStackEntry>>();
  // Each Initialize must be matched by one Finalize; only the last Finalize closes the context.
  ++tvContext.Depth;
  tvContext.Description = ContextDescription;
}

void TContextStack::Finalize() {
  if (tvContext.Depth <= 0) return;  // unbalanced Finalize: nothing is open
  // Inner Finalize calls only decrement the depth; the outermost one drops the description and
  // frees the entry list.
  if (--tvContext.Depth == 0) {
    tvContext.Description.clear();
    tvContext.Entries.reset();
  }
}

bool TContextStack::IsInitialized() const { return tvContext.Depth > 0; }

void TContextStack::Push(std::string_view AText) {
  // Without an open context the entry is dropped, so Entries is dereferenced only while it exists.
  if (IsInitialized()) tvContext.Entries->push_back(TStackEntry{std::string(AText)});
}

void TContextStack::PushDeferred(const void* ASource, TRenderEntry ARender) {
  // Only the pointer and the function are stored; the text is produced later by AsText.
  if (IsInitialized()) tvContext.Entries->push_back(TStackEntry{{}, ASource, ARender});
}

void TContextStack::Push(std::string_view AText, TFormatArgs Args) { Push(Format(AText, Args)); }

void TContextStack::Pop() {
  // Pop on an empty list or a closed context does nothing.
  if (IsInitialized() && !tvContext.Entries->empty()) tvContext.Entries->pop_back();
}

std::string TContextStack::AsString(std::string_view AText) const {
  // The description always comes first; after the outermost Finalize it is empty, so the result is
  // just a line break.
  std::string result = tvContext.Description;
  result += cLineBreak;
  // A closed context has no entry list to walk.
  if (!IsInitialized()) return result;
  const std::vector<TStackEntry>& entries = *tvContext.Entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entry i sits at level i + 1; two entries A and B give "    |____A\r\n        |____B\r\n".
    result += Indent(i + 1);
    result += entries[i].AsText();
    result += cLineBreak;
  }
  if (!AText.empty()) {
    // AText is indented at the level of the last entry; with no entries it gets four blanks. The
    // exception constructor passes an empty AText, so no extra line is added.
    result += Indent(entries.size());
    result += AText;
  }
  return result;
}

TContextStack& ContextStack() {
  static TContextStack gvContextStack;  // stateless: all state is per thread
  return gvContextStack;
}

// ---------------------------------------------------------------------------------------------
// Instrumented-operation bracket

bool TContextScope::IsWanted() { return gvContextStackEnabled.load() && ContextStack().IsInitialized(); }

// fPushed records whether this scope pushed, so the destructor pops only its own entry even if the
// flag or the context changes in between.
TContextScope::TContextScope(std::string_view AEntry) : fPushed(IsWanted()) {
  if (fPushed) ContextStack().Push(AEntry);
}

TContextScope::TContextScope(std::string_view APattern, TFormatArgs Args) : fPushed(IsWanted()) {
  if (fPushed) ContextStack().Push(APattern, Args);
}

TContextScope::~TContextScope() {
  // Pops the top entry; this is correct only because scopes end in the reverse order of their
  // construction.
  if (fPushed) ContextStack().Pop();
}
