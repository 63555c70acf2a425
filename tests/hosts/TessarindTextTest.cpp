// What tessarind and the library write out for hostile callers, end to end: post limits set in
// Tessarin.ini, log lines that caller text cannot forge, session parameters masked in both logs,
// and the daily log's bounds (repeats counted, a size limit per day).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/RawHttpConnection.h"
#include "hosts/TessarindProcess.h"
#include "support/LogFiles.h"
#include "support/TempDirectory.h"

namespace {

// tessarind with a settings file (Tessarin.ini in the root) and an access log in the root.
TTessarindProcess::TSetup WithSettings(const std::string& ASettings) {
  TTessarindProcess::TSetup setup;
  setup.TopFiles = {{"app/Tessarin.ini", ASettings}};
  return setup;
}

std::string DummyJsonCall(size_t ASize) {
  const std::string head = "{\"pad\":\"", tail = "\"}";
  return head + std::string(ASize - head.size() - tail.size(), 'p') + tail;
}

std::string DummySoapCall(size_t ASize) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"http://tempuri.org/\">\n"
      "  <soap:Body>";
  const std::string tail = "<ns1:DummyWebMethod/></soap:Body>\n</soap:Envelope>\n";
  return head + std::string(ASize - head.size() - tail.size(), ' ') + tail;
}

std::string DailyLog(const TTessarindProcess& AServer) {
  return ReadWholeFile(AServer.Root().File("Log/" + TodaysLogFileName()));
}

// ---- post limits

// [PostLimits] in Tessarin.ini sets the limits of the web-method endpoints too: the service's
// own 100 MiB for "json" and "soap" apply only where the file names no limit.
TEST(TessarindText, PostLimitsFromTheSettingsFileHoldForJsonAndSoap) {
  TTessarindProcess server(WithSettings("[PostLimits]\njson=1000\nsoap=2000\n"));
  struct TCase {
    const char* name;
    std::string target, contentType, body;
    bool refused;
  };
  const std::string json = "/tessarin?cls=json&jsonmethod=DummyWebMethod";
  const TCase cases[] = {
      {"json below its limit", json, "application/json", DummyJsonCall(999), false},
      {"json at its limit", json, "application/json", DummyJsonCall(1000), true},
      {"json far over it", json, "application/json", DummyJsonCall(100000), true},
      {"soap below its limit", "/tessarin?cls=soap", "text/xml", DummySoapCall(1999), false},
      {"soap at its limit", "/tessarin?cls=soap", "text/xml", DummySoapCall(2000), true},
  };
  for (const TCase& c : cases) {
    std::optional<TRawResponse> reply = Post(server.Port(), c.target, c.contentType, c.body);
    ASSERT_TRUE(reply.has_value()) << c.name;
    const bool refused = reply->Body.find("Http Error 413 - Request too large") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << c.name << ": " << reply->Body.substr(0, 300);
    if (c.refused) continue;
    if (c.contentType == "application/json") {
      EXPECT_EQ(reply->Body, "{}") << c.name;
    } else {
      EXPECT_NE(reply->Body.find("<DummyWebMethodResponse />"), std::string::npos) << c.name << ": " << reply->Body;
    }
  }
}

// ---- log lines

// Caller text in the URL reaches the daily log escaped in each field that holds it (message,
// query, operation), session parameters masked however their name is written; the access log
// masks the same names.
TEST(TessarindText, CallerTextCannotForgeLogLinesOrLeakSessions) {
  const TTempDirectory logs;
  const std::string accessLog = logs.File("access.log");
  TTessarindProcess::TSetup setup;
  setup.Arguments = {"--access-log", accessLog};
  TTessarindProcess server(setup);
  const std::string forged = "Foo%0D%0A11:00:00:%20INFO%20%20FORGED-LINE%1B[31m%C2%9B0m%0A";
  const std::vector<std::string> targets = {
      "/tessarin?cls=json&jsonmethod=" + forged + "&SessionID=SECRET-A1",
      "/tessarin?cls=json&jsonmethod=CheckAccessRights&%53essionID=SECRET-B2&s%69d=SECRET-C3",
      "/tessarin?cls=json&jsonmethod=CheckAccessRights&x=" + forged + "&my%20session=SECRET-D4",
  };
  for (const std::string& target : targets) {
    std::optional<TRawResponse> reply = Post(server.Port(), target, "application/json", "{}");
    ASSERT_TRUE(reply.has_value()) << target;
    EXPECT_NE(reply->Body.find("__jsonerror__"), std::string::npos) << reply->Body;
  }
  const std::string daily = DailyLog(server), access = ReadWholeFile(accessLog);
  ASSERT_NE(daily.find("|_JSON METHOD: Foo\\x0d\\x0a11:00:00: INFO  FORGED-LINE\\x1b[31m\\xc2\\x9b0m\\x0a"),
            std::string::npos)
      << daily;
  EXPECT_NE(daily.find("|_QUERY: cls=json&jsonmethod=CheckAccessRights&SessionID=[removed]&sid=[removed]"),
            std::string::npos)
      << daily;
  for (const std::string* log : {&daily, &access}) {
    EXPECT_EQ(log->find("\n11:00:00"), std::string::npos) << *log;
    EXPECT_EQ(log->find("\x1b"), std::string::npos) << *log;
    EXPECT_EQ(log->find("\xc2\x9b"), std::string::npos) << *log;
    EXPECT_EQ(log->find("SECRET-"), std::string::npos) << *log;
  }
  EXPECT_NE(access.find("%53essionID=[removed]&s%69d=[removed]"), std::string::npos) << access;
  EXPECT_NE(access.find("my%20session=[removed]"), std::string::npos) << access;
  EXPECT_EQ(server.ErrorOutput().find("SECRET-"), std::string::npos);
}

// A flood of one failing request costs the daily log one entry and a count; a flood of distinct
// ones stops at the day's limit ([Log] MaxDailySize) with one line saying so.
TEST(TessarindText, TheDailyLogCountsRepeatsAndStopsAtItsLimit) {
  constexpr int cLimit = 20000;
  TTessarindProcess server(WithSettings("[Log]\nMaxDailySize=" + std::to_string(cLimit) + "\n"));
  const size_t startSize = DailyLog(server).size();
  TRawHttpConnection connection(server.Port());
  const auto send = [&](const std::string& ATarget) {
    ASSERT_TRUE(connection.Send("POST " + ATarget + " HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}"));
    ASSERT_TRUE(connection.ReadResponse().has_value());
  };
  for (int i = 0; i < 500; ++i) send("/tessarin?cls=json&jsonmethod=CheckAccessRights");
  send("/tessarin?cls=json&jsonmethod=Other");
  const std::string repeated = DailyLog(server);
  EXPECT_NE(repeated.find("(the previous entry was repeated 499 more times)"), std::string::npos) << repeated;
  EXPECT_LT(repeated.size() - startSize, 1500u) << repeated;  // three entries and a count

  for (int i = 0; i < 500; ++i) send("/tessarin?cls=json&jsonmethod=CheckAccessRights&n=" + std::to_string(i));
  const std::string limited = DailyLog(server);
  const std::string notice = "The daily log reached its limit of 20000 bytes ([Log] MaxDailySize)";
  ASSERT_NE(limited.find(notice), std::string::npos) << limited.size();
  EXPECT_LT(limited.size(), static_cast<size_t>(cLimit) + 300u);
  EXPECT_EQ(limited.find(notice), limited.rfind(notice));
}

}  // namespace
