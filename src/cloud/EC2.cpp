/*
 * Asks the local settings service for the instance identifier and tags, keeps the tags as
 * "name=value" lines, and answers GetTag from those lines. A failure, whether the service's own
 * error or an exception, clears the identifier, is stored in FErrorMessage and is logged rather
 * than raised.
 */
#include "cloud/EC2.h"

#include <stdexcept>

#include "cloud/SettingsService.h"
#include "diagnostics/SystemLog.h"
#include "runtime/SafeText.h"
#include "runtime/StringUtils.h"

namespace {
constexpr std::string_view cClassName = "TEC2Manager";
constexpr size_t cMaxLoggedErrorMessage = 512;
}

TEC2Manager::TEC2Manager(std::string AAccessKey, std::string ASecretKey, std::string ASettingsServiceURL)
    : FAccessKey(std::move(AAccessKey)), FSecretKey(std::move(ASecretKey)), fSettingsServiceURL(std::move(ASettingsServiceURL)) {}

bool TEC2Manager::GetSettings() {
  // The cached answer is used only when the tags were stored and the identifier is non-empty. A
  // successful response with an empty identifier sets fTagsKnown, but the service is still asked
  // again on the next call.
  if (fTagsKnown && !FInstanceId.empty()) return true;
  try {
    TSettingsServiceSoap service(fSettingsServiceURL);
    TSettingsResponse response = service.GetAmazonSettings();
    // An unsuccessful response joins the exception path, so both kinds of failure clear the
    // identifier and are logged the same way.
    if (!response.Success) throw std::runtime_error(response.ErrorMessage);
    std::vector<std::string> tags;
    tags.reserve(response.Tags.size());
    for (const TSettingsTag& tag : response.Tags) tags.push_back(tag.Name + "=" + tag.Value);
    FTags = std::move(tags);
    FInstanceId = response.InstanceId;
    FErrorMessage.clear();
    fTagsKnown = true;
    return !FInstanceId.empty();
  } catch (const std::exception& E) {
    FInstanceId.clear();
    FErrorMessage = E.what();
  } catch (...) {
    FInstanceId.clear();
    FErrorMessage = "unknown failure";
  }
  // The logging is itself guarded, so GetSettings does not throw from here.
  try {
    // The settings service's text, bounded and on one line.
    Logger().Error(LogSafeExcerpt(FErrorMessage, cMaxLoggedErrorMessage), cClassName);
  } catch (...) {
  }
  return false;
}

std::string TEC2Manager::GetTag(std::string_view AName) const {
  for (const std::string& line : FTags) {
    const size_t equals = line.find('=');
    // Splits at the first '=', so a value may itself contain '='. Lines without '=' are skipped,
    // and the first matching name wins.
    if (equals != std::string::npos && SameText(std::string_view(line).substr(0, equals), AName)) return line.substr(equals + 1);
  }
  return {};
}
