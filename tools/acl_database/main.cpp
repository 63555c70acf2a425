// tessarin_dbtool: creates the ACLData database of a local installation (an embedded Firebird
// file) or applies the ACLData schema to a server database.
//
//   tessarin_dbtool create-firebird PATH [--user NAME] [--if-missing]
//   tessarin_dbtool apply-firebird DATABASE [--user NAME]        (DATABASE: path, host:path, inet://...)
//   tessarin_dbtool apply-mysql --host HOST[:PORT] --database NAME --user NAME
//   tessarin_dbtool grant-service USER_GUID DATABASE-OPTIONS     (the first administrator, below)
//   tessarin_dbtool --version
//
// grant-service writes the row the cloud mode's caller authorisation looks for before any
// change: object "Tessarin", type "Service", trustee type 1 (a user), the user's GUID, rights 3.
// It goes through the database's own ACL store (bound parameters; run again, it changes
// nothing more), on one of:
//   --firebird DATABASE [--user NAME]                            (path, host:path, inet://...)
//   --mysql --host HOST[:PORT] --database NAME --user NAME
//   --mssql --host HOST[:PORT] --database NAME --user NAME   or  --mssql --connection-string ODBC
//   --oracle --database ODBC-DATA-SOURCE --user NAME          or  --oracle --connection-string ODBC
//
// Embedded Firebird keeps its lock files in FIREBIRD_LOCK, else /tmp/firebird. Without
// FIREBIRD_LOCK the tool takes the service's own folder (/run/tessarin, the unit's FIREBIRD_LOCK)
// when it runs as that folder's owner (the service's user), then /tmp/firebird when it may
// write there, else a private folder /tmp/tessarin-firebird-<uid>: so that the tool run as the
// service's user shares the locks of a running service, lock files of another user are never
// left in the service's folder, and a Firebird server's /tmp/firebird does not stop the tool.
//
// Passwords never appear on the command line: --password-file FILE (first line) or the
// environment variable TESSARIN_DB_PASSWORD. Exit status 0 on success, 1 on failure, 2 on a
// usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "database/ConnectorFactory.h"
#include "database/DatabaseSchema.h"
#include "database/ZDbcPooled.h"
#include "ServiceRights.h"
#include "runtime/Application.h"

namespace {

struct TOptions {
  std::string Command;
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Values;
  bool IfMissing = false;
  std::string DatabaseKind;  // grant-service: firebird, mysql, mssql or oracle
};

class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TOptions ParseArguments(int AArgc, char** AArgv) {
  if (AArgc < 2) throw EUsage("missing command");
  TOptions options;
  options.Command = AArgv[1];
  for (int i = 2; i < AArgc; ++i) {
    const std::string arg = AArgv[i];
    if (arg == "--if-missing") {
      options.IfMissing = true;
    } else if (arg == "--mysql" || arg == "--mssql" || arg == "--oracle") {
      if (!options.DatabaseKind.empty()) throw EUsage("more than one database given");
      options.DatabaseKind = arg.substr(2);
    } else if (arg == "--firebird") {
      if (!options.DatabaseKind.empty()) throw EUsage("more than one database given");
      if (i + 1 >= AArgc) throw EUsage("missing value for " + arg);
      options.DatabaseKind = "firebird";
      options.Values[arg] = AArgv[++i];
    } else if (arg == "--host" || arg == "--database" || arg == "--user" || arg == "--password-file" ||
               arg == "--connection-string") {
      if (i + 1 >= AArgc) throw EUsage("missing value for " + arg);
      options.Values[arg] = AArgv[++i];
    } else if (arg.starts_with("--")) {
      throw EUsage("unknown option " + arg);
    } else {
      options.Positional.push_back(arg);
    }
  }
  return options;
}

std::string Value(const TOptions& AOptions, const std::string& AName, const std::string& ADefault = {}) {
  auto it = AOptions.Values.find(AName);
  if (it != AOptions.Values.end()) return it->second;
  if (ADefault.empty()) throw EUsage("missing " + AName);
  return ADefault;
}

std::string Password(const TOptions& AOptions) {
  if (auto it = AOptions.Values.find("--password-file"); it != AOptions.Values.end()) {
    std::ifstream file(it->second);
    if (!file) throw std::runtime_error("cannot read " + it->second);
    std::string line;
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  const char* value = std::getenv("TESSARIN_DB_PASSWORD");
  return value ? value : "";
}

std::string OnePositional(const TOptions& AOptions) {
  if (AOptions.Positional.size() != 1) throw EUsage(AOptions.Command + " takes one database");
  return AOptions.Positional.front();
}

int CreateFirebird(const TOptions& AOptions) {
  const std::string path = OnePositional(AOptions);
  if (AOptions.IfMissing && std::filesystem::exists(path)) {
    std::cout << path << " exists\n";
    return 0;
  }
  if (std::filesystem::path(path).has_parent_path()) std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  CreateFirebirdACLDatabase(path, Value(AOptions, "--user", "SYSDBA"), Password(AOptions));
  std::cout << "created " << path << "\n";
  return 0;
}

int Apply(TConnectorSettings ASettings, const std::string& AName) {
  TZConnectionPool pool;
  ASettings.Pool = &pool;
  const auto connector = CreateConnector(ASettings);
  auto connection = connector->CreateConnection();
  const bool created = ApplyACLDataSchema(*connection, connector->Dialect());
  std::cout << (created ? "created ACLData in " : "ACLData already exists in ") << AName << "\n";
  return 0;
}

int ApplyFirebird(const TOptions& AOptions) {
  TConnectorSettings settings;
  settings.DataSourceType = "Firebird";
  settings.ConnectionString = OnePositional(AOptions);
  settings.User = Value(AOptions, "--user", "SYSDBA");
  settings.Password = Password(AOptions);
  return Apply(settings, settings.ConnectionString);
}

int ApplyMySQL(const TOptions& AOptions) {
  TConnectorSettings settings;
  settings.DataSourceType = "MySQL";
  settings.DBLocation = Value(AOptions, "--host");
  settings.DBName = Value(AOptions, "--database");
  settings.User = Value(AOptions, "--user");
  settings.Password = Password(AOptions);
  return Apply(settings, settings.DBName);
}

// The connection settings of grant-service's database options.
TConnectorSettings GrantDatabase(const TOptions& AOptions) {
  TConnectorSettings settings;
  settings.Password = Password(AOptions);
  const std::string& kind = AOptions.DatabaseKind;
  auto connectionString = AOptions.Values.find("--connection-string");
  if (kind == "firebird") {
    settings.DataSourceType = "Firebird";
    settings.ConnectionString = Value(AOptions, "--firebird");
    settings.User = Value(AOptions, "--user", "SYSDBA");
  } else if (kind == "mysql") {
    settings.DataSourceType = "MySQL";
    settings.DBLocation = Value(AOptions, "--host");
    settings.DBName = Value(AOptions, "--database");
    settings.User = Value(AOptions, "--user");
  } else if (kind == "mssql" || kind == "oracle") {
    settings.DataSourceType = kind == "mssql" ? "MSSQL" : "Oracle";
    if (connectionString != AOptions.Values.end()) {
      settings.ConnectionString = connectionString->second;
    } else if (kind == "mssql") {
      settings.DBLocation = Value(AOptions, "--host");
      settings.DBName = Value(AOptions, "--database");
    } else {
      settings.DatabaseName = Value(AOptions, "--database");
    }
    if (auto user = AOptions.Values.find("--user"); user != AOptions.Values.end()) settings.User = user->second;
  } else {
    throw EUsage("grant-service needs --firebird DATABASE, --mysql, --mssql or --oracle");
  }
  return settings;
}

int GrantService(const TOptions& AOptions) {
  if (AOptions.Positional.size() != 1) throw EUsage("grant-service takes one user GUID");
  const std::string& user = AOptions.Positional.front();
  if (const std::string problem = ServiceUserProblem(user); !problem.empty()) throw EUsage(problem);
  TConnectorSettings settings = GrantDatabase(AOptions);
  TZConnectionPool pool;
  settings.Pool = &pool;
  const auto connector = CreateConnector(settings);
  auto connection = connector->CreateConnection();
  GrantServiceRights(*connection, user);
  std::cout << "granted the service rights (" << cServiceRightsObject << ", rights " << cServiceRights << ") to "
            << user << "\n";
  return 0;
}

// True when the folder exists and this process may create files in it (and, with AOwnOnly,
// owns it).
bool UsableFolder(const std::string& AFolder, bool AOwnOnly) {
  struct stat info {};
  if (lstat(AFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (AOwnOnly && info.st_uid != geteuid()) return false;
  return access(AFolder.c_str(), W_OK | X_OK) == 0;
}

// See the head of this file. Before the engine is first used (it reads FIREBIRD_LOCK once).
void ChooseFirebirdLockFolder() {
  const char* given = std::getenv("FIREBIRD_LOCK");
  if (given != nullptr && *given != '\0') return;
  if (UsableFolder("/run/tessarin", true)) {
    setenv("FIREBIRD_LOCK", "/run/tessarin", 1);
    return;
  }
  if (UsableFolder("/tmp/firebird", false)) return;
  struct stat info {};
  if (lstat("/tmp/firebird", &info) != 0 && errno == ENOENT && access("/tmp", W_OK | X_OK) == 0) return;
  const std::string own = "/tmp/tessarin-firebird-" + std::to_string(geteuid());
  if (lstat(own.c_str(), &info) != 0) {
    if (mkdir(own.c_str(), 0700) != 0) throw std::runtime_error("cannot create the lock folder " + own + ": " + std::strerror(errno));
  } else if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    throw std::runtime_error(own + " is not a private folder of this user: set FIREBIRD_LOCK");
  }
  setenv("FIREBIRD_LOCK", own.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 2 && std::string(argv[1]) == "--version") {
      std::cout << "tessarin_dbtool " << GetApplicationVersion() << "\n";
      return 0;
    }
    const TOptions options = ParseArguments(argc, argv);
    ChooseFirebirdLockFolder();
    if (options.Command == "create-firebird") return CreateFirebird(options);
    if (options.Command == "apply-firebird") return ApplyFirebird(options);
    if (options.Command == "apply-mysql") return ApplyMySQL(options);
    if (options.Command == "grant-service") return GrantService(options);
    throw EUsage("unknown command " + options.Command);
  } catch (const EUsage& e) {
    std::cerr << "tessarin_dbtool: " << e.what() << "\n"
              << "usage: tessarin_dbtool create-firebird PATH [--user NAME] [--if-missing]\n"
              << "       tessarin_dbtool apply-firebird DATABASE [--user NAME]\n"
              << "       tessarin_dbtool apply-mysql --host HOST[:PORT] --database NAME --user NAME\n"
              << "       tessarin_dbtool grant-service USER_GUID --firebird DATABASE [--user NAME]\n"
              << "       tessarin_dbtool grant-service USER_GUID --mysql --host HOST[:PORT] --database NAME --user NAME\n"
              << "       tessarin_dbtool grant-service USER_GUID --mssql (--host HOST[:PORT] --database NAME\n"
              << "                       | --connection-string ODBC) [--user NAME]\n"
              << "       tessarin_dbtool grant-service USER_GUID --oracle (--database DSN | --connection-string ODBC)\n"
              << "                       [--user NAME]\n"
              << "       tessarin_dbtool --version\n"
              << "passwords: --password-file FILE or TESSARIN_DB_PASSWORD\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tessarin_dbtool: " << e.what() << "\n";
    return 1;
  }
}
