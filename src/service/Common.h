// The service's configuration ("LocalDorrin.ini" in the parent folder of the root directory),
// read once while the service context is built, and the database connectors it describes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/ServerProfile.h"
#include "runtime/IniFile.h"

class TDatabaseServiceConnector;

// The deployment: two local ones that name their database in the file, and the cloud one.
enum TServerMode : uint8_t { smPersonal = 0, smEXS = 1, smWeb = 2 };
constexpr uint8_t cUnknownServerMode = 255;
// The longest a validated session may be kept without asking the identity service again.
constexpr int32_t cMaxSessionCacheSeconds = 300;

constexpr std::string_view cConfigFileName = "LocalDorrin.ini";

// The values the service reads from the file.
struct TServiceConfiguration {
  uint8_t ServerMode = cUnknownServerMode;
  std::string IdentityServiceURL;
  std::string EventDispatchingServiceURL;
  std::string DBType;
  std::string DataFolder;
  // Cloud mode ([Cloud]): the deployment's profile from object storage ("ProfileSource" "S3", the
  // default), or this file's [DataSource] and [Services] ("ProfileSource" "LocalConfiguration").
  bool CloudProfile = true;
  TCloudSettings Cloud;
  // Replaces the identity service's URL template when set (a deployment whose identity service
  // is not at the template's host); "$domain" and "$servicedomain" are completed in it as well.
  std::string CloudIdentityServiceURL;
  // [Services] SessionCacheSeconds: how long a session the identity service validated is taken as
  // valid without asking again (0, the default: every request asks).
  int32_t SessionCacheSeconds = 0;
};

// <root>/../LocalDorrin.ini
std::string ConfigFileName();
// Reads the file; raises "Unable to load configuration file: %s" when it is missing.
TServiceConfiguration LoadConfig();
// The mode ordinal of a member name (letter case ignored); 255 for anything else.
uint8_t ServerModeFromName(std::string_view AName);

// A new connector for the configured mode; raises "Unknown server mode: %d" for other modes.
std::unique_ptr<TDatabaseServiceConnector> CreateServiceConnector(const TServiceConfiguration& AConfig,
                                                                  bool AWarmUp = true);
// The start-up check of the database that the catalog runs before the start event when the
// resource file demands a reachable database: opens one connection of a new connector for the
// configured mode and closes it again. Raises the connector's error when the database cannot be
// opened.
void CheckDatabaseConnection(const TServiceConfiguration& AConfig);
// Modes 0 and 1: a new connector from the file's "DataSource" section (of the type AConfig
// names); AWarmUp runs the Firebird warm-up.
std::unique_ptr<TDatabaseServiceConnector> CreateEnterpriseModeConnector(const TServiceConfiguration& AConfig,
                                                                         bool AWarmUp = true);
// Mode 2 with the local configuration ("ProfileSource" "LocalConfiguration"): MySQL from the
// "DataSource" section.
std::unique_ptr<TDatabaseServiceConnector> CreateCloudModeConnector();
// Mode 2 from the deployment's profile: MySQL, database "Tessarin", with the profile's "RDS"
// credentials applied (InitializeQuorvexLiveCredentials must have run).
std::unique_ptr<TDatabaseServiceConnector> CreateProfileConnector();
// Opens the database once and runs one query; every failure is swallowed (it shows again on the
// first request).
void FBDatabaseWarmup(TDatabaseServiceConnector& AConnector);
// One query of the store on a connection from the connector's pool (an object that holds no
// entry); raises what the database raises.
void PingDatabase(TDatabaseServiceConnector& AConnector);
// Splits a configured database file into the connector's DBLocation (folder) and DBName (file);
// a relative path is taken from the root directory.
void SetDatabaseFile(TDatabaseServiceConnector& AConnector, std::string_view APath);
