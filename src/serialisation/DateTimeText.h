// Date-time values (days since 1899-12-30, fraction = time of day) and their XML texts:
// "yyyy-mm-ddThh:nn:ss.zzzZ", "yyyy-mm-ddT" and "hh:nn:ss.zzzZ", written and read both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A date-time: whole days since 1899-12-30 plus the time of day as a fraction. 0 means "not set".
using TDateTime = double;

enum TDateTimeFormat { dtf_datetime, dtf_date, dtf_time };

// Calendar parts of a date-time (Milliseconds 0..999).
struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// EncodeDate and EncodeTime return false (and leave AValue alone) for out-of-range parts.
bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& AValue);
bool TryEncodeTime(int AHour, int AMinute, int ASecond, int AMillisecond, TDateTime& AValue);
// Combines a date and a time of day the way the calendar does for dates before 1899-12-30 too.
TDateTime ComposeDateTime(TDateTime ADate, TDateTime ATime);
TDateTimeParts DecodeDateTime(TDateTime AValue);
TDateTime EncodeDateTime(const TDateTimeParts& AParts);  // parts must be valid
// The current local date and time.
TDateTime Now();

// The XML text of AValue in the given form; a zero value gives an empty text. Values are
// written as stored with "Z" appended: no time-zone conversion.
std::string DateTimeToXMLText(TDateTime AValue, TDateTimeFormat AFormat = dtf_datetime);
// Reads an XML date, time or date-time text (the form is recognised from the text). An empty or
// NilString text, and any text that fails to convert, reads as 0, except that a date part that
// cannot be converted reads as the current local time.
TDateTime XMLTextToDateTime(std::string_view AText);
