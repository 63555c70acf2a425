/*
 * Works out which deployment a cloud instance belongs to and downloads its profile.
 * InitializeProfile starts from the environment keys and the catalog's domain names, lets the
 * credentials file and then the instance's tags override them, and hands the result to
 * TProfile::LoadFromS3, which retries until the download succeeds. RequestCloudStop,
 * CloudStopRequested and WaitUnlessStopping share the stop flag, its mutex and its condition
 * variable, so a stop request or a blocked pending SIGTERM or SIGINT ends the retry wait.
 * SetCloudSettings must run before InitializeProfile, because every step reads gSettings.
 */
#include "cloud/ServerProfile.h"

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "catalog/SystemCatalog.h"
#include "cloud/EC2.h"
#include "diagnostics/SystemLog.h"
#include "hosting/SystemInternet.h"
#include "runtime/Format.h"
#include "runtime/SafeText.h"

// Null until InitializeProfile succeeds, and null again after it fails or after FinalizeProfile
// runs.
std::unique_ptr<TProfile> gvProfile;
std::string gvInstanceMode;

namespace {

// What a failed profile download logs of the storage service's answer, and how often the same
// failure is shown in full again.
constexpr size_t cMaxLoggedErrorBody = 512;
constexpr size_t cMaxLoggedReason = 128;
// While the same failure repeats, it is shown in full at most once per this interval; for example,
// with the 5 s default retry interval, about eleven short lines come between two full ones.
constexpr std::chrono::seconds cRepeatedFailureReminder{60};

// A name from the credentials file or the settings service as the log shows it: on one line,
// at most 256 bytes.
std::string Shown(std::string_view AName) { return LogSafeExcerpt(AName, 256); }

TCloudSettings gSettings;

std::mutex gStopLock;
std::condition_variable gStopSignal;
bool gStopRequested = false;

// A stop signal the process blocks and has not taken yet (tessarind takes them only once it
// serves).
bool StopSignalPending() {
  // sigpending reports only signals that are blocked and waiting, so a SIGTERM that is not blocked
  // never counts here; if the call fails, no stop is assumed.
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

std::string EnvironmentValue(const char* AName) {
  const char* value = std::getenv(AName);
  return value ? value : "";
}

// What the start-up works out before it downloads.
struct TProfileSource {
  std::string AccessKey;
  std::string SecretKey;
  std::string BucketName = std::string(cDefaultProfileBucket);
  TDeploymentNames Names;
  bool IsOpenStack = false;
};

// Each key falls back to the value ASource already holds, so a key missing from the file keeps its
// environment or catalog value, and a missing file changes nothing; IsOpenStack becomes false
// unless the file says exactly "1".
void ReadCredentialsFile(const std::string& AFileName, TProfileSource& ASource) {
  const TIniFile file(AFileName);
  if (!file.Exists()) return;
  const std::string_view section = cCredentialsSection;
  TDeploymentNames& names = ASource.Names;
  ASource.AccessKey = file.ReadString(section, "AccessKey", ASource.AccessKey);
  ASource.SecretKey = file.ReadString(section, "SecretKey", ASource.SecretKey);
  ASource.BucketName = file.ReadString(section, "BucketName", ASource.BucketName);
  names.ServiceProfile = file.ReadString(section, "ServiceProfile", names.ServiceProfile);
  names.Profile = file.ReadString(section, "Profile", names.Profile);
  names.WebsiteDomainName = file.ReadString(section, "Domain", names.WebsiteDomainName);
  names.WebServiceDomainName = file.ReadString(section, "ServiceDomain", names.WebServiceDomainName);
  names.Mode = file.ReadString(section, "Mode", names.Mode);
  ASource.IsOpenStack = file.ReadString(section, "IsOpenStack", "0") == "1";
}

// Any key name other than "AccessKey" is reported as the secret key.
[[noreturn]] void RaiseMissingKey(std::string_view AKeyName, const char* AVariable) {
  throw std::runtime_error(Format("No object-storage %s: set \"%s\" in the section [%s] of %s%s or the environment "
                                  "variable %s.",
                                  {std::string(AKeyName == "AccessKey" ? "access key" : "secret key"), std::string(AKeyName),
                                   std::string(cCredentialsSection), gSettings.CredentialsFolder,
                                   std::string(cCredentialsFileName), std::string(AVariable)}));
}

}  // namespace

const TCloudSettings& CloudSettings() { return gSettings; }
void SetCloudSettings(TCloudSettings ASettings) { gSettings = std::move(ASettings); }

// The flag is set under the lock, so a waiter woken by notify_all is sure to see it.
void RequestCloudStop() {
  {
    std::lock_guard<std::mutex> lock(gStopLock);
    gStopRequested = true;
  }
  gStopSignal.notify_all();
}

void ResetCloudStop() {
  std::lock_guard<std::mutex> lock(gStopLock);
  gStopRequested = false;
}

bool CloudStopRequested() {
  {
    std::lock_guard<std::mutex> lock(gStopLock);
    if (gStopRequested) return true;
  }
  return StopSignalPending();
}

// Checks the flag and the signal set again on every wake, spurious ones included, and waits at
// most 100 ms at a time, because a pending signal sends no notification; a 5000 ms wait with no
// stop takes about 50 slices. The steady clock keeps a wall-clock change from shortening or
// stretching the wait.
bool WaitUnlessStopping(std::chrono::milliseconds ADuration) {
  // A pending signal cannot wake the wait: it is looked at in short slices.
  constexpr std::chrono::milliseconds cSlice{100};
  const auto deadline = std::chrono::steady_clock::now() + ADuration;
  std::unique_lock<std::mutex> lock(gStopLock);
  while (true) {
    if (gStopRequested || StopSignalPending()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // wait_until releases gStopLock while it waits, which lets RequestCloudStop set the flag and
    // wake this loop before the slice ends.
    gStopSignal.wait_until(lock, std::min(deadline, now + cSlice));
  }
}

// Example: the tags domain "example.com" and mode "test", with no servicedomain tag, give
// "test.example.com" for both domain names. The mode is copied even when its tag is empty, so a
// missing mode tag clears the mode.
void ApplyInstanceTags(const TEC2Manager& AManager, TDeploymentNames& ANames) {
  const std::string profile = AManager.GetTag("profile");
  const std::string serviceProfile = AManager.GetTag("serviceprofile");
  const std::string domainTag = AManager.GetTag("domain");
  const std::string serviceDomainTag = AManager.GetTag("servicedomain");
  const std::string mode = AManager.GetTag("mode");
  if (!profile.empty()) ANames.Profile = profile;
  if (!serviceProfile.empty()) ANames.ServiceProfile = serviceProfile;
  // An empty "domain" tag leaves the file's names alone, also when a "mode" tag is given.
  const std::string domain = domainTag.empty() ? std::string() : mode.empty() ? domainTag : mode + "." + domainTag;
  const std::string serviceDomain = serviceDomainTag.empty() ? domain : serviceDomainTag;
  if (!domain.empty()) ANames.WebsiteDomainName = domain;
  if (!serviceDomain.empty()) ANames.WebServiceDomainName = serviceDomain;
  ANames.Mode = mode;
}

void TProfile::SetText(std::string_view AText) { fIni = TIniFile::FromText(AText); }

void TProfile::LoadFromS3(const std::string& AccessKey, const std::string& SecretKey, const std::string& Profile,
                          const std::string& BucketName) {
  TS3Manager storage(AccessKey, SecretKey, gSettings.StorageEndpoint);
  std::string stream;
  // The last failure shown with its text, and when: the same failure again is logged in short
  // until the reminder interval has passed.
  std::string lastFailure;
  std::chrono::steady_clock::time_point lastShown;
  for (int attempt = 1;; ++attempt) {
    std::string failure, text;
    try {
      Logger().Info("Receiving profile %s from Bucket %s", {Shown(Profile), Shown(BucketName)});
      // A 2xx answer ends the loop with the object text in stream; apart from this, only a stop
      // ends the loop.
      if (storage.GetObject(BucketName, Profile + ".ini", nullptr, {}, stream)) break;
      failure = LogSafeExcerpt(storage.ErrorReason(), cMaxLoggedReason) + " (HTTP " +
                std::to_string(storage.ErrorCode()) + ")";
      text = LogSafeExcerpt(storage.ErrorBody(), cMaxLoggedErrorBody, storage.ErrorBodyCut());
    } catch (const std::exception& E) {
      failure = LogSafeExcerpt(E.what(), cMaxLoggedErrorBody);
    }
    // Empties the buffer so that the next attempt starts from nothing.
    stream.clear();
    // The NUL keeps different splits apart: failure "a" with text "b" never matches failure "ab"
    // with an empty text.
    const std::string key = failure + '\0' + text;
    const auto now = std::chrono::steady_clock::now();
    // Only a failure equal to the last one shown in full, and within the interval, gets the short
    // line; any other failure is shown in full and restarts the interval.
    if (key == lastFailure && now - lastShown < cRepeatedFailureReminder) {
      Logger().Error("Could not receive file from S3: " + failure + ", the same answer as before (attempt " +
                     std::to_string(attempt) + ")");
    } else {
      Logger().Error("Could not receive file from S3: " + failure + (text.empty() ? "" : ": " + text));
      lastFailure = key;
      lastShown = now;
    }
    // A stop during the pause becomes ECloudStartupStopped instead of another attempt.
    if (WaitUnlessStopping(gSettings.RetryInterval))
      throw ECloudStartupStopped("The profile download was abandoned: the process is stopping.");
  }
  SetText(stream);
}

// The order matters: the environment and the catalog give the base, the file overrides them, the
// tags override the file, and only then are the fallbacks and the service profile applied.
void InitializeProfile(bool IsService) {
  // A profile that is already loaded makes any later call do nothing.
  if (gvProfile) return;
  TCatalog& catalog = Catalog();
  TProfileSource source;
  source.AccessKey = EnvironmentValue(cAccessKeyVariable);
  source.SecretKey = EnvironmentValue(cSecretKeyVariable);
  source.Names = {{}, {}, catalog.WebsiteDomainName, catalog.WebServiceDomainName, gvInstanceMode};
  // It is created before the try so that the tag lookup can store the instance name; the catch
  // drops it again on any failure.
  gvProfile = std::make_unique<TProfile>();
  // Every call of the start-up (settings service, object store) ends as soon as the process is
  // asked to stop, as its waits between attempts do.
  const TOutboundCallGuard stopGuard([] { return CloudStopRequested(); }, "the process is stopping");
  try {
    Logger().Info("Initializing profile from section " + std::string(cCredentialsSection));
    ReadCredentialsFile(gSettings.CredentialsFolder + std::string(cCredentialsFileName), source);
    // The keys are checked after the file is read, so either the environment or the file can
    // supply each one.
    if (source.AccessKey.empty()) RaiseMissingKey("AccessKey", cAccessKeyVariable);
    if (source.SecretKey.empty()) RaiseMissingKey("SecretKey", cSecretKeyVariable);
    Logger().Info("s3 access key " + Shown(source.AccessKey));
    TDeploymentNames& names = source.Names;
    if (catalog.GetIsSystemApp()) {
      if (source.IsOpenStack) {
        Logger().Info("Using open stack");
      } else {
        Logger().Info("Using EC2");
        TEC2Manager manager(source.AccessKey, source.SecretKey, gSettings.SettingsServiceURL);
        manager.GetSettings();
        // A stop that arrives during the settings call abandons the start-up here instead of
        // reading the instance identifier and tags.
        if (CloudStopRequested()) throw ECloudStartupStopped("The start-up was abandoned: the process is stopping.");
        gvProfile->InstanceName = manager.InstanceId();
        Logger().Info("EC2 InstanceName: " + Shown(gvProfile->InstanceName));
        ApplyInstanceTags(manager, names);
      }
    }
    // Without a web-service domain of its own, the deployment uses the website domain for web
    // services.
    if (names.WebServiceDomainName.empty()) names.WebServiceDomainName = names.WebsiteDomainName;
    catalog.WebsiteDomainName = names.WebsiteDomainName;
    catalog.WebServiceDomainName = names.WebServiceDomainName;
    // The catalog's domains and the mode are stored before the domain check, so they stay set even
    // when that check or the download fails.
    gvInstanceMode = names.Mode;
    // A service process switches to the service profile only when one is named.
    if (IsService && !names.ServiceProfile.empty()) names.Profile = names.ServiceProfile;
    Logger().Info("Profile=" + Shown(names.Profile));
    if (names.WebsiteDomainName.empty())
      throw std::runtime_error("Can't determine Domain.  Check settings in " + gSettings.CredentialsFolder +
                               std::string(cCredentialsFileName) + "!");
    Logger().Info("WebsiteDomainName=" + Shown(names.WebsiteDomainName));
    Logger().Info("WebServiceDomainName=" + Shown(names.WebServiceDomainName));
    gvProfile->Name = names.Profile;
    gvProfile->LoadFromS3(source.AccessKey, source.SecretKey, names.Profile, source.BucketName);
  } catch (...) {
    // Any failure, a stop included, leaves gvProfile null, so a later call runs the whole start-up
    // again instead of returning early.
    gvProfile.reset();
    throw;
  }
}

void FinalizeProfile() { gvProfile.reset(); }
