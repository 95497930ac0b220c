/*
 * Checks the text helpers: Format's placeholder substitution and the text form of each argument
 * type, hex rendering and parsing, and UTF-8 and UTF-32 conversion with the error each rejection
 * raises. It also covers string splitting, turning day counts into calendar dates, and whether
 * clock readings in different units agree. Table-driven cases stream the input into the failure
 * message so a failing row names itself. Rejections are checked by catching Error and comparing
 * its code and text, and for hex also its first pair.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/error.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/text.h"

namespace OST {
namespace {

using ::testing::ElementsAre;

// Only the exact two characters {} form a placeholder, and a missing argument leaves {} in place.
// Extra arguments are appended, each after one space, with no space added after a format that is
// empty or already ends in one.
TEST(Format, SubstitutesInOrderAndAppendsSurplusArguments) {
  EXPECT_EQ(Format("a={} b={}", 1), "a=1 b={}");
  EXPECT_EQ(Format("x", 1, 2), "x 1 2");
  EXPECT_EQ(Format("x ", 1), "x 1");
  EXPECT_EQ(Format("", 5), "5");
  EXPECT_EQ(Format("{}{}", "a", "b"), "ab");
  EXPECT_EQ(Format("{ } {x} }{", 7), "{ } {x} }{ 7");
  EXPECT_EQ(Format("no args"), "no args");
}

TEST(ToString, TextFormsOfArgumentTypes) {
  // An unsigned 64-bit maximum prints as -1, so such values are rendered as signed. Bools print as
  // 1 and 0, and int8_t prints as a number, not a character.
  EXPECT_EQ(Format("{}", std::numeric_limits<uint64_t>::max()), "-1");
  EXPECT_EQ(Format("{} {}", true, false), "1 0");
  EXPECT_EQ(Format("{}", int8_t{-3}), "-3");
  EXPECT_EQ(Format("{}", File::MODE_CREATE_NEW), "4");
  // UTF-32 text is encoded to UTF-8, each é becoming a two-byte sequence.
  EXPECT_EQ(Format("{}", std::u32string(U"\u00e9t\u00e9")), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(Format("{}", TimeoutMs(250)), "250ms");
  // Containers print bracketed and comma-joined with no spaces, an empty one as [].
  EXPECT_EQ(Format("{}", std::vector<int>{1, 2, 3}), "[1,2,3]");
  EXPECT_EQ(Format("{}", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Format("{}", Path(U"a/b")), "a/b");
  EXPECT_EQ(Format("{}", Stat(FLAG_WRITE, 5, {}, {}, {})), "FILE_rw 5");
  // A default Stat shows as DIR with size 0 after the entry's name.
  EXPECT_EQ(Format("{}", Entry(Path(U"n"), Stat())), "n DIR 0");
}

// Lowercase, with no padding to an even count: 256 needs three digits and stays at three, while 0
// and 15 are padded to two. The prefix adds 0x in front.
TEST(HexToString, FewestDigitsButAtLeastTwo) {
  const struct {
    uint64_t value;
    bool prefix;
    const char* text;
  } cases[] = {
      {0, false, "00"},          {15, false, "0f"},  {256, false, "100"},
      {4095, false, "fff"},      {0xABC, true, "0xabc"},
      {uint64_t{1} << 56, false, "100000000000000"}, {~uint64_t{0}, false, "ffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToString(c.value, c.prefix), c.text) << c.value;
}

// Empty text and a bare prefix both parse as 0. Leading zeros do not count toward the 16-digit
// limit, so 19 digits ending in 1 give 1.
TEST(HexFromString, AcceptsLowercaseWithOptionalPrefix) {
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"0x1f", 31}, {"1f", 31}, {"", 0}, {"0x", 0}, {"ffffffffffffffff", ~uint64_t{0}}, {"0000000000000000001", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(HexFromString(c.text), c.value) << c.text;
}

// Uppercase digits, an uppercase prefix and any space are rejected as invalid, while seventeen
// significant digits overflow 64 bits and raise E_OVER. Each error carries the input as its first
// pair, named hex.
TEST(HexFromString, RefusesBadDigitsAndOverflow) {
  const struct {
    const char* text;
    uint32_t code;
    const char* message;
  } cases[] = {
      {"1F", E_INVAL, "Hex value is invalid"},
      {"0X1f", E_INVAL, "Hex value is invalid"},
      {" 1", E_INVAL, "Hex value is invalid"},
      {"1ffffffffffffffff", E_OVER, "Hex constant is too large"},
  };
  for (const auto& c : cases) {
    try {
      HexFromString(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.Code(), c.code) << c.text;
      EXPECT_EQ(e.Text(), c.message);
      EXPECT_EQ(e.Pairs().at(0), std::make_pair(std::string("hex"), std::string(c.text)));
    }
  }
}

TEST(Utf8To32, DecodesSequencesAndRefusesInvalidOnes) {
  EXPECT_EQ(string8to32("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), std::u32string(U"a\u00e9\u20ac\U0001F600"));
  // Both strings are built with explicit lengths because the input starts with a NUL, where a
  // plain literal would end. The edges are 0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF and 0xE000.
  EXPECT_EQ(string8to32(std::string("\x00\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80", 15)),
            std::u32string(U"\0\x7f\x80\x7ff\x800\xd7ff\xe000", 7));  // the edges of each length
  // The first and last four-byte values, 0x10000 and the 0x10FFFF maximum.
  EXPECT_EQ(string8to32("\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"), std::u32string(U"\U00010000\U0010FFFF"));
  // First rows: a lone continuation byte, a five-byte lead, a sequence cut short, a lead followed
  // by a non-continuation byte, and a four-byte form just past 0x10FFFF, which has its own
  // message.
  const struct {
    std::string bytes;
    const char* message;
  } refused[] = {
      {"\x80", "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xf8\x80\x80\x80\x80", "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xe2\x82", "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xc3x", "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xf4\x90\x80\x80", "Could not convert UTF-8 code beyond 0x10FFFF to UTF-32"},
      // Overlong forms: '/' as C0 AF and E0 80 AF, NUL as C0 80, U+FFFF in
      // four bytes; and encoded surrogates.
      {"a\xc0\xaf"
       "b",
       "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xe0\x80\xaf", "Could not convert invalid UTF-8 sequence to UTF-32"},
      {std::string("\xc0\x80", 2), "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xc1\xbf", "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xe0\x9f\xbf", "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xf0\x8f\xbf\xbf", "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xed\xa0\x80", "Could not convert invalid UTF-8 sequence to UTF-32"},
      {"\xed\xbf\xbf", "Could not convert invalid UTF-8 sequence to UTF-32"},
  };
  // Every rejection, whatever its message, has the code E_INVAL.
  for (const auto& c : refused) {
    try {
      string8to32(c.bytes);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.Code(), E_INVAL);
      EXPECT_EQ(e.Text(), c.message);
    }
  }
}

TEST(Utf32To8, EncodesAndRefusesSurrogatesAndLargeValues) {
  // NUL encodes as a single zero byte, not an overlong form.
  EXPECT_EQ(string32to8(std::u32string(1, U'\0')), std::string(1, '\0'));
  EXPECT_EQ(string32to8(U"\U0010FFFF"), "\xf4\x8f\xbf\xbf");
  // Surrogate halves and values past 0x10FFFF are refused with different texts.
  const struct {
    char32_t cp;
    const char* message;
  } refused[] = {
      {0xD800, "Could not convert invalid symbols from range [0xD800,0xDFFF] to UTF-8"},
      {0xDFFF, "Could not convert invalid symbols from range [0xD800,0xDFFF] to UTF-8"},
      {0x110000, "Could not convert UTF-32 code beyond 0x10FFFF to UTF-8"},
  };
  for (const auto& c : refused) {
    try {
      string32to8(std::u32string(1, c.cp));
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), c.message);
    }
  }
}

// The one encoder, at each length's first and last code point; the buffer
// form stops with E_NOSPC when a character would not fit whole.
TEST(Utf32To8, EncodesEachLengthAtItsBoundsAndRespectsTheBuffer) {
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x7F, "\x7f"},           {0x80, "\xc2\x80"},       {0x7FF, "\xdf\xbf"},      {0x800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"}, {0xE000, "\xee\x80\x80"}, {0xFFFF, "\xef\xbf\xbf"}, {0x10000, "\xf0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    char bytes[kUtf8MaxBytes];
    // EncodeUtf8 returns the count of bytes it wrote, which sets the length of the string built
    // from the buffer.
    EXPECT_EQ(std::string(bytes, EncodeUtf8(c.cp, bytes)), c.bytes) << std::hex << static_cast<uint32_t>(c.cp);
    // The string form must give the same bytes as the one-character encoder.
    EXPECT_EQ(string32to8(std::u32string(1, c.cp)), c.bytes);
  }
  // a takes one byte and é two. With three bytes the text fits exactly and the return is the byte
  // count; with two, é would not fit whole, so the call raises E_NOSPC.
  const std::u32string text = U"a\u00e9";
  char buffer[3];
  EXPECT_EQ(convertUtf32ToUtf8(text.data(), text.size(), buffer, 3), 3u);
  try {
    convertUtf32ToUtf8(text.data(), text.size(), buffer, 2);
    ADD_FAILURE() << "no error for a buffer one byte short";
  } catch (const Error& e) {
    EXPECT_EQ(e.Code(), E_NOSPC);
    EXPECT_EQ(e.Text(), "Destination buffer is full");
  }
}

// Each character of the separator argument splits on its own, so ",;" splits at both. Empty pieces
// are kept, and an empty input gives one empty piece.
TEST(SplitString, KeepsEmptyPieces) {
  EXPECT_THAT(SplitString("a  b", " "), ElementsAre("a", "", "b"));
  EXPECT_THAT(SplitString("", " "), ElementsAre(""));
  EXPECT_THAT(SplitString(",a,", ","), ElementsAre("", "a", ""));
  EXPECT_THAT(SplitString("a;b,c", ",;"), ElementsAre("a", "b", "c"));
}

// Month and day are zero-based. 11016 lands on the leap day of 2000 as month 1, day 28, and one
// day later rolls over to month 2, day 0. -1 goes back to month 11, day 30 of 1969.
TEST(DaysToDate, ConvertsDaysSinceEpoch) {
  const struct {
    int64_t days;
    int year, month, day;
  } cases[] = {
      {0, 1970, 0, 0}, {11016, 2000, 1, 28}, {11017, 2000, 2, 0}, {19753, 2024, 0, 30}, {-1, 1969, 11, 30},
  };
  for (const auto& c : cases) {
    int year, month, day;
    DaysToDate(c.days, year, month, day);
    EXPECT_EQ(year, c.year) << c.days;
    EXPECT_EQ(month, c.month) << c.days;
    EXPECT_EQ(day, c.day) << c.days;
  }
}

TEST(CurrentTime, UnitsAgree) {
  // Read finest unit first, so each later, coarser reading is equal or later and the divided
  // comparisons hold even when a unit boundary falls between reads. The last check bounds the gap
  // at one second.
  const int64_t us = CurrentTimeUs();
  const int64_t ms = CurrentTimeMs();
  const int64_t s = CurrentTime().value;
  // Rules out a clock left at zero.
  EXPECT_GT(s, 1600000000);
  EXPECT_LE(us / 1000, ms);
  EXPECT_LE(ms / 1000, s);
  EXPECT_LE(s - us / 1000000, 1);
}

}  // namespace
}  // namespace OST
