/*
 * Pins down how the error type behaves: numeric codes render as names, codes map to and from POSIX
 * errno values, and FullText lays out the code, the text and the key–value pairs and shortens long
 * values. It also checks how the OST_THROW and OST_TRAIL macros add in pairs as an error passes up
 * through functions. Most cases are tables walked in a loop, with the input streamed into the
 * failure message so a mismatch names its row. The trail cases build small call chains, and what
 * they check is the order in which functions throw and pass the error on.
 */
#include "core/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "io/fixed_buffer.h"
#include "io/string_writer.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Rows cover names spelled with and without the extra E of the POSIX constant, E_EPROTOTYPE beside
// E_NOTSOCK, so a rename of either kind fails here.
TEST(ErrorCodeText, NamesCodesAndOddities) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, "E_OK"},
      {1002, "E_NOENT"},
      {1022, "E_SEEK"},
      {1033, "E_TOOLONG"},
      {1035, "E_UNKNOWN"},
      {2005, "E_EPROTOTYPE"},
      {2006, "E_NOTSOCK"},
      {2007, "E_ENOPROTOOPT"},
      {2022, "E_EHOSTUNREACH"},
      {3001, "E_PARSE"},
      {4000, "E_UNKNOWN"},
      {9999, "E_OVER"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error::CodeText(c.code), c.text) << c.code;
}

// Codes with no POSIX counterpart all fall back to EOVERFLOW: E_OK, E_PARSE, E_OVER and the
// unnamed 5555. So for these rows Errno() never yields 0.
TEST(ErrorErrno, CodesMapToPosixValues) {
  const struct {
    uint32_t code;
    int value;
  } cases[] = {
      {E_NOENT, ENOENT}, {E_SEEK, ESPIPE},        {E_TOOLONG, ENAMETOOLONG}, {E_EHOSTUNREACH, EHOSTUNREACH},
      {E_OK, EOVERFLOW}, {E_PARSE, EOVERFLOW},    {E_OVER, EOVERFLOW},       {5555, EOVERFLOW},
      {E_ACCES, EACCES}, {E_MFILE, EMFILE},       {E_NOTSOCK, ENOTSOCK},     {E_TIMEDOUT, ETIMEDOUT},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.code, "x").Errno(), c.value) << c.code;
}

// The mapping is many-to-one: ENOTDIR and EISDIR both become E_NOENT. Values with no row of their
// own, 0 and negatives among them, become E_OVER.
TEST(ErrnoToCode, MapsNamedAndUnnamedValues) {
  const struct {
    int value;
    uint32_t code;
  } cases[] = {
      {ENOENT, E_NOENT}, {ENOTDIR, E_NOENT}, {EISDIR, E_NOENT}, {ENOTTY, E_INVAL}, {EDOM, E_RANGE},
      {ELOOP, E_OVER},   {ETIME, E_OVER},    {0, E_OVER},       {-5, E_OVER},      {ENAMETOOLONG, E_TOOLONG},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoToCode(c.value), c.code) << c.value;
}

// ErrnoText gives nullptr for a value it cannot name, and ErrnoToText turns that case into the
// decimal number.
TEST(ErrnoText, NamesKnownValuesAndPrintsOthersInDecimal) {
  EXPECT_STREQ(ErrnoText(ENOENT), "ENOENT");
  EXPECT_STREQ(ErrnoText(ELOOP), "ELOOP");
  EXPECT_EQ(ErrnoText(0), nullptr);
  EXPECT_EQ(ErrnoToText(0), "0");
  EXPECT_EQ(ErrnoToText(EOPNOTSUPP), "EOPNOTSUPP");
  // Where the platform gives ENOTSUP and EOPNOTSUPP one value, the check just above already covers
  // it. Otherwise ENOTSUP has no name of its own and must print in decimal.
  if (ENOTSUP != EOPNOTSUPP) {
    EXPECT_EQ(ErrnoToText(ENOTSUP), std::to_string(ENOTSUP));
  }
}

// Each pair follows as key: "value" in insertion order, joined by the separator and a space. The
// quote inside /a"b is copied as is, not escaped.
TEST(ErrorFullText, RendersCodeTextAndPairsInOrderWithoutEscaping) {
  Error e(E_NOENT, "Could not get file stat");
  // Add returns the error itself, which is what lets the calls chain.
  e.Add("function", "stat").Add("errno", "ENOENT").Add("path", "/a\"b");
  EXPECT_EQ(e.FullText(','),
            "Code: E_NOENT, Text: \"Could not get file stat\", function: \"stat\", errno: \"ENOENT\", path: \"/a\"b\"");
  EXPECT_EQ(Error(E_INVAL, "x").FullText(','), "Code: E_INVAL, Text: \"x\"");
}

// Values and the text are cut at 256 bytes, backed off to the start of a UTF-8 sequence, and the
// marker gives the size of the whole value. The 256-byte exact is kept whole. huge keeps only its
// 255 x's, because a 256-byte cut would end after the first byte of the two-byte sequence.
TEST(ErrorFullText, CutsLongValuesAtASequenceBoundaryAndMarksTheCut) {
  const std::string exact(256, 'v');
  const std::string huge = std::string(255, 'x') + "\xc3\xa9" + std::string(10 * 1024 * 1024, 'y');
  Error e(E_INVAL, "Unknown field");
  e.Add("field", "name").Add("value", huge).Add("exact", exact).Add("after", "kept");
  const std::string full = e.FullText(',');
  // The cut falls inside the two-byte "\xc3\xa9": the whole sequence goes.
  EXPECT_EQ(full, "Code: E_INVAL, Text: \"Unknown field\", field: \"name\", value: \"" + std::string(255, 'x') +
                      "...[cut, " + std::to_string(huge.size()) + " bytes]\", exact: \"" + exact +
                      "\", after: \"kept\"");
  EXPECT_EQ(e.Pairs().at(1).second, huge) << "the error itself keeps the whole value";

  // The text obeys the same limit: 1000 t's keep 256 of them, and the marker names all 1000 bytes.
  Error longText(E_IO, std::string(1000, 't'));
  EXPECT_EQ(longText.FullText(','), "Code: E_IO, Text: \"" + std::string(256, 't') + "...[cut, 1000 bytes]\"");
}

// Copy construction is expected to take the pairs and the what() text out of the source rather
// than duplicate them. Duplicate keys such as the two a pairs keep their order in the copy.
TEST(ErrorCopy, MovesDetailsAndLeavesSourceEmpty) {
  Error source(E_ACCES, "denied");
  source.Add("a", "1").Add("b", "2").Add("a", "3");
  Error copy(source);
  EXPECT_EQ(copy.Code(), E_ACCES);
  EXPECT_EQ(copy.Text(), "denied");
  EXPECT_THAT(copy.Pairs(), ElementsAre(Pair("a", "1"), Pair("b", "2"), Pair("a", "3")));
  EXPECT_TRUE(source.Pairs().empty());
  EXPECT_STREQ(source.what(), "");
}

// The code follows from the errno value, ENOENT giving E_NOENT, and the failed function and the
// errno name are recorded as pairs.
TEST(Errno, BuildsErrorOfFailedCall) {
  const Error e = Errno("Could not open file", "open", ENOENT);
  EXPECT_EQ(e.Code(), E_NOENT);
  EXPECT_THAT(e.Pairs(), ElementsAre(Pair("function", "open"), Pair("errno", "ENOENT")));
  // Without the third argument the global errno is read, so it is set just before the call.
  errno = EACCES;
  EXPECT_EQ(Errno("x", "chmod").Code(), E_ACCES);
}

// The path pair is added before OST_THROW records the throw site, so it comes first among the
// pairs.
void Inner() { OST_THROW(Error(E_NOENT, "missing").Add("path", "p")); }

// A function-try-block whose OST_TRAIL handler adds an in pair naming Outer; the error still
// reaches the caller, as the catch below shows.
void Outer() try { Inner(); }
OST_TRAIL

TEST(ErrorTrail, ThrowSiteAndPassThroughAddInPairsInnermostFirst) {
  try {
    Outer();
    FAIL() << "no error";
  } catch (const Error& e) {
    // Expected order: the pair added before the throw, then Inner's throw site, then Outer's trail
    // entry. Each in value begins with the file's base name and a colon.
    const auto pairs = e.Pairs();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], std::make_pair(std::string("path"), std::string("p")));
    EXPECT_EQ(pairs[1].first, "in");
    EXPECT_THAT(pairs[1].second, StartsWith("error_test.cc:"));
    EXPECT_THAT(pairs[1].second, HasSubstr(":Inner"));
    EXPECT_THAT(pairs[2].second, HasSubstr(":Outer"));
  }
}

// ---- each function named once ----

// The `in` pairs' function names, innermost first.
std::vector<std::string> TrailOf(const std::function<void()>& action) {
  // Stays empty if action returns without throwing. ADD_FAILURE records that and carries on, which
  // FAIL could not do in a function that returns a value.
  std::vector<std::string> names;
  try {
    action();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    for (const auto& [name, value] : e.Pairs()) {
      // The name is whatever follows the last colon, so the file and line are dropped.
      if (name == "in") names.push_back(value.substr(value.rfind(':') + 1));
    }
  }
  return names;
}

// Both throws and carries a trail, yet the test expects one entry: the trail handler adds nothing
// for the function that recorded the throw site.
void LeafWithTrail() try { OST_THROW(Error(E_INVAL, "own")); }
OST_TRAIL

void CallsLeafWithTrail() try { LeafWithTrail(); }
OST_TRAIL

void ThrowsOrPasses(bool own) try {
  if (own) OST_THROW(Error(E_INVAL, "own"));
  Inner();
}
OST_TRAIL

void Recurse(int levels) try {
  // Recurse(2) throws at depth 0 and then passes through two more calls of itself. The three
  // expected entries show that repeats of one name are kept when they come from different calls.
  if (levels == 0) OST_THROW(Error(E_INVAL, "bottom"));
  Recurse(levels - 1);
}
OST_TRAIL

// Two functions of one name in one file: the trail tells them apart.
struct First {
  // Shares the file and the short name Run with Second::Run, and both appear in the trail, so
  // telling them apart does not rest on the short name alone.
  static void Run() try { OST_THROW(Error(E_INVAL, "first")); }
  OST_TRAIL
};
struct Second {
  static void Run() try { First::Run(); }
  OST_TRAIL
};

TEST(ErrorTrail, EachFunctionIsNamedOncePerCall) {
  EXPECT_THAT(TrailOf(LeafWithTrail), ElementsAre("LeafWithTrail"));
  EXPECT_THAT(TrailOf(CallsLeafWithTrail), ElementsAre("LeafWithTrail", "CallsLeafWithTrail"));
  EXPECT_THAT(TrailOf([] { ThrowsOrPasses(true); }), ElementsAre("ThrowsOrPasses"));
  EXPECT_THAT(TrailOf([] { ThrowsOrPasses(false); }), ElementsAre("Inner", "ThrowsOrPasses"));
  EXPECT_THAT(TrailOf([] { Recurse(2); }), ElementsAre("Recurse", "Recurse", "Recurse"));
  EXPECT_THAT(TrailOf(Second::Run), ElementsAre("Run", "Run"));
}

TEST(ErrorTrail, AnErrorLoadedFromTheWireIsNamedByEveryFunctionHere) {
  // The throw site is not part of the wire form: a function of the same
  // name on this side is named even right after the load.
  Error sent(E_NOENT, "remote");
  sent.AddThrowSite("x.cc", 1, "Remote", "void Remote()");
  std::string bytes;
  StringWriter writer(bytes);
  sent.StoreTo(writer);

  // Starts with a stale throw site of its own. LoadFrom replaces the pairs, so the line-5 entry is
  // gone, and the expectation shows that it does not stop AddTrail from naming Remote.
  Error loaded(E_OK, "");
  loaded.AddThrowSite("x.cc", 5, "Remote", "void Remote()");  // a stale throw site
  FixedBufferReader reader(bytes.data(), static_cast<int64_t>(bytes.size()));
  loaded.LoadFrom(reader);
  loaded.AddTrail("x.cc", 2, "Remote", "void Remote()");
  EXPECT_THAT(loaded.Pairs(), ElementsAre(Pair("in", "x.cc:1:Remote"), Pair("in", "x.cc:2:Remote")));
}

// The object-gone error is E_BADF with a fixed text, the same pair a revoked FileLink reports.
TEST(ThrowBadObjectException, ThrowsBadfObjectDoesntExist) {
  try {
    ThrowBadObjectException();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Code(), E_BADF);
    EXPECT_EQ(e.Text(), "Object doesn't exist");
  }
}

}  // namespace
}  // namespace OST
