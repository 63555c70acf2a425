/*
 * Produces the service's WSDL and OpenAPI documents from the registered SOAP stubs and JSON
 * methods, and serves them through a cache. GenerateWsdl collects each operation once and writes
 * its request and reply elements through TXsdTypes, which gathers the records, arrays and
 * enumerations the fields name and writes them last, in name order. GenerateOpenAPI builds the
 * request schemas, then the reply schemas, through TJSONSchemas, which also separates records
 * reached only from replies from those reached from requests. DescriptionForPath generates each
 * kind once with a marker path and puts the request's path in its place.
 */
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
  // Empty names and names starting with a digit fail, as does any name holding a character other
  // than a letter, digit or "_": "_x1" passes, "a-b" fails.
  if (AName.empty() || std::isdigit(static_cast<unsigned char>(AName.front()))) return false;
  return std::all_of(AName.begin(), AName.end(),
                     [](char AChar) { return std::isalnum(static_cast<unsigned char>(AChar)) || AChar == '_'; });
}

// A class name as a schema type name: without namespaces ("ns::TName" gives "TName"), other
// characters than letters, digits and "_" replaced by "_".
std::string SchemaName(std::string_view AClassName) {
  // Only the last "::" counts, so "a::b::TName" gives "TName"; then "T<int>" gives "T_int_".
  if (const size_t colons = AClassName.rfind("::"); colons != std::string_view::npos) AClassName.remove_prefix(colons + 2);
  std::string name(AClassName);
  std::replace_if(name.begin(), name.end(), [](char AChar) { return !std::isalnum(static_cast<unsigned char>(AChar)) && AChar != '_'; }, '_');
  return name;
}

// Passes &, <, > and the double quote as the characters to escape; Annotation also uses it for
// element text.
std::string Attribute(std::string_view AText) { return EscapeMarkupCharacters(AText, "&<>\""); }

// The XML Schema annotation of a declared text ("" for none).
std::string Annotation(std::string_view AText, const std::string& AIndent) {
  if (AText.empty()) return "";
  return AIndent + "<xsd:annotation><xsd:documentation>" + Attribute(AText) +
         "</xsd:documentation></xsd:annotation>\n";
}

// The fields of a record shape, base class first.
std::vector<const TFieldDef*> ShapeFields(const TRecordShape& AShape) {
  std::vector<const TFieldDef*> fields;
  // The fields keep the order of the shape's tables and, within each table, the table's own order.
  for (const TFieldTable* table : AShape.Tables)
    for (const TFieldDef& field : *table) fields.push_back(&field);
  return fields;
}

// The kind of a list field's items (string lists hold strings).
TFieldKind ItemKindOf(const TFieldDef& AField) {
  // Both string-list kinds report string items whatever ItemKind holds; other lists report their
  // declared ItemKind.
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
    // Naming a record, enumeration or array here registers it for Definitions, so every TypeOf and
    // Sequence call must come before Definitions.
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
      // Flat lists give the type of one item; Sequence makes the element repeat with maxOccurs.
      case TFieldKind::fkStrings: return ItemType(AField);
    }
    // Reached only for a kind value outside the listed cases.
    return "xsd:string";
  }

  // One element per field, with its declared text. A required field's element must be there (the
  // service refuses the request without it); the others are optional (a value that is not set is
  // not written). Lists written flat repeat their element.
  std::string Sequence(const std::vector<const TFieldDef*>& AFields, const std::string& AIndent) {
    // An empty field list still gives an empty sequence element, so the enclosing complexType
    // always has a content model.
    if (AFields.empty()) return AIndent + "<xsd:sequence/>\n";
    std::string text = AIndent + "<xsd:sequence>\n";
    for (const TFieldDef* field : AFields) {
      const bool flat = field->Kind == TFieldKind::fkList || field->Kind == TFieldKind::fkPolyList ||
                        field->Kind == TFieldKind::fkStrings;
      // Example: a required string field "Name" gives <xsd:element name="Name"
      // type="xsd:string"/>; a list field, required or not, gets minOccurs="0"
      // maxOccurs="unbounded".
      text += AIndent + "  <xsd:element name=\"" + Attribute(field->Name) + "\" type=\"" + TypeOf(*field) + "\"" +
              (field->Required && !flat ? "" : " minOccurs=\"0\"") + (flat ? " maxOccurs=\"unbounded\"" : "");
      if (field->Description.empty()) {
        text += "/>\n";
      } else {
        // With a description, the element is opened and closed around its annotation instead of
        // closing itself.
        text += ">\n" + Annotation(field->Description, AIndent + "    ") + AIndent + "  </xsd:element>\n";
      }
    }
    return text + AIndent + "</xsd:sequence>\n";
  }

  // The named types, in name order (written after everything that refers to them was collected).
  std::string Definitions() {
    std::string text;
    // Writing a record can name further records: repeat until nothing new appears.
    std::set<std::string> written;
    // Sequence for a record calls TypeOf, which can add records to fRecords. The loop therefore
    // iterates a copy and repeats until a pass adds nothing. Example: record A with a field of
    // record B writes A on the first pass and adds B, writes B on the second, and stops after the
    // third finds nothing new.
    for (bool added = true; added;) {
      added = false;
      for (const auto& [name, shape] : std::map<std::string, const TRecordShape*>(fRecords)) {
        if (!written.insert(name).second) continue;
        added = true;
        fRecordText[name] = "    <xsd:complexType name=\"" + Attribute(name) + "\">\n" +
                            Sequence(ShapeFields(*shape), "      ") + "    </xsd:complexType>\n";
      }
    }
    // Arrays and enumerations are added to the same name-keyed map after the records, so the
    // written text is in name order across all three kinds.
    std::map<std::string, std::string> all = fRecordText;
    // Runs after the record loop, so arrays named only inside records are already collected.
    for (const auto& [name, item] : fArrays)
      all[name] = "    <xsd:complexType name=\"" + Attribute(name) + "\">\n      <xsd:sequence>\n" +
                  "        <xsd:element name=\"item\" type=\"" + item + "\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>\n" +
                  "      </xsd:sequence>\n    </xsd:complexType>\n";
    for (const auto& [name, members] : fEnumerations) {
      std::string type = "    <xsd:simpleType name=\"" + Attribute(name) + "\">\n      <xsd:restriction base=\"xsd:string\">\n";
      // The member text is split at "|": "a|b|c" gives three enumeration values in declared order.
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
    // emplace keeps the first shape registered under a name; a later shape with the same
    // SchemaName adds nothing.
    fRecords.emplace(name, &AShape);
    return name;
  }
  std::string Enumeration(const TFieldDef& AField) {
    const std::string name = SchemaName(AField.TypeName);
    // The first member list registered under a schema name is the one written.
    fEnumerations.emplace(name, AField.EnumNames);
    return name;
  }
  std::string ItemType(const TFieldDef& AField) {
    // Only integer and record items get their own type; every other item kind is described as
    // xsd:string.
    switch (ItemKindOf(AField)) {
      case TFieldKind::fkInteger: return "xsd:int";
      case TFieldKind::fkObject: return "tns:" + Record(AField.Shape());
      default: return "xsd:string";
    }
  }
  std::string Array(const TFieldDef& AField) {
    const TFieldKind item = ItemKindOf(AField);
    // Example: an encoded array of records "ns::TUser" is named "ArrayOfTUser", of integers
    // "ArrayOfInt", and of anything else "ArrayOfString".
    const std::string name = "ArrayOf" + (item == TFieldKind::fkObject    ? SchemaName(AField.Shape().Name)
                                          : item == TFieldKind::fkInteger ? std::string("Int")
                                                                           : std::string("String"));
    fArrays.emplace(name, ItemType(AField));
    return name;
  }

  // Name to shape, filled while fields are typed; Definitions turns each entry into fRecordText.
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

constexpr const char* cFaultName = "ServiceFault";

// The wsdl:documentation of an operation: its summary and description ("" when it has none).
std::string OperationDocumentation(const TWebMethodClass& AClass) {
  // Without a summary no documentation element is written, even when a description exists; summary
  // "Adds rights" with description "X" gives "Adds rights. X".
  if (!AClass.Documentation || AClass.Documentation->Summary.empty()) return "";
  std::string text = AClass.Documentation->Summary + ".";
  if (!AClass.Documentation->Description.empty()) text += " " + AClass.Documentation->Description;
  return "      <wsdl:documentation>" + Attribute(text) + "</wsdl:documentation>\n";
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
      // Methods declared without a class have no fields to describe and are skipped.
      if (!method.Class) continue;
      for (const std::string& name : {method.Operation, method.Name}) {
        // A name is published only if resolving it leads back to this method's own handler. The
        // operation name is tried first, then the method name, and the first that fits is used.
        // Names are compared in lower case, so a later method reachable under the same name in
        // other letter case is left out.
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
  // Record and enumeration kinds return a "$ref" and register the named schema as well, so
  // Components must run after every field is described.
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

  // A field's schema with its declared text (a reference is wrapped, as OpenAPI 3.0 ignores the
  // siblings of "$ref").
  TJSON PropertyOf(const TFieldDef& AField) {
    TJSON schema = SchemaOf(AField);
    if (AField.Description.empty()) return schema;
    // Example: a record field with a description becomes
    // {"allOf":[{"$ref":...}],"description":...}; a plain string field just gains "description".
    if (schema.contains("$ref")) return {{"allOf", TJSON::array({schema})}, {"description", AField.Description}};
    schema["description"] = AField.Description;
    return schema;
  }

  // An object with one property per field; required are the fields declared required, or all of
  // them with AAllRequired (a reply, which always holds every member).
  TJSON ObjectOf(const std::vector<const TFieldDef*>& AFields, bool AAllRequired) {
    TJSON properties = TJSON::object();
    std::vector<std::string> required;
    for (const TFieldDef* field : AFields) {
      properties[field->Name] = PropertyOf(*field);
      // With AAllRequired every field is listed; otherwise only the fields declared required are,
      // and "required" is left out when none are.
      if (AAllRequired || field->Required) required.push_back(field->Name);
    }
    TJSON schema = {{"type", "object"}, {"properties", properties}};
    if (!required.empty()) schema["required"] = required;
    return schema;
  }

  // From now on the records named are reached from replies only (every member is always there).
  void StartReplies() { fRepliesOnly = true; }

  // Replaces any schema already held under the name.
  void Add(const std::string& AName, TJSON ASchema) { fNamed[AName] = std::move(ASchema); }
  static TJSON Ref(const std::string& AName) { return {{"$ref", "#/components/schemas/" + AName}}; }

  // The named schemas in name order. The records of requests are written first, so that a record
  // inside one of them is known as such before the reply records are written.
  TJSON Components() {
    std::set<std::string> written;
    // Each pass picks the first unwritten record in name order, request records before reply
    // records. Writing it with ObjectOf can register further records; since fCurrent names the
    // record being written, a record inside a request record is added as a request record even
    // after StartReplies. The loop ends when every registered record has been written.
    for (;;) {
      std::string next;
      for (const bool replies : {false, true}) {
        for (const auto& [name, shape] : fRecords)
          if (written.count(name) == 0 && (fReplyRecords.count(name) != 0) == replies) {
            next = name;
            break;
          }
        if (!next.empty()) break;
      }
      if (next.empty()) break;
      written.insert(next);
      fCurrent = next;
      const bool reply = fReplyRecords.count(next) != 0;
      // Whether the record is a reply record decides both whether every member is required and,
      // through fCurrent, how the records inside it are classed.
      TJSON schema = ObjectOf(ShapeFields(*fRecords.at(next)), reply);
      if (reply) schema["description"] = "A record of a reply: every member is present.";
      fNamed[next] = std::move(schema);
    }
    fCurrent.clear();
    TJSON schemas = TJSON::object();
    // fNamed also holds the request and reply objects, the enumerations and JSONError; being a
    // std::map, it gives them all in name order.
    for (auto& [name, schema] : fNamed) schemas[name] = schema;
    return schemas;
  }

 private:
  std::string Record(const TRecordShape& AShape) {
    const std::string name = SchemaName(AShape.Name);
    // A record named from a reply only, and the records only inside such, are reply records.
    const bool reply = fCurrent.empty() ? fRepliesOnly : fReplyRecords.count(fCurrent) != 0;
    if (fRecords.emplace(name, &AShape).second && reply)
      fReplyRecords.insert(name);
    else if (!reply)
      fReplyRecords.erase(name);
    return name;
  }
  std::string Enumeration(const TFieldDef& AField) {
    const std::string name = SchemaName(AField.TypeName);
    // Members are described by position: "Low|High" gives enum [0,1] and "By ordinal: 0 Low, 1
    // High".
    const std::vector<std::string> members = SplitString(AField.EnumNames, '|');
    std::vector<int> ordinals;
    std::string description = "By ordinal:";
    for (size_t i = 0; i < members.size(); ++i) {
      ordinals.push_back(static_cast<int>(i));
      description += " " + std::to_string(i) + " " + members[i] + (i + 1 < members.size() ? "," : "");
    }
    // Written into fNamed each time the enumeration is named; a later enumeration with the same
    // schema name replaces the earlier one.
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
  // Records reached only from replies or from inside such records; they are written with every
  // member required.
  std::set<std::string> fReplyRecords;
  std::string fCurrent;  // the record whose fields are being written
  bool fRepliesOnly = false;
};

// A query parameter of one fixed value (its default, for the generators that fill defaults in).
TJSON QueryParameter(const std::string& AName, const std::string& AValue, const std::string& ADescription) {
  return {{"name", AName},
          {"in", "query"},
          {"required", true},
          {"description", ADescription},
          {"schema", {{"type", "string"}, {"enum", {AValue}}, {"default", AValue}}}};
}

// A refusal by the host before the call reaches the endpoint: a short plain text.
TJSON HostRefusal(const std::string& ADescription) {
  return {{"description", ADescription}, {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
}

// What an operation group (an OpenAPI tag) holds.
std::string TagDescription(const std::string& ATag) {
  static const std::map<std::string, std::string> cTexts = {
      {"Grants", "Add right bits to a trustee's entries."},
      {"Revokes", "Take right bits or entries away."},
      {"Sets", "Replace the entries of objects."},
      {"Checks", "Ask whether rights are held."},
      {"Listings", "Read entries."},
      {"Identity", "Calls passed through to the identity service."},
      {"Framework", "The framework's own operations."},
  };
  const auto found = cTexts.find(ATag);
  return found != cTexts.end() ? found->second : "Operations of this service.";
}

}  // namespace

std::string GenerateWsdl(const TUnitStubManager& AStubs, std::string_view AServicePath) {
  // The pieces are built in separate strings because the document's order (types, messages,
  // portType, binding, service) differs from the order of the per-operation loop.
  const std::vector<TSoapOperation> operations = SoapOperations(AStubs);
  TXsdTypes types;
  std::string elements, messages, portType, binding;
  std::map<std::string, std::string> headers;  // header element name -> its type
  for (const TSoapOperation& operation : operations) {
    const std::string& name = operation.Name;
    // Operation names are identifiers (SoapOperations checks), so they go into the markup
    // unescaped; the request element takes the operation's name and the reply element adds
    // "Response", such as "GetUser" and "GetUserResponse".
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
    portType += "    <wsdl:operation name=\"" + name + "\">\n" + OperationDocumentation(*operation.Class) +
                "      <wsdl:input message=\"tns:" + name + "SoapIn\"/>\n      <wsdl:output message=\"tns:" + name +
                "SoapOut\"/>\n      <wsdl:fault name=\"" + cFaultName + "\" message=\"tns:" + cFaultName +
                "\"/>\n    </wsdl:operation>\n";
    // Document/literal with an empty soapAction; the body's element is the operation's request
    // element, TSoapOperation::Name.
    binding += "    <wsdl:operation name=\"" + name + "\">\n      <soap:operation soapAction=\"\" style=\"document\"/>\n" +
               "      <wsdl:input>\n        <soap:body use=\"literal\"/>\n";
    for (const TFieldDef& header : *operation.Class->Headers) {
      if (!IsIdentifier(header.Name)) continue;
      // A header used by several operations is declared once; emplace keeps the type from the
      // first operation that names it.
      headers.emplace(header.Name, types.TypeOf(header));
      binding += "        <soap:header message=\"tns:" + header.Name + "Header\" part=\"" + header.Name +
                 "\" use=\"literal\"/>\n";
    }
    binding += "      </wsdl:input>\n      <wsdl:output>\n        <soap:body use=\"literal\"/>\n      </wsdl:output>\n"
               "      <wsdl:fault name=\"" + std::string(cFaultName) + "\">\n        <soap:fault name=\"" + cFaultName +
               "\" use=\"literal\"/>\n      </wsdl:fault>\n    </wsdl:operation>\n";
  }
  // Header elements and messages are written after the loop, once each and in name order.
  for (const auto& [name, type] : headers) {
    elements += "    <xsd:element name=\"" + name + "\" type=\"" + type + "\"/>\n";
    messages += "  <wsdl:message name=\"" + name + "Header\">\n    <wsdl:part name=\"" + name + "\" element=\"tns:" +
                name + "\"/>\n  </wsdl:message>\n";
  }
  // The fault: its detail element holds ErrorCode and ErrorMessage (plain text instead for an error
  // without a code of its own); a fault message has one part, the code.
  elements += "    <xsd:element name=\"ErrorCode\" type=\"xsd:int\">\n" +
              Annotation("The error code: 101 invalid input or session, 103 invalid query, 301-303 database, 0 a "
                         "failed change.", "      ") +
              "    </xsd:element>\n"
              "    <xsd:element name=\"ErrorMessage\" type=\"xsd:string\">\n" +
              Annotation("The error message (the fault string).", "      ") + "    </xsd:element>\n";
  // Without any operation, no portType or binding refers to the fault, so its message is left out.
  if (!operations.empty())
    messages += "  <wsdl:message name=\"" + std::string(cFaultName) + "\">\n    <wsdl:documentation>" +
                Attribute("A refused or failed call: a SOAP-ENV:Fault whose children are FaultCode, FaultString, "
                          "FaultActor and FaultDetail; FaultDetail holds ErrorCode and ErrorMessage.") +
                "</wsdl:documentation>\n    <wsdl:part name=\"ErrorCode\" element=\"tns:ErrorCode\"/>\n  </wsdl:message>\n";
  const std::string service(cServiceName);
  // An empty path gives "/?cls=soap"; "/svc" gives "/svc?cls=soap".
  const std::string address = std::string(AServicePath.empty() ? "/" : AServicePath) + "?cls=soap";
  // Definitions runs here, after every Sequence and TypeOf call in the loop, so it sees every
  // named type.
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
  // JSONError is a fixed shape written out here, not built from any declaration.
  schemas.Add("JSONError",
              {{"type", "object"},
               {"description", "The reply to a refused or failed call (sent with status 200 and the header ErrorCode)."},
               {"required", {"__jsonerror__", "__errorcode__"}},
               {"properties",
                {{"__jsonerror__", {{"type", "string"}, {"description", "The error message."}}},
                 {"__errorcode__",
                  {{"type", "string"},
                   {"description", "The error code as text: 101 invalid input or session, 103 invalid query, "
                                   "301-303 database, 0 a failed change, -1 none."}}}}}});
  struct TDescribed {
    std::string Name;
    const TWebMethodClass* Class;
  };
  std::vector<TDescribed> operations;
  // Entries declared without a class have no fields to describe and are left out, like names that
  // are not identifiers.
  for (const auto& [name, entry] : AMethods.Entries())
    if (entry.Class && IsIdentifier(name)) operations.push_back({name, &*entry.Class});
  // The requests first, so that a record both sent and answered is described as sent.
  for (const TDescribed& operation : operations) {
    // Headers and parameters go into one request object, headers first, matching the request body
    // described below as one object holding the session and the parameters.
    std::vector<const TFieldDef*> requestFields = FieldsOf(*operation.Class->Headers);
    for (const TFieldDef* parameter : FieldsOf(*operation.Class->Parameters)) requestFields.push_back(parameter);
    TJSON request = schemas.ObjectOf(requestFields, false);
    request["description"] = "The request object of " + operation.Name + ".";
    schemas.Add(operation.Name + "Request", std::move(request));
  }
  // From here, records first reached from reply fields are classed as reply records; records
  // already reached from a request stay request records.
  schemas.StartReplies();
  std::vector<std::string> tags;
  TJSON paths = TJSON::object();
  for (const TDescribed& operation : operations) {
    const std::string& name = operation.Name;
    TJSON reply = schemas.ObjectOf(FieldsOf(*operation.Class->Results), true);
    reply["description"] = "The reply object of " + name + ".";
    schemas.Add(name + "Reply", std::move(reply));

    // Gives empty texts for an operation declared without documentation.
    static const TOperationDocumentation cNone;
    const TOperationDocumentation& documentation =
        operation.Class->Documentation ? *operation.Class->Documentation : cNone;
    // Operations without a tag are grouped under "Operations"; tags keep the order in which
    // operations first use them.
    const std::string tag = documentation.Tag.empty() ? "Operations" : documentation.Tag;
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    // The summary falls back to the operation name, and the description always ends with the form
    // of the call.
    TJSON entry = {
        {"operationId", name},
        {"summary", documentation.Summary.empty() ? name : documentation.Summary},
        {"description", (documentation.Description.empty() ? std::string() : documentation.Description + " ") +
                            "POST to the service path with ?cls=json&jsonmethod=" + name + "."},
        {"tags", {tag}},
        {"parameters",
         {QueryParameter("cls", "json", "Selects the JSON endpoint."),
          QueryParameter("jsonmethod", name, "Selects the operation (the path segment is not read).")}},
        {"requestBody",
         {{"required", true},
          {"description", "The session and the parameters, as members of one object."},
          {"content", {{"application/json", {{"schema", TJSONSchemas::Ref(name + "Request")}}}}}}},
        {"responses",
         {{"200",
           {{"description", "The reply object, or the JSON error object (then the header ErrorCode holds the code). "
                            "The body is JSON text, sent as text/html."},
            {"headers", {{"ErrorCode", {{"description", "The error code, on errors only."}, {"schema", {{"type", "string"}}}}}}},
            {"content",
             {{"text/html",
               {{"schema",
                 {{"anyOf", {TJSONSchemas::Ref(name + "Reply"), TJSONSchemas::Ref("JSONError")}}}}}}}}}},
          {"413", HostRefusal("The host refuses a body larger than it will hold (tessarind's --body-memory).")},
          {"503", HostRefusal("The host is busy or shutting down, or the service did not start; try again later.")}}}};
    // The path segment only describes the operation; the jsonmethod query parameter is what
    // selects it.
    paths["/" + name] = {{"post", entry}};
  }
  TJSON tagList = TJSON::array();
  for (const std::string& tag : tags) tagList.push_back({{"name", tag}, {"description", TagDescription(tag)}});
  TJSON document = {{"openapi", "3.0.3"},
                    {"info",
                     {{"title", std::string(cServiceName) + " JSON endpoint"},
                      {"version", "1.0"},
                      {"description", "Generated from the operations' declarations. Every operation is a POST of one "
                                      "JSON object to the service path with ?cls=json&jsonmethod=<operation>. "
                                      "The caller's session is the request member SessionID (no HTTP "
                                      "authentication). A member left out (or null) reads as an empty text, list "
                                      "or record; the required members are those the service refuses without."}}}};
  if (!AServicePath.empty()) document["servers"] = {{{"url", std::string(AServicePath)}, {"description", "This service."}}};
  // The session is a member of the request object (SessionID), which no HTTP security scheme
  // describes: the calls use none.
  document["security"] = TJSON::array();
  document["tags"] = tagList;
  document["paths"] = paths;
  // Components runs last, after every request and reply schema has registered its records.
  document["components"] = {{"schemas", schemas.Components()}};
  // dump(2) indents by two spaces; the newline ends the text.
  return document.dump(2) + "\n";
}

std::string ServicePathOf(const THttpRequest& ARequest) {
  std::string path = ARequest.GetProperty_Url();
  path = path.substr(0, path.find('?'));
  // Only a URL that does not start with "/" is taken as absolute, so a path holding "://" further
  // on is kept whole.
  if (const size_t scheme = path.find("://"); !path.empty() && path.front() != '/' && scheme != std::string::npos) {
    const size_t start = path.find('/', scheme + 3);
    path = start == std::string::npos ? std::string() : path.substr(start);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string TServiceDescriptionCache::Get(TRequestKind AKind, const std::string& APath,
                                          const std::function<std::string()>& AGenerate) {
  // The lock is released while AGenerate runs, so two threads that miss the same key can both
  // generate; the second emplace then keeps the first text, and that thread returns the text it
  // generated.
  const auto key = std::make_pair(AKind, APath);
  {
    std::lock_guard lock(fLock);
    if (auto found = fTexts.find(key); found != fTexts.end()) return found->second;
  }
  std::string text = AGenerate();
  std::lock_guard lock(fLock);
  // Reaching cMaxTexts entries empties the whole cache rather than dropping one entry, which
  // bounds the memory used by many distinct paths.
  if (fTexts.size() >= cMaxTexts) fTexts.clear();
  fTexts.emplace(key, text);
  return text;
}

std::string DescriptionForPath(TServiceDescriptionCache& ACache, TRequestKind AKind, const std::string& APath,
                               const std::function<std::string(std::string_view)>& AGenerate) {
  // Text that both escapings leave as it is and that no generated part of a document holds.
  static const std::string cPathMark = "/tessarin-service-path-8e1f4a0c";
  // An empty path is cached under its own key and generated without a path.
  if (APath.empty()) return ACache.Get(AKind, "", [&] { return AGenerate(""); });
  // Every non-empty path shares one cached document generated with the marker as its path; the
  // marker is then replaced by the path, escaped the way the generator would have escaped it.
  std::string text = ACache.Get(AKind, cPathMark, [&] { return AGenerate(cPathMark); });
  // For WSDL the path is escaped as attribute text; for OpenAPI it is encoded as a JSON string,
  // with invalid UTF-8 replaced, and its quotes cut off, so /a"b gives /a\"b.
  const std::string escaped =
      AKind == rkWsdl ? Attribute(APath)
                      : nlohmann::json(APath).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string_view path = AKind == rkWsdl ? std::string_view(escaped)
                                                : std::string_view(escaped).substr(1, escaped.size() - 2);  // no quotes
  // The search resumes after the inserted text, so a path that itself holds the marker is not
  // replaced again.
  for (size_t at = text.find(cPathMark); at != std::string::npos; at = text.find(cPathMark, at + path.size()))
    text.replace(at, cPathMark.size(), path);
  return text;
}

void TWsdlServer::Execute() {
  // Sends the WSDL as UTF-8 XML, generated or taken from the context's cache for the request's
  // service path.
  Response.ContentType = "text/xml; charset=utf-8";
  Response.WriteString(DescriptionForPath(Context.Descriptions(), rkWsdl, ServicePathOf(Request),
                                          [&](std::string_view APath) { return GenerateWsdl(Context.StubManager, APath); }));
}

void TOpenAPIServer::Execute() {
  // Does the same for the OpenAPI document, sent as JSON.
  Response.ContentType = "application/json";
  Response.WriteString(DescriptionForPath(Context.Descriptions(), rkOpenAPI, ServicePathOf(Request),
                                          [&](std::string_view APath) { return GenerateOpenAPI(Context.JSONMethods, APath); }));
}
