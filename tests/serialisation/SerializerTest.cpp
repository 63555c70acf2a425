// The typed operations of the serializer base, exercised through an XML element.
#include <gtest/gtest.h>

#include <cmath>

#include "serialisation/SystemXML.h"

namespace {

// Each value written here is the nil of its type, or a zero date or time, so no child is added and
// the element stays empty.
TEST(Serializer, LeavesNilValuesOutOfTheXML) {
  TXMLElement element("R");
  element.WriteString("S", NilString);
  element.WriteInteger("I", NilInteger);
  element.WriteBoolean("B", NilBoolean);
  element.WriteFloat("F", static_cast<float>(NilReal));
  element.WriteDouble("D", NilReal);
  element.WriteDouble("D2", -1.1700000000000001e38);  // prints the same as NilReal
  element.WriteDateTime("T", 0);
  element.WriteDate("DA", 0);
  element.WriteTime("TI", 0);
  EXPECT_EQ(element.ChildCount(), 0);
}

// Booleans are written as "true" and "false", and reals in their shortest form with an upper-case
// exponent, as in 1.5e20 giving "1.5E20".
TEST(Serializer, WritesTypedValuesAsText) {
  TXMLElement element("R");
  element.WriteInteger("I", -42);
  element.WriteBoolean("T", 1);
  element.WriteBoolean("F", 0);
  // The float is printed from its own precision, so 0.1f gives "0.1" and not the longer digits of
  // the widened double.
  element.WriteFloat("S", 0.1f);
  element.WriteDouble("D", 1.5e20);
  element.WriteDouble("E", -2.5e-7);
  element.WriteInt64("L", INT64_MIN);
  element.WriteCurrency("C", 12.5);
  element.WriteString("Empty", "");
  EXPECT_EQ(element.GetProperty_ChildData("I"), "-42");
  EXPECT_EQ(element.GetProperty_ChildData("T"), "true");
  EXPECT_EQ(element.GetProperty_ChildData("F"), "false");
  EXPECT_EQ(element.GetProperty_ChildData("S"), "0.1");
  EXPECT_EQ(element.GetProperty_ChildData("D"), "1.5E20");
  EXPECT_EQ(element.GetProperty_ChildData("E"), "-2.5E-7");
  EXPECT_EQ(element.GetProperty_ChildData("L"), "-9223372036854775808");
  EXPECT_EQ(element.GetProperty_ChildData("C"), "12.5");
  // An empty string is not nil, so its child exists even though it holds no text.
  ASSERT_NE(element.GetProperty_Children("Empty"), nullptr);
}

// Reads leave the caller's field as it was when the child is empty or absent, but a child whose
// text is NilString sets the nil value of the field's type.
TEST(Serializer, EmptyTextLeavesFieldsUnchangedAndNilTextSetsTheNilValue) {
  TXMLElement element("R");
  element.AddChild("Empty");
  element.AddChild("Nil", NilString);
  int32_t i = 7;
  TBoolean b = 1;
  float f = 2;
  double d = 3;
  int64_t l = 4;
  TCurrency c = 5;
  int e = 2;
  // Both an element with no text and a name with no element must leave every field unchanged.
  for (const char* name : {"Empty", "Missing"}) {
    element.ReadInteger(name, i);
    element.ReadBoolean(name, b);
    element.ReadFloat(name, f);
    element.ReadDouble(name, d);
    element.ReadInt64(name, l);
    element.ReadCurrency(name, c);
    element.ReadEnum(name, e, "a|b|c");
  }
  EXPECT_EQ(i, 7);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(f, 2);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(l, 4);
  EXPECT_EQ(c, 5);
  EXPECT_EQ(e, 2);
  element.ReadInteger("Nil", i);
  element.ReadBoolean("Nil", b);
  element.ReadFloat("Nil", f);
  element.ReadDouble("Nil", d);
  EXPECT_EQ(i, NilInteger);
  EXPECT_EQ(b, NilBoolean);
  EXPECT_EQ(f, static_cast<float>(NilReal));
  EXPECT_EQ(d, NilReal);
  // Unlike the numeric fields, a missing date-time is reset to 0 and not left at 99.
  TDateTime t = 99;
  element.ReadDateTime("Missing", t);
  EXPECT_EQ(t, 0);
}

// One source text and the value each of the three reads is expected to give from it.
struct TTextCase {
  const char* Text;
  int32_t Integer;
  TBoolean Boolean;
  double Double;
};

// Unparsable text yields 0 without an exception; surrounding blanks and a leading "+" are
// accepted; only "1" and the exact lower-case "true" read as boolean 1; "2.5" and "99999999999"
// give integer 0, while the double read keeps their values.
TEST(Serializer, ConvertsTextLenientlyWithoutRaising) {
  const TTextCase cases[] = {
      {"12", 12, 0, 12},   {" -3 ", -3, 0, -3},  {"abc", 0, 0, 0},        {"1", 1, 1, 1},
      {"true", 0, 1, 0},   {"True", 0, 0, 0},    {"TRUE", 0, 0, 0},       {"2.5", 0, 0, 2.5},
      {"1E3", 0, 0, 1000}, {"+7", 7, 0, 7},      {"99999999999", 0, 0, 99999999999.0},
  };
  for (const auto& c : cases) {
    TXMLElement element("R");
    element.AddChild("V", c.Text);
    // These start values differ from every expected result, so a read that left the field
    // untouched would fail.
    int32_t i = -1;
    TBoolean b = 9;
    double d = -1;
    element.ReadInteger("V", i);
    element.ReadBoolean("V", b);
    element.ReadDouble("V", d);
    EXPECT_EQ(i, c.Integer) << c.Text;
    EXPECT_EQ(b, c.Boolean) << c.Text;
    EXPECT_DOUBLE_EQ(d, c.Double) << c.Text;
  }
}

// Enums are written as the name at their ordinal, and an ordinal past the end (7 of 3 names)
// writes the last name; the name read back is matched case-sensitively, and an unknown name gives
// ordinal 0.
TEST(Serializer, WritesAndReadsEnumerationsByMemberName) {
  constexpr std::string_view names = "ttPublic|ttUser|ttGroup";
  TXMLElement element("R");
  element.WriteEnum("A", 1, names);
  element.WriteEnum("Beyond", 7, names);
  element.AddChild("Wrong", "TTUSER");
  EXPECT_EQ(element.GetProperty_ChildData("A"), "ttUser");
  EXPECT_EQ(element.GetProperty_ChildData("Beyond"), "ttGroup");
  int ordinal = 2;
  element.ReadEnum("A", ordinal, names);
  EXPECT_EQ(ordinal, 1);
  element.ReadEnum("Wrong", ordinal, names);
  EXPECT_EQ(ordinal, 0);
}

// The name "_listitem_" addresses the element's own text rather than a child, so both the write
// and the read go to the element data.
TEST(Serializer, ListItemNameIsTheElementsOwnText) {
  TXMLElement element("item");
  element.WriteString("_listitem_", "value");
  EXPECT_EQ(element.Getproperty_ElementData(), "value");
  EXPECT_EQ(element.ReadString("_listitem_"), "value");
  EXPECT_EQ(element.ChildCount(), 0);
}

}  // namespace
