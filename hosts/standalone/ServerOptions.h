// tessarind's command line: where the library is, where to listen, how many worker threads,
// and the limits every connection runs under.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// A command line that cannot be used; the text says why.
class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TServerOptions {
  std::string LibraryPath;    // libtessarin.so; empty means the one next to the program
  std::string RootDirectory;  // handed to the library as TESSARIN_ROOT_DIRECTORY when not empty
  std::string Address = "127.0.0.1";
  uint16_t Port = 8080;       // 0: any free port
  std::string PortFile;       // receives the bound port once listening, when not empty
  std::string AccessLog;      // the access log file, "-" for standard output; none when empty
  unsigned Threads = 32;      // worker threads; each runs one library call at a time
  unsigned QueueLength = 64;  // requests waiting for a worker (derived: twice Threads); more get 503
  uint32_t MaxHeaderBytes = 16384;      // request line and header fields together
  uint64_t MaxBodyBytes = 104923136;    // the largest post limit (100 MiB) and 64 KiB more
  uint64_t BodyMemoryBytes = 268435456;  // bodies larger than the preload, in flight together
  unsigned MaxConnections = 640;        // open connections in all (derived: see below)
  unsigned MaxConnectionsPerAddress = 256;  // open connections from one client address
  unsigned IdleTimeoutSeconds = 15;     // keep-alive: waiting for the next request
  unsigned ReadTimeoutSeconds = 30;     // the request head as a whole; each pause in a body
  unsigned BodyTimeoutSeconds = 60;     // a request body as a whole
  unsigned DrainTimeoutSeconds = 30;    // at stop: waiting for the requests in flight
  bool Bare = false;          // answer without the library (the benchmark's floor)
  bool PrintConf = false;     // print the library's plug-in configuration block and exit
  bool Help = false;
  bool Version = false;       // print the program's version and exit
};

// Parses the arguments after the program name. Throws EUsageError. Options not given keep the
// defaults above, except two derived ones: --queue-length is twice the worker threads, and
// --max-connections is what the descriptor limit leaves after DescriptorReserve.
TServerOptions ParseServerOptions(int AArgc, const char* const* AArgv);

// The process's descriptor limit (the soft RLIMIT_NOFILE).
uint64_t DescriptorLimit();

// Descriptors kept back from connections for the library (database connections, outbound calls,
// log files) and the server itself.
unsigned DescriptorReserve(unsigned AThreads);

// The default connection cap under a descriptor limit: the limit less the reserve, at least 16.
unsigned DefaultMaxConnections(uint64_t ADescriptorLimit, unsigned AThreads);

// The text --help prints.
const char* ServerUsage();
