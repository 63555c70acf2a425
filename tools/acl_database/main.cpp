// tessarin_dbtool: creates the ACLData database of a local installation (an embedded Firebird
// file) or applies the ACLData schema to a server database.
//
//   tessarin_dbtool create-firebird PATH [--user NAME] [--if-missing]
//   tessarin_dbtool apply-firebird DATABASE [--user NAME]        (DATABASE: path, host:path, inet://...)
//   tessarin_dbtool apply-mysql --host HOST[:PORT] --database NAME --user NAME
//
// Passwords never appear on the command line: --password-file FILE (first line) or the
// environment variable TESSARIN_DB_PASSWORD. Exit status 0 on success, 1 on failure, 2 on a
// usage error.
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

namespace {

struct TOptions {
  std::string Command;
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Values;
  bool IfMissing = false;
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
    } else if (arg == "--host" || arg == "--database" || arg == "--user" || arg == "--password-file") {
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

}  // namespace

int main(int argc, char** argv) {
  try {
    const TOptions options = ParseArguments(argc, argv);
    if (options.Command == "create-firebird") return CreateFirebird(options);
    if (options.Command == "apply-firebird") return ApplyFirebird(options);
    if (options.Command == "apply-mysql") return ApplyMySQL(options);
    throw EUsage("unknown command " + options.Command);
  } catch (const EUsage& e) {
    std::cerr << "tessarin_dbtool: " << e.what() << "\n"
              << "usage: tessarin_dbtool create-firebird PATH [--user NAME] [--if-missing]\n"
              << "       tessarin_dbtool apply-firebird DATABASE [--user NAME]\n"
              << "       tessarin_dbtool apply-mysql --host HOST[:PORT] --database NAME --user NAME\n"
              << "passwords: --password-file FILE or TESSARIN_DB_PASSWORD\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tessarin_dbtool: " << e.what() << "\n";
    return 1;
  }
}
