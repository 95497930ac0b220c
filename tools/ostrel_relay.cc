// ostrel-relay [-b bindAddress] [-v] [-n count] [-i seconds] [-w seconds] CALL:WAIT...
//
// The relay service for nodes that cannot be reached directly (see
// relay.h). It runs until SIGTERM or SIGINT, which stop it cleanly with
// status 0.
#include <signal.h>
#include <string.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "io/hostname.h"
#include "io/socket.h"
#include "tools/relay.h"

namespace OST {
namespace {

// Turns the command line into relay settings, runs the relay until a stop signal arrives, and maps
// the outcome to an exit status. A wrong command line prints the message and usage to standard
// error with status 2, and -h prints the usage alone with status 0. The stop signals are blocked
// before the relay starts its threads. This thread then sleeps in sigwait until SIGTERM or SIGINT
// and stops the relay. An Error while the relay is set up ends the program with status 1.
constexpr const char* kUsage =
    "Usage: ostrel-relay [-b bindAddress] [-v] [-n count] [-i seconds] [-w seconds] CALL:WAIT...\n"
    "\n"
    "Joins Ostrel nodes that cannot reach each other directly. For each pair\n"
    "of TCP ports CALL:WAIT the relay listens on both. A node that cannot be\n"
    "reached lists this relay's address with port WAIT among its relays: it\n"
    "connects there and waits. A node that wants to reach it lists this\n"
    "relay's address with port CALL among that node's addresses: its\n"
    "connection is joined with the connection that has waited longest, and\n"
    "the relay passes the bytes through both ways until both sides have ended.\n"
    "The relay sees only encrypted bytes.\n"
    "\n"
    "Options:\n"
    "  -b bindAddress  listen on this local IPv4 address only (default: all)\n"
    "  -v              also log each connection that waits, is refused or is\n"
    "                  closed without a partner\n"
    "  -n count        connections that may wait per pair (default 16); the same\n"
    "                  number of calls may wait for one; more are closed at once\n"
    "  -i seconds      close a waiting connection that no call joined within\n"
    "                  this time (default 120)\n"
    "  -w seconds      how long a call waits for a connection when none is\n"
    "                  waiting (default 5; 0 closes such a call at once)\n"
    "  -h              show this text\n"
    "\n"
    "Every pairing and every end of a pairing (with the bytes passed each way)\n"
    "is logged on standard output. SIGTERM or SIGINT stops the relay.\n"
    "\n"
    "Exit status: 0 when stopped by a signal, 1 when a port cannot be used,\n"
    "2 on wrong usage.\n";

// 4294967 s is 4294967000 ms, which still fits in uint32_t (up to 4294967295); 4294968 s would
// not, so the seconds-to-milliseconds products for -i and -w cannot overflow.
constexpr int kMaxSeconds = 4294967;  // the longest time-out in milliseconds that fits

// A wrong command line: the message, then the usage text.
struct UsageError {
  std::string message;
};

// Accepts only a whole decimal number within [low, high]: "80x" fails because from_chars stops at
// 'x' (ptr != end), and " 80" or "+80" fail because from_chars takes neither. The text.empty()
// check keeps "" out.
bool ParseNumber(std::string_view text, long long low, long long high, long long& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty() && value >= low && value <= high;
}

// Splits at the first colon, so "8000:8001" gives call 8000 and wait 8001. "8000:8001:8002" fails
// because the wait part "8001:8002" is not a whole number.
RelayPorts ParsePair(const std::string& text) {
  const size_t colon = text.find(':');
  long long call = 0, wait = 0;
  if (colon == std::string::npos || !ParseNumber(std::string_view(text).substr(0, colon), 1, 65535, call) ||
      !ParseNumber(std::string_view(text).substr(colon + 1), 1, 65535, wait)) {
    throw UsageError{"invalid port pair \"" + text + "\": expected CALL:WAIT, two ports from 1 to 65535"};
  }
  return {IpPort(static_cast<uint16_t>(call)), IpPort(static_cast<uint16_t>(wait))};
}

// The settings from the command line; `help` is set by -h.
RelaySettings ParseArguments(const std::vector<std::string>& args, bool& verbose, bool& help) {
  RelaySettings settings;
  std::vector<std::string> operands;
  // "--" makes every later argument an operand, and a lone "-" is an operand too. Options may be
  // clustered: "-vn5" sets verbose, then takes "5" as the -n value. "-n 5" takes the value from
  // the next argument.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      operands.insert(operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    // Long options such as "--help" are not recognised; only "-h" asks for help.
    if (arg[1] == '-') throw UsageError{"unknown option " + arg};
    for (size_t k = 1; k < arg.size(); ++k) {
      const char option = arg[k];
      if (option == 'v') {
        verbose = true;
        continue;
      }
      if (option == 'h') {
        help = true;
        continue;
      }
      if (std::string("bniw").find(option) == std::string::npos) {
        throw UsageError{std::string("unknown option -") + option};
      }
      // The value is the rest of this argument, or the next one.
      std::string value = arg.substr(k + 1);
      if (value.empty()) {
        if (i + 1 >= args.size()) throw UsageError{std::string("option -") + option + " needs a value"};
        value = args[++i];
      }
      long long number = 0;
      switch (option) {
        case 'b':
          try {
            HostToAddr(string8to32(value), settings.bindAddr);
          } catch (const Error& e) {
            throw UsageError{"cannot use \"" + value + "\" as bind address: " + e.Text()};
          }
          break;
        case 'n':
          if (!ParseNumber(value, 1, 100000, number)) {
            throw UsageError{"invalid value \"" + value + "\" for -n: expected a count from 1 to 100000"};
          }
          settings.maxParked = static_cast<int>(number);
          break;
        case 'i':
          if (!ParseNumber(value, 1, kMaxSeconds, number)) {
            throw UsageError{"invalid value \"" + value + "\" for -i: expected seconds from 1 to " +
                             std::to_string(kMaxSeconds)};
          }
          settings.idleLimit = TimeoutMs(static_cast<uint32_t>(number * 1000));
          break;
        case 'w':
          if (!ParseNumber(value, 0, kMaxSeconds, number)) {
            throw UsageError{"invalid value \"" + value + "\" for -w: expected seconds from 0 to " +
                             std::to_string(kMaxSeconds)};
          }
          settings.callWait = TimeoutMs(static_cast<uint32_t>(number * 1000));
          break;
      }
      // A value option ends the cluster, so in "-n5v" the whole "5v" is the -n value, which then
      // fails as a number.
      break;  // the value took the rest of the argument
    }
  }
  // Returns before the operands are checked, so -h works without any port pair.
  if (help) return settings;
  if (operands.empty()) throw UsageError{"no CALL:WAIT port pair given"};
  // Every port may appear only once over all pairs, so "80:80" and "80:81 81:82" are both refused.
  std::set<uint16_t> used;
  for (const std::string& operand : operands) {
    const RelayPorts ports = ParsePair(operand);
    for (IpPort port : {ports.call, ports.wait}) {
      if (!used.insert(port.value).second) {
        throw UsageError{"port " + std::to_string(port.value) + " is given twice"};
      }
    }
    settings.pairs.push_back(ports);
  }
  return settings;
}

int Main(int argc, char** argv) {
  // argv[0], the program name, is left out.
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool verbose = false;
  bool help = false;
  RelaySettings settings;
  try {
    settings = ParseArguments(args, verbose, help);
  } catch (const UsageError& e) {
    std::cerr << "ostrel-relay: " << e.message << "\n\n" << kUsage;
    return 2;
  }
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  if (verbose) IncreaseLogVerbosity();

  // The stop signals are taken by sigwait on this thread only: every thread
  // made from here on inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    // SocketInit is declared before the relay, so it outlives it. The relay's listeners are opened
    // here, and a port that cannot be used throws into the catch below.
    SocketInit socketInit;
    Relay relay(settings);
    int signal = 0;
    // This blocks until one of the two blocked signals is pending. Because they are blocked rather
    // than handled, the signal is taken here instead of ending the process.
    sigwait(&stopSignals, &signal);
    OST_LOG_ALWAYS("Stopping on {}", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // Stops the relay's jobs before the relay and SocketInit are destroyed at the end of the try
    // block.
    relay.Stop();
  } catch (const Error& e) {
    std::string port;
    // The "port" detail is taken from the error's pairs when it is present, so the message can
    // name the port that failed.
    for (const auto& [name, value] : e.Pairs()) {
      if (name == "port") port = value;
    }
    std::cerr << "ostrel-relay: cannot listen" << (port.empty() ? "" : " on port " + port) << ": " << e.Text() << " ("
              << e.FullText(',') << ")\n";
    return 1;
  }
  OST_LOG_ALWAYS("Stopped");
  return 0;
}

}  // namespace
}  // namespace OST

// Every exit status comes from Main; main adds nothing.
int main(int argc, char** argv) {
  return OST::Main(argc, argv);
}
