// The interface documents generated from the registries: what a WSDL and an OpenAPI document say
// of declared operations, of operations a SOAP request cannot reach under their plain name, of
// handlers without a declaration, of records with a base record, and that the text depends on
// nothing but the registrations and the service path. (Toolkits read the served documents in
// tests/service/ServiceDescriptionE2ETest.cpp.)
#include "hosting/ServiceDescription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "hosting/SystemWebMethod.h"
#include "serialisation/TypedLists.h"

namespace {

enum TShade : uint8_t { shLight, shDark };
constexpr std::string_view TShade_EnumValues = "shLight|shDark";

class TBaseRecord : public TRecord<TBaseRecord> {
 public:
  std::string Name;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Name))
};

class TDerivedRecord : public TRecord<TDerivedRecord, TBaseRecord> {
 public:
  int32_t Size = 0;
  TShade Shade = shLight;
  TESSARIN_FIELDS(TESSARIN_FIELD(Integer, Size), TESSARIN_FIELD(Enum, Shade, TShade_EnumValues))
};
TESSARIN_DECLARE_LIST(TDerivedRecord);

// A record that holds a list of its own kind.
class TTreeNode : public TRecord<TTreeNode> {
 public:
  std::string Label;
  TTypedList<TTreeNode> Children;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Label), TESSARIN_FIELD(EncodedArray, Children))
};

class DescribedMethod : public TWebMethod<DescribedMethod> {
 public:
  using TWebMethod::TWebMethod;
  std::string SessionID;
  _StringList Names;
  _TDerivedRecordList Items;
  TDerivedRecord Single;
  TBoolean Done = 0;
  TESSARIN_WEB_HEADERS(TESSARIN_FIELD(String, SessionID).Require("The session."))
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(EncodedArray, Names).Require("Names & <more>."),
                          TESSARIN_FIELD(EncodedArray, Items))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, Single).Describe("One record."), TESSARIN_FIELD(Boolean, Done))
  TESSARIN_WEB_DOCUMENTATION("Group", "Describe things", "Says what <things> are.")
};

class PlainMethod : public TWebMethod<PlainMethod> {
 public:
  using TWebMethod::TWebMethod;
  int32_t Count = 0;
  TTreeNode Tree;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(Integer, Count))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, Tree))
};

struct TRegistries {
  TJSONMethods JSON;
  TUnitStubManager Stubs;
};

// Unit "_First" (methods "<op>_"): Described, Plain. Unit "_Second" (no suffix): Plain again,
// which a SOAP request named "Plain" reaches first; an undeclared handler "Secret" in both.
std::unique_ptr<TRegistries> Registries() {
  auto registries = std::make_unique<TRegistries>();
  TWebMethodUnit("_First").Add<DescribedMethod>("Described").Add<PlainMethod>("Plain").Register(registries->JSON,
                                                                                                registries->Stubs);
  TWebMethodUnit("_Second", "").Add<PlainMethod>("Plain").Register(registries->JSON, registries->Stubs);
  registries->Stubs.UnitStubs().back()->PublishMethod("Secret", [](TCustomObjectServer&) {});
  registries->JSON.RegisterJSONWebMethod("Secret", [](TJSONServer&) { return TJSONObject(); });
  return registries;
}

bool Contains(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

TEST(ServiceDescription, WsdlDeclaresOperationsUnderTheNamesRequestsReachThem) {
  const auto registries = Registries();
  const std::string wsdl = GenerateWsdl(registries->Stubs, "/svc");
  // "Described" is reached by its plain name (the stub's "Described_" answers it).
  EXPECT_TRUE(Contains(wsdl, "<wsdl:operation name=\"Described\">")) << wsdl;
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"DescribedResponse\">"));
  // "Plain" reaches the second unit first: the first unit's is published as "Plain_".
  EXPECT_TRUE(Contains(wsdl, "<wsdl:operation name=\"Plain\">"));
  EXPECT_TRUE(Contains(wsdl, "<wsdl:operation name=\"Plain_\">"));
  EXPECT_FALSE(Contains(wsdl, "Secret"));
  EXPECT_TRUE(Contains(wsdl, "<soap:address location=\"/svc?cls=soap\"/>"));
  EXPECT_TRUE(Contains(GenerateWsdl(registries->Stubs, ""), "<soap:address location=\"/?cls=soap\"/>"));
}

TEST(ServiceDescription, WsdlTypesFollowTheFieldDeclarations) {
  const auto registries = Registries();
  const std::string wsdl = GenerateWsdl(registries->Stubs, "/svc");
  // The header is declared only where the declaration has header fields.
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"SessionID\" type=\"xsd:string\"/>"));
  EXPECT_TRUE(Contains(wsdl, "<soap:header message=\"tns:SessionIDHeader\" part=\"SessionID\" use=\"literal\"/>"));
  const size_t plainBinding = wsdl.find("<soap:operation", wsdl.find("<wsdl:operation name=\"Plain\">", wsdl.find("<wsdl:binding")));
  EXPECT_EQ(wsdl.substr(plainBinding, wsdl.find("</wsdl:operation>", plainBinding) - plainBinding).find("soap:header"),
            std::string::npos);
  // Lists, records (base fields first), enumerations by name, Booleans.
  // A required field's element must be there; declared texts are annotations, escaped.
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"Names\" type=\"tns:ArrayOfString\">\n"
                             "            <xsd:annotation><xsd:documentation>Names &amp; &lt;more&gt;."
                             "</xsd:documentation></xsd:annotation>\n"))
      << wsdl;
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"Items\" type=\"tns:ArrayOfTDerivedRecord\" minOccurs=\"0\"/>"));
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"item\" type=\"tns:TDerivedRecord\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>"));
  const size_t derived = wsdl.find("<xsd:complexType name=\"TDerivedRecord\">");
  ASSERT_NE(derived, std::string::npos);
  const size_t name = wsdl.find("name=\"Name\"", derived), size = wsdl.find("name=\"Size\"", derived);
  EXPECT_LT(name, size);
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"Shade\" type=\"tns:TShade\" minOccurs=\"0\"/>"));
  EXPECT_TRUE(Contains(wsdl, "<xsd:enumeration value=\"shDark\"/>"));
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"Done\" type=\"xsd:boolean\" minOccurs=\"0\"/>"));
  // A record that holds its own kind is one named type that refers to itself through its array.
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"Children\" type=\"tns:ArrayOfTTreeNode\" minOccurs=\"0\"/>"));
  // The operation's summary and description, and the fault every operation declares: a message
  // whose one part is the code of the fault's detail.
  EXPECT_TRUE(Contains(wsdl, "<wsdl:documentation>Describe things. Says what &lt;things&gt; are.</wsdl:documentation>"));
  EXPECT_TRUE(Contains(wsdl, "<wsdl:fault name=\"ServiceFault\" message=\"tns:ServiceFault\"/>"));
  EXPECT_TRUE(Contains(wsdl, "<soap:fault name=\"ServiceFault\" use=\"literal\"/>"));
  EXPECT_TRUE(Contains(wsdl, "<wsdl:part name=\"ErrorCode\" element=\"tns:ErrorCode\"/>"));
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"ErrorCode\" type=\"xsd:int\">"));
  EXPECT_TRUE(Contains(wsdl, "<xsd:element name=\"item\" type=\"tns:TTreeNode\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>"));
}

TEST(ServiceDescription, OpenAPIDescribesEachDeclaredJsonOperation) {
  const auto registries = Registries();
  const nlohmann::json document = nlohmann::json::parse(GenerateOpenAPI(registries->JSON, "/svc"));
  EXPECT_EQ(document["openapi"], "3.0.3");
  EXPECT_EQ(document["servers"][0]["url"], "/svc");
  EXPECT_EQ(document["paths"].size(), 2u);  // Described and Plain; Secret has no declaration
  const nlohmann::json& post = document["paths"]["/Described"]["post"];
  EXPECT_EQ(post["parameters"][1]["schema"]["enum"], nlohmann::json::array({"Described"}));
  const nlohmann::json& schemas = document["components"]["schemas"];
  // Required: the members the declaration requires; replies and the records only they hold list
  // every member.
  EXPECT_EQ(schemas["DescribedRequest"]["required"], nlohmann::json::array({"SessionID", "Names"}));
  EXPECT_EQ(schemas["DescribedRequest"]["properties"]["Names"]["description"], "Names & <more>.");
  EXPECT_EQ(schemas["DescribedReply"]["properties"]["Single"]["allOf"][0]["$ref"], "#/components/schemas/TDerivedRecord");
  EXPECT_EQ(schemas["DescribedReply"]["properties"]["Single"]["description"], "One record.");
  EXPECT_FALSE(schemas["TDerivedRecord"].contains("required"));  // also sent: no member required
  EXPECT_EQ(schemas["TTreeNode"]["required"], nlohmann::json::array({"Label", "Children"}));  // replies only
  EXPECT_EQ(post["summary"], "Describe things");
  EXPECT_EQ(post["tags"], nlohmann::json::array({"Group"}));
  EXPECT_EQ(document["paths"]["/Plain"]["post"]["summary"], "Plain");  // no documentation: its name
  EXPECT_EQ(post["parameters"][1]["schema"]["default"], "Described");
  EXPECT_EQ(schemas["DescribedRequest"]["properties"]["Items"]["items"]["$ref"], "#/components/schemas/TDerivedRecord");
  EXPECT_EQ(schemas["DescribedReply"]["required"], nlohmann::json::array({"Single", "Done"}));
  EXPECT_EQ(schemas["TShade"]["enum"], nlohmann::json::array({0, 1}));
  EXPECT_EQ(schemas["TDerivedRecord"]["properties"].begin().key(), "Name");
  EXPECT_FALSE(schemas.contains("PlainRequest") && schemas["PlainRequest"].contains("required"));
  EXPECT_FALSE(nlohmann::json::parse(GenerateOpenAPI(registries->JSON, "")).contains("servers"));
}

TEST(ServiceDescription, DocumentsDependOnlyOnTheRegistrationsAndThePath) {
  const auto first = Registries(), second = Registries();
  EXPECT_EQ(GenerateWsdl(first->Stubs, "/svc"), GenerateWsdl(second->Stubs, "/svc"));
  EXPECT_EQ(GenerateOpenAPI(first->JSON, "/svc"), GenerateOpenAPI(second->JSON, "/svc"));
  // A path is text in the documents, never markup.
  EXPECT_TRUE(Contains(GenerateWsdl(first->Stubs, "/a\"<b>"), "location=\"/a&quot;&lt;b&gt;?cls=soap\""));
}

TEST(RecordShape, ListsBaseTablesFirstAndEachTableOnce) {
  const TRecordShape& shape = RecordShapeOf<TDerivedRecord>();
  EXPECT_NE(shape.Name.find("TDerivedRecord"), std::string::npos);  // the class name (here inside a namespace)
  ASSERT_EQ(shape.Tables.size(), 2u);
  EXPECT_EQ(shape.Tables[0], &TBaseRecord::FieldTable());
  EXPECT_EQ(shape.Tables[1], &TDerivedRecord::FieldTable());
  EXPECT_EQ(RecordShapeOf<TTreeNode>().Tables.size(), 1u);
  EXPECT_EQ(RecordShapeOf<TTreeNode>().Tables[0]->at(1).Shape, &RecordShapeOf<TTreeNode>);
}

}  // namespace

namespace {

TEST(ServiceDescriptionCache, GeneratesOncePerKindAndPathAndStaysBounded) {
  TServiceDescriptionCache cache;
  int generated = 0;
  auto generate = [&generated](const std::string& AText) {
    return [&generated, AText] {
      ++generated;
      return AText;
    };
  };
  EXPECT_EQ(cache.Get(rkWsdl, "/svc", generate("wsdl of /svc")), "wsdl of /svc");
  EXPECT_EQ(cache.Get(rkWsdl, "/svc", generate("again")), "wsdl of /svc");
  EXPECT_EQ(cache.Get(rkOpenAPI, "/svc", generate("openapi of /svc")), "openapi of /svc");
  EXPECT_EQ(cache.Get(rkWsdl, "/other", generate("wsdl of /other")), "wsdl of /other");
  EXPECT_EQ(generated, 3);
  // Paths without end: the cache is emptied when full, so it never holds more than its bound.
  for (int i = 0; i < 100; ++i) cache.Get(rkWsdl, "/p" + std::to_string(i), generate("x"));
  generated = 0;
  cache.Get(rkWsdl, "/svc", generate("wsdl of /svc"));
  EXPECT_EQ(generated, 1);  // dropped with the others, generated again
}

// Concurrent requests of one context share the cache: every one gets its own path's text.
TEST(ServiceDescriptionCache, ServesConcurrentRequests) {
  TServiceDescriptionCache cache;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&cache, &wrong, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string path = "/p" + std::to_string((t + i) % 20);  // more paths than the bound
        if (cache.Get(rkOpenAPI, path, [path] { return "doc " + path; }) != "doc " + path) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// Documents for any number of paths come from one generated text per kind (and one for the
// root), and each is byte for byte the document generated for its own path: escaping included.
TEST(ServiceDescriptionCache, EveryPathIsServedFromOneTextPerKind) {
  const auto registries = Registries();
  TServiceDescriptionCache cache;
  std::vector<std::string> paths = {"/svc", "", "/a\"<b>&c'", "/x/tessarin", "/caf\xC3\xA9", "/q\\u\x01"};
  for (int i = 0; i < 100; ++i) paths.push_back("/random" + std::to_string(i * 7919) + "/tessarin");
  int generated = 0;
  for (const std::string& path : paths) {
    EXPECT_EQ(DescriptionForPath(cache, rkWsdl, path,
                                 [&](std::string_view APath) {
                                   ++generated;
                                   return GenerateWsdl(registries->Stubs, APath);
                                 }),
              GenerateWsdl(registries->Stubs, path))
        << path;
    EXPECT_EQ(DescriptionForPath(cache, rkOpenAPI, path,
                                 [&](std::string_view APath) {
                                   ++generated;
                                   return GenerateOpenAPI(registries->JSON, APath);
                                 }),
              GenerateOpenAPI(registries->JSON, path))
        << path;
  }
  EXPECT_EQ(generated, 4);  // per kind: any path, and the root
}

}  // namespace
