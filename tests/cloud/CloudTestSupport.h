// Shared by the cloud tests: the settings service's post captured instead of sent (its request
// kept, a prepared reply returned), and replies of the settings service.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hosting/SystemInternet.h"

struct TCapturedSettingsPost {
  std::vector<std::string> Urls, Actions, Requests;
  int Status = 200;
  std::string Reply;
};
inline TCapturedSettingsPost gSettingsPost;

inline int CaptureSettingsPost(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion,
                               std::string& AContentEncoding, std::string& AStatus, std::string& AReply,
                               const std::string& ARequest) {
  gSettingsPost.Urls.push_back(AUrl);
  gSettingsPost.Actions.push_back(ASoapAction);
  gSettingsPost.Requests.push_back(ARequest);
  AContentEncoding.clear();
  AStatus = "HTTP/1.1 " + std::to_string(gSettingsPost.Status);
  AReply = gSettingsPost.Reply;
  return gSettingsPost.Status;
}

// Installs the capture for the scope.
class TSettingsPostCapture {
 public:
  TSettingsPostCapture() {
    gSettingsPost = TCapturedSettingsPost{};
    fPrevious = HttpPostImpl;
    HttpPostImpl = &CaptureSettingsPost;
  }
  ~TSettingsPostCapture() { HttpPostImpl = fPrevious; }
  TSettingsPostCapture(const TSettingsPostCapture&) = delete;
  TSettingsPostCapture& operator=(const TSettingsPostCapture&) = delete;

 private:
  THttpPostImpl fPrevious;
};

// A "GetAmazonSettings" reply as the settings service writes it.
inline std::string SettingsReply(bool ASuccess, const std::string& AInstanceId,
                                 const std::vector<std::pair<std::string, std::string>>& ATags,
                                 const std::string& AErrorMessage = "") {
  std::string tags;
  for (const auto& [name, value] : ATags) tags += "<Tag><Name>" + name + "</Name><Value>" + value + "</Value></Tag>";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body><GetAmazonSettingsResponse "
         "xmlns=\"http://tempuri.org/\"><GetAmazonSettingsResult><ErrorMessage>" +
         AErrorMessage + "</ErrorMessage><Success>" + (ASuccess ? "true" : "false") + "</Success><InstanceId>" +
         AInstanceId + "</InstanceId><Tags>" + tags +
         "</Tags></GetAmazonSettingsResult></GetAmazonSettingsResponse></soap:Body></soap:Envelope>";
}
