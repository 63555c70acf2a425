// The settings service's proxy (the exact request, the reply read back) and the instance's tags
// (TEC2Manager: answered from memory once known, failures logged and never raised), and how the
// tags name the deployment.
#include "cloud/SettingsService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/CloudTestSupport.h"
#include "cloud/EC2.h"
#include "cloud/ServerProfile.h"
#include "diagnostics/DiagnosticsTestSupport.h"

namespace {

// Checks the settings service client and the instance tags built on it, all against gSettingsPost.
// While a TSettingsPostCapture is alive, gSettingsPost records each post's URL, SOAP action and
// body, and answers with the Reply and Status set before the call. TSettingsServiceSoap turns one
// GetAmazonSettings call into one post and parses the reply into a TSettingsResponse. TEC2Manager
// posts on its first GetSettings, then answers InstanceId, Tags, GetTag and ErrorMessage from what
// it kept, and logs failures through Logger under its own class name. ApplyInstanceTags overlays a
// manager's tags on TDeploymentNames already filled from the credentials file.
TEST(SettingsServiceProxy, SendsTheDocumentWrappedRequestToTheFixedLocalEndpoint) {
  TSettingsPostCapture capture;
  gSettingsPost.Reply = SettingsReply(true, "i-0abc", {});
  TSettingsServiceSoap proxy;
  proxy.GetAmazonSettings();
  ASSERT_EQ(gSettingsPost.Requests.size(), 1u);
  EXPECT_EQ(gSettingsPost.Urls[0], "http://127.0.0.1:30541/SettingsService.asmx");
  EXPECT_EQ(gSettingsPost.Actions[0], "http://tempuri.org/GetAmazonSettings");
  EXPECT_EQ(gSettingsPost.Requests[0],
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
            "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
            "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
            "    <SOAP-ENV:Body xmlns=\"http://tempuri.org/\">\r\n"
            "        <GetAmazonSettings xmlns=\"http://tempuri.org/\" />\r\n"
            "    </SOAP-ENV:Body>\r\n"
            "</SOAP-ENV:Envelope>\r\n");
}

TEST(SettingsServiceProxy, ReadsTheResponseInOrder) {
  TSettingsPostCapture capture;
  gSettingsPost.Reply = SettingsReply(true, "i-0abc", {{"profile", "dev"}, {"domain", "example.org"}});
  // A URL given to the constructor replaces the default endpoint used above, as the recorded URL
  // shows.
  TSettingsServiceSoap proxy("http://127.0.0.1:1234/SettingsService.asmx");
  const TSettingsResponse response = proxy.GetAmazonSettings();
  EXPECT_EQ(gSettingsPost.Urls[0], "http://127.0.0.1:1234/SettingsService.asmx");
  EXPECT_TRUE(response.Success);
  EXPECT_EQ(response.InstanceId, "i-0abc");
  EXPECT_EQ(response.ErrorMessage, "");
  ASSERT_EQ(response.Tags.size(), 2u);
  // Tags keep the reply's order: the second pair sent is the second one read back.
  EXPECT_EQ(response.Tags[1].Name, "domain");
  EXPECT_EQ(response.Tags[1].Value, "example.org");
}

TEST(SettingsServiceProxy, KeepsAtMostTheTagBound) {
  // Five more tags than cMaxTags are sent, and the parsed list stops at cMaxTags.
  std::vector<std::pair<std::string, std::string>> many(TSettingsServiceSoap::cMaxTags + 5, {"n", "v"});
  TSettingsPostCapture capture;
  gSettingsPost.Reply = SettingsReply(true, "i", many);
  EXPECT_EQ(TSettingsServiceSoap().GetAmazonSettings().Tags.size(), TSettingsServiceSoap::cMaxTags);
}

class EC2Manager : public ::testing::Test {
 protected:
  // Events of every level are copied into fEvents. TearDown removes the appender by the same name,
  // so it never writes into a fixture that is gone.
  void SetUp() override { Logger().Appenders().RegisterAppender(std::make_unique<TCaptureAppender>("EC2Capture", llAll, &fEvents)); }
  void TearDown() override { Logger().Appenders().UnRegisterAppender("EC2Capture"); }
  TSettingsPostCapture fCapture;
  std::vector<TLogEvent> fEvents;
};

TEST_F(EC2Manager, AsksOnceAndAnswersFromMemory) {
  gSettingsPost.Reply = SettingsReply(true, "i-0abc", {{"Profile", "dev"}, {"mode", ""}});
  TEC2Manager manager("key", "secret");
  ASSERT_TRUE(manager.GetSettings());
  ASSERT_TRUE(manager.GetSettings());
  // Two GetSettings calls but only one post: the second is answered from the kept result.
  EXPECT_EQ(gSettingsPost.Requests.size(), 1u);
  EXPECT_EQ(manager.InstanceId(), "i-0abc");
  // Tags come back as Name=Value in reply order, and an empty value leaves a trailing '='.
  EXPECT_THAT(manager.Tags(), ::testing::ElementsAre("Profile=dev", "mode="));
  // GetTag ignores case ('profile' finds 'Profile') and gives an empty string for a tag that is
  // absent.
  EXPECT_EQ(manager.GetTag("profile"), "dev");
  EXPECT_EQ(manager.GetTag("domain"), "");
}

TEST_F(EC2Manager, FailuresAreLoggedKeptAndNeverRaised) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
    const char* message;
  };
  // There are two ways to fail. One is a 200 reply whose Success is false; its instance id must
  // still not be kept. The other is an HTTP 503 whose body is no SOAP, reported as a SOAP error
  // that names the action.
  const Case cases[] = {
      {"unsuccessful answer", 200, SettingsReply(false, "i-0abc", {{"profile", "dev"}}, "no instance metadata"),
       "no instance metadata"},
      {"unreachable service", 503, "Service Unavailable", "SOAP error in http://tempuri.org/GetAmazonSettings"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so fEvents.back() is this case's last event; Status and Reply are
    // overwritten each time.
    fEvents.clear();
    gSettingsPost.Status = c.status;
    gSettingsPost.Reply = c.reply;
    TEC2Manager manager("key", "secret");
    // Starts true, so the check below passes only if GetSettings really returned false.
    bool known = true;
    ASSERT_NO_THROW(known = manager.GetSettings()) << c.name;
    EXPECT_FALSE(known) << c.name;
    EXPECT_EQ(manager.InstanceId(), "") << c.name;
    EXPECT_THAT(manager.ErrorMessage(), ::testing::HasSubstr(c.message)) << c.name;
    ASSERT_FALSE(fEvents.empty()) << c.name;
    EXPECT_EQ(fEvents.back().Level, llError) << c.name;
    EXPECT_EQ(fEvents.back().EventClass, "TEC2Manager") << c.name;
    EXPECT_THAT(fEvents.back().Message, ::testing::HasSubstr(c.message)) << c.name;
  }
}

// The settings service's error text reaches the log as one line of at most 512 bytes: a line
// break in it cannot forge an entry, a control sequence cannot drive a terminal.
TEST_F(EC2Manager, AnErrorTextIsLoggedBoundedOnOneLine) {
  // (XML cannot carry ESC; the C1 escape U+009B it can.)
  const std::string text = "denied\nERROR forged line: DBPassword=leaked\xc2\x9b" "2J" + std::string(100000, 'y');
  gSettingsPost.Reply = SettingsReply(false, "", {}, text);
  TEC2Manager manager("key", "secret");
  EXPECT_FALSE(manager.GetSettings());
  // ErrorMessage keeps the text unaltered; only the logged copy is escaped and cut.
  EXPECT_EQ(manager.ErrorMessage(), text);
  ASSERT_FALSE(fEvents.empty());
  // The 512-byte bound counts bytes of the original: 'denied' (6), the line break (1), the 36-byte
  // forged line, the two C1 bytes and '2J' make 47, so 465 y's follow. Each escaped byte is shown
  // as \xNN, and the full length 47 + 100000 = 100047 is reported.
  EXPECT_EQ(fEvents.back().Message, "denied\\x0aERROR forged line: DBPassword=leaked\\xc2\\x9b2J" +
                                        std::string(512 - 47, 'y') + " [512 of 100047 bytes shown]");
}

TEST_F(EC2Manager, TagsNameTheDeployment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tags;
    TDeploymentNames expected;
  };
  // Before the tags: as the local credentials file gave them.
  const TDeploymentNames file{"file-profile", "file-service", "file.example", "api.file.example", "filemode"};
  // Mode always comes from the tags, becoming empty when there is no mode tag. Mode and domain
  // compose mode.domain for both domain names unless servicedomain sets the web-service one. An
  // empty domain tag keeps the file's domains even with a mode. Profile and serviceprofile each
  // replace only their own name.
  const Case cases[] = {
      {"no tags: only the mode changes (to empty)", {}, {"file-profile", "file-service", "file.example", "api.file.example", ""}},
      {"mode composes the domain; no servicedomain: the same",
       {{"mode", "staging"}, {"domain", "example.org"}},
       {"file-profile", "file-service", "staging.example.org", "staging.example.org", "staging"}},
      {"empty domain tag leaves the file's names, also with a mode",
       {{"mode", "staging"}, {"domain", ""}, {"profile", "p2"}},
       {"p2", "file-service", "file.example", "api.file.example", "staging"}},
      {"servicedomain tag stands on its own",
       {{"domain", "example.org"}, {"servicedomain", "svc.example.org"}, {"serviceprofile", "sp"}},
       {"file-profile", "sp", "example.org", "svc.example.org", ""}},
  };
  for (const Case& c : cases) {
    gSettingsPost.Reply = SettingsReply(true, "i-1", c.tags);
    TEC2Manager manager("key", "secret");
    ASSERT_TRUE(manager.GetSettings()) << c.name;
    TDeploymentNames names = file;
    ApplyInstanceTags(manager, names);
    EXPECT_EQ(names.Profile, c.expected.Profile) << c.name;
    EXPECT_EQ(names.ServiceProfile, c.expected.ServiceProfile) << c.name;
    EXPECT_EQ(names.WebsiteDomainName, c.expected.WebsiteDomainName) << c.name;
    EXPECT_EQ(names.WebServiceDomainName, c.expected.WebServiceDomainName) << c.name;
    EXPECT_EQ(names.Mode, c.expected.Mode) << c.name;
  }
}

}  // namespace
