/*
 * Checks Options::ParseArgs. It covers combined flags, values attached to an option or given in a
 * later argument, the rule that the last suffix option wins, log sizes read the way stoi reads
 * them, and the refused inputs with their error text and first detail pair. It also checks that
 * log switches act in argument order and that ShowUsage prints the expected usage text. Log
 * switches are global, so each test resets them on both sides.
 */
#include "options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "util/test_streams.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { TEST_ResetLogSwitches(); }
  void TearDown() override { TEST_ResetLogSwitches(); }

  void Parse(std::vector<const char*> args) {
    // The program name is put in front as argv[0], since ParseArgs is called with a full argv.
    args.insert(args.begin(), "ostreld");
    options_.ParseArgs(static_cast<int>(args.size()), args.data());
  }

  // Parses and returns the error, failing the test when there is none.
  Error ParseError(std::vector<const char*> args) {
    try {
      Parse(std::move(args));
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    // After ADD_FAILURE, an E_OK placeholder is returned so that the calling test can go on.
    return Error(E_OK, "");
  }

  testutil::CapturedLog log_;
  Options options_;
};

TEST_F(OptionsTest, Defaults) {
  // 134217728 is 128 × 1024 × 1024.
  EXPECT_EQ(options_.logSize, 134217728);
  EXPECT_FALSE(options_.foreground);
  EXPECT_EQ(options_.suffixMode, PLAIN_NAME);
  EXPECT_TRUE(options_.configFile.empty());
}

TEST_F(OptionsTest, CombinedFlagsAndValues) {
  Parse({"-fv", "-c", "a.json", "-m", "/mnt"});
  EXPECT_TRUE(options_.foreground);
  EXPECT_TRUE(LogOn(197));
  EXPECT_FALSE(LogOn(198));
  EXPECT_EQ(options_.configFile, "a.json");
  EXPECT_EQ(options_.mountPoint, "/mnt");
}

TEST_F(OptionsTest, ValueInSameArgumentAndPendingValue) {
  // "-ca.json" carries its value inside the same argument, while "-r" takes the following "node".
  Parse({"-ca.json", "-S", "-L", "-M", "-r", "node"});
  EXPECT_EQ(options_.configFile, "a.json");
  EXPECT_TRUE(options_.mountLoopback);
  EXPECT_TRUE(options_.local);
  EXPECT_TRUE(options_.isConfigServer);
  EXPECT_EQ(options_.rootNode, "node");

  Options other;
  // "-c" has no value of its own here. "-f" is still parsed as a flag, and "config.json" then
  // fills the value that -c left pending.
  const char* args[] = {"ostreld", "-c", "-f", "config.json"};
  other.ParseArgs(4, args);
  EXPECT_TRUE(other.foreground);
  EXPECT_EQ(other.configFile, "config.json");
}

TEST_F(OptionsTest, LastSuffixOptionWins) {
  Parse({"-A", "-a"});
  // -a sets ONLY_SUFFIX and -A sets ADD_SUFFIX, and whichever comes later overwrites the other.
  EXPECT_EQ(options_.suffixMode, ONLY_SUFFIX);
  Options other;
  const char* args[] = {"ostreld", "-a", "-A"};
  other.ParseArgs(3, args);
  EXPECT_EQ(other.suffixMode, ADD_SUFFIX);
}

TEST_F(OptionsTest, LogSizeReadLikeStoi) {
  // As with stoi, trailing characters are ignored ("1k" gives 1), and leading spaces and a sign
  // are accepted (" -20" gives -20).
  Parse({"-s", "1k"});
  EXPECT_EQ(options_.logSize, 1);
  Parse({"-s", " -20"});
  EXPECT_EQ(options_.logSize, -20);
}

TEST_F(OptionsTest, Refusals) {
  // Each case gives the arguments after the program name, the expected error text, and the
  // expected first detail pair. A null name means the case only checks that the first pair is
  // "in".
  const struct {
    std::vector<const char*> args;
    const char* message;
    const char* detailName;
    const char* detailValue;
  } cases[] = {
      {{"-c"}, "Missing value for option", "option", "c"},
      {{"-x"}, "Unexpected option", "option", "x"},
      {{"-fx"}, "Unexpected option", "option", "x"},
      {{"-:"}, "Unexpected option", "option", ":"},
      {{"--help"}, "Long options are not supported", nullptr, nullptr},
      {{"extra"}, "Unexpected parameter", "parameter", "extra"},
      {{"-"}, "Unexpected parameter", "parameter", "-"},
      {{"-s", "abc"}, "Invalid log size option", "value", "abc"},
      {{"-s", "2147483648"}, "Invalid log size option", "value", "2147483648"},
      {{"-D", "2000"}, "Logging category out of range", "category", "2000"},
  };
  for (const auto& c : cases) {
    // A fresh Options object is used for each case, so values from an earlier case cannot carry
    // over.
    Options fresh;
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "ostreld");
    try {
      fresh.ParseArgs(static_cast<int>(args.size()), args.data());
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.Code(), E_INVAL);
      EXPECT_EQ(e.Text(), c.message);
      const auto pairs = e.Pairs();
      if (c.detailName) {
        // 2147483648 is one past INT_MAX, so it is refused instead of wrapping.
        EXPECT_EQ(pairs.at(0), std::make_pair(std::string(c.detailName), std::string(c.detailValue)));
      } else {
        EXPECT_EQ(pairs.at(0).first, "in");
      }
    }
  }
}

TEST_F(OptionsTest, OptionsLogTheirValuesInCategory130) {
  // "-D 130" comes first, so the options after it log their values.
  Parse({"-D", "130", "-f", "-c", "x.json"});
  EXPECT_TRUE(log_.HasLineEndingWith(" foreground=1"));
  EXPECT_TRUE(log_.HasLineEndingWith(" configFile=x.json"));
}

TEST_F(OptionsTest, LogSwitchesActInOrder) {
  // With -D before -v, no "Enabled log category 105" line appears. In the reversed order, the line
  // is logged, so each switch acts in the order it was given.
  Parse({"-D", "105", "-v"});
  EXPECT_TRUE(LogOn(105));
  EXPECT_FALSE(log_.HasLineEndingWith("Enabled log category 105"));
  TEST_ResetLogSwitches();
  Options other;
  const char* args[] = {"ostreld", "-v", "-D", "105"};
  other.ParseArgs(4, args);
  EXPECT_TRUE(log_.HasLineEndingWith("Enabled log category 105"));
}

TEST(ShowUsage, WritesTwentyEightLinesToConsole) {
  testutil::CapturedConsole console;
  ShowUsage();
  const auto lines = console.Lines();
  // The usage text is checked in full by its line count, with spot checks of the header, the usage
  // line, one wrapped description line and the last line.
  ASSERT_THAT(lines, SizeIs(28));
  EXPECT_THAT(lines[0], HasSubstr("Ostrel private P2P network ["));
  EXPECT_EQ(lines[1], "Usage: ostreld -c configFile -m mountPoint [options]");
  EXPECT_EQ(lines[12], "               Unique timestamp-based name is used in case path is a ");
  EXPECT_EQ(lines[27], "                 level is set");
}

}  // namespace
}  // namespace OST
