#include "catalog/PostSubmitLimits.h"

#include <gtest/gtest.h>

namespace {

struct TCanAcceptCase {
  const char* Name;
  const char* RequestType;
  int64_t Size;
  bool Accepted;
};

TEST(PostSubmitLimitsTest, DefaultsAndCanAccept) {
  TPostSubmitLimits limits;
  limits.AddLimit("JSON", 1000);  // names are compared without regard to letter case
  limits.AddLimit("neg", -1);
  const TCanAcceptCase cases[] = {
      {"below the limit", "json", 999, true},
      {"exactly at the limit is refused", "json", 1000, false},
      {"letter case ignored", "Json", 1000, false},
      {"unknown size is below every limit", "json", -1, true},
      {"a negative limit refuses everything", "neg", 0, false},
      {"a negative limit refuses unknown sizes", "neg", -1, false},
      {"soap default 1 MiB", "soap", 1048575, true},
      {"soap default reached", "soap", 1048576, false},
      {"blob default", "blob", 1048576, false},
      {"upl default 5 MiB", "upl", 5242879, true},
      {"upl default reached", "upl", 5242880, false},
      {"unknown type falls to *", "xml", 1048576, false},
      {"unknown type below *", "xml", 1048575, true},
      {"empty type falls to *", "", 1048576, false},
  };
  for (const TCanAcceptCase& c : cases)
    EXPECT_EQ(limits.CanAccept(c.RequestType, c.Size), c.Accepted) << c.Name;
}

TEST(PostSubmitLimitsTest, AddingAnExistingTypeReplacesItsLimit) {
  TPostSubmitLimits limits;
  limits.AddLimit("soap", 104857600);
  EXPECT_TRUE(limits.CanAccept("soap", 104857599));
  EXPECT_FALSE(limits.CanAccept("soap", 104857600));
}

TEST(PostSubmitLimitsTest, WithoutAnyMatchingEntryEverySizeIsAccepted) {
  TPostSubmitLimits limits;
  limits.RemoveLimit("*");
  EXPECT_TRUE(limits.CanAccept("xml", int64_t{1} << 40));
  EXPECT_FALSE(limits.CanAccept("soap", 1048576));  // types with their own limit keep it
}

}  // namespace

// The service's own defaults come after the settings file: they fill only the types the file
// left alone, so a configured limit lowers or raises a type whatever the defaults say.
TEST(PostSubmitLimitsTest, DefaultsNeverOverrideAConfiguredLimit) {
  TPostSubmitLimits limits;
  limits.AddLimit("JSON", 1000);             // lowered
  limits.AddLimit("soap", 209715200);        // raised above the default
  limits.RemoveLimit("blob");                // removed: falls to "*"
  for (const char* type : {"json", "soap", "blob", "upl"}) limits.AddDefaultLimit(type, 104857600);
  EXPECT_FALSE(limits.CanAccept("json", 1000));
  EXPECT_TRUE(limits.CanAccept("soap", 209715199));
  EXPECT_FALSE(limits.CanAccept("blob", 1048576));
  EXPECT_TRUE(limits.CanAccept("upl", 104857599));  // not configured: the default applies
  limits.AddLimit("json", 2000);  // a later configuration still replaces
  EXPECT_TRUE(limits.CanAccept("json", 1999));
}
