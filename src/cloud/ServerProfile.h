// The deployment profile of a cloud instance: which deployment the instance belongs to (the local
// credentials file, then the instance's tags from the settings service), and that deployment's
// profile, an INI text downloaded from object storage with a retry that never gives up by itself
// (it ends when the process is asked to stop).
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cloud/S3.h"
#include "runtime/IniFile.h"

// Where the platform parts of cloud mode are on this machine. Set once before start-up
// (SetCloudSettings); the defaults are a real deployment's.
struct TCloudSettings {
  // The folder of "LocalCredentials.ini" (with a trailing "/").
  std::string CredentialsFolder = "/etc/velder/";
  // The object-storage endpoint (scheme, host and port, no trailing "/").
  std::string StorageEndpoint = std::string(cS3PublicEndpoint);
  // The settings service's endpoint; empty: its fixed local one.
  std::string SettingsServiceURL;
  // The port of the deployment's syslog collector (the profile names only its host).
  int SyslogPort = 514;
  // The pause between two attempts of the profile download.
  std::chrono::milliseconds RetryInterval{5000};
};
const TCloudSettings& CloudSettings();
void SetCloudSettings(TCloudSettings ASettings);

inline constexpr std::string_view cCredentialsFileName = "LocalCredentials.ini";
inline constexpr std::string_view cCredentialsSection = "QuorvexLive";
inline constexpr std::string_view cDefaultProfileBucket = "QuorvexPellor1-Profile";
// The environment variables that stand in for built-in keys (there are none).
inline constexpr const char* cAccessKeyVariable = "TESSARIN_CLOUD_ACCESS_KEY";
inline constexpr const char* cSecretKeyVariable = "TESSARIN_CLOUD_SECRET_KEY";

// The downloaded profile: an in-memory INI text with the instance and profile names.
class TProfile {
 public:
  // Downloads "<AProfile>.ini" from the bucket, retrying every CloudSettings().RetryInterval
  // until it is read, and makes it the content. Each attempt logs "Receiving profile %s from
  // Bucket %s" (info); a failed one logs (error) "Could not receive file from S3: <reason> (HTTP
  // <code>): <body>" with at most 512 bytes of the body, escaped to one line, or the transport
  // failure instead. The same failure again within a minute of the last one shown in full is
  // logged as "...: <reason> (HTTP <code>), the same answer as before (attempt <n>)".
  // Raises ECloudStartupStopped when the process is asked to stop while it waits.
  void LoadFromS3(const std::string& AccessKey, const std::string& SecretKey, const std::string& Profile,
                  const std::string& BucketName);
  // Replaces the content by the INI text.
  void SetText(std::string_view AText);
  const TIniFile& Ini() const { return fIni; }

  std::string InstanceName;
  std::string Name;

 private:
  TIniFile fIni = TIniFile::FromText("");
};

class TEC2Manager;

// The names that say which deployment this is, as the start-up works them out.
struct TDeploymentNames {
  std::string Profile;
  std::string ServiceProfile;
  std::string WebsiteDomainName;
  std::string WebServiceDomainName;
  std::string Mode;
};
// Applies the instance's tags: a non-empty "profile" or "serviceprofile" tag replaces that name;
// a non-empty "domain" tag gives the website domain (prefixed by the "mode" tag and a full stop
// when that is not empty) and, without a "servicedomain" tag, the web-service domain; a non-empty
// "servicedomain" tag gives the web-service domain; the mode is always the "mode" tag.
void ApplyInstanceTags(const TEC2Manager& AManager, TDeploymentNames& ANames);

extern std::unique_ptr<TProfile> gvProfile;
extern std::string gvInstanceMode;

// Works out the deployment (credentials file, instance tags, service profile when AIsService)
// and loads its profile into gvProfile. Raises "Can't determine Domain.  Check settings in
// <folder>LocalCredentials.ini!" when no website domain name is found, and a start-up error
// naming the file and the environment variable when no access key or secret key is given.
void InitializeProfile(bool IsService);
// Frees gvProfile.
void FinalizeProfile();

// Raised when a wait of the start-up ends because the process is stopping.
class ECloudStartupStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Ends the waits of the start-up (also done by a pending SIGTERM or SIGINT that the process
// blocks, as tessarind does); ResetCloudStop undoes it (tests).
void RequestCloudStop();
void ResetCloudStop();
// Whether the process is asked to stop (RequestCloudStop, or a pending SIGTERM or SIGINT).
bool CloudStopRequested();
// Waits ADuration unless the process is asked to stop first; true when it was.
bool WaitUnlessStopping(std::chrono::milliseconds ADuration);
