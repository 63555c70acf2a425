// Errors, raise operations, assertions, the context stack and the instrumented bracket.
#include "diagnostics/SystemExceptions.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A platform-style database error, as a driver would throw it.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace {

// Opens the calling thread's context for the scope.
class TOpenContext {
 public:
  // Initialize and Finalize are paired by constructor and destructor, so a test that fails with an
  // exception still closes the thread's context, and the next test on that thread starts with none
  // open.
  explicit TOpenContext(std::string_view ADescription) { ContextStack().Initialize(ADescription); }
  ~TOpenContext() { ContextStack().Finalize(); }
};

// The lambda runs on a new thread, whose context stack was never initialized; join() returns
// before text is read, so the assignment is visible to the caller.
std::string ContextOnFreshThread() {
  std::string text;
  std::thread([&] { text = ContextStack().AsString("T"); }).join();
  return text;
}

// ---------------------------------------------------------------------------------------------
// Context text

struct TContextTextCase {
  // Entries are pushed in order after the context opens; Text is the argument to AsString;
  // Expected is the full rendering.
  std::vector<std::string> Entries;
  std::string Text;
  std::string Expected;
};
// Lets googletest label a failing case readably instead of dumping the struct's bytes.
void PrintTo(const TContextTextCase& ACase, std::ostream* AOut) { *AOut << ACase.Entries.size() << " entries, text \"" << ACase.Text << '"'; }

class ContextTextTest : public testing::TestWithParam<TContextTextCase> {};

TEST_P(ContextTextTest, RendersDescriptionEntriesAndText) {
  const TContextTextCase& c = GetParam();
  TOpenContext context("TJSONServer");
  for (const auto& entry : c.Entries) ContextStack().Push(entry);
  EXPECT_EQ(ContextStack().AsString(c.Text), c.Expected);
}

// Traced from the cases: each entry takes its own line, four more spaces of indent per depth and a
// "|____" prefix; the text takes the indent of the last entry, or four plain spaces when there is
// none; an empty text leaves a trailing CR LF, a non-empty one does not; equal entries, as in
// {"A","A"}, are both kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextTextTest,
    testing::Values(TContextTextCase{{}, "", "TJSONServer\r\n"},
                    TContextTextCase{{}, "T", "TJSONServer\r\n    T"},
                    TContextTextCase{{"A"}, "T", "TJSONServer\r\n    |____A\r\n    |____T"},
                    TContextTextCase{{"A", "B"}, "", "TJSONServer\r\n    |____A\r\n        |____B\r\n"},
                    TContextTextCase{{"A", "B"}, "T", "TJSONServer\r\n    |____A\r\n        |____B\r\n        |____T"},
                    TContextTextCase{{"A", "A"}, "", "TJSONServer\r\n    |____A\r\n        |____A\r\n"}));

// Nothing is open on this thread, so Push, Pop and an unbalanced Finalize must all be harmless,
// and AsString gives only a CR LF whatever text it is passed.
TEST(ContextStackTest, ThreadWithoutContextYieldsLoneLineBreakAndIgnoresPushAndPop) {
  std::string text;
  std::thread([&] {
    ContextStack().Push("ignored");
    ContextStack().Pop();
    ContextStack().Finalize();  // unbalanced: nothing open
    text = ContextStack().AsString("T");
  }).join();
  EXPECT_EQ(text, "\r\n");
}

TEST(ContextStackTest, StateIsPerThread) {
  TOpenContext context("TJSONServer");
  ContextStack().Push("A");
  // The entry pushed on the test thread must not show on a fresh thread.
  EXPECT_EQ(ContextOnFreshThread(), "\r\n");
  EXPECT_EQ(ContextStack().AsString(""), "TJSONServer\r\n    |____A\r\n");
}

// A second Initialize replaces the description but keeps the entries, and the context stays open
// until Finalize has run as many times as Initialize.
TEST(ContextStackTest, NestedInitializeKeepsEntriesAndLaterDescription) {
  ContextStack().Initialize("Outer");
  ContextStack().Push("A");
  ContextStack().Initialize("Inner");
  ContextStack().Push("B");
  ContextStack().Finalize();
  EXPECT_TRUE(ContextStack().IsInitialized());
  EXPECT_EQ(ContextStack().AsString(""), "Inner\r\n    |____A\r\n        |____B\r\n");
  ContextStack().Finalize();
  EXPECT_FALSE(ContextStack().IsInitialized());
  // After the last Finalize, AsString behaves as on a thread that never opened a context.
  EXPECT_EQ(ContextStack().AsString("T"), "\r\n");

  // Reopening starts with no entries, so "A" and "B" did not survive the close.
  TOpenContext reopened("Again");  // the old entries were freed with the context
  EXPECT_EQ(ContextStack().AsString(""), "Again\r\n");
}

TEST(ContextStackTest, PopOnEmptyListAndFormattedPush) {
  TOpenContext context("D");
  // Pop on an empty entry list must leave the description intact.
  ContextStack().Pop();
  // The pattern form formats before pushing: %s with "GrantAccessToUser" gives the entry in the
  // expectation.
  ContextStack().Push("WebMethod %s.Execute", {"GrantAccessToUser"});
  EXPECT_EQ(ContextStack().AsString(""), "D\r\n    |____WebMethod GrantAccessToUser.Execute\r\n");
  // A %d paired with a string argument is rejected with EFormatError instead of being pushed.
  EXPECT_THROW(ContextStack().Push("%d", {"text"}), EFormatError);
}

// ---------------------------------------------------------------------------------------------
// Raise operations

struct TRaiseCase {
  // Name labels the generated test; Raise performs the call under test; the other fields are what
  // the caught EVLDException must carry.
  const char* Name;
  std::function<void()> Raise;
  std::string Message, UserMessage;
  int32_t ErrorCode;
  TLogLevel LogLevel;
};
void PrintTo(const TRaiseCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class RaiseErrorTest : public testing::TestWithParam<TRaiseCase> {};

// Each raise happens with one entry pushed, so every case also checks that Context is captured at
// the raise.
TEST_P(RaiseErrorTest, RaisesEVLDExceptionWithFields) {
  const TRaiseCase& c = GetParam();
  TOpenContext context("TSoapServer");
  ContextStack().Push("Unit.TClass.Method(A=1)");
  try {
    c.Raise();
    FAIL() << "nothing raised";
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.Message, c.Message);
    EXPECT_STREQ(e.what(), c.Message.c_str());
    EXPECT_EQ(e.UserMessage, c.UserMessage);
    EXPECT_EQ(e.ErrorCode, c.ErrorCode);
    EXPECT_EQ(e.LogLevel, c.LogLevel);
    EXPECT_EQ(e.Context, "TSoapServer\r\n    |____Unit.TClass.Method(A=1)\r\n");
  }
  ContextStack().Pop();
}

// Traced from the cases: a pattern is formatted with its arguments; UserMessage stays empty unless
// given; an empty message takes the user message; wrapping an EVLDException keeps its Message and
// joins outer then inner user message with nothing between; wrapping any other exception,
// EVLDClientException included, gives "<type name> - <what()>"; code and level always come from
// the call, not from the wrapped object.
INSTANTIATE_TEST_SUITE_P(
    Forms, RaiseErrorTest,
    testing::Values(
        TRaiseCase{"Plain", [] { RaiseError("m", 301, llError); }, "m", "", 301, llError},
        TRaiseCase{"Formatted", [] { RaiseError("m %d/%s", {5, "x"}, 302, llWarn); }, "m 5/x", "", 302, llWarn},
        TRaiseCase{"UserFormatted", [] { RaiseError("U", "m %s", {"x"}, 303, llError); }, "m x", "U", 303, llError},
        TRaiseCase{"UserAndMessage", [] { RaiseError("U", "M", 0, llError); }, "M", "U", 0, llError},
        TRaiseCase{"EmptyMessageTakesUser", [] { RaiseError("U", "", 0, llError); }, "U", "U", 0, llError},
        TRaiseCase{"WrapOwnConcatenatesUserMessages",
                   [] {
                     // Its code 302 and level llWarn are expected to give way to the outer 0 and
                     // llError.
                     EVLDException inner("Error update data in database", "Deadlock.", 302, llWarn);
                     RaiseError("Grant access failed.", inner, 0, llError);
                   },
                   "Error update data in database", "Grant access failed.Deadlock.", 0, llError},
        TRaiseCase{"WrapForeign", [] { RaiseError(std::runtime_error("m"), 0, llError); }, "std::runtime_error - m",
                   "", 0, llError},
        TRaiseCase{"WrapForeignWithUser", [] { RaiseError("U", EDatabaseError("lock conflict"), 301, llFatal); },
                   "EDatabaseError - lock conflict", "U", 301, llFatal},
        TRaiseCase{"WrapClient", [] { RaiseError(EVLDClientException("bad", 101, llDebug), 0, llError); },
                   "EVLDClientException - bad", "", 0, llError}),
    [](const testing::TestParamInfo<TRaiseCase>& info) { return std::string(info.param.Name); });

TEST(RaiseClientErrorTest, RaisesClientExceptionWithoutContext) {
  try {
    RaiseClientError("Parameter %s is empty", {"ObjectGUID"}, 101, llDebug);
    FAIL();
  } catch (const EVLDClientException& e) {
    EXPECT_EQ(e.Message, "Parameter ObjectGUID is empty");
    EXPECT_EQ(e.ErrorCode, 101);
    EXPECT_EQ(e.LogLevel, llDebug);
  }
  // The plain form throws the same type; a negative code is accepted.
  EXPECT_THROW(RaiseClientError("plain", -1, llDebug), EVLDClientException);
}

TEST(RaiseErrorTest, PatternNotMatchingArgumentsRaisesFormatError) {
  EXPECT_THROW(RaiseError("%d", {"text"}, 0, llError), EFormatError);
  // Too few arguments fail just as a mismatched type does, and the user-message and client forms
  // format the same way.
  EXPECT_THROW(RaiseError("U", "%s %s", {"one"}, 0, llError), EFormatError);
  EXPECT_THROW(RaiseClientError("%d", {"text"}, 101, llDebug), EFormatError);
}

// ---------------------------------------------------------------------------------------------
// HandleContextException and the instrumented bracket

TEST(InstrumentedTest, ForeignErrorIsWrappedWithTheWholeChain) {
  // Two nested brackets push two entries; the foreign exception thrown innermost must surface as
  // EVLDException with code 0, llError and a context holding both entries.
  TOpenContext context("TJSONServer");
  try {
    RunInstrumented("AbstractACLManager.TAbstractACLManager.GrantAccessTo", [] {
      RunInstrumented("ACLStore.TACLStore.Execute(ASQL=x)", [] { throw EDatabaseError("boom"); });
    });
    FAIL();
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.Message, "EDatabaseError - boom");
    EXPECT_EQ(e.UserMessage, "");
    EXPECT_EQ(e.ErrorCode, 0);
    EXPECT_EQ(e.LogLevel, llError);
    EXPECT_EQ(e.Context,
              "TJSONServer\r\n    |____AbstractACLManager.TAbstractACLManager.GrantAccessTo\r\n"
              "        |____ACLStore.TACLStore.Execute(ASQL=x)\r\n");
  }
  // Both brackets popped their entries while the exception unwound.
  EXPECT_EQ(ContextStack().AsString(""), "TJSONServer\r\n");  // both entries popped
}

TEST(InstrumentedTest, OwnExceptionsPassUnchanged) {
  TOpenContext context("TJSONServer");
  // The thrown object's address lets the outer catch prove the bracket rethrew that object rather
  // than copying or wrapping it.
  const EVLDClientException* raisedClient = nullptr;
  try {
    RunInstrumented("Outer", [&] {
      try {
        RaiseClientError("Session is not valid", 101, llDebug);
      } catch (const EVLDClientException& e) {
        raisedClient = &e;
        throw;
      }
    });
    FAIL();
  } catch (const EVLDClientException& e) {
    EXPECT_EQ(&e, raisedClient);  // the very same object
    EXPECT_EQ(e.ErrorCode, 101);
    EXPECT_EQ(e.LogLevel, llDebug);
  }

  try {
    // An EVLDException raised two brackets deep passes both unchanged, keeping the context
    // captured at the raise.
    RunInstrumented("Outer", [] { RunInstrumented("Inner", [] { RaiseError("U", "M", 302, llWarn); }); });
    FAIL();
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.ErrorCode, 302);
    EXPECT_EQ(e.LogLevel, llWarn);
    EXPECT_EQ(e.UserMessage, "U");
    EXPECT_EQ(e.Context, "TJSONServer\r\n    |____Outer\r\n        |____Inner\r\n");  // captured at the raise
  }
}

TEST(InstrumentedTest, NonStandardExceptionBecomesCodeZeroError) {
  try {
    // No context is open here; the thrown int still becomes an EVLDException whose message names
    // the type.
    RunInstrumented("Outer", [] { throw 42; });
    FAIL();
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.ErrorCode, 0);
    EXPECT_EQ(e.LogLevel, llError);
    EXPECT_NE(e.Message.find("int"), std::string::npos) << e.Message;
  }
}

TEST(InstrumentedTest, ReturnsBodyValueAndPopsOnNormalExit) {
  TOpenContext context("D");
  std::string inside;
  // RunInstrumented hands back the body's result; the entry is visible only while the body runs.
  int result = RunInstrumented("Entry", [&] {
    inside = ContextStack().AsString("");
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(inside, "D\r\n    |____Entry\r\n");
  EXPECT_EQ(ContextStack().AsString(""), "D\r\n");
  {
    // TContextScope pushes a formatted entry for its lifetime and pops it at scope exit.
    TContextScope scope("Unit.TClass.Method(AObjectType=%s, AAccessRights=%d)", {"doc", 15});
    EXPECT_EQ(ContextStack().AsString(""), "D\r\n    |____Unit.TClass.Method(AObjectType=doc, AAccessRights=15)\r\n");
  }
  EXPECT_EQ(ContextStack().AsString(""), "D\r\n");
}

TEST(InstrumentedTest, AnEntryFunctionRunsOnlyWhenTheEntryIsPushed) {
  int built = 0;
  const auto entry = [&] {
    ++built;
    return std::string("Unit.TClass.Method(A=1)");
  };
  // Nothing is open on the test thread, so the entry function must not run.
  RunInstrumented(entry, [] {});  // no context is open on this thread
  EXPECT_EQ(built, 0);
  {
    TOpenContext context("D");
    std::string inside;
    // Reading the stack inside the body builds the entry's text: this is the one call counted at
    // the end.
    RunInstrumented(entry, [&] { inside = ContextStack().AsString(""); });
    EXPECT_EQ(inside, "D\r\n    |____Unit.TClass.Method(A=1)\r\n");
    // gvContextStackEnabled is global, so it is set back at once for later tests; with it false,
    // the entry function is not called.
    gvContextStackEnabled = false;
    RunInstrumented(entry, [] {});
    gvContextStackEnabled = true;
    EXPECT_EQ(ContextStack().AsString(""), "D\r\n");
  }
  EXPECT_EQ(built, 1);
}

// With a context open, an entry's text is made only when the stack is read (an error raised
// inside it): a call that succeeds formats nothing.
TEST(InstrumentedTest, AnEntryIsMadeOnlyWhenTheStackIsRead) {
  TOpenContext context("D");
  int built = 0;
  const auto entry = [&] {
    ++built;
    return std::string("Unit.TClass.Method(A=") + std::to_string(built) + ")";
  };
  // Three calls that neither read the stack nor fail leave the entry unformatted.
  for (int i = 0; i < 3; ++i) RunInstrumented(entry, [] {});
  EXPECT_EQ(built, 0);
  try {
    RunInstrumented(entry, [&] { RunInstrumented("Inner", [] { throw std::runtime_error("boom"); }); });
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    // "A=1" shows the function ran once, when the inner error captured the context, and not again
    // in the outer bracket.
    EXPECT_EQ(e.Context, "D\r\n    |____Unit.TClass.Method(A=1)\r\n        |____Inner\r\n");
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(ContextStack().AsString(""), "D\r\n");
}

// A function object too large to keep in the scope is called when the entry is pushed.
TEST(InstrumentedTest, ALargeEntryFunctionIsCalledAtOnce) {
  TOpenContext context("D");
  int built = 0;
  // 128 bytes captured by value make the lambda large; the zeroed array makes name.data() the
  // string "X".
  std::array<char, 128> name{};
  name[0] = 'X';
  {
    TContextScope scope([&built, name] {
      ++built;
      return std::string(name.data());
    });
    // The function already ran at construction, before any read; reading later does not call it
    // again.
    EXPECT_EQ(built, 1);
    EXPECT_EQ(ContextStack().AsString(""), "D\r\n    |____X\r\n");
  }
  EXPECT_EQ(built, 1);
}

TEST(InstrumentedTest, DisabledStackPushesNothing) {
  TOpenContext context("D");
  // With the stack disabled nothing is pushed, so the body sees only the description; the flag is
  // restored before the check.
  gvContextStackEnabled = false;
  std::string inside;
  RunInstrumented("Entry", [&] { inside = ContextStack().AsString(""); });
  gvContextStackEnabled = true;
  EXPECT_EQ(inside, "D\r\n");
}

// ---------------------------------------------------------------------------------------------
// Assertions

TEST(AssertionsTest, RaiseOnlyWhenTheValueIsWrong) {
  int value = 0;
  struct TCase {
    void (*Assert)(const void*, std::string_view, std::string_view);
    const void* Value;
    bool Raises;
  };
  // Assert_Assigned raises for null and Assert_NotAssigned for non-null; the other two cases must
  // not throw.
  const TCase cases[] = {{Assert_Assigned, nullptr, true},
                         {Assert_Assigned, &value, false},
                         {Assert_NotAssigned, &value, true},
                         {Assert_NotAssigned, nullptr, false}};
  for (const TCase& c : cases) {
    if (!c.Raises) {
      EXPECT_NO_THROW(c.Assert(c.Value, "A", "B"));
      continue;
    }
    try {
      c.Assert(c.Value, "Transaction are not started", " (Commit)");
      ADD_FAILURE() << "nothing raised";
    } catch (const EVLDException& e) {
      // Message joins the two strings directly; UserMessage is the first alone; every raising
      // assertion gives code 0 and llError.
      EXPECT_EQ(e.Message, "Transaction are not started (Commit)");
      EXPECT_EQ(e.UserMessage, "Transaction are not started");
      EXPECT_EQ(e.ErrorCode, 0);
      EXPECT_EQ(e.LogLevel, llError);
    }
  }
}

}  // namespace
