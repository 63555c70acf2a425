// tessarind's calls to other services end with their caller, end to end: the real program over
// loopback against an identity service (or a cloud start-up's object store and settings service)
// that takes a call and never answers, or fails it in one of the ways a network can. What the
// faulty service sees of the call's connection is the proof that the call ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/FaultyService.h"
#include "hosts/RawHttpConnection.h"
#include "hosts/TessarindProcess.h"
#include "support/LogFiles.h"
#include "support/TempDirectory.h"
#include "support/TinyHttpServer.h"

namespace {

using TClock = std::chrono::steady_clock;

TTessarindProcess::TSetup WithIdentityService(const std::string& AUrl) {
  TTessarindProcess::TSetup setup;
  setup.IdentityServiceURL = AUrl;
  return setup;
}

}  // namespace

// A SIGTERM while a request waits for an identity service that never answers: the stop ends
// that call, the request is answered with the service's usual error, and the library is
// stopped cleanly (formerly the stop waited out its bound and exited without stopping it).
TEST(TessarindOutbound, AStopEndsACallToAStalledIdentityServiceAndStopsTheLibrary) {
  TFaultyService identity(TFaultyService::fkStall);
  TTessarindProcess server(WithIdentityService(identity.Url("/?cls=soap")));
  TRawHttpConnection caller(server.Port());
  ASSERT_TRUE(caller.Send(CheckAccessRightsCall()));
  ASSERT_TRUE(identity.WaitForRequests(1, 60000)) << "the call did not reach the identity service";

  server.Signal(SIGTERM);
  std::optional<TRawResponse> reply = caller.ReadResponse();
  EXPECT_EQ(server.Wait(), 0) << server.ErrorOutput();
  ASSERT_TRUE(reply.has_value()) << "the waiting caller got no answer";
  EXPECT_EQ(reply->Status, 200);
  EXPECT_NE(reply->Body.find("\"__jsonerror__\":\"SOAP error in GetSessionInfo : unable to connect to server with code 0"),
            std::string::npos)
      << reply->Body;
  EXPECT_EQ(identity.ClosedByClient(), 1);

  const std::string hostLog = server.ErrorOutput();
  EXPECT_NE(hostLog.find("ending their calls to other services"), std::string::npos) << hostLog;
  EXPECT_NE(hostLog.find("tessarind info: stopped"), std::string::npos) << hostLog;
  EXPECT_EQ(hostLog.find("without stopping the library"), std::string::npos) << hostLog;
  const std::string log = LibraryLog(server);
  EXPECT_NE(log.find("INFO  Quapp Shutdown Completed."), std::string::npos) << log;
  EXPECT_NE(log.find("The call of " + identity.Url("/?cls=soap") +
                     " failed: Abandoned: the caller is gone or the server no longer serves the request"),
            std::string::npos)
      << log;
}

// A caller that closes its connection while its request waits for the identity service: the
// call ends (the identity service sees its connection closed) long before the read time-out,
// and the server serves on.
TEST(TessarindOutbound, ACallerThatHangsUpEndsTheCallMadeForIt) {
  TFaultyService identity(TFaultyService::fkStall);
  TTessarindProcess server(WithIdentityService(identity.Url("/?cls=soap")));
  {
    TRawHttpConnection caller(server.Port());
    ASSERT_TRUE(caller.Send(CheckAccessRightsCall()));
    ASSERT_TRUE(identity.WaitForRequests(1, 60000)) << "the call did not reach the identity service";
    EXPECT_EQ(identity.ClosedByClient(), 0);
  }  // hangs up
  // A liveness bound far below the read time-out (120 s), which would end the call otherwise.
  EXPECT_TRUE(identity.WaitForClientCloses(1, 30000)) << "the call outlived its caller";
  EXPECT_TRUE(WaitForLibraryLog(server, "failed: Abandoned: the caller is gone")) << LibraryLog(server);

  std::optional<TRawResponse> test = Get(server.Port(), "/tessarin?cls=test");
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(test->Status, 200);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.ErrorOutput();
}

// Whatever made the identity call fail, the caller's error names no internal address, and the
// library's log names the address and the cause.
TEST(TessarindOutbound, AFailedIdentityCallLogsItsCauseAndTellsTheCallerNoAddress) {
  struct Case {
    std::string name;
    std::string cause;  // in the log line of the failed call
  };
  TFaultyService closing(TFaultyService::fkCloseAfterRequest);
  TTinyHttpServer unavailable([](const TTinyHttpRequest&) {
    TTinyHttpReply reply;
    reply.Status = 503;
    reply.Reason = "Service Unavailable";
    return reply;
  });
  std::string refusedUrl;
  {
    TTinyHttpServer gone([](const TTinyHttpRequest&) { return TTinyHttpReply{}; });
    refusedUrl = gone.Url("/?cls=soap");
  }  // nothing listens there any more
  const std::vector<std::pair<Case, std::string>> cases = {
      {{"the connection closes without a reply", "(CURLE_GOT_NOTHING)"}, closing.Url("/?cls=soap")},
      {{"the service answers 503", "it answered \"HTTP/1.1 503 Service Unavailable\""}, unavailable.Url("/?cls=soap")},
      {{"nothing listens", "(CURLE_COULDNT_CONNECT)"}, refusedUrl},
  };
  for (const auto& [c, url] : cases) {
    SCOPED_TRACE(c.name);
    TTessarindProcess server(WithIdentityService(url));
    TRawHttpConnection caller(server.Port());
    ASSERT_TRUE(caller.Send(CheckAccessRightsCall()));
    std::optional<TRawResponse> reply = caller.ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->Body.find("SOAP error in GetSessionInfo : unable to connect to server with code"),
              std::string::npos)
        << reply->Body;
    EXPECT_EQ(reply->Body.find("127.0.0.1"), std::string::npos) << reply->Body;
    const std::string log = LibraryLog(server);
    const size_t line = log.find("The call of " + url + " failed: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(c.cause), std::string::npos) << log;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.ErrorOutput();
  }
}

// Cloud start-up waiting for a store or a settings service that never answers: a SIGTERM ends
// the process at once, as a stop (not after the transport's read time-out of two minutes).
TEST(TessarindOutbound, ASigtermEndsACloudStartUpThatWaitsForAHungService) {
  struct Case {
    std::string name;
    bool systemApplication;  // asks the settings service for its tags first
  };
  for (const Case& c : {Case{"a hung object store", false}, Case{"a hung settings service", true}}) {
    SCOPED_TRACE(c.name);
    TFaultyService hung(TFaultyService::fkStall);
    TTempDirectory credentials, data;
    WriteWholeFile(credentials.File("LocalCredentials.ini"),
                   "[QuorvexLive]\nAccessKey=AK\nSecretKey=SK\nBucketName=profiles\nProfile=p\nDomain=example.test\n");
    TTessarindProcess::TSetup setup;
    setup.Listen = false;
    if (c.systemApplication) setup.TopFiles = {{"system.node", ""}};
    setup.Configuration = "[General]\nServerMode=smWeb\nDataPath=" + data.Path() +
                          "\n[Cloud]\nCredentialsFolder=" + credentials.Path() +
                          "\nStorageEndpoint=" + hung.Endpoint() +
                          "\nSettingsServiceURL=" + hung.Url("/SettingsService.asmx") +
                          "\nProfileRetryInterval=200\n";
    TTessarindProcess service(setup);
    ASSERT_TRUE(hung.WaitForRequests(1, 60000)) << "start-up did not call the hung service";

    service.Signal(SIGTERM);
    const auto signalled = TClock::now();
    const int status = service.Wait();
    const double seconds = std::chrono::duration<double>(TClock::now() - signalled).count();
    EXPECT_EQ(status, 0) << service.ErrorOutput();
    EXPECT_LT(seconds, 10.0) << "a liveness bound: the stop waited for the hung call";
    EXPECT_NE(service.ErrorOutput().find("received SIGTERM during start-up: stopping"), std::string::npos)
        << service.ErrorOutput();
    EXPECT_TRUE(hung.WaitForClientCloses(1, 5000));
  }
}
