/*
 * Turns the command line into TServerOptions. Flags without a value are set at once; every other
 * option takes the next argument. Numeric values pass through ParseNumber, which checks the whole
 * text against a per-option range and throws EUsageError naming the option, the range and what was
 * given. After all arguments are read, options that depend on others and were not given are
 * derived: the queue length from the thread count, and the connection cap from the soft descriptor
 * limit less DescriptorReserve. Since this comes last, --threads shapes both defaults wherever it
 * stands on the line.
 */
#include "ServerOptions.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace {

// This is the ceiling for both connection options and for the derived cap.
constexpr unsigned cMaxConnectionsLimit = 1000000;

constexpr const char* cUsage =
    "Usage: tessarind [options]\n"
    "Serves libtessarin.so over HTTP/1.1.\n"
    "\n"
    "  --library PATH        the library to load (default: libtessarin.so next to tessarind)\n"
    "  --root DIR            the library's root directory (sets TESSARIN_ROOT_DIRECTORY)\n"
    "  --address ADDR        address to listen on (default 127.0.0.1)\n"
    "  --port N              port to listen on, 0 for any free port (default 8080)\n"
    "  --port-file PATH      write the bound port to this file once listening\n"
    "  --threads N           worker threads (default 32)\n"
    "  --queue-length N      requests waiting for a worker; beyond it 503 (default: 2 x threads)\n"
    "  --max-connections N   open connections in all; beyond it 503 and close (default: the\n"
    "                        descriptor limit less 256 + 4 per worker thread)\n"
    "  --max-connections-per-address N\n"
    "                        open connections from one client address (default 256)\n"
    "  --max-header BYTES    largest request head (default 16384)\n"
    "  --max-body BYTES      largest request body (default 104923136)\n"
    "  --body-memory BYTES   bodies above 48 KiB in flight together; beyond it 503\n"
    "                        (default 268435456)\n"
    "  --idle-timeout S      keep-alive wait for the next request (default 15)\n"
    "  --read-timeout S      time for a request head; longest pause within a body (default 30)\n"
    "  --body-timeout S      time for a request body as a whole (default 60)\n"
    "  --drain-timeout S     at SIGTERM/SIGINT, wait for requests in flight (default 30)\n"
    "  --access-log FILE     one line per request (common log format, error code, microseconds)\n"
    "                        appended to FILE, \"-\" for standard output; reopened on SIGHUP\n"
    "  --bare                answer every request without calling the library (benchmark floor)\n"
    "  --print-conf          print the library's plug-in configuration block and exit\n"
    "  --version             print the version and exit\n"
    "  --help                this text\n";

// from_chars takes decimal digits only, so a sign, a blank or trailing text fails. With '12x' it
// stops before 'x' and end falls short. A value too large for T or outside AMin..AMax fails as
// well. Example: --threads 2000 throws 'expected a number from 1 to 1024, got "2000"'.
template <typename T>
T ParseNumber(std::string_view AOption, std::string_view AValue, T AMin, T AMax) {
  T value{};
  auto [end, error] = std::from_chars(AValue.data(), AValue.data() + AValue.size(), value);
  if (error != std::errc() || end != AValue.data() + AValue.size() || value < AMin || value > AMax)
    throw EUsageError(std::string(AOption) + ": expected a number from " + std::to_string(AMin) + " to " +
                      std::to_string(AMax) + ", got \"" + std::string(AValue) + "\"");
  return value;
}

// Every timeout option takes 1 to 86400 seconds, so a zero is refused.
unsigned ParseSeconds(std::string_view AOption, std::string_view AValue) {
  return ParseNumber<unsigned>(AOption, AValue, 1, 86400);
}

}  // namespace

uint64_t DescriptorLimit() {
  rlimit limit{};
  // When the query fails or the limit is unlimited, 1048576 is assumed. With 32 threads that
  // leaves 1048192, which DefaultMaxConnections clamps to 1000000.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return limit.rlim_cur;
}

unsigned DescriptorReserve(unsigned AThreads) { return 256 + 4 * AThreads; }

// Example: a limit of 1024 with 32 threads keeps back 256 + 4 × 32 = 384 and leaves 640. A limit
// of 300 leaves 0, raised to the floor of 16. The comparison keeps the unsigned subtraction from
// wrapping.
unsigned DefaultMaxConnections(uint64_t ADescriptorLimit, unsigned AThreads) {
  const uint64_t reserve = DescriptorReserve(AThreads);
  const uint64_t left = ADescriptorLimit > reserve ? ADescriptorLimit - reserve : 0;
  return static_cast<unsigned>(std::clamp<uint64_t>(left, 16, cMaxConnectionsLimit));
}

TServerOptions ParseServerOptions(int AArgc, const char* const* AArgv) {
  TServerOptions options;
  bool queueLengthGiven = false, maxConnectionsGiven = false;
  for (int i = 1; i < AArgc; ++i) {
    const std::string_view option = AArgv[i];
    // Value-less flags are checked first and may repeat in any order.
    if (option == "--help" || option == "-h") {
      options.Help = true;
      continue;
    }
    if (option == "--version") {
      options.Version = true;
      continue;
    }
    if (option == "--bare") {
      options.Bare = true;
      continue;
    }
    if (option == "--print-conf") {
      options.PrintConf = true;
      continue;
    }
    // Any other option needs a following argument, so an unknown flag in last place is also
    // reported as missing a value.
    if (i + 1 >= AArgc) throw EUsageError("unknown option or missing value: " + std::string(option));
    // The next argument is consumed as the value even when it starts with '--', so '--port
    // --threads' fails as a bad number.
    const std::string_view value = AArgv[++i];
    if (option == "--library")
      options.LibraryPath = value;
    else if (option == "--root")
      options.RootDirectory = value;
    else if (option == "--address")
      options.Address = value;
    else if (option == "--port")
      options.Port = ParseNumber<uint16_t>(option, value, 0, 65535);
    else if (option == "--port-file")
      options.PortFile = value;
    else if (option == "--access-log")
      options.AccessLog = value;
    else if (option == "--threads")
      options.Threads = ParseNumber<unsigned>(option, value, 1, 1024);
    else if (option == "--queue-length") {
      options.QueueLength = ParseNumber<unsigned>(option, value, 0, 65536);
      // Recorded so that an explicit value, zero included, is not replaced by the derived default
      // below.
      queueLengthGiven = true;
    } else if (option == "--max-connections") {
      options.MaxConnections = ParseNumber<unsigned>(option, value, 1, cMaxConnectionsLimit);
      // An explicit cap is kept as given, even above what the descriptor limit allows.
      maxConnectionsGiven = true;
    } else if (option == "--max-connections-per-address")
      options.MaxConnectionsPerAddress = ParseNumber<unsigned>(option, value, 1, cMaxConnectionsLimit);
    else if (option == "--max-header")
      options.MaxHeaderBytes = ParseNumber<uint32_t>(option, value, 256, 1 << 20);
    else if (option == "--max-body")
      options.MaxBodyBytes = ParseNumber<uint64_t>(option, value, 0, std::numeric_limits<uint32_t>::max());
    else if (option == "--body-memory")
      options.BodyMemoryBytes = ParseNumber<uint64_t>(option, value, 0, uint64_t{1} << 40);
    else if (option == "--idle-timeout")
      options.IdleTimeoutSeconds = ParseSeconds(option, value);
    else if (option == "--read-timeout")
      options.ReadTimeoutSeconds = ParseSeconds(option, value);
    else if (option == "--body-timeout")
      options.BodyTimeoutSeconds = ParseSeconds(option, value);
    else if (option == "--drain-timeout")
      options.DrainTimeoutSeconds = ParseSeconds(option, value);
    else
      throw EUsageError("unknown option: " + std::string(option));
  }
  // Checked after the loop, so the two flags conflict in either order.
  if (options.Bare && options.PrintConf) throw EUsageError("--bare and --print-conf exclude each other");
  // Uses the final thread count: with no --queue-length, '--threads 8' gives 16.
  if (!queueLengthGiven) options.QueueLength = 2 * options.Threads;
  if (!maxConnectionsGiven) options.MaxConnections = DefaultMaxConnections(DescriptorLimit(), options.Threads);
  return options;
}

const char* ServerUsage() { return cUsage; }
