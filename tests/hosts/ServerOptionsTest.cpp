// tessarind's command line: the limits on connections, queue, body memory and body time, and
// the defaults derived from the worker count and the descriptor limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerOptions.h"

namespace {

// Puts the program name first, as argv[0] is in main, so that the vector's data can serve as argv
// and the options start at its second entry.
TServerOptions Parse(std::vector<const char*> AArguments) {
  AArguments.insert(AArguments.begin(), "tessarind");
  return ParseServerOptions(static_cast<int>(AArguments.size()), AArguments.data());
}

}  // namespace

TEST(ServerOptions, TheLimitsHaveDefaultsAndOptions) {
  const TServerOptions defaults = Parse({});
  EXPECT_EQ(defaults.QueueLength, 64u);  // twice the 32 workers
  // The default connection cap is computed from this process's descriptor limit, so the
  // expectation calls the same function rather than naming a number.
  EXPECT_EQ(defaults.MaxConnections, DefaultMaxConnections(DescriptorLimit(), 32));
  EXPECT_EQ(defaults.MaxConnectionsPerAddress, 256u);
  EXPECT_EQ(defaults.BodyTimeoutSeconds, 60u);
  EXPECT_EQ(defaults.BodyMemoryBytes, 268435456u);

  // With --threads 8 alone, both derived defaults follow the worker count: the queue becomes 16,
  // twice 8, and the cap is computed for 8 workers.
  EXPECT_EQ(Parse({"--threads", "8"}).QueueLength, 16u);
  EXPECT_EQ(Parse({"--threads", "8"}).MaxConnections, DefaultMaxConnections(DescriptorLimit(), 8));
  // Explicit values win over the derived defaults; a queue length of 0 and a body memory of 0 are
  // accepted here, while the zeros below are refused.
  const TServerOptions given = Parse({"--queue-length", "0", "--max-connections", "300", "--threads", "8",
                                      "--max-connections-per-address", "20", "--body-timeout", "5",
                                      "--body-memory", "0"});
  EXPECT_EQ(given.QueueLength, 0u);
  EXPECT_EQ(given.MaxConnections, 300u);
  EXPECT_EQ(given.MaxConnectionsPerAddress, 20u);
  EXPECT_EQ(given.BodyTimeoutSeconds, 5u);
  EXPECT_EQ(given.BodyMemoryBytes, 0u);

  for (const char* option : {"--queue-length", "--max-connections", "--max-connections-per-address",
                             "--body-timeout", "--body-memory"})
    EXPECT_NE(std::string(ServerUsage()).find(option), std::string::npos) << option;
}

TEST(ServerOptions, OutOfRangeLimitsAreRefused) {
  const std::vector<std::vector<const char*>> cases = {
      {"--max-connections", "0"}, {"--max-connections-per-address", "0"}, {"--body-timeout", "0"},
      {"--queue-length", "-1"},   {"--body-memory", "lots"},             {"--max-connections", "1000001"},
  };
  for (const auto& arguments : cases) EXPECT_THROW(Parse(arguments), EUsageError) << arguments[0] << " " << arguments[1];
}

TEST(ServerOptions, TheConnectionCapLeavesAReserveOfDescriptors) {
  EXPECT_EQ(DescriptorReserve(32), 384u);
  // The cap is the descriptor limit less the reserve: 1024 - 384 = 640 and 20000 - 384 = 19616; a
  // limit below the reserve still yields 16, and a huge one is held at 1000000.
  EXPECT_EQ(DefaultMaxConnections(1024, 32), 640u);
  EXPECT_EQ(DefaultMaxConnections(20000, 32), 19616u);
  EXPECT_EQ(DefaultMaxConnections(300, 32), 16u);  // never none
  EXPECT_EQ(DefaultMaxConnections(uint64_t{1} << 40, 32), 1000000u);
}
