// Under Apache httpd with mod_tessarin, too, a request's calls to other services end with their
// caller: the real Apache (hosts/apache) over loopback against an identity service that takes a
// call and never answers. What that service sees of the call's connection is the proof that the
// call ended.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hosts/ApacheProcess.h"
#include "hosts/FaultyService.h"
#include "hosts/RawHttpConnection.h"

namespace {

// A caller that closes its connection while its request waits for the identity service: the
// call ends (the identity service sees its connection closed) long before the read time-out,
// and Apache serves on.
TEST(ApacheOutbound, ACallerThatHangsUpEndsTheCallMadeForIt) {
  TFaultyService identity(TFaultyService::fkStall);
  TApacheProcess::TSetup setup;
  setup.IdentityServiceURL = identity.Url("/?cls=soap");
  TApacheProcess apache(setup);
  {
    TRawHttpConnection caller(apache.Port());
    ASSERT_TRUE(caller.Send(CheckAccessRightsCall()));
    ASSERT_TRUE(identity.WaitForRequests(1, 60000)) << "the call did not reach the identity service";
    EXPECT_EQ(identity.ClosedByClient(), 0);
  }  // hangs up
  // A liveness bound far below the read time-out (120 s), which would end the call otherwise.
  EXPECT_TRUE(identity.WaitForClientCloses(1, 30000)) << "the call outlived its caller";
  EXPECT_TRUE(WaitForLibraryLog(apache, "failed: Abandoned: the caller is gone")) << LibraryLog(apache);

  std::optional<TRawResponse> test = Get(apache.Port(), "/tessarin?cls=test");
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(test->Status, 200);
  const std::string errors = apache.ErrorLog();
  EXPECT_EQ(errors.find("AH00052"), std::string::npos) << errors;  // no child ended by a signal
}

// A caller that waits is not taken for gone: its call runs until the identity service fails it,
// and the caller gets the service's usual error.
TEST(ApacheOutbound, ACallerThatWaitsKeepsItsCall) {
  TFaultyService identity(TFaultyService::fkCloseAfterRequest);
  TApacheProcess::TSetup setup;
  setup.IdentityServiceURL = identity.Url("/?cls=soap");
  TApacheProcess apache(setup);
  TRawHttpConnection caller(apache.Port());
  ASSERT_TRUE(caller.Send(CheckAccessRightsCall()));
  std::optional<TRawResponse> reply = caller.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_NE(reply->Body.find("SOAP error in GetSessionInfo : unable to connect to server with code"), std::string::npos)
      << reply->Body;
  const std::string log = LibraryLog(apache);
  EXPECT_NE(log.find("(CURLE_GOT_NOTHING)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Abandoned"), std::string::npos) << log;
}

}  // namespace
