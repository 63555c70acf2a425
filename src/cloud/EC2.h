// The cloud instance's own settings: its identifier and tags, asked once from the local settings
// service (SettingsService.h) and answered from memory afterwards. Failures are logged and kept
// as the error message; nothing here raises.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TEC2Manager {
 public:
  // ASettingsServiceURL empty: the settings service's fixed local endpoint.
  TEC2Manager(std::string AAccessKey, std::string ASecretKey, std::string ASettingsServiceURL = {});

  // True once the tags and a non-empty instance identifier are known (from memory after the
  // first success). A failure is logged at error level with this class's name as source (at most
  // 512 bytes of its text, escaped to one line), kept in ErrorMessage() and leaves the instance
  // identifier empty.
  bool GetSettings();
  // The tag's value (names compared without regard to letter case); "" for a tag that is not there.
  std::string GetTag(std::string_view AName) const;

  const std::string& InstanceId() const { return FInstanceId; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  // The tags as "name=value" lines.
  const std::vector<std::string>& Tags() const { return FTags; }

 private:
  std::string FAccessKey;
  std::string FSecretKey;
  std::vector<std::string> FTags;
  std::string FInstanceId;
  std::string FErrorMessage;
  std::string fSettingsServiceURL;
  bool fTagsKnown = false;
};
