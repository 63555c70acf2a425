#include "runtime/Application.h"

#include <gtest/gtest.h>

// The version in the log's start-up line, the error page and --version is the project's, which
// the package carries too.
TEST(Application, VersionIsTheProjectVersion) { EXPECT_EQ(GetApplicationVersion(), TESSARIN_PROJECT_VERSION); }
