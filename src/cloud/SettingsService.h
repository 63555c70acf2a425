// The SOAP proxy of the local settings service, which tells a cloud instance who it is: one
// operation, "GetAmazonSettings" (document-wrapped, no parameters, namespace
// "http://tempuri.org/"), answered by a "SettingsResponse" with the instance's identifier and tags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hosting/SoapClient.h"

inline constexpr std::string_view cSettingsServiceNamespace = "http://tempuri.org/";
// The fixed local endpoint of the settings service.
inline constexpr std::string_view cDefaultSettingsServiceURL = "http://127.0.0.1:30541/SettingsService.asmx";

struct TSettingsTag {
  std::string Name;
  std::string Value;
};

// "GetAmazonSettingsResult": ErrorMessage, Success, InstanceId, Tags (ArrayOfTag of Tag).
struct TSettingsResponse {
  std::string ErrorMessage;
  bool Success = false;
  std::string InstanceId;
  std::vector<TSettingsTag> Tags;
};

class TSettingsServiceSoap : public TSoapHttpClient {
 public:
  // At most this many tags are read from a reply; the rest are ignored.
  static constexpr size_t cMaxTags = 256;

  // AUrl empty: the fixed local endpoint.
  explicit TSettingsServiceSoap(std::string AUrl = {}) { FUrl = std::move(AUrl); }

  // One call. A failed exchange raises as every proxy call does (TSoapHttpClient::Invoke); a
  // SOAP fault is returned as an unsuccessful response carrying the fault string.
  TSettingsResponse GetAmazonSettings();
};

// Reads the "GetAmazonSettingsResult" child of the reply's message element (null: an empty,
// unsuccessful response).
TSettingsResponse ReadSettingsResponse(const TXMLElement* AMessage);
