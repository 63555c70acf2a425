/*
 * Reads the cloud deployment's credential records from the downloaded profile and puts two of them
 * to work: the RDS database settings are checked before anything is kept, and the Logger record
 * becomes a syslog appender. InitializeQuorvexLiveCredentials follows a fixed order. It opens the
 * profile, runs every record's LoadFromIni, and checks RDS. Only then does it publish the records
 * in gvQuorvexLiveCredentials and register the appender. The appender's name is kept in file-level
 * state so that FinalizeQuorvexLiveCredentials can unregister it. Every key is read through the
 * Read overloads, which pass the field's current value as the default.
 */
#include "cloud/CredentialManager.h"

#include <algorithm>

#include "cloud/ServerProfile.h"
#include "database/SystemConnectors.h"
#include "diagnostics/SystemLog.h"
#include "diagnostics/SystemLogAppender.h"
#include "runtime/SafeText.h"
#include "runtime/StringUtils.h"

// Null until InitializeQuorvexLiveCredentials succeeds, and null again after
// FinalizeQuorvexLiveCredentials. A second initialization returns at once whenever this is set.
std::unique_ptr<TQuorvexLiveCredentials> gvQuorvexLiveCredentials;

namespace {

// Reads AKey of the section into AValue, the current value being the default.
void Read(const TIniFile& AIni, std::string_view ASection, std::string_view AKey, std::string& AValue) {
  // Because the current value is the default, a key the profile lacks leaves a constructor default
  // in place, such as Port 514 or DBName "Tessarin".
  AValue = AIni.ReadString(ASection, AKey, AValue);
}
void Read(const TIniFile& AIni, std::string_view ASection, std::string_view AKey, int& AValue) {
  AValue = AIni.ReadInteger(ASection, AKey, AValue);
}
void Read(const TIniFile& AIni, std::string_view ASection, std::string_view AKey, bool& AValue) {
  AValue = AIni.ReadBool(ASection, AKey, AValue);
}

// The appender's name, kept to unregister it again.
std::string gZenossAppenderName;

}  // namespace

void TLoggerCredentials::LoadFromIni(const TIniFile& AIni) {
  Read(AIni, "Logger", "Name", Name);
  Read(AIni, "Logger", "Host", Host);
  Read(AIni, "Logger", "Port", Port);
  Read(AIni, "Logger", "Pattern", Pattern);
  Read(AIni, "Logger", "LogLevel", LogLevel);
}

void TDBCredentials::LoadFromIni(const TIniFile& AIni) {
  Read(AIni, fSection, "DataSourceType", DataSourceType);
  Read(AIni, fSection, "DBUserID", DBUserID);
  Read(AIni, fSection, "DBPassword", DBPassword);
  Read(AIni, fSection, "DBLocation", DBLocation);
  Read(AIni, fSection, "DBName", DBName);
}

// The connector's DBName is left as it was when the record's name is empty. That is the case for
// an application record whose section names no database, because TAppDBCredentials starts with
// DBName cleared.
void TDBCredentials::SetupDatabaseConnector(TDatabaseServiceConnector& Connector) const {
  Connector.DBCharSet = "UTF8";
  Connector.DBUserID = DBUserID;
  Connector.DBPassword = DBPassword;
  Connector.DBLocation = DBLocation;
  if (!DBName.empty()) Connector.DBName = DBName;
}

void TAppDBCredentials::LoadFromIni(const TIniFile& AIni) {
  TDBCredentials::LoadFromIni(AIni);
  Read(AIni, fSection, "SearchIndexName", SearchIndexName);
  Read(AIni, fSection, "S3PublicKey", S3PublicKey);
  Read(AIni, fSection, "S3PrivateKey", S3PrivateKey);
  Read(AIni, fSection, "S3Bucket", S3Bucket);
  Read(AIni, fSection, "S3KeyPrefix", S3KeyPrefix);
}

void TAppDBCredentials::SetupDatabaseConnector(TDatabaseServiceConnector& Connector) const {
  TDBCredentials::SetupDatabaseConnector(Connector);
  // Only the location and the database name go into the log; the user and the password do not.
  Logger().Debug("Database credentials set to %s.%s, ", {DBLocation, DBName});
}

void TS3Credentials::LoadFromIni(const TIniFile& AIni) {
  Read(AIni, fSection, "AccessKey", AccessKey);
  Read(AIni, fSection, "SecretKey", SecretKey);
  Read(AIni, fSection, "BucketName", BucketName);
}

void TSESCredentials::LoadFromIni(const TIniFile& AIni) {
  Read(AIni, "SES", "AccessKey", AccessKey);
  Read(AIni, "SES", "SecretKey", SecretKey);
  Read(AIni, "SES", "Filter", Filter);
}

void TGoogleTranslateCredentials::LoadFromIni(const TIniFile& AIni) {
  Read(AIni, fSection, "AccountNumber", AccountNumber);
  Read(AIni, fSection, "APIKey", APIKey);
}

void TGoogleAnalyticsCredentials::LoadFromIni(const TIniFile& AIni) {
  Read(AIni, "GoogleAnalytics", "AccountNumber", AccountNumber);
}

void TIDSCredentials::LoadFromIni(const TIniFile& AIni) {
  Read(AIni, "IDS", "UserName", UserName);
  Read(AIni, "IDS", "Password", Password);
  Read(AIni, "IDS", "Domain", Domain);
  Read(AIni, "IDS", "EmailDomain", EmailDomain);
  Read(AIni, "IDS", "LegacyLogin", LegacyLogin);
  Read(AIni, "IDS", "IDSServiceURL", IDSServiceURL);
  Read(AIni, "IDS", "Filter", Filter);
}

void TPortalCredentials::LoadFromIni(const TIniFile& AIni) {
  // When the section is missing, the previous list is kept rather than replaced with an empty one.
  if (AIni.SectionExists("Portal")) ServiceURLs = AIni.ReadSectionValues("Portal");
  Read(AIni, "Portal", "Domain", Domain);
}

void TNotificationsCredentials::LoadFromIni(const TIniFile& AIni) {
  Read(AIni, "Notifications", "AccessKey", AccessKey);
  Read(AIni, "Notifications", "SecretKey", SecretKey);
  Read(AIni, "Notifications", "BucketName", BucketName);
  Read(AIni, "Notifications", "Prefix", Prefix);
}

void TServiceCredentials::LoadFromIni(const TIniFile& AIni) { Read(AIni, fSection, "ServicePath", ServicePath); }

void TSearchIndexNames::LoadFromIni(const TIniFile& AIni) {
  if (AIni.SectionExists("SearchIndexNames")) Names = AIni.ReadSectionValues("SearchIndexNames");
}

void TLiveOptions::LoadFromIni(const TIniFile& AIni) { Read(AIni, "Live", "CompanyName", CompanyName); }

void TMarketoOptions::LoadFromIni(const TIniFile& AIni) { Read(AIni, "Marketo", "EnableMarketo", EnableMarketo); }

TQuorvexLiveCredentials::TQuorvexLiveCredentials() = default;

void TQuorvexLiveCredentials::LoadFromIni(const TIniFile& AIni) {
  Logger.LoadFromIni(AIni);
  RDS.LoadFromIni(AIni);
  S3.LoadFromIni(AIni);
  S3_InstallContent.LoadFromIni(AIni);
  SES.LoadFromIni(AIni);
  GoogleTranslate.LoadFromIni(AIni);
  GoogleTranslate_AD.LoadFromIni(AIni);
  GoogleAnalytics.LoadFromIni(AIni);
  IDS.LoadFromIni(AIni);
  Portal.LoadFromIni(AIni);
  Notifications.LoadFromIni(AIni);
  SearchService.LoadFromIni(AIni);
  PaymentsService.LoadFromIni(AIni);
  SearchIndexNames.LoadFromIni(AIni);
  LiveOptions.LoadFromIni(AIni);
  Marketo.LoadFromIni(AIni);
  // The application's database defaults to the deployment's.
  Applications.Dorrin.DBUserID = RDS.DBUserID;
  Applications.Dorrin.DBPassword = RDS.DBPassword;
  Applications.Dorrin.DBLocation = RDS.DBLocation;
  // Read last, so each Dorrin key present in the profile overrides the RDS value just copied, and
  // an absent key keeps it. For example, a Dorrin section without DBLocation connects to RDS's
  // server. DBName is not copied and stays empty unless Dorrin names one.
  Applications.Dorrin.LoadFromIni(AIni);
}

namespace {

// Empty when the appender's pattern renders an event; else the start-up warning saying it does not.
std::string UnusablePatternWarning(const TLogAppenderPattern& AAppender) {
  // Formats a sample warning event through the appender. Any exception thrown by GetEventString
  // marks the pattern as unusable.
  try {
    AAppender.GetEventString(MakeLogEvent(llWarn, "pattern check", "TLoggerCredentials"));
    return {};
  } catch (const std::exception& E) {
    // The exception text and the pattern are each bounded with LogSafeExcerpt at 256 bytes. The
    // replacement pattern is the default of a fresh TLoggerCredentials.
    return "The syslog pattern of the profile's [Logger] section cannot be formatted (" +
           LogSafeExcerpt(E.what(), 256) + "): \"" + LogSafeExcerpt(AAppender.PatternString(), 256) +
           "\". The syslog messages use the default pattern \"" + TLoggerCredentials().Pattern + "\" instead.";
  } catch (...) {
    return "The syslog pattern of the profile's [Logger] section cannot be formatted. The syslog messages use the "
           "default pattern instead.";
  }
}

}  // namespace

void InitializeZenossLogger(const TLoggerCredentials& ALogger) {
  // Clamped to 0..7 before the cast, so a profile value of 12 becomes 7 and -3 becomes 0.
  const TLogLevel level = static_cast<TLogLevel>(std::clamp(ALogger.LogLevel, 0, 7));
  auto appender = std::make_unique<TZenossSynapseAppender>(ALogger.Name, ALogger.Host, level, ALogger.Pattern);
  // The port comes from this machine's cloud settings; the profile's Port is read but not used
  // here.
  appender->SetSyslogPort(CloudSettings().SyslogPort);
  // A pattern that cannot be formatted would make every event fail in the appender, so that
  // syslog stayed silent: the default pattern takes its place, and the start-up says so.
  const std::string warning = UnusablePatternWarning(*appender);
  // The check and the replacement happen before registration, so the appender is never registered
  // with the unusable pattern.
  if (!warning.empty()) appender->SetPatternString(TLoggerCredentials().Pattern);
  ::Logger().Appenders().RegisterAppender(std::move(appender));
  // Set only after registration, since FinalizeQuorvexLiveCredentials unregisters by this name.
  // The warning is logged after this, once the appender is in place.
  gZenossAppenderName = ALogger.Name;
  if (!warning.empty()) ::Logger().Warn(warning, "TLoggerCredentials");
}

std::vector<std::string> MissingDatabaseSettings(const TDBCredentials& ARecord) {
  std::vector<std::string> missing;
  // Only location and user are required. Trim makes a value of blanks count as missing:
  // DBLocation="  " with a set user yields {"DBLocation"}.
  const std::pair<std::string_view, const std::string*> required[] = {{"DBLocation", &ARecord.DBLocation},
                                                                       {"DBUserID", &ARecord.DBUserID}};
  for (const auto& [key, value] : required)
    if (Trim(*value).empty()) missing.emplace_back(key);
  return missing;
}

void InitializeQuorvexLiveCredentials(bool IsService) {
  // A second call returns here without rereading the profile, even when IsService differs.
  if (gvQuorvexLiveCredentials) return;
  InitializeProfile(IsService);
  auto credentials = std::make_unique<TQuorvexLiveCredentials>();
  credentials->LoadFromIni(gvProfile->Ini());
  // Without its database server and user the service could only fail every call against the
  // local host with an empty user: the start-up fails instead, naming what is missing.
  const std::vector<std::string> missing = MissingDatabaseSettings(credentials->RDS);
  if (!missing.empty()) {
    std::string names;
    // Builds the quoted, comma-separated list for the message, e.g. "DBLocation", "DBUserID".
    for (const std::string& name : missing) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    // The name is copied before FinalizeProfile releases the profile it comes from.
    const std::string profile = LogSafeExcerpt(gvProfile->Name, 128);
    // The profile is finalized before throwing, and the still-local credentials are freed by
    // unwinding. A failed start-up therefore keeps neither, and gvQuorvexLiveCredentials stays
    // null.
    FinalizeProfile();
    throw std::runtime_error("The deployment profile \"" + profile + "\" has no usable [" +
                             std::string(credentials->RDS.Section()) + "] section: " + names +
                             " missing or empty (the service's database server and user).");
  }
  // Published only after the check, so a set pointer always holds an RDS record with location and
  // user.
  gvQuorvexLiveCredentials = std::move(credentials);
  InitializeZenossLogger(gvQuorvexLiveCredentials->Logger);
}

// The appender is unregistered before the records are freed. Clearing the name keeps a repeated
// call from unregistering again.
void FinalizeQuorvexLiveCredentials() {
  if (!gZenossAppenderName.empty()) {
    ::Logger().Appenders().UnRegisterAppender(gZenossAppenderName);
    gZenossAppenderName.clear();
  }
  gvQuorvexLiveCredentials.reset();
  FinalizeProfile();
}
