// The cost bound of one request, end to end through tessarind: each shape of body that would cost
// many times its length once parsed is refused in its endpoint's form before any session is
// checked (no identity service is configured here), while ordinary documents of the same size
// are parsed and reach the session check.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hosts/RawHttpConnection.h"
#include "hosts/TessarindProcess.h"
#include "serialisation/ParseBudget.h"

namespace {

constexpr size_t cMiB = size_t{1} << 20;
const std::string cGuid = "{5E55104A-0000-4000-8000-0000000000A1}";

std::string Fill(const std::string& AHead, const std::string& AItem, const std::string& ATail, size_t ASize) {
  std::string text = AHead;
  while (text.size() + AItem.size() + ATail.size() <= ASize) text += AItem;
  return text + ATail;
}

std::string SoapCall(const std::string& AInner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header><SessionID>" +
         cGuid + "</SessionID></soap:Header><soap:Body>" + AInner + "</soap:Body></soap:Envelope>";
}

std::string SoapList(const std::string& AItem, size_t ASize) {
  const std::string call = SoapCall(
      "<CheckAccessRightsList xmlns=\"http://tempuri.org/\"><AccessRights>1</AccessRights>"
      "<TrusteeGUIDs><item>U</item></TrusteeGUIDs><ObjectGUIDs>@</ObjectGUIDs></CheckAccessRightsList>");
  const size_t at = call.find('@');
  return Fill(call.substr(0, at), AItem, call.substr(at + 1), ASize);
}

std::string JsonList(const std::string& ASession, const std::string& AItem, size_t ASize) {
  return Fill("{\"SessionID\":\"" + ASession + "\",\"AccessRights\":1,\"TrusteeGUIDs\":[\"U\"],\"ObjectGUIDs\":[",
              AItem + ",", AItem + "]}", ASize);
}

}  // namespace

TEST(RequestCost, BodiesThatWouldCostManyTimesTheirLengthAreRefusedBeforeTheSessionCheck) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  const std::string jsonTarget = "/tessarin?cls=json&jsonmethod=CheckAccessRightsList";
  const std::string soapTarget = "/tessarin?cls=soap";
  struct TCase {
    const char* Name;
    bool Json;
    std::string Body;
    bool Refused;
  };
  const TCase cases[] = {
      {"JSON list of \"0\", 1 MiB", true, JsonList(cGuid, "\"0\"", cMiB), true},
      {"JSON list of \"\" without a session, 10 MiB", true, JsonList("none", "\"\"", 10 * cMiB), true},
      {"JSON object of 100k members", true, Fill("{\"SessionID\":\"none\"", ",\"m\":0", "}", cMiB), true},
      {"SOAP <item> list, 1 MiB", false, SoapList("<item>0</item>", cMiB), true},
      {"flat <a/>, 1 MiB", false, Fill("<r>", "<a/>", "</r>", cMiB), true},
      {"flat <a/>, 10 MiB", false, Fill("<r>", "<a/>", "</r>", 10 * cMiB), true},
      {"JSON list of identifiers, 1 MiB", true, JsonList("none", "\"" + cGuid + "\"", cMiB), false},
      {"SOAP list of identifiers, 1 MiB", false, SoapList("\n      <item>" + cGuid + "</item>", cMiB), false},
      {"SOAP list of identifiers, one line, 1 MiB", false, SoapList("<item>" + cGuid + "</item>", cMiB), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::optional<TRawResponse> reply = Post(server.Port(), c.Json ? jsonTarget : soapTarget,
                                             c.Json ? "application/json" : "text/xml", c.Body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 200);
    const std::string detail = ParseBudgetExceededText(ParseBudgetForBody(c.Body.size()));
    if (!c.Refused) {
      EXPECT_EQ(reply->Body.find(detail), std::string::npos) << reply->Body.substr(0, 300);
      // Parsed, then refused by the session check (no identity service here).
      EXPECT_NE(reply->Body.find("ession"), std::string::npos) << reply->Body.substr(0, 300);
    } else if (c.Json) {
      const std::string expected =
          "{\"__jsonerror__\":\"Request too large to process: " + detail + "!\", \"__errorcode__\":\"-1\"}";
      EXPECT_EQ(reply->Body.substr(0, reply->Body.find('\r')), expected);
      EXPECT_EQ(reply->Header("ErrorCode"), "-1");
    } else {
      // The error page of every document that cannot be parsed.
      EXPECT_NE(reply->Body.find("XML Parse error ( " + detail + " ) in line : "), std::string::npos)
          << reply->Body.substr(0, 600);
    }
  }
  // The process is still there and answers.
  std::optional<TRawResponse> test = Get(server.Port(), "/tessarin?cls=test");
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(test->Status, 200);
}
