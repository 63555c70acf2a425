// The command line shared by the development stand-in services: one data file option, --listen,
// --version and --help; the server runs until SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <string>

#include "DevHttpServer.h"

struct TDevServerProgram {
  std::string Name;           // as --version prints it, e.g. "tessarin-dev-identity"
  std::string FileOption;     // the required data file's option, e.g. "--data"
  std::string FileHelp;       // its line in the usage text
  std::string DefaultListen;  // e.g. "127.0.0.1:8002"
  // Reads the data file and returns the request handler (may throw: start-up then fails).
  std::function<TDevHttpServer::THandler(const std::string& AFile)> MakeHandler;
};

// Parses the command line, then serves on the listen address until a stop signal. Once it listens
// it prints "listening on <host>:<port>" on standard output. Returns the process's exit status
// (2 for a usage error, 1 when start-up fails).
int RunDevServer(int AArgumentCount, char** AArguments, const TDevServerProgram& AProgram);
