// The development settings service's answers: "GetAmazonSettings" replied from a small JSON file
// of the instance's identifier and tags (read again for every request, so a test or a developer
// can change the tags while it runs); any other request is a SOAP fault.
#pragma once

#include <string>
#include <string_view>

struct TDevSettingsReply {
  int Status = 200;
  std::string Text;
};

// ATagsFile: {"InstanceId": "...", "Success": true, "ErrorMessage": "", "Tags": {"name": "value", ...}}
// (every member optional; Success defaults to true, tags keep the file's order). A file that
// cannot be read or parsed is answered with Success false and the reason as ErrorMessage.
TDevSettingsReply HandleSettingsRequest(const std::string& ATagsFile, std::string_view ARequest);
