// The handler registries, JSON string escaping and reply text, and the framework's database
// object record.
#include "hosting/SystemWebMethod.h"

#include <gtest/gtest.h>

#include "hosting/HostContext.h"
#include "hosting/PipelineEnvironment.h"
#include "hosting/SystemServerJSON.h"
#include "hosting/SystemWebMethodDummy.h"
#include "serialisation/JsonFunctions.h"
#include "serialisation/ParseBudget.h"
#include "serialisation/SystemXML.h"

namespace {

// Handlers that say who they are, so lookups can be checked without calling them.
struct TAnswering {
  // Value identifies the handler. Calling the handler returns Value as a JSON object, but the
  // tests only inspect it.
  int Value;
  TJSONObject operator()(TJSONServer&) const { return TJSONObject(Value); }
};
TJSONHandler Answering(int AValue) { return TAnswering{AValue}; }
// target<TAnswering>() reaches the stored functor, so a lookup result can be identified without
// calling it. A null lookup gives -1.
int Answer(const TJSONHandler* AHandler) { return AHandler ? AHandler->target<TAnswering>()->Value : -1; }

struct TNamed {
  std::string Name;
  void operator()(TCustomObjectServer&) const {}
};
std::string NameOf(const TSoapHandler* AHandler) { return AHandler ? AHandler->target<TNamed>()->Name : "<none>"; }

TEST(JSONMethods, LookupIgnoresLetterCaseAndTheFirstRegistrationWins) {
  TJSONMethods methods;
  methods.RegisterJSONWebMethod("CheckAccessRights", Answering(1));
  // This name differs from the first only in letter case, so it is dropped. Count stays at 2 and
  // the lookup still answers 1.
  methods.RegisterJSONWebMethod("CHECKACCESSRIGHTS", Answering(2));
  methods.RegisterJSONWebMethod("GetAccessList", Answering(3));
  EXPECT_EQ(methods.Count(), 2u);
  EXPECT_EQ(Answer(methods.GetJSONWebMethod("checkaccessrights")), 1);
  EXPECT_EQ(Answer(methods.GetJSONWebMethod("getaccesslist")), 3);
  // A name one letter short finds nothing, so lookup is by whole name and not by prefix. The empty
  // name finds nothing either.
  EXPECT_EQ(methods.GetJSONWebMethod("CheckAccessRight"), nullptr);
  EXPECT_EQ(methods.GetJSONWebMethod(""), nullptr);
}

TEST(StubManager, NamesBecomeIdentifiersAndTheFirstStubWins) {
  TUnitStubManager manager;
  auto first = std::make_unique<TUnitStub>("_First");
  first->PublishMethod("Check_Access_Rights_", TNamed{"first"});
  // Within one stub, a second name that differs only in letter case does not replace the first
  // method.
  first->PublishMethod("check_access_RIGHTS_", TNamed{"first again"});
  auto second = std::make_unique<TUnitStub>("_Second");
  second->PublishMethod("check_access_rights_", TNamed{"second"});
  second->PublishMethod("Other", TNamed{"other"});
  manager.RegisterUnitStub(std::move(first));
  manager.RegisterUnitStub(std::move(second));

  // Space, dot, tilde and dollar in a looked-up name all lead to the underscore form. Each of
  // these names therefore finds the first stub's method ahead of the second stub's.
  for (const char* name : {"Check Access.Rights~", "check$access_rights_", "CHECK_ACCESS_RIGHTS_"})
    EXPECT_EQ(NameOf(manager.GetStubMethodByName(name)), "first") << name;
  EXPECT_EQ(NameOf(manager.GetStubMethodByName("other")), "other");
  // A hyphen does not lead to the same name, so this lookup finds nothing.
  EXPECT_EQ(NameOf(manager.GetStubMethodByName("Check-Access-Rights_")), "<none>");
  // UnitStubs keeps the order in which stubs were registered.
  EXPECT_EQ(manager.UnitStubs().front()->Name(), "_First");
}

TEST(WebMethodUnit, PublishesSoapMethodsWithItsSuffixAndJsonUnderTheOperation) {
  const TWebMethodClass dummy = WebMethodClassOf<DummyWebMethod>();
  // The dummy operation has exactly one parameter and no results or headers.
  EXPECT_EQ(dummy.Parameters->size(), 1u);
  EXPECT_TRUE(dummy.Results->empty());
  EXPECT_TRUE(dummy.Headers->empty());
  // The framework's unit is registered in every context (the test environment's included).
  const TUnitStubManager& stubs = TPipelineRoot::Context().StubManager;
  // The method is reachable two ways: by its SOAP name through the stub manager, and by its
  // lower-case JSON name through JSONMethods.
  EXPECT_NE(stubs.GetStubMethodByName("DummyWebMethod"), nullptr);
  EXPECT_NE(TPipelineRoot::Context().JSONMethods.GetJSONWebMethod("dummywebmethod"), nullptr);
  auto found = std::find_if(stubs.UnitStubs().begin(), stubs.UnitStubs().end(),
                            [](const auto& AStub) { return AStub->Name() == "_SystemWebMethod"; });
  ASSERT_NE(found, stubs.UnitStubs().end());
  EXPECT_NE((*found)->FindMethod("DummyWebMethod"), nullptr);
}

TEST(EncodeJsonString, EscapesByTheByteRules) {
  struct Case {
    std::string text, encoded;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\"b/c\\d", "a\\\"b\\/c\\\\d"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x01\x1f\x00", 3), "\\u0001\\u001F\\u0000"},
      {"\x7f\xc3\xa9\xff", "\x7f\xc3\xa9\xff"},  // 0x7F and above are copied, valid UTF-8 or not
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJsonString(c.text), c.encoded) << c.text;
}

TEST(GenerateJSONText, WritesCompactTextInMemberOrder) {
  // Members come out in insertion order, Zeta before Alpha, with no spaces. The slash inside the
  // string is escaped as EncodeJsonString does.
  TJSONObject reply = TJSONObject::object();
  reply["Zeta"] = 1;
  reply["Alpha"] = TJSONObject::array({"a/b", -2, 1.5, true, nullptr});
  reply["Nested"] = TJSONObject::object();
  // NilString is written as an ordinary string, with its bytes copied as shown.
  reply["Nested"]["Nil"] = NilString;
  EXPECT_EQ(GenerateJSONText(reply),
            "{\"Zeta\":1,\"Alpha\":[\"a\\/b\",-2,1.5,true,null],\"Nested\":{\"Nil\":\"\xFFNIL\xFF\"}}");
}

TEST(ParseJSONRequest, AcceptsOneObjectWithinTheNestingLimit) {
  TJSONObject request;
  // Brackets inside a string do not count toward nesting.
  EXPECT_TRUE(ParseJSONRequest(R"({"a":[[["[[[[not nesting"]]]})", request));
  EXPECT_EQ(request["a"][0][0][0], "[[[[not nesting");
  // The outer object is one level, so cMaxJSONNesting - 1 arrays inside it reach the limit exactly
  // and parse. One more array is refused.
  const std::string atLimit = "{\"a\":" + std::string(cMaxJSONNesting - 1, '[') +
                              std::string(cMaxJSONNesting - 1, ']') + "}";
  EXPECT_TRUE(ParseJSONRequest(atLimit, request));
  const std::string overLimit = "{\"a\":" + std::string(cMaxJSONNesting, '[') + std::string(cMaxJSONNesting, ']') + "}";
  EXPECT_FALSE(ParseJSONRequest(overLimit, request));
  EXPECT_FALSE(ParseJSONRequest("", request));
  // Only a single object is accepted at the top level. Empty text, an array and null are all
  // refused.
  EXPECT_FALSE(ParseJSONRequest("[]", request));
  EXPECT_FALSE(ParseJSONRequest("null", request));
}

// What the library's own parse gives, value for value and in member order (a name given twice
// keeps its first place and its last value), whatever the number of members.
TEST(ParseJSONRequest, BuildsTheLibrarysObjectWithRepeatedNamesResolvedLastWins) {
  const char* const cases[] = {
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"a":"s","b":[1,{"c":null,"c":true}],"b":2.5,"z":-7})",
      R"({"k":[{"k":1,"k":[2]},{},[]],"u":18446744073709551615,"f":1e300})",
  };
  for (const char* text : cases) {
    TJSONObject parsed;
    ASSERT_TRUE(ParseJSONRequest(text, parsed)) << text;
    // Each case is compared with the library's own parse of the same text, through the generated
    // text. Values and member order must therefore both agree.
    EXPECT_EQ(GenerateJSONText(parsed), GenerateJSONText(TJSONObject::parse(text))) << text;
  }
  std::string many = "{";
  // 120000 members are named i % 100000, so names 0 to 19999 occur twice and 100000 remain. Name
  // "0" comes at i = 0 and again at i = 100000, so it stays first but takes the value 100000.
  for (int i = 0; i < 120000; ++i) many += "\"" + std::to_string(i % 100000) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  TJSONObject parsed;
  ASSERT_TRUE(ParseJSONRequest(many, parsed));
  EXPECT_EQ(parsed.size(), 100000u);
  EXPECT_EQ(parsed.begin().key(), "0");
  EXPECT_EQ(parsed["0"], 100000);       // the last of the two
  EXPECT_EQ(parsed["99999"], 99999);    // given once
  // Refused in turn: a trailing comma, a second value after the object, a raw control byte in a
  // string, a number beyond the range of a double, and a number after the object.
  for (const char* malformed : {"{\"a\":1,}", "{\"a\":1} {}", "{\"a\":\"\x01\"}", "{\"a\":1e999}", "{} 1"}) {
    TJSONObject untouched = TJSONObject::object();
    EXPECT_FALSE(ParseJSONRequest(malformed, untouched)) << malformed;
  }
}

// Past the memory budget the parse stops and says so; the same text parses without a limit.
TEST(ParseJSONRequest, RefusesValuesPastTheBudgetOfTheirBody) {
  auto list = [](const std::string& AItem, size_t ASize) {
    // list fills the ObjectGUIDs array with copies of AItem until the text is about ASize bytes, 1
    // MiB in every case. All cases thus share one body size and differ only in the kind of value.
    std::string text = R"({"SessionID":"S","ObjectGUIDs":[)";
    while (text.size() + AItem.size() + 2 < ASize) text += AItem + ",";
    return text + AItem + "]}";
  };
  std::string members = "{";
  // Builds about 1 MiB of distinct members, each with the value 0.
  for (int i = 0; members.size() < (1 << 20); ++i) members += "\"" + std::to_string(i) + "\":0,";
  members.back() = '}';
  struct TCase {
    const char* Name;
    std::string Text;
    TJSONRequestParse Expected;
  };
  const TCase cases[] = {
      {"one-character strings", list(R"("0")", 1 << 20), jpOverBudget},
      {"empty strings", list(R"("")", 1 << 20), jpOverBudget},
      {"empty objects", list("{}", 1 << 20), jpOverBudget},
      {"members", members, jpOverBudget},
      {"identifiers", list(R"("{5E55104A-0000-4000-8000-0000000000A1}")", 1 << 20), jpObject},
      {"numbers of six digits", list("123456", 1 << 20), jpObject},
      {"an array, refused at once", "[" + list(R"("")", 1 << 20) + "]", jpNoObject},
  };
  for (const TCase& c : cases) {
    TJSONObject parsed;
    EXPECT_EQ(ParseJSONRequestWithin(c.Text, ParseBudgetForBody(c.Text.size()), parsed), c.Expected) << c.Name;
    // With a budget of 0 every over-budget case parses as an object, and only the array is still
    // refused.
    EXPECT_EQ(ParseJSONRequestWithin(c.Text, 0, parsed), c.Expected == jpNoObject ? jpNoObject : jpObject) << c.Name;
  }
}

TEST(TJSONSerializer, ReadsMembersAsText) {
  const TJSONObject object = TJSONObject::parse(R"({"S":"text","N":12,"B":true,"Z":null})");
  TJSONSerializer serializer(object);
  EXPECT_EQ(serializer.ReadString("S"), "text");
  // A number reads back as its text, and both null and a missing member read as empty.
  EXPECT_EQ(serializer.ReadString("N"), "12");
  EXPECT_EQ(serializer.ReadString("Z"), "");
  EXPECT_EQ(serializer.ReadString("Missing"), "");
  int32_t number = 5;
  serializer.ReadInteger("N", number);
  EXPECT_EQ(number, 12);
  // Reading a missing member leaves the integer unchanged.
  serializer.ReadInteger("Missing", number);
  EXPECT_EQ(number, 12);
  // ChildExist is true even for a member whose value is null.
  EXPECT_TRUE(serializer.ChildExist("Z"));
  EXPECT_FALSE(serializer.ChildExist("Missing"));
}

// ---- TDBObject ----

TEST(TDBObject, FreshRecordIsUnchangedAndDeletedByOthers) {
  TDBObject record;
  // A fresh record writes its two status fields as numbers.
  EXPECT_EQ(CreateJSONObject(&record).dump(), R"({"Status":3,"UpdateStatus":2})");
  EXPECT_FALSE(record.IsChanged());
  record.Status = dbsNew;
  // Setting Status to dbsNew marks the record as changed.
  EXPECT_TRUE(record.IsChanged());
  EXPECT_EQ(record.VelderGUID(), "");
}

TEST(TDBObject, JsonReadsOnlyPresentMembers) {
  TDBObject record;
  record.Status = dbsDeleted;
  ReadJSONObject(TJSONObject::parse(R"({"UpdateStatus":1})"), &record);
  // Status is absent from the text, so the record keeps dbsDeleted.
  EXPECT_EQ(record.Status, dbsDeleted);
  EXPECT_EQ(record.UpdateStatus, dusModifiedByOthers);
  // A number given as a string is accepted: "2" reads as dbsNew.
  ReadJSONObject(TJSONObject::parse(R"({"Status":"2"})"), &record);
  EXPECT_EQ(record.Status, dbsNew);
}

TEST(TDBObject, XmlUsesMemberNames) {
  TDBObject record;
  record.Status = dbsModified;
  TXMLElement element("DBObject");
  record.Serialize(element);
  // XML writes the enumeration names, not their numbers. A fresh record's UpdateStatus is
  // dusDeletedByOthers.
  EXPECT_EQ(element.GetProperty_ChildData("Status"), "dbsModified");
  EXPECT_EQ(element.GetProperty_ChildData("UpdateStatus"), "dusDeletedByOthers");

  TXMLElement changed("DBObject");
  changed.SetProperty_ChildData("Status", "dbsNew");
  changed.SetProperty_ChildData("UpdateStatus", "dusUnchanged");
  record.DeSerialize(changed);
  EXPECT_EQ(record.Status, dbsNew);
  EXPECT_EQ(record.UpdateStatus, dusUnchanged);
}

}  // namespace
