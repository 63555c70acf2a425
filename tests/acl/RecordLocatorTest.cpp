// The QueryAccessList locator text: the keyset form the service hands out, the decimal offset of
// older versions, and every other text read as unreadable (the listing's start).
#include "acl/RecordLocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RecordLocator, AKeysetPositionIsPrefixedHexOfBothGUIDs) {
  EXPECT_EQ(KeysetLocator("o1", "u1"), "k1.6f31.7531");
  EXPECT_EQ(KeysetLocator("", ""), "k1..");
  EXPECT_EQ(KeysetLocator("12", "3.4"), "k1.3132.332e34");  // digits and dots of a GUID stay inside the hex
}

TEST(RecordLocator, EveryKeysetPositionReadsBackAsItself) {
  std::string widest;  // 64 four-byte characters: the most a GUID column holds
  for (int i = 0; i < 64; ++i) widest += "\xF0\x9F\x98\x80";
  const std::vector<std::pair<std::string, std::string>> positions = {
      {"o1", "u1"},
      {"", ""},
      {"044927FF-D489-11E1-A429-385E32E0CE67", "0"},
      {"123", "456"},
      {"a.b.c", "k1.6f31.7531"},
      {"' OR 1=1 --", ":P1 ?"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5", "\xEF\xBF\xBD"},
      {widest, widest},
  };
  for (const auto& [object, trustee] : positions) {
    const std::string text = KeysetLocator(object, trustee);
    const TRecordLocator read = ReadRecordLocator(text);
    EXPECT_EQ(read.Kind, TRecordLocator::lkAfter) << text;
    EXPECT_EQ(read.ObjectGUID, object) << text;
    EXPECT_EQ(read.TrusteeGUID, trustee) << text;
    EXPECT_EQ(RecordLocatorText(read), text);
  }
}

TEST(RecordLocator, DecimalDigitsAloneAreAnOffset) {
  const std::vector<std::pair<std::string, int32_t>> offsets = {{"0", 0}, {"20", 20}, {"0500", 500},
                                                                {"2147483647", 2147483647}};
  for (const auto& [text, offset] : offsets) {
    const TRecordLocator read = ReadRecordLocator(text);
    EXPECT_EQ(read.Kind, TRecordLocator::lkOffset) << text;
    EXPECT_EQ(read.Offset, offset) << text;
  }
  TRecordLocator thirty;
  thirty.Kind = TRecordLocator::lkOffset;
  thirty.Offset = 30;
  EXPECT_EQ(RecordLocatorText(thirty), "30");
}

TEST(RecordLocator, AnyOtherTextIsUnreadableAndStartsTheListing) {
  const std::string hex256(2 * cMaxLocatorKeyBytes, '6');  // 256 bytes "fff..."
  const std::vector<std::string> texts = {
      "",
      "abc",
      "-5",
      "+5",
      " 20",
      "20 ",
      "2147483648",
      "1e3",
      "k1.",
      "k1.6f31",
      "k1.6f3.7531",                  // half a byte
      "k1.6F31.7531",                 // upper-case hex is not what the service writes
      "k1.6g31.7531",
      "k1.6f31.7531.",                // a third part
      "k2.6f31.7531",
      "K1.6f31.7531",
      ".6f31.7531",
      "k1.ff.7531",                   // not UTF-8
      "k1.c0af.7531",                 // an overlong form
      "k1.eda080.7531",               // a surrogate
      "k1.f4908080.7531",             // above U+10FFFF
      "k1.e282.7531",                 // a character cut short
      "k1." + hex256 + "66." + hex256,  // 257 bytes
      "k1." + std::string(1 << 20, '6') + "." + "7531",
  };
  for (const auto& text : texts) {
    const TRecordLocator read = ReadRecordLocator(text);
    EXPECT_EQ(read.Kind, TRecordLocator::lkStart) << text.substr(0, 40);
    EXPECT_EQ(RecordLocatorText(read), "0") << text.substr(0, 40);
  }
  // The longest readable keys are just inside the bound.
  EXPECT_EQ(ReadRecordLocator("k1." + hex256 + "." + hex256).Kind, TRecordLocator::lkAfter);
}

}  // namespace
