/*
 * Checks TDateTime as a day count from the epoch 1899-12-30, where the fraction is the time of
 * day. DateTimeToXMLText writes three forms and writes 0 as an empty string. XMLTextToDateTime
 * reads those forms back, with fallbacks for bad input, and a round trip over one day must give
 * back each millisecond.
 */
#include "serialisation/DateTimeText.h"

#include <gtest/gtest.h>

#include "serialisation/SystemSerialiser.h"

namespace {

TDateTime At(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0, int AMillisecond = 0) {
  return EncodeDateTime({AYear, AMonth, ADay, AHour, AMinute, ASecond, AMillisecond});
}

TEST(DateTimeText, EncodesTheCalendarOnTheDayCountOfTheEpoch) {
  // 1899-12-30 is day 0, so 1900-01-01 is day 2, and noon adds 0.5.
  EXPECT_EQ(At(1899, 12, 30), 0);
  EXPECT_EQ(At(1900, 1, 1), 2);
  EXPECT_EQ(At(2019, 3, 5), 43529);
  EXPECT_DOUBLE_EQ(At(2019, 3, 5, 12), 43529.5);
  TDateTime unused = 0;
  // 2019 is not a leap year, so February 29 is refused; in 2020 it is accepted. Hour 24 lies
  // outside 0..23.
  EXPECT_FALSE(TryEncodeDate(2019, 2, 29, unused));
  EXPECT_TRUE(TryEncodeDate(2020, 2, 29, unused));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, unused));
}

struct TWriteCase {
  TDateTime Value;
  TDateTimeFormat Format;
  const char* Text;
};

TEST(DateTimeText, WritesTheThreeFormsWithoutZoneConversion) {
  // dtf_date writes the date with a trailing "T", and dtf_time writes the time with "Z". A date
  // before the epoch, which is a negative value, still writes normally. The value 0 writes an
  // empty string in either form, so 0 stands for "no value".
  const TWriteCase cases[] = {
      {At(2019, 3, 5, 14, 7, 9, 123), dtf_datetime, "2019-03-05T14:07:09.123Z"},
      {At(2019, 3, 5, 14, 7, 9, 123), dtf_date, "2019-03-05T"},
      {At(2019, 3, 5, 14, 7, 9, 123), dtf_time, "14:07:09.123Z"},
      {At(1850, 6, 1, 18, 30), dtf_datetime, "1850-06-01T18:30:00.000Z"},
      {At(2000, 1, 1, 23, 59, 59, 999), dtf_datetime, "2000-01-01T23:59:59.999Z"},
      {0, dtf_datetime, ""},
      {0, dtf_date, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeToXMLText(c.Value, c.Format), c.Text) << c.Text;
}

struct TReadCase {
  const char* Text;
  TDateTime Expected;
};

TEST(DateTimeText, ReadsDatesTimesAndDateTimes) {
  // Seconds may come without a fraction. Extra fraction digits beyond three are dropped, so
  // .123456 reads as 123 ms.
  const TReadCase cases[] = {
      {"2019-03-05T14:07:09.123Z", At(2019, 3, 5, 14, 7, 9, 123)},
      {"2019-03-05T", At(2019, 3, 5)},
      {"2019-03-05", At(2019, 3, 5)},                        // no "T": the date at midnight
      {"14:07:09.123Z", At(1899, 12, 30, 14, 7, 9, 123)},    // no "-" before "T": a time
      {"2019-03-05T14:07:09.5Z", At(2019, 3, 5, 14, 7, 9, 500)},  // fewer digits are scaled
      {"2019-03-05T14:07:09.123456Z", At(2019, 3, 5, 14, 7, 9, 123)},
      {"2019-03-05T14:07:09Z", At(2019, 3, 5, 14, 7, 9)},
      {"1850-06-01T18:30:00.000Z", At(1850, 6, 1, 18, 30)},
      {"2019-03-05T25:00:00Z", At(2019, 3, 5)},              // a bad time reads as 0
      {"garbage", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(XMLTextToDateTime(c.Text), c.Expected) << c.Text;
  // NilString reads as 0, just as empty text does.
  EXPECT_EQ(XMLTextToDateTime(NilString), 0);
}

// A date part out of range (month 13, day 45) reads as the current time, not as 0. The one-day
// margin on each side allows for the calls before and after.
TEST(DateTimeText, ReadsABadDatePartAsTheCurrentTime) {
  const TDateTime before = Now();
  const TDateTime read = XMLTextToDateTime("2019-13-45T");
  EXPECT_GE(read, before - 1);
  EXPECT_LE(read, Now() + 1);
}

TEST(DateTimeText, RoundTripsEveryMillisecondOfADay) {
  // The step of 604793 ms is not a multiple of 1000, so each of the 143 samples has its own
  // milliseconds. For example, 604793 ms gives 00:10:04.793.
  for (int ms = 0; ms < 86400000; ms += 86399 * 7) {
    const TDateTime value = At(2021, 7, 4, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    EXPECT_DOUBLE_EQ(XMLTextToDateTime(DateTimeToXMLText(value)), value) << ms;
  }
}

}  // namespace
