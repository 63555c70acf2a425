// The object-storage client: the string to sign and the "Authorization" header of signature
// version 2 (one case is the storage service's published example), the request date, and what
// GetObject sends and makes of the answers.
#include "cloud/S3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/DiagnosticsTestSupport.h"
#include "diagnostics/SystemExceptions.h"
#include "support/TinyHttpServer.h"

namespace {

constexpr const char* cExampleAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* cExampleSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(S3Signing, PublishedObjectGetExample) {
  const std::string toSign =
      S3StringToSign("GET", "", "Tue, 27 Mar 2007 19:36:42 +0000", {}, "/johnsmith/photos/puppy.jpg");
  EXPECT_EQ(toSign, "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg");
  EXPECT_EQ(S3AuthorizationHeader(cExampleAccessKey, cExampleSecretKey, toSign),
            "Authorization: AWS AKIAIOSFODNN7EXAMPLE:bWq2s1WEIj+Ydj0vQ697zp+IXMU=");
}

TEST(S3Signing, StringToSignTakesOnlyAmzHeadersInTheirOrder) {
  struct Case {
    const char* name;
    const char* contentType;
    std::vector<std::string> headers;
    const char* expected;
  };
  const Case cases[] = {
      {"no custom headers", "", {}, "GET\n\n\nD\n/b/k"},
      {"content type", "image/jpeg", {}, "GET\n\nimage/jpeg\nD\n/b/k"},
      {"x-amz- lines in order, prefix in any letter case, others left out",
       "",
       {"x-amz-meta-b:2", "Cache-Control: no-cache", "X-Amz-Date:E", "x-amzfoo:1"},
       "GET\n\n\nD\nx-amz-meta-b:2\nX-Amz-Date:E\n/b/k"},
  };
  for (const Case& c : cases) EXPECT_EQ(S3StringToSign("GET", c.contentType, "D", c.headers, "/b/k"), c.expected) << c.name;
}

TEST(S3Signing, SignatureOverAmzHeadersAndContentType) {
  const std::string toSign = S3StringToSign("PUT", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000",
                                            {"x-amz-meta-author:ann", "X-Amz-Date:Tue, 27 Mar 2007 21:20:26 +0000"},
                                            "/johnsmith/photos/puppy.jpg");
  // Computed independently: printf '<string>' | openssl dgst -sha1 -hmac '<secret>' -binary | base64
  EXPECT_EQ(S3Signature(cExampleSecretKey, toSign), "jfYm34vqBDKmKkYcty090+XmRnc=");
}

TEST(S3Signing, DateIsUtcWithTheDayWithoutLeadingZero) {
  EXPECT_EQ(S3DateText(UtcInstant(2007, 3, 27, 19, 36, 42)), "Tue, 27 Mar 2007 19:36:42 +0000");
  EXPECT_EQ(S3DateText(UtcInstant(2007, 3, 5, 9, 6, 2)), "Mon, 5 Mar 2007 09:06:02 +0000");
}

TEST(S3Signing, ResourceEncodesBucketAndKey) {
  EXPECT_EQ(TS3Manager::ResourceOf("QuorvexPellor1-Profile", "dev.ini"), "/QuorvexPellor1-Profile/dev.ini");
  EXPECT_EQ(TS3Manager::ResourceOf("b", "a b&c.ini"), "/b/a%20b%26c.ini");
}

std::chrono::system_clock::time_point ExampleTime() { return UtcInstant(2007, 3, 27, 19, 36, 42); }

class S3GetObject : public ::testing::Test {
 protected:
  TTinyHttpServer fServer{[this](const TTinyHttpRequest&) { return fReply; }};
  TTinyHttpReply fReply;
  TS3Manager fManager{cExampleAccessKey, cExampleSecretKey, "http://127.0.0.1:" + std::to_string(fServer.Port())};
  void SetUp() override { fManager.Clock = &ExampleTime; }
};

TEST_F(S3GetObject, SendsTheSignedRequestAndTakesTheBody) {
  fReply.Body = "[RDS]\nDBUserID=tess\n";
  fReply.Headers = {"x-amz-meta-kind: profile"};
  std::string stream;
  std::vector<std::string> metaData;
  ASSERT_TRUE(fManager.GetObject("johnsmith", "puppy.jpg", &metaData, {}, stream));
  EXPECT_EQ(stream, "[RDS]\nDBUserID=tess\n");
  EXPECT_EQ(fManager.ErrorCode(), 0);
  EXPECT_EQ(fManager.ErrorMessage(), "");
  EXPECT_THAT(metaData, ::testing::Contains("x-amz-meta-kind: profile"));
  const auto requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/johnsmith/puppy.jpg");
  EXPECT_EQ(requests[0].Header("Date"), "Tue, 27 Mar 2007 19:36:42 +0000");
  // printf 'GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/puppy.jpg' | openssl dgst -sha1 -hmac ...
  EXPECT_EQ(requests[0].Header("Authorization"), "AWS AKIAIOSFODNN7EXAMPLE:Cl22wZHUwngJq97DDaJ0RiDLZSs=");
  EXPECT_EQ(requests[0].Header("Content-Type"), "");
}

TEST_F(S3GetObject, ARefusalKeepsStatusAndBody) {
  fReply.Status = 403;
  fReply.Reason = "Forbidden";
  fReply.Body = "<Error><Code>SignatureDoesNotMatch</Code></Error>";
  std::string stream = "untouched";
  EXPECT_FALSE(fManager.GetObject("johnsmith", "puppy.jpg", nullptr, {}, stream));
  EXPECT_EQ(stream, "untouched");
  EXPECT_EQ(fManager.ErrorCode(), 403);
  EXPECT_EQ(fManager.ErrorMessage(), "Forbidden\r\n<Error><Code>SignatureDoesNotMatch</Code></Error>");
}

TEST(S3GetObjectTransport, NoAnswerRaisesWithTheUrl) {
  TS3Manager manager("key", "secret", "http://127.0.0.1:9");  // nothing listens there
  std::string stream;
  try {
    manager.GetObject("b", "k.ini", nullptr, {}, stream);
    FAIL() << "no exception";
  } catch (const EVLDException& E) {
    EXPECT_THAT(E.Message, ::testing::StartsWith("Error calling http://127.0.0.1:9/b/k.ini "));
    EXPECT_EQ(E.ErrorCode, 0);
    EXPECT_THAT(E.Message, ::testing::Not(::testing::HasSubstr("secret")));
  }
}

}  // namespace
