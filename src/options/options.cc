/*
 * Maps each letter that GetOpt::Parse delivers onto a field of Options, logging the new value
 * under kOptionsLog; -v and -D go straight to the logging calls, and anything else throws E_INVAL.
 * Also builds the release strings and the usage text.
 */
#include "options/options.h"

#include "core/error.h"
#include "core/log.h"

namespace OST {
namespace {
constexpr int kOptionsLog = 130;
}  // namespace

// Letters followed by ':' take a value: c, m, l, s, D and r; the others are flags.
void Options::ParseArgs(int argc, const char* const* argv) try {
  // Each letter appears once more than needed; that changes nothing.
  Parse(argc, argv, "aASc:m:Lfvl:s:D:Mr:fvMr:");
}
OST_TRAIL

void Options::ProcessOption(char ch, const char* value) try {
  switch (ch) {
    // -a and -A both write suffixMode, so the later of the two on the command line wins.
    case 'a':
      suffixMode = ONLY_SUFFIX;
      OST_LOG(kOptionsLog, "suffixMode=ONLY_SUFFIX");
      break;
    case 'A':
      suffixMode = ADD_SUFFIX;
      OST_LOG(kOptionsLog, "suffixMode=ADD_SUFFIX");
      break;
    case 'S':
      mountLoopback = true;
      OST_LOG(kOptionsLog, "mountLoopback={}", mountLoopback);
      break;
    case 'c':
      configFile = value;
      OST_LOG(kOptionsLog, "configFile={}", configFile);
      break;
    case 'm':
      mountPoint = value;
      OST_LOG(kOptionsLog, "mountPoint={}", mountPoint);
      break;
    case 'L':
      local = true;
      OST_LOG(kOptionsLog, "local={}", local);
      break;
    case 'f':
      foreground = true;
      OST_LOG(kOptionsLog, "foreground={}", foreground);
      break;
    case 'v':
      IncreaseLogVerbosity();
      break;
    case 'l':
      logFile = value;
      OST_LOG(kOptionsLog, "logFile={}", logFile);
      break;
    case 's':
      // std::stoi reads a leading integer and ignores what follows, so "12k" gives 12; no digits,
      // or a value beyond int, throws, and that is turned into E_INVAL with the value and the
      // library's message.
      try {
        logSize = std::stoi(value);
      } catch (const std::exception& e) {
        OST_THROW(Error(E_INVAL, "Invalid log size option").Add("value", value).Add("what", e.what()));
      }
      OST_LOG(kOptionsLog, "logSize={}", logSize);
      break;
    case 'D':
      EnableLogCategory(value);
      break;
    case 'M':
      isConfigServer = true;
      OST_LOG(kOptionsLog, "isConfigServer={}", isConfigServer);
      break;
    case 'r':
      rootNode = value;
      OST_LOG(kOptionsLog, "rootNode={}", rootNode);
      break;
    // Letter 0 is a non-option argument, which the daemon does not take; the null check covers a
    // direct call without a value.
    case 0:
      OST_THROW(Error(E_INVAL, "Unexpected parameter").Add("parameter", value ? value : ""));
    // Every letter in ParseArgs' string has a case above, so only a direct call with some other
    // letter reaches here.
    default:
      OST_THROW(Error(E_INVAL, "Unexpected option").Add("option", std::string(1, ch)));
  }
}
OST_TRAIL

const char* ReleaseTag() { return OST_RELEASE_TAG; }
// __DATE__ and __TIME__ are fixed when this file is compiled, so they change only when it is
// rebuilt.
const char* ReleaseDate() { return __DATE__; }
const char* ReleaseTime() { return __TIME__; }

void ShowUsage() {
  // The first line carries the release tag, date and time; the rest is fixed text.
  const std::string lines[] = {
      Format("Ostrel private P2P network [{} {} {}]", ReleaseTag(), ReleaseDate(), ReleaseTime()),
      "Usage: ostreld -c configFile -m mountPoint [options]",
      "",
      "Mount options:",
      "  -a           Use \"name.address.port\" format for node mount points",
      "  -A           Use both \"name\" and \"name.address.port\" formats",
      "                 for node mount points",
      "  -L           Enable \"local\" macFUSE mount option (performance loss)",
      "  -S           Enable shares loopback directory",
      "",
      "Logging options:",
      "  -l path      Log file or directory",
      "               Unique timestamp-based name is used in case path is a ",
      "                 valid directory",
      "  -s size      Log file size in bytes [128 Mib]",
      "  -D           Enable/disable specific log message categories",
      "",
      "Centralized configuration options:",
      "  -M           Serve configuration to other nodes",
      "               Peer configurations are looked in the same directory as the",
      "                 specified configFile",
      "  -r nodeId    Sync configuration with the specified node",
      "",
      "Process options:",
      "  -f           Run in the foreground",
      "  -v           Increase verbosity level",
      "               The more times this option is specified, the higher verbosity",
      "                 level is set",
  };
  for (const std::string& line : lines) Console()->Out(line);
}

}  // namespace OST
