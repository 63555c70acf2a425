/*
 * Tests how a request built over a fake host works out its kind, splits and reads URL parameters,
 * derives file and page names from the URL, and reads cookies and server variables. Each test
 * fills a TRequestSetup with a query string and URL and then calls Make, so the host values are in
 * place before the request exists. A global environment creates a temporary root holding style.css
 * and sets the root and base URL variables before any test runs. The resource-detection and
 * URL-name tests depend on that setup.
 */
#include "hosting/HttpRequest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CatalogOverride.h"
#include "FakeExtensionControlBlock.h"
#include "hosting/SystemServerImpISAPI.h"

namespace {

// The catalog reads its root directory and base URL from the environment on first use: point
// them at a folder of this test run before any test runs.
class TCatalogEnvironment : public ::testing::Environment {
 public:
  // Runs once before all tests. The process id in the folder name keeps runs that happen at the
  // same time from sharing a root.
  void SetUp() override {
    fRoot = std::filesystem::temp_directory_path() / ("tessarin-hosting-" + std::to_string(::getpid()));
    std::filesystem::create_directories(fRoot);
    // style.css only has to exist for the resource test. Its contents are never read here.
    std::ofstream(fRoot / "style.css") << "body {}";
    ::setenv("TESSARIN_ROOT_DIRECTORY", fRoot.c_str(), 1);
    ::setenv("TESSARIN_BASE_URL", "/svc", 1);
  }
  // Removes the folder and all its contents once every test has finished.
  void TearDown() override { std::filesystem::remove_all(fRoot); }

 private:
  std::filesystem::path fRoot;
};

// The variable exists only so the registration call runs during static initialisation. Google Test
// takes ownership of the environment and calls its SetUp when the tests start.
[[maybe_unused]] ::testing::Environment* const gCatalogEnvironment =
    ::testing::AddGlobalTestEnvironment(new TCatalogEnvironment);

// A request as the host delivers it.
struct TRequestSetup {
  explicit TRequestSetup(std::string_view AQuery, std::string_view AUrl = "/svc") {
    Host.SetQueryString(AQuery);
    Host.ServerVariables["URL"] = AUrl;
  }
  // The request is built only on this call, so a test can set host variables first. A second call
  // replaces the earlier request.
  THttpRequest& Make() {
    Request.emplace(Adapter);
    return *Request;
  }

  TFakeExtensionControlBlock Host;
  // Members are built in declaration order, so Host exists before Adapter takes its control block.
  TISAPIServerImplementation Adapter{Host.ECB()};
  std::optional<THttpRequest> Request;
};

// The value is matched without regard to case ("UPLS3", "jSoN"), but otherwise exactly. A trailing
// space ("json ") or a near name ("metric", "readiness") gives rkUnknown.
TEST(RequestKind, ClsTableLooksUpLowerCasedValues) {
  const std::pair<const char*, TRequestKind> table[] = {
      {"form", rkForm},        {"soap", rkSoap},         {"rep", rkReport},
      {"blob", rkBlob},        {"code", rkScript},       {"res", rkResource},
      {"upl", rkFileUpload},   {"file", rkFile},         {"spxy", rkSoapProxy},
      {"UPLS3", rkFileUploadS3}, {"uplS3", rkFileUploadS3}, {"dbg", rkDebugConsole},
      {"test", rkTestConnection}, {"json", rkJSON},      {"JSON", rkJSON},
      {"jSoN", rkJSON},        {"jpxy", rkJSONProxy},    {"xform", rkExtForm},
      {"xcode", rkExtScript},  {"cpxy", rkScriptProxy},  {"fpxy", rkFormProxy},
      {"upxy", rkFileUploadProxy}, {"page", rkUnknown},  {"json ", rkUnknown},
      {"wsdl", rkWsdl},        {"WSDL", rkWsdl},         {"openapi", rkOpenAPI},
      {"OpenAPI", rkOpenAPI},
      {"metrics", rkMetrics},  {"Metrics", rkMetrics},   {"ready", rkReadiness},
      {"metric", rkUnknown},   {"readiness", rkUnknown},
  };
  for (const auto& [cls, kind] : table) EXPECT_EQ(RequestKindFromCls(cls), kind) << cls;
}

// The name "cls" matches in any case, and only the first one counts. A missing or empty cls gives
// rkPage, while an unrecognised value gives rkUnknown. A leading "&" stops parsing, so "&cls=json"
// has no cls at all.
TEST(RequestKind, ComesFromTheFirstClsParameter) {
  const std::pair<const char*, TRequestKind> table[] = {
      {"cls=JSON", rkJSON},
      {"CLS=soap", rkSoap},
      {"cls=jpxy&cls=soap", rkJSONProxy},
      {"cls=nonsense", rkUnknown},
      {"", rkPage},
      {"cls=", rkPage},
      {"a=1", rkPage},
      {"&cls=json", rkPage},  // nothing after a leading "&" is read
  };
  for (const auto& [query, kind] : table) {
    TRequestSetup setup(query);
    EXPECT_EQ(setup.Make().GetProperty_RequestKind(), kind) << query;
  }
}

TEST(RequestKind, FileWithExtensionAndNoClsIsAResourceWhenItExists) {
  TRequestSetup resource("", "/svc/style.css");
  EXPECT_EQ(resource.Make().GetProperty_RequestKind(), rkResource);
  TRequestSetup missing("", "/svc/missing.css");
  EXPECT_EQ(missing.Make().GetProperty_RequestKind(), rkPage);
  TRequestSetup withCls("cls=json", "/svc/style.css");
  EXPECT_EQ(withCls.Make().GetProperty_RequestKind(), rkJSON);
}

// Empty pieces from "&&" are skipped and a trailing "&" adds nothing. A name without "=" gets an
// empty value. Only the first "=" splits, so "a=b=c" gives name "a" and value "b=c". Values are
// percent-decoded and "+" becomes a space, while names stay as written.
TEST(UrlParameters, QuerySplitting) {
  using TList = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, TList> table[] = {
      {"", {}},
      {"&cls=json", {}},
      {"cls=json&&jsonmethod=X", {{"cls", "json"}}},
      {"a=1&", {{"a", "1"}}},
      {"flag&b=2", {{"flag", ""}, {"b", "2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=x", {{"", "x"}}},
      {"n%41me=v%41l+ue", {{"n%41me", "vAl ue"}}},  // names are not decoded
      {"a=%4a", {{"a", " a"}}},
  };
  // Sets the catalog charset to utf-8 before any value is decoded.
  TCatalogOverride catalog;
  catalog.CharSet("utf-8");
  for (const auto& [query, expected] : table) {
    TList actual;
    for (const TURLParameter& p : ParseURLParameters(query)) actual.emplace_back(p.Name, p.Value);
    EXPECT_EQ(actual, expected) << query;
  }
}

// "v2url=1" counts only after "&", "?" or an encoded "%26", and only when it ends there or the
// query does. So "v2url=10" and "a=1xv2url=1" do not count, and neither does the string at the
// very start of the query.
TEST(UrlParameters, OldVersionUrlTest) {
  const std::pair<const char*, bool> table[] = {
      {"a=1&v2url=1", true},
      {"a=1&v2url=1&b=2", true},
      {"a=1%26v2url=1%26cls%3Djson", true},
      {"a=1?v2url=1", true},
      {"v2url=1&a=1", false},  // at the very start
      {"a=1&v2url=10", false},
      {"a=1xv2url=1", false},
      {"a=1&v2url=1x", false},
      {"a=1", false},
  };
  for (const auto& [query, old] : table) EXPECT_EQ(IsOldVersionURL(query), old) << query;
}

TEST(UrlParameters, OldVersionUrlIsDecodedBeforeSplitting) {
  // Because this is an old-version URL, the whole query is decoded before splitting. "%3D" and
  // "%26" then act as separators, giving page=x, v2url=1, cls=json and jsonmethod=Go.
  TRequestSetup setup("page%3Dx%26v2url=1%26cls%3Djson%26jsonmethod%3DGo");
  THttpRequest& request = setup.Make();
  EXPECT_EQ(request.GetProperty_RequestKind(), rkJSON);
  EXPECT_EQ(request.GetURLParameterValue("page"), "x");
  // The parameter name lookup ignores case.
  EXPECT_EQ(request.GetURLParameterValue("JSONMETHOD"), "Go");
  EXPECT_EQ(request.GetURLParameterByName("missing"), nullptr);
}

TEST(UrlParameters, LastOccurrenceRulesAndNamedValues) {
  // For tzo and thm the later value wins (-120 and "b"). For lng the first value is kept ("de"),
  // and loc is read as given.
  TRequestSetup setup("tzo=60&thm=a&tzo=-120&thm=b&lng=de&loc=de-CH&lng=fr");
  THttpRequest& request = setup.Make();
  EXPECT_EQ(request.GetTimeZoneOffset(), -120);
  EXPECT_EQ(request.GetThemeName(), "b");
  EXPECT_EQ(request.GetProperty_Language(), "de");
  EXPECT_EQ(request.GetProperty_Locale(), "de-CH");

  TRequestSetup notANumber("tzo=abc");
  // A tzo that is not a number reads as 0.
  EXPECT_EQ(notANumber.Make().GetTimeZoneOffset(), 0);
}

// The base /svc is matched in any case and only as a whole segment, so "/svcx" does not match.
// When it matches, the file name is the rest of the path without the query. The document name also
// drops the last extension: "/a.b.c" gives "/a.b". When it does not match, the leading slash is
// dropped and the base URL is empty.
TEST(UrlNames, FileDocumentAndPageNames) {
  struct Case {
    const char* url;
    const char* fileName;
    const char* documentName;
    const char* baseURL;
  };
  const Case cases[] = {
      {"/svc", "", "", "/svc"},
      {"/svc/folder/page.html?x=1", "/folder/page.html", "/folder/page", "/svc"},
      {"/SVC/a.b.c", "/a.b.c", "/a.b", "/svc"},
      {"/other/page", "other/page", "other/page", ""},
      {"/svcx/page", "svcx/page", "svcx/page", ""},
  };
  for (const auto& c : cases) {
    TRequestSetup setup("", c.url);
    THttpRequest& request = setup.Make();
    EXPECT_EQ(request.GetProperty_UrlFileName(), c.fileName) << c.url;
    EXPECT_EQ(request.GetProperty_UrlDocumentName(), c.documentName) << c.url;
    EXPECT_EQ(request.GetProperty_UrlPageName(), c.fileName) << c.url;
    EXPECT_EQ(request.GetProperty_BaseURL(), c.baseURL) << c.url;
  }
}

TEST(ServerVariables, CookiesBoundaryHostAndHttps) {
  TRequestSetup setup("q=a%20b");
  auto& vars = setup.Host.ServerVariables;
  // Whitespace around pairs is trimmed. A quoted value keeps its quotes, while a pair quoted as a
  // whole ("c=3") is unquoted. Cookie names match in any case.
  vars["HTTP_COOKIE"] = "  a=1; b=\"x=y\";  \"c=3\"; Session=s1;";
  vars["CONTENT_TYPE"] = "multipart/form-data; BOUNDARY=AbC-1";
  vars["HTTP_HOST"] = "LocalHost:8080";
  vars["HTTPS"] = "on";
  THttpRequest& request = setup.Make();

  EXPECT_EQ(request.CookieByName("a"), "1");
  EXPECT_EQ(request.CookieByName("B"), "\"x=y\"");
  EXPECT_EQ(request.CookieByName("c"), "3");
  EXPECT_EQ(request.CookieByName("session"), "s1");
  EXPECT_EQ(request.CookieByName("none"), "");
  // "BOUNDARY" matches in any case, and the value comes back with "--" prepended.
  EXPECT_EQ(request.GetProperty_BoundaryString(), "--AbC-1");
  EXPECT_TRUE(request.IsLocalHost());
  EXPECT_TRUE(request.GetProperty_Https());
  // Query is the decoded form and RawQuery is the form as sent.
  EXPECT_EQ(request.GetProperty_Query(), "q=a b");
  EXPECT_EQ(request.GetProperty_RawQuery(), "q=a%20b");
  EXPECT_EQ(request.GetProperty_Referer(), "");  // unknown to the host

  // These variables change after the request is built, and the getters below see the new values.
  // Only lowercase "on" counts as https.
  vars["CONTENT_TYPE"] = "text/plain";
  vars["HTTPS"] = "ON";
  EXPECT_EQ(request.GetProperty_BoundaryString(), "");
  EXPECT_FALSE(request.GetProperty_Https());
}

TEST(ServerVariables, IsLocalHost) {
  const std::pair<const char*, bool> table[] = {
      {"localhost", true}, {"LOCALHOST:80", true}, {"127.0.0.1:8080", true}, {"example.com", false}, {"", false},
  };
  for (const auto& [host, local] : table) {
    TRequestSetup setup("");
    setup.Host.ServerVariables["HTTP_HOST"] = host;
    EXPECT_EQ(setup.Make().IsLocalHost(), local) << host;
  }
}

TEST(ServerVariables, ResolveUrlUsesTheWebsiteDomainName) {
  TCatalogOverride catalog;
  Catalog().WebsiteDomainName = "example.com";
  Catalog().WebServiceDomainName = "api.example.com";
  TRequestSetup setup("");
  THttpRequest& request = setup.Make();
  // $domain and $servicedomain are replaced with the catalog's two domain names.
  EXPECT_EQ(request.ResolveURL("https://$domain/x?s=$servicedomain"), "https://example.com/x?s=api.example.com");
  // A domain name set on the request takes the place of the catalog's website domain name in later
  // calls.
  request.SetProperty_WebsiteDomainName("other.org");
  EXPECT_EQ(request.ResolveURL("$domain"), "other.org");
}

}  // namespace
