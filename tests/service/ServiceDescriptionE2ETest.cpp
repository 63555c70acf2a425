// The interface documents end to end: tessarind (embedded Firebird, local mode) in front of the
// development identity service serves its WSDL (cls=wsdl) and OpenAPI document (cls=openapi);
// toolkits nobody here wrote use them against the running service: zeep generates a SOAP client
// from the WSDL and calls every operation of the service (tests/service/wsdl_client_check.py),
// swagger-parser validates the OpenAPI document and the calls built from it go to the JSON
// endpoint (tests/service/openapi-check/check-openapi.js).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "service/ServiceEndToEnd.h"
#include "support/ToolRun.h"

namespace {

TSharedTessarindEnvironment& gEnvironment = TSharedTessarindEnvironment::Install();

std::string People() {
  return json{{"AnnSession", dev::cAnnSession}, {"BobSession", dev::cBobSession}, {"Ann", dev::cAnn},
              {"Bob", dev::cBob},               {"Org1", dev::cOrg1},             {"Editors", dev::cEditors},
              {"Public", dev::cPublic}}
      .dump();
}

std::string ServiceURL() {
  return "http://127.0.0.1:" + std::to_string(gEnvironment.Service().Port()) + "/tessarin";
}

TRawResponse Get(const std::string& ATarget, const std::string& AHost = "127.0.0.1") {
  TRawHttpConnection connection(gEnvironment.Service().Port());
  connection.Send("GET " + ATarget + " HTTP/1.1\r\nHost: " + AHost + "\r\nConnection: close\r\n\r\n");
  std::optional<TRawResponse> response = connection.ReadResponse();
  if (!response) throw std::runtime_error("no reply to " + ATarget);
  return *response;
}

TEST(ServiceDescriptionEndToEnd, ZeepClientFromTheWsdlCallsEveryOperation) {
  const TToolRun run = RunTool("/usr/bin/python3 " + Quoted(SourceDir() + "/tests/service/wsdl_client_check.py") + " " +
                               Quoted(ServiceURL()) + " " + Quoted(People()));
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("OK: 18 operations of the service called"), std::string::npos) << run.Output;
}

TEST(ServiceDescriptionEndToEnd, OpenAPIDocumentValidatesAndDrivesCalls) {
  const TToolRun run = RunTool("node " + Quoted(SourceDir() + "/tests/service/openapi-check/check-openapi.js") + " " +
                               Quoted(ServiceURL()) + " " + Quoted(People()));
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("OK: valid OpenAPI 3.0.3"), std::string::npos) << run.Output;
}

// The served OpenAPI document passes redocly's recommended rules (tests/service/openapi-check:
// @redocly/cli, pinned), except the rules the README justifies, which the configuration there
// turns off; each rule it applies reports nothing.
TEST(ServiceDescriptionEndToEnd, OpenAPIDocumentPassesRedoclysRecommendedRules) {
  const TRawResponse document = Get("/tessarin?cls=openapi");
  ASSERT_EQ(document.Status, 200);
  char path[] = "/tmp/tessarin-openapi-XXXXXX.json";
  const int file = mkstemps(path, 5);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, document.Body.data(), document.Body.size()), static_cast<ssize_t>(document.Body.size()));
  close(file);
  const std::string folder = SourceDir() + "/tests/service/openapi-check";
  // No telemetry and no update check: the test does not reach the network.
  const TToolRun run = RunTool("env REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true node " +
                               Quoted(folder + "/node_modules/@redocly/cli/bin/cli.js") + " lint --config " +
                               Quoted(folder + "/redocly.yaml") + " --format stylish " + Quoted(path));
  std::remove(path);
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("Your API description is valid"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.find("  warning  "), std::string::npos) << run.Output;  // a stylish problem line
}

// Every operation of the served OpenAPI document has a summary, a description and a tag, and
// every member of every schema a description (on the member, or beside its $ref in an allOf),
// the identity service's records included; the WSDL carries the same texts.
TEST(ServiceDescriptionEndToEnd, EveryOperationAndMemberOfTheServedDocumentsHasItsText) {
  const json document = json::parse(Get("/tessarin?cls=openapi").Body);
  for (const auto& [path, item] : document["paths"].items())
    for (const auto& [method, operation] : item.items()) {
      SCOPED_TRACE(path + " " + method);
      EXPECT_FALSE(operation.value("summary", "").empty());
      EXPECT_FALSE(operation.value("description", "").empty());
      EXPECT_TRUE(operation.contains("tags") && !operation["tags"].empty());
    }
  size_t members = 0;
  for (const auto& [name, schema] : document["components"]["schemas"].items()) {
    const json properties = schema.value("properties", json::object());
    for (const auto& [member, property] : properties.items()) {
      ++members;
      EXPECT_FALSE(property.value("description", "").empty()) << name << "." << member;
    }
  }
  EXPECT_GT(members, 50u);
  const std::string wsdl = Get("/tessarin?cls=wsdl").Body;
  EXPECT_NE(wsdl.find("<xsd:documentation>The login name.</xsd:documentation>"), std::string::npos);
}

// The same request gives the same text, whatever the Host header says; the documents advertise
// the request's own path.
TEST(ServiceDescriptionEndToEnd, DocumentsAreDeterministicAndIgnoreTheHostHeader) {
  for (const std::string cls : {"wsdl", "openapi"}) {
    const TRawResponse first = Get("/tessarin?cls=" + cls);
    const TRawResponse second = Get("/tessarin?cls=" + cls, "attacker.example:81");
    ASSERT_EQ(first.Status, 200) << cls;
    EXPECT_EQ(first.Body, second.Body) << cls;
    EXPECT_EQ(first.Body.find("attacker"), std::string::npos) << cls;
    EXPECT_EQ(first.Body.find("127.0.0.1"), std::string::npos) << cls;
  }
  EXPECT_EQ(Get("/tessarin?cls=wsdl").Header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_NE(Get("/tessarin?cls=wsdl").Body.find("<soap:address location=\"/tessarin?cls=soap\"/>"), std::string::npos);
  EXPECT_EQ(Get("/tessarin?cls=openapi").Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(Get("/other/path/?cls=openapi").Body)["servers"][0]["url"], "/other/path");
}

}  // namespace
