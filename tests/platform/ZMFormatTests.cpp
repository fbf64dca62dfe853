/*
 * Compares formatted text with what each directive should give, then covers the two ways a format
 * could go wrong: argument text taken for directives, and directives that have no argument or are
 * unknown.
 */
#include "platform/ZMFormat.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(ZMFormat, DirectivesTable) {
  const ZMObject dictionary(ZMDictionary{{"a", 1}});
  const ZMObject nil;
  // The argument's own type counts, not the directive's length: %d prints a full 64-bit value, and
  // %f takes the integer 15 as 15.000000. A null C string and a nil object both print as (null).
  // With %.0f, 2.5 lies halfway and goes to the even 2.
  const std::pair<std::string, std::string> cases[] = {
      {ZMFormat("plain"), "plain"},
      {ZMFormat("100%%"), "100%"},
      {ZMFormat("%@", ZMObject("text")), "text"},
      {ZMFormat("%@", nil), "(null)"},
      {ZMFormat("%@", dictionary), "{\n    a = 1;\n}"},
      {ZMFormat("%@", std::string("s")), "s"},
      {ZMFormat("%@", 7), "7"},
      {ZMFormat("%s and %s", "a", std::string("b")), "a and b"},
      {ZMFormat("%s", static_cast<const char*>(nullptr)), "(null)"},
      {ZMFormat("%d %ld %lld", -1, 2L, 3LL), "-1 2 3"},
      {ZMFormat("%llu", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {ZMFormat("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {ZMFormat("%f", 5.0), "5.000000"},
      {ZMFormat("%f", 15), "15.000000"},
      {ZMFormat("%.4f", 1.23456), "1.2346"},
      {ZMFormat("%.0f", 2.5), "2"},
      {ZMFormat("%f", -0.5), "-0.500000"},
      {ZMFormat("%e", 1500.0), "1.500000e+03"},
      {ZMFormat("%g", 0.0001), "0.0001"},
      {ZMFormat("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {ZMFormat("%+d % d", 5, 5), "+5  5"},
      {ZMFormat("%x %X %#x %o", 255, 255, 255, 8), "ff FF 0xff 10"},
      {ZMFormat("%.2s", "abc"), "ab"},
      {ZMFormat("%8.3f", 3.14159), "   3.142"},
      {ZMFormat("%c", 65), "A"},
      {ZMFormat("%ld of %@", 1L, ZMObject("\xE2\x88\x9E")), "1 of \xE2\x88\x9E"},
      {ZMFormat("(%ld of %@)", 2L, std::string("2")), "(2 of 2)"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(ZMFormat, ArgumentTextIsNeverReadAsAFormat) {
  EXPECT_EQ(ZMFormat("%@", ZMObject("100% %d %@ %s")), "100% %d %@ %s");
  // The inserted text is not scanned again, so its directives come out as plain characters.
  const std::string once = ZMFormat("WARNING - %@", ZMObject("%f%n%s"));
  EXPECT_EQ(once, "WARNING - %f%n%s");
}

TEST(ZMFormat, DirectivesWithoutArgumentsOrUnknownStandAsWritten) {
  EXPECT_EQ(ZMFormat("%@ and %d"), "%@ and %d");
  // The one argument fills the first directive, and the second stays as text.
  EXPECT_EQ(ZMFormat("%d %d", 1), "1 %d");
  EXPECT_EQ(ZMFormat("%k %", 1), "%k %");
  // In C's printf, %n stores a count through a pointer; here it is left as text even with an
  // argument at hand.
  EXPECT_EQ(ZMFormat("%n", 1), "%n");
}

}  // namespace
