/*
 * Calls the settings service's single operation and turns its reply into a TSettingsResponse.
 * GetAmazonSettings sends an empty document-wrapped request and passes the reply body to
 * ReadSettingsResponse, which reads the result element's children by name.
 */
#include "cloud/SettingsService.h"

#include "runtime/StringUtils.h"

namespace {

// Appends the service namespace to the element name as an xmlns attribute.
std::string Qualified(std::string_view AName) {
  return std::string(AName) + " xmlns=\"" + std::string(cSettingsServiceNamespace) + "\"";
}

// A missing child reads as an empty string.
std::string ChildText(const TXMLElement& AElement, std::string_view AName) {
  const TXMLElement* child = AElement.GetProperty_Children(AName);
  return child ? child->Getproperty_ElementData() : std::string();
}

}  // namespace

TSettingsResponse ReadSettingsResponse(const TXMLElement* AMessage) {
  TSettingsResponse response;
  const TXMLElement* result = AMessage ? AMessage->GetProperty_Children("GetAmazonSettingsResult") : nullptr;
  if (!result) {
    response.ErrorMessage = "The settings service's reply holds no GetAmazonSettingsResult.";
    return response;
  }
  response.ErrorMessage = ChildText(*result, "ErrorMessage");
  const std::string success = Trim(ChildText(*result, "Success"));
  // Success is "true" in any letter case, or "1", after trimming; anything else is false, and so
  // is a missing element.
  response.Success = SameText(success, "true") || success == "1";
  response.InstanceId = ChildText(*result, "InstanceId");
  if (const TXMLElement* tags = result->GetProperty_Children("Tags")) {
    const int count = tags->ChildCountByName("Tag");
    // Stops at cMaxTags even when the reply holds more Tag elements.
    for (int i = 0; i < count && response.Tags.size() < TSettingsServiceSoap::cMaxTags; ++i) {
      const TXMLElement* tag = tags->GetProperty_ChildIndexed("Tag", i);
      response.Tags.push_back({ChildText(*tag, "Name"), ChildText(*tag, "Value")});
    }
  }
  return response;
}

TSettingsResponse TSettingsServiceSoap::GetAmazonSettings() {
  TSoapInvocation invocation(*this);
  BeginInvoke(std::string(cDefaultSettingsServiceURL), Qualified("GetAmazonSettings"), ssDocumentWrapped,
              std::string(cSettingsServiceNamespace) + "GetAmazonSettings", Qualified("GetAmazonSettingsResponse"));
  GetProperty_RequestBody();  // the empty request element
  Invoke();
  // A SOAP fault gives a response with only the fault string and Success false; the reply body is
  // not read.
  if (!FFaultString.empty()) {
    TSettingsResponse fault;
    fault.ErrorMessage = FFaultString;
    return fault;
  }
  return ReadSettingsResponse(GetProperty_ReplyBody());
}
