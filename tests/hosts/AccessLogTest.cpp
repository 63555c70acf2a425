// tessarind's access log lines: session identifiers removed, nothing that forges a line, the
// error code from either endpoint's reply.
#include <gtest/gtest.h>

#include "AccessLog.h"

namespace {

struct TargetCase {
  const char* target;
  const char* logged;
};

// Each pair is a request target and how it appears in the log. Session parameters are matched in
// any letter case after percent decoding, across & and ; separators. Only the value is replaced,
// the name keeps its original spelling, and an empty value is replaced too. sidx and names with
// broken escapes stay as they are.
const TargetCase cTargets[] = {
    {"/tessarin?cls=test", "/tessarin?cls=test"},
    {"/tessarin", "/tessarin"},
    {"/tessarin?SessionID=%7B5E55%7D&cls=json", "/tessarin?SessionID=[removed]&cls=json"},
    {"/tessarin?cls=json&sessionid=abc", "/tessarin?cls=json&sessionid=[removed]"},
    {"/tessarin?cls=json;SESSIONGUID=abc;x=1", "/tessarin?cls=json;SESSIONGUID=[removed];x=1"},
    {"/tessarin?sid=abc&sidx=1", "/tessarin?sid=[removed]&sidx=1"},
    {"/tessarin?a&&SessionID=", "/tessarin?a&&SessionID=[removed]"},
    // Names are read as the service reads them: percent escapes decoded, letter case ignored.
    {"/tessarin?%53essionID=SECRET&cls=json", "/tessarin?%53essionID=[removed]&cls=json"},
    {"/tessarin?s%69d=SECRET", "/tessarin?s%69d=[removed]"},
    {"/tessarin?%73%45%53%53%49%4f%4E=SECRET", "/tessarin?%73%45%53%53%49%4f%4E=[removed]"},
    {"/tessarin?x+session=SECRET;S%49D=SECRET", "/tessarin?x+session=[removed];S%49D=[removed]"},
    {"/tessarin?s%69dx=1&%zz=2&%=3&%5=4", "/tessarin?s%69dx=1&%zz=2&%=3&%5=4"},
};

TEST(AccessLog, SessionParametersAreRemovedFromTheTarget) {
  for (const TargetCase& c : cTargets) EXPECT_EQ(WithoutSessionIdentifiers(c.target), c.logged) << c.target;
}

TEST(AccessLog, ALineHasTheCommonFormatWithCodeAndDuration) {
  TAccessRecord record;
  record.ClientAddress = "::ffff:127.0.0.1";
  record.Time = std::chrono::system_clock::from_time_t(1797224462);  // 2026-12-14 05:01:02 UTC
  record.Method = "POST";
  // The quote and newline lie inside the SessionID value, so replacing that value also removes the
  // forged line.
  record.Target = "/tessarin?cls=json&jsonmethod=X&SessionID=s\"\n1.2.3.4 - - forged";
  record.Protocol = "HTTP/1.1";
  record.Status = 200;
  record.Bytes = 57;
  record.ErrorCode = -1;
  record.Duration = std::chrono::microseconds(1834);
  EXPECT_EQ(FormatAccessLine(record),
            "::ffff:127.0.0.1 - - [14/Dec/2026:05:01:02 +0000] \"POST /tessarin?cls=json&jsonmethod=X&SessionID=[removed] "
            "HTTP/1.1\" 200 57 -1 1834");
  // Quote, backslash and every byte from 0x7F up are written as \x followed by two lower-case hex
  // digits.
  record.Target = "/a\"b\\c\x7f\xc3\xa9";
  // With no error code and no byte count, each of those fields is written as a dash.
  record.ErrorCode.reset();
  record.Bytes.reset();
  EXPECT_EQ(FormatAccessLine(record),
            "::ffff:127.0.0.1 - - [14/Dec/2026:05:01:02 +0000] \"POST /a\\x22b\\x5cc\\x7f\\xc3\\xa9 HTTP/1.1\" 200 - - 1834");
  record.Method.clear();  // a head that could not be read
  // An empty Method turns the whole request field into a single dash.
  EXPECT_EQ(FormatAccessLine(record), "::ffff:127.0.0.1 - - [14/Dec/2026:05:01:02 +0000] \"-\" 200 - - 1834");
}

TEST(AccessLog, TheErrorCodeComesFromTheHeaderOrTheSoapFault) {
  // A numeric header value is used first. The -1 case shows it wins over an ErrorCode inside a
  // fault.
  EXPECT_EQ(ReplyErrorCode("101", ""), 101);
  EXPECT_EQ(ReplyErrorCode("-1", "<Fault><ErrorCode>7</ErrorCode>"), -1);
  // With no header, the ErrorCode inside a Fault element is used, even with a namespace prefix and
  // enclosing elements.
  EXPECT_EQ(ReplyErrorCode("", "<SOAP-ENV:Fault><FaultDetail><ErrorCode>-20</ErrorCode></FaultDetail>"), -20);
  EXPECT_EQ(ReplyErrorCode("", "<CheckResult>true</CheckResult>"), std::nullopt);
  // A code too large to fit gives no code, and so does a non-numeric header with an empty body.
  EXPECT_EQ(ReplyErrorCode("", "<Fault><ErrorCode>99999999999999999999999</ErrorCode>"), std::nullopt);
  EXPECT_EQ(ReplyErrorCode("x", ""), std::nullopt);
}

}  // namespace
