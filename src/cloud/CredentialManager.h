// The cloud deployment's credential records, read from the downloaded profile (ServerProfile.h):
// one record per section, each key read with the record's current value as its default, so a key
// missing from the profile keeps the previous value. Of these the service uses Logger (its syslog
// appender) and RDS (its database); the others are kept for the deployment's other applications.
// The secrets here (keys, passwords) are never logged.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/IniFile.h"

class TDatabaseServiceConnector;

class TCredentials {
 public:
  virtual ~TCredentials() = default;
  virtual void LoadFromIni(const TIniFile& AIni) = 0;
};

// "Logger": the syslog appender of the deployment.
class TLoggerCredentials : public TCredentials {
 public:
  std::string Name = "Zenoss";
  std::string Host = "127.0.0.1";
  int Port = 514;
  std::string Pattern = "[A@{application}] [C@{class}] <pre>{message} {exception}</pre>";
  int LogLevel = 4;  // llWarn
  void LoadFromIni(const TIniFile& AIni) override;
};

// A database: "DataSourceType", "DBUserID", "DBPassword", "DBLocation" of its section.
class TDBCredentials : public TCredentials {
 public:
  explicit TDBCredentials(std::string ASection = "RDS") : fSection(std::move(ASection)) {}
  std::string DataSourceType, DBUserID, DBPassword, DBLocation;
  // The database on that server. Not a key of the deployment's profiles: the service's database
  // is "Tessarin" unless the section names another ("DBName"), so that several deployments can
  // share one server.
  std::string DBName = "Tessarin";
  void LoadFromIni(const TIniFile& AIni) override;
  // Character set "UTF8", user, password, location and database name onto the connector.
  virtual void SetupDatabaseConnector(TDatabaseServiceConnector& Connector) const;
  const std::string& Section() const { return fSection; }

 protected:
  std::string fSection;
};

// An application's own database (section "Dorrin"): the RDS values as defaults, its database
// name and its search and storage settings.
class TAppDBCredentials : public TDBCredentials {
 public:
  explicit TAppDBCredentials(std::string ASection) : TDBCredentials(std::move(ASection)) { DBName.clear(); }
  std::string SearchIndexName, S3PublicKey, S3PrivateKey, S3Bucket, S3KeyPrefix;
  void LoadFromIni(const TIniFile& AIni) override;
  // As the base, and logs "Database credentials set to <location>.<name>, " at debug level.
  void SetupDatabaseConnector(TDatabaseServiceConnector& Connector) const override;
};

class TS3Credentials : public TCredentials {
 public:
  explicit TS3Credentials(std::string ASection) : fSection(std::move(ASection)) {}
  std::string AccessKey, SecretKey, BucketName;
  void LoadFromIni(const TIniFile& AIni) override;

 private:
  std::string fSection;
};

class TSESCredentials : public TCredentials {
 public:
  std::string AccessKey, SecretKey, Filter;
  void LoadFromIni(const TIniFile& AIni) override;
};

class TGoogleTranslateCredentials : public TCredentials {
 public:
  explicit TGoogleTranslateCredentials(std::string ASection) : fSection(std::move(ASection)) {}
  std::string AccountNumber, APIKey;
  void LoadFromIni(const TIniFile& AIni) override;

 private:
  std::string fSection;
};

class TGoogleAnalyticsCredentials : public TCredentials {
 public:
  std::string AccountNumber;
  void LoadFromIni(const TIniFile& AIni) override;
};

class TIDSCredentials : public TCredentials {
 public:
  std::string UserName, Password, Domain, EmailDomain, IDSServiceURL, Filter;
  bool LegacyLogin = false;
  void LoadFromIni(const TIniFile& AIni) override;
};

// "Portal": every name=value line as a service URL, and "Domain".
class TPortalCredentials : public TCredentials {
 public:
  std::vector<std::pair<std::string, std::string>> ServiceURLs;
  std::string Domain;
  void LoadFromIni(const TIniFile& AIni) override;
};

class TNotificationsCredentials : public TCredentials {
 public:
  std::string AccessKey, SecretKey, BucketName, Prefix;
  void LoadFromIni(const TIniFile& AIni) override;
};

class TServiceCredentials : public TCredentials {
 public:
  explicit TServiceCredentials(std::string ASection) : fSection(std::move(ASection)) {}
  std::string ServicePath;
  void LoadFromIni(const TIniFile& AIni) override;

 private:
  std::string fSection;
};

// "SearchIndexNames": every name=value line.
class TSearchIndexNames : public TCredentials {
 public:
  std::vector<std::pair<std::string, std::string>> Names;
  void LoadFromIni(const TIniFile& AIni) override;
};

class TLiveOptions : public TCredentials {
 public:
  std::string CompanyName = "Quorvex";
  void LoadFromIni(const TIniFile& AIni) override;
};

class TMarketoOptions : public TCredentials {
 public:
  bool EnableMarketo = false;
  void LoadFromIni(const TIniFile& AIni) override;
};

class TQuorvexLiveCredentials {
 public:
  TQuorvexLiveCredentials();
  // Every record from the profile, RDS before the application databases that default to it.
  void LoadFromIni(const TIniFile& AIni);

  TLoggerCredentials Logger;
  TDBCredentials RDS;
  TS3Credentials S3{"S3"}, S3_InstallContent{"S3_InstallContent"};
  TSESCredentials SES;
  TGoogleTranslateCredentials GoogleTranslate{"GoogleTranslate"}, GoogleTranslate_AD{"GoogleTranslate_AD"};
  TGoogleAnalyticsCredentials GoogleAnalytics;
  TIDSCredentials IDS;
  TPortalCredentials Portal;
  TNotificationsCredentials Notifications;
  TServiceCredentials SearchService{"SearchService"}, PaymentsService{"PaymentsService"};
  TSearchIndexNames SearchIndexNames;
  TLiveOptions LiveOptions;
  TMarketoOptions Marketo;
  struct TApplications {
    TAppDBCredentials Dorrin{"Dorrin"};
  } Applications;
};

extern std::unique_ptr<TQuorvexLiveCredentials> gvQuorvexLiveCredentials;

// The settings of a database record the service cannot do without, by key name ("DBLocation",
// "DBUserID"), that are missing or empty; the password may be empty.
std::vector<std::string> MissingDatabaseSettings(const TDBCredentials& ARecord);

// Once per process (a second call does nothing): the profile (InitializeProfile), the records
// read from it, then the syslog appender registered from "Logger" (InitializeZenossLogger).
// AIsService: the process is a system service (the service profile applies). A profile whose
// "RDS" section lacks a setting of MissingDatabaseSettings (no such section, an empty or binary
// profile) fails: raises "The deployment profile "<name>" has no usable [RDS] section: "DBLocation",
// "DBUserID" missing or empty (the service's database server and user)." naming those missing,
// and keeps nothing.
void InitializeQuorvexLiveCredentials(bool IsService);
// Frees the credentials and the profile, and unregisters the syslog appender.
void FinalizeQuorvexLiveCredentials();
// Registers a TZenossSynapseAppender with the logger's name, pattern, level and host, on the port
// of this machine's cloud settings (514 unless set; the profile's "Port" is not used). A pattern
// that cannot be formatted is replaced by the default one, with a warning in the log ("The syslog
// pattern of the profile's [Logger] section cannot be formatted (...)").
void InitializeZenossLogger(const TLoggerCredentials& ALogger);
