#include "hosting/ServiceDescription.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "hosting/HttpResponse.h"
#include "hosting/SystemWebMethod.h"
#include "runtime/StringUtils.h"
#include "serialisation/RecordFields.h"
#include "serialisation/SystemXML.h"

namespace {

constexpr std::string_view cTargetNamespace = "http://tempuri.org/";
constexpr std::string_view cServiceName = "Tessarin";

// Only names that are identifiers appear in the documents (as XML names, path segments and
// schema names); anything else registered is served but not described.
bool IsIdentifier(std::string_view AName) {
  if (AName.empty() || std::isdigit(static_cast<unsigned char>(AName.front()))) return false;
  return std::all_of(AName.begin(), AName.end(),
                     [](char AChar) { return std::isalnum(static_cast<unsigned char>(AChar)) || AChar == '_'; });
}

// A class name as a schema type name: without namespaces ("ns::TName" gives "TName"), other
// characters than letters, digits and "_" replaced by "_".
std::string SchemaName(std::string_view AClassName) {
  if (const size_t colons = AClassName.rfind("::"); colons != std::string_view::npos) AClassName.remove_prefix(colons + 2);
  std::string name(AClassName);
  std::replace_if(name.begin(), name.end(), [](char AChar) { return !std::isalnum(static_cast<unsigned char>(AChar)) && AChar != '_'; }, '_');
  return name;
}

std::string Attribute(std::string_view AText) { return EscapeMarkupCharacters(AText, "&<>\""); }

// The fields of a record shape, base class first.
std::vector<const TFieldDef*> ShapeFields(const TRecordShape& AShape) {
  std::vector<const TFieldDef*> fields;
  for (const TFieldTable* table : AShape.Tables)
    for (const TFieldDef& field : *table) fields.push_back(&field);
  return fields;
}

// The kind of a list field's items (string lists hold strings).
TFieldKind ItemKindOf(const TFieldDef& AField) {
  if (AField.Kind == TFieldKind::fkStrings || AField.Kind == TFieldKind::fkEncodedStrings) return TFieldKind::fkString;
  return AField.ItemKind;
}

// =============================================================================================
// WSDL

// The named schema types a set of fields needs, collected once each and written in name order.
class TXsdTypes {
 public:
  // The type attribute value of a field's element (for a list written flat: of one item).
  std::string TypeOf(const TFieldDef& AField) {
    switch (AField.Kind) {
      case TFieldKind::fkString: return "xsd:string";
      case TFieldKind::fkInteger: return "xsd:int";
      case TFieldKind::fkBoolean: return "xsd:boolean";
      case TFieldKind::fkEnum: return "tns:" + Enumeration(AField);
      case TFieldKind::fkDateTime: return "xsd:dateTime";
      case TFieldKind::fkDate: return "xsd:date";
      case TFieldKind::fkTime: return "xsd:time";
      case TFieldKind::fkSingle: return "xsd:float";
      case TFieldKind::fkDouble: return "xsd:double";
      case TFieldKind::fkInt64: return "xsd:long";
      case TFieldKind::fkCurrency: return "xsd:decimal";
      case TFieldKind::fkObject:
      case TFieldKind::fkPolyObject: return "tns:" + Record(AField.Shape());
      case TFieldKind::fkEncodedArray:
      case TFieldKind::fkEncodedStrings: return "tns:" + Array(AField);
      case TFieldKind::fkList:
      case TFieldKind::fkPolyList:
      case TFieldKind::fkStrings: return ItemType(AField);
    }
    return "xsd:string";
  }

  // One element per field, each optional (a value that is not set is not written); lists written
  // flat repeat their element.
  std::string Sequence(const std::vector<const TFieldDef*>& AFields, const std::string& AIndent) {
    if (AFields.empty()) return AIndent + "<xsd:sequence/>\n";
    std::string text = AIndent + "<xsd:sequence>\n";
    for (const TFieldDef* field : AFields) {
      const bool flat = field->Kind == TFieldKind::fkList || field->Kind == TFieldKind::fkPolyList ||
                        field->Kind == TFieldKind::fkStrings;
      text += AIndent + "  <xsd:element name=\"" + Attribute(field->Name) + "\" type=\"" + TypeOf(*field) +
              "\" minOccurs=\"0\"" + (flat ? " maxOccurs=\"unbounded\"" : "") + "/>\n";
    }
    return text + AIndent + "</xsd:sequence>\n";
  }

  // The named types, in name order (written after everything that refers to them was collected).
  std::string Definitions() {
    std::string text;
    // Writing a record can name further records: repeat until nothing new appears.
    std::set<std::string> written;
    for (bool added = true; added;) {
      added = false;
      for (const auto& [name, shape] : std::map<std::string, const TRecordShape*>(fRecords)) {
        if (!written.insert(name).second) continue;
        added = true;
        fRecordText[name] = "    <xsd:complexType name=\"" + Attribute(name) + "\">\n" +
                            Sequence(ShapeFields(*shape), "      ") + "    </xsd:complexType>\n";
      }
    }
    std::map<std::string, std::string> all = fRecordText;
    for (const auto& [name, item] : fArrays)
      all[name] = "    <xsd:complexType name=\"" + Attribute(name) + "\">\n      <xsd:sequence>\n" +
                  "        <xsd:element name=\"item\" type=\"" + item + "\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>\n" +
                  "      </xsd:sequence>\n    </xsd:complexType>\n";
    for (const auto& [name, members] : fEnumerations) {
      std::string type = "    <xsd:simpleType name=\"" + Attribute(name) + "\">\n      <xsd:restriction base=\"xsd:string\">\n";
      for (const std::string& member : SplitString(members, '|'))
        type += "        <xsd:enumeration value=\"" + Attribute(member) + "\"/>\n";
      all[name] = type + "      </xsd:restriction>\n    </xsd:simpleType>\n";
    }
    for (const auto& [name, type] : all) text += type;
    return text;
  }

 private:
  std::string Record(const TRecordShape& AShape) {
    const std::string name = SchemaName(AShape.Name);
    fRecords.emplace(name, &AShape);
    return name;
  }
  std::string Enumeration(const TFieldDef& AField) {
    const std::string name = SchemaName(AField.TypeName);
    fEnumerations.emplace(name, AField.EnumNames);
    return name;
  }
  std::string ItemType(const TFieldDef& AField) {
    switch (ItemKindOf(AField)) {
      case TFieldKind::fkInteger: return "xsd:int";
      case TFieldKind::fkObject: return "tns:" + Record(AField.Shape());
      default: return "xsd:string";
    }
  }
  std::string Array(const TFieldDef& AField) {
    const TFieldKind item = ItemKindOf(AField);
    const std::string name = "ArrayOf" + (item == TFieldKind::fkObject    ? SchemaName(AField.Shape().Name)
                                          : item == TFieldKind::fkInteger ? std::string("Int")
                                                                           : std::string("String"));
    fArrays.emplace(name, ItemType(AField));
    return name;
  }

  std::map<std::string, const TRecordShape*> fRecords;
  std::map<std::string, std::string> fRecordText;
  std::map<std::string, std::string> fArrays;        // name -> item type
  std::map<std::string, std::string> fEnumerations;  // name -> "a|b|c"
};

std::vector<const TFieldDef*> FieldsOf(const TFieldTable& ATable) {
  std::vector<const TFieldDef*> fields;
  for (const TFieldDef& field : ATable) fields.push_back(&field);
  return fields;
}

struct TSoapOperation {
  std::string Name;  // the request element
  const TWebMethodClass* Class;
};

// The operations as a SOAP request reaches them (TSoapServer::Execute: the name, else the name
// followed by "_"), each once, in the stubs' order.
std::vector<TSoapOperation> SoapOperations(const TUnitStubManager& AStubs) {
  auto resolve = [&AStubs](const std::string& AName) {
    const TSoapHandler* handler = AStubs.GetStubMethodByName(AName);
    return handler ? handler : AStubs.GetStubMethodByName(AName + "_");
  };
  std::vector<TSoapOperation> operations;
  std::set<std::string> names;
  for (const auto& stub : AStubs.UnitStubs())
    for (const TUnitStub::TMethod& method : stub->Methods()) {
      if (!method.Class) continue;
      for (const std::string& name : {method.Operation, method.Name}) {
        if (!IsIdentifier(name) || resolve(name) != &method.Handler) continue;
        if (names.insert(LowerCase(name)).second) operations.push_back({name, &*method.Class});
        break;
      }
    }
  return operations;
}

// =============================================================================================
// OpenAPI

using TJSON = nlohmann::ordered_json;

class TJSONSchemas {
 public:
  TJSON SchemaOf(const TFieldDef& AField) {
    switch (AField.Kind) {
      case TFieldKind::fkString: return {{"type", "string"}};
      case TFieldKind::fkInteger: return {{"type", "integer"}, {"format", "int32"}};
      case TFieldKind::fkBoolean:
        return {{"type", "integer"}, {"enum", {0, 1, 255}}, {"description", "1 true, 0 false, 255 not set"}};
      case TFieldKind::fkEnum: return Ref(Enumeration(AField));
      case TFieldKind::fkDateTime:
      case TFieldKind::fkDate:
      case TFieldKind::fkTime:
        return {{"type", "string"}, {"description", "XML date-time text; empty for no date"}};
      case TFieldKind::fkSingle: return {{"type", "number"}, {"format", "float"}};
      case TFieldKind::fkDouble:
      case TFieldKind::fkCurrency: return {{"type", "number"}, {"format", "double"}};
      case TFieldKind::fkInt64: return {{"type", "integer"}, {"format", "int64"}};
      case TFieldKind::fkObject:
      case TFieldKind::fkPolyObject: return Ref(Record(AField.Shape()));
      case TFieldKind::fkEncodedArray:
      case TFieldKind::fkList:
      case TFieldKind::fkPolyList:
      case TFieldKind::fkStrings:
      case TFieldKind::fkEncodedStrings: return {{"type", "array"}, {"items", ItemSchema(AField)}};
    }
    return {{"type", "string"}};
  }

  // An object with one property per field; ARequired lists them all as required.
  TJSON ObjectOf(const std::vector<const TFieldDef*>& AFields, const std::vector<std::string>& ARequired) {
    TJSON properties = TJSON::object();
    for (const TFieldDef* field : AFields) properties[field->Name] = SchemaOf(*field);
    TJSON schema = {{"type", "object"}, {"properties", properties}};
    if (!ARequired.empty()) schema["required"] = ARequired;
    return schema;
  }

  void Add(const std::string& AName, TJSON ASchema) { fNamed[AName] = std::move(ASchema); }
  static TJSON Ref(const std::string& AName) { return {{"$ref", "#/components/schemas/" + AName}}; }

  // The named schemas in name order.
  TJSON Components() {
    std::set<std::string> written;
    for (bool added = true; added;) {
      added = false;
      for (const auto& [name, shape] : std::map<std::string, const TRecordShape*>(fRecords)) {
        if (!written.insert(name).second) continue;
        added = true;
        fNamed[name] = ObjectOf(ShapeFields(*shape), {});
      }
    }
    TJSON schemas = TJSON::object();
    for (auto& [name, schema] : fNamed) schemas[name] = schema;
    return schemas;
  }

 private:
  std::string Record(const TRecordShape& AShape) {
    const std::string name = SchemaName(AShape.Name);
    fRecords.emplace(name, &AShape);
    return name;
  }
  std::string Enumeration(const TFieldDef& AField) {
    const std::string name = SchemaName(AField.TypeName);
    const std::vector<std::string> members = SplitString(AField.EnumNames, '|');
    std::vector<int> ordinals;
    std::string description = "By ordinal:";
    for (size_t i = 0; i < members.size(); ++i) {
      ordinals.push_back(static_cast<int>(i));
      description += " " + std::to_string(i) + " " + members[i] + (i + 1 < members.size() ? "," : "");
    }
    fNamed[name] = {{"type", "integer"}, {"enum", ordinals}, {"x-enum-varnames", members}, {"description", description}};
    return name;
  }
  TJSON ItemSchema(const TFieldDef& AField) {
    switch (ItemKindOf(AField)) {
      case TFieldKind::fkInteger: return {{"type", "integer"}, {"format", "int32"}};
      case TFieldKind::fkObject: return Ref(Record(AField.Shape()));
      default: return {{"type", "string"}};
    }
  }

  std::map<std::string, const TRecordShape*> fRecords;
  std::map<std::string, TJSON> fNamed;
};

TJSON QueryParameter(const std::string& AName, const std::string& AValue, const std::string& ADescription) {
  return {{"name", AName},
          {"in", "query"},
          {"required", true},
          {"description", ADescription},
          {"schema", {{"type", "string"}, {"enum", {AValue}}}}};
}

}  // namespace

std::string GenerateWsdl(const TUnitStubManager& AStubs, std::string_view AServicePath) {
  const std::vector<TSoapOperation> operations = SoapOperations(AStubs);
  TXsdTypes types;
  std::string elements, messages, portType, binding;
  std::map<std::string, std::string> headers;  // header element name -> its type
  for (const TSoapOperation& operation : operations) {
    const std::string& name = operation.Name;
    elements += "    <xsd:element name=\"" + name + "\">\n      <xsd:complexType>\n" +
                types.Sequence(FieldsOf(*operation.Class->Parameters), "        ") +
                "      </xsd:complexType>\n    </xsd:element>\n";
    elements += "    <xsd:element name=\"" + name + "Response\">\n      <xsd:complexType>\n" +
                types.Sequence(FieldsOf(*operation.Class->Results), "        ") +
                "      </xsd:complexType>\n    </xsd:element>\n";
    messages += "  <wsdl:message name=\"" + name + "SoapIn\">\n    <wsdl:part name=\"parameters\" element=\"tns:" + name +
                "\"/>\n  </wsdl:message>\n";
    messages += "  <wsdl:message name=\"" + name + "SoapOut\">\n    <wsdl:part name=\"parameters\" element=\"tns:" + name +
                "Response\"/>\n  </wsdl:message>\n";
    portType += "    <wsdl:operation name=\"" + name + "\">\n      <wsdl:input message=\"tns:" + name +
                "SoapIn\"/>\n      <wsdl:output message=\"tns:" + name + "SoapOut\"/>\n    </wsdl:operation>\n";
    binding += "    <wsdl:operation name=\"" + name + "\">\n      <soap:operation soapAction=\"\" style=\"document\"/>\n" +
               "      <wsdl:input>\n        <soap:body use=\"literal\"/>\n";
    for (const TFieldDef& header : *operation.Class->Headers) {
      if (!IsIdentifier(header.Name)) continue;
      headers.emplace(header.Name, types.TypeOf(header));
      binding += "        <soap:header message=\"tns:" + header.Name + "Header\" part=\"" + header.Name +
                 "\" use=\"literal\"/>\n";
    }
    binding += "      </wsdl:input>\n      <wsdl:output>\n        <soap:body use=\"literal\"/>\n      </wsdl:output>\n"
               "    </wsdl:operation>\n";
  }
  for (const auto& [name, type] : headers) {
    elements += "    <xsd:element name=\"" + name + "\" type=\"" + type + "\"/>\n";
    messages += "  <wsdl:message name=\"" + name + "Header\">\n    <wsdl:part name=\"" + name + "\" element=\"tns:" +
                name + "\"/>\n  </wsdl:message>\n";
  }
  const std::string service(cServiceName);
  const std::string address = std::string(AServicePath.empty() ? "/" : AServicePath) + "?cls=soap";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" "
         "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:tns=\"" + std::string(cTargetNamespace) + "\" targetNamespace=\"" + std::string(cTargetNamespace) +
         "\" name=\"" + service + "\">\n"
         "  <wsdl:types>\n"
         "    <xsd:schema targetNamespace=\"" + std::string(cTargetNamespace) + "\" elementFormDefault=\"qualified\">\n" +
         elements + types.Definitions() +
         "    </xsd:schema>\n  </wsdl:types>\n" + messages +
         "  <wsdl:portType name=\"" + service + "Soap\">\n" + portType + "  </wsdl:portType>\n"
         "  <wsdl:binding name=\"" + service + "SoapBinding\" type=\"tns:" + service + "Soap\">\n"
         "    <soap:binding transport=\"http://schemas.xmlsoap.org/soap/http\" style=\"document\"/>\n" +
         binding + "  </wsdl:binding>\n"
         "  <wsdl:service name=\"" + service + "\">\n"
         "    <wsdl:port name=\"" + service + "Soap\" binding=\"tns:" + service + "SoapBinding\">\n"
         "      <soap:address location=\"" + Attribute(address) + "\"/>\n"
         "    </wsdl:port>\n  </wsdl:service>\n</wsdl:definitions>\n";
}

std::string GenerateOpenAPI(const TJSONMethods& AMethods, std::string_view AServicePath) {
  TJSONSchemas schemas;
  schemas.Add("JSONError", {{"type", "object"},
                            {"required", {"__jsonerror__", "__errorcode__"}},
                            {"properties",
                             {{"__jsonerror__", {{"type", "string"}}},
                              {"__errorcode__", {{"type", "string"}, {"description", "the error code as text; -1 for none"}}}}}});
  TJSON paths = TJSON::object();
  for (const auto& [name, entry] : AMethods.Entries()) {
    if (!entry.Class || !IsIdentifier(name)) continue;
    const TWebMethodClass& declaration = *entry.Class;
    std::vector<const TFieldDef*> requestFields = FieldsOf(*declaration.Headers);
    std::vector<std::string> required;
    for (const TFieldDef* header : requestFields) required.push_back(header->Name);
    for (const TFieldDef* parameter : FieldsOf(*declaration.Parameters)) requestFields.push_back(parameter);
    std::vector<std::string> results;
    for (const TFieldDef& result : *declaration.Results) results.push_back(result.Name);
    schemas.Add(name + "Request", schemas.ObjectOf(requestFields, required));
    schemas.Add(name + "Reply", schemas.ObjectOf(FieldsOf(*declaration.Results), results));

    TJSON operation = {
        {"operationId", name},
        {"parameters",
         {QueryParameter("cls", "json", "selects the JSON endpoint"),
          QueryParameter("jsonmethod", name, "selects the operation (the path segment is not read)")}},
        {"requestBody",
         {{"required", true}, {"content", {{"application/json", {{"schema", TJSONSchemas::Ref(name + "Request")}}}}}}},
        {"responses",
         {{"200",
           {{"description", "The reply object, or the JSON error object (then the header ErrorCode holds the code). "
                            "The body is JSON text, sent as text/html."},
            {"headers", {{"ErrorCode", {{"description", "the error code, on errors only"}, {"schema", {{"type", "string"}}}}}}},
            {"content",
             {{"text/html",
               {{"schema",
                 {{"anyOf", {TJSONSchemas::Ref(name + "Reply"), TJSONSchemas::Ref("JSONError")}}}}}}}}}}}}};
    paths["/" + name] = {{"post", operation}};
  }
  TJSON document = {{"openapi", "3.0.3"},
                    {"info",
                     {{"title", std::string(cServiceName) + " JSON endpoint"},
                      {"version", "1.0"},
                      {"description", "Generated from the operations' declarations. Every operation is a POST of one "
                                      "JSON object to the service path with ?cls=json&jsonmethod=<operation>."}}}};
  if (!AServicePath.empty()) document["servers"] = {{{"url", std::string(AServicePath)}}};
  document["paths"] = paths;
  document["components"] = {{"schemas", schemas.Components()}};
  return document.dump(2) + "\n";
}

std::string ServicePathOf(const THttpRequest& ARequest) {
  std::string path = ARequest.GetProperty_Url();
  path = path.substr(0, path.find('?'));
  if (const size_t scheme = path.find("://"); !path.empty() && path.front() != '/' && scheme != std::string::npos) {
    const size_t start = path.find('/', scheme + 3);
    path = start == std::string::npos ? std::string() : path.substr(start);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string TServiceDescriptionCache::Get(TRequestKind AKind, const std::string& APath,
                                          const std::function<std::string()>& AGenerate) {
  const auto key = std::make_pair(AKind, APath);
  {
    std::lock_guard lock(fLock);
    if (auto found = fTexts.find(key); found != fTexts.end()) return found->second;
  }
  std::string text = AGenerate();
  std::lock_guard lock(fLock);
  if (fTexts.size() >= cMaxTexts) fTexts.clear();
  fTexts.emplace(key, text);
  return text;
}

std::string DescriptionForPath(TServiceDescriptionCache& ACache, TRequestKind AKind, const std::string& APath,
                               const std::function<std::string(std::string_view)>& AGenerate) {
  // Text that both escapings leave as it is and that no generated part of a document holds.
  static const std::string cPathMark = "/tessarin-service-path-8e1f4a0c";
  if (APath.empty()) return ACache.Get(AKind, "", [&] { return AGenerate(""); });
  std::string text = ACache.Get(AKind, cPathMark, [&] { return AGenerate(cPathMark); });
  const std::string escaped =
      AKind == rkWsdl ? Attribute(APath)
                      : nlohmann::json(APath).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string_view path = AKind == rkWsdl ? std::string_view(escaped)
                                                : std::string_view(escaped).substr(1, escaped.size() - 2);  // no quotes
  for (size_t at = text.find(cPathMark); at != std::string::npos; at = text.find(cPathMark, at + path.size()))
    text.replace(at, cPathMark.size(), path);
  return text;
}

void TWsdlServer::Execute() {
  Response.ContentType = "text/xml; charset=utf-8";
  Response.WriteString(DescriptionForPath(Context.Descriptions(), rkWsdl, ServicePathOf(Request),
                                          [&](std::string_view APath) { return GenerateWsdl(Context.StubManager, APath); }));
}

void TOpenAPIServer::Execute() {
  Response.ContentType = "application/json";
  Response.WriteString(DescriptionForPath(Context.Descriptions(), rkOpenAPI, ServicePathOf(Request),
                                          [&](std::string_view APath) { return GenerateOpenAPI(Context.JSONMethods, APath); }));
}
