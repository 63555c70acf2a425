#include "DevSettingsService.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "serialisation/SystemXML.h"

namespace {

constexpr std::string_view cEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>";
constexpr std::string_view cEnvelopeEnd = "</soap:Body></soap:Envelope>";
// Bounds of what the file may make the reply carry.
constexpr size_t cMaxFileBytes = 1024 * 1024;

// Only the text is escaped; the element name goes out exactly as given.
std::string Element(std::string_view AName, std::string_view AText) {
  return "<" + std::string(AName) + ">" + XMLEscape(AText) + "</" + std::string(AName) + ">";
}

std::string SettingsResult(const std::string& ATagsFile) {
  std::string error, instanceId, tags;
  bool success = false;
  try {
    std::ifstream in(ATagsFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + ATagsFile);
    std::string text;
    // Reading one byte past the limit separates a file of exactly 1048576 bytes, which is
    // accepted, from one of 1048577 bytes, which is refused.
    text.resize(cMaxFileBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > cMaxFileBytes) throw std::runtime_error(ATagsFile + " is larger than 1 MiB");
    // ordered_json keeps the Tags object's members in file order. A tag value that is not a
    // string, or a Success that is not a boolean, throws and lands in the catch.
    const nlohmann::ordered_json file = nlohmann::ordered_json::parse(text);
    success = file.value("Success", true);
    error = file.value("ErrorMessage", std::string());
    instanceId = file.value("InstanceId", std::string());
    if (file.contains("Tags"))
      for (const auto& [name, value] : file.at("Tags").items())
        tags += "<Tag>" + Element("Name", name) + Element("Value", value.get<std::string>()) + "</Tag>";
  } catch (const std::exception& E) {
    // Partial results are dropped, so a failed file never sends an instance identifier or only
    // some of its tags.
    success = false;
    error = E.what();
    instanceId.clear();
    tags.clear();
  }
  return "<GetAmazonSettingsResponse xmlns=\"http://tempuri.org/\"><GetAmazonSettingsResult>" +
         Element("ErrorMessage", error) + Element("Success", success ? "true" : "false") +
         Element("InstanceId", instanceId) + "<Tags>" + tags + "</Tags></GetAmazonSettingsResult></GetAmazonSettingsResponse>";
}

}  // namespace

TDevSettingsReply HandleSettingsRequest(const std::string& ATagsFile, std::string_view ARequest) {
  // This is a plain substring test: any body containing the name anywhere counts as this
  // operation.
  if (ARequest.find("GetAmazonSettings") == std::string_view::npos)
    return {500, std::string(cEnvelopeStart) +
                     "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>Unknown operation: this service "
                     "answers GetAmazonSettings only</faultstring></soap:Fault>" +
                     std::string(cEnvelopeEnd)};
  return {200, std::string(cEnvelopeStart) + SettingsResult(ATagsFile) + std::string(cEnvelopeEnd)};
}
