/*
 * Writes timestamped log lines through a replaceable process-wide LogWriter, by default one
 * printing to stdout through a replaceable ConsoleWriter, and keeps one atomic switch per log
 * category. Each line is prefixed with LogNow's time and LogThreadId's number; EnableLogCategory
 * and IncreaseLogVerbosity turn switches on, TEST_ResetLogSwitches clears them.
 */
#include "core/log.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/error.h"
#include "core/no_destructor.h"
#include "core/text.h"

namespace OST {

std::atomic<unsigned char> LogEnabled[kLogCategories] = {};

namespace {
int verbosity = 0;
}  // namespace

// The mutex keeps lines from interleaving when threads log at once; a Console() reset to null
// makes this a no-op.
void ConsoleLogWriter::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Console()) Console()->Out(line);
}

void DefaultConsoleWriter::Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::unique_ptr<LogWriter>& Logger() {
  // NoDestructor keeps the writer alive through static destruction, so code logging from other
  // static destructors still finds it.
  static NoDestructor<std::unique_ptr<LogWriter>> logger(std::make_unique<ConsoleLogWriter>());
  return *logger;
}

std::unique_ptr<ConsoleWriter>& Console() {
  static NoDestructor<std::unique_ptr<ConsoleWriter>> console(std::make_unique<DefaultConsoleWriter>());
  return *console;
}

std::string LogNow() {
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) OST_THROW(Errno("Could not get system time", "gettimeofday"));
  const int64_t seconds = now.tv_sec;
  // Integer division truncates toward zero, so a time before the epoch needs the correction:
  // seconds = -1 gives days 0 and rest -1, corrected to days -1 and rest 86399 (23:59:59).
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int year, month, day;
  DaysToDate(days, year, month, day);
  char text[64];
  // DaysToDate's month and day are counted from zero, hence the +1; the result has the shape
  // YYYYMMDD-HHMMSS.uuuuuu.
  std::snprintf(text, sizeof text, "%d%02d%02d-%02d%02d%02d.%06d", year, month + 1, day + 1,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                static_cast<int>(now.tv_usec));
  return text;
}

unsigned LogThreadId() {
  // Folds the hashed id into 10000..75534: constant for a thread, but two threads may share a
  // number.
  return static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) % 65535) + 10000;
}

void LogDetailedLine(const char* file, int line, const char* function, const std::string& message) {
  auto& logger = Logger();
  if (logger) logger->Write(Format("{} {} {}:{}:{} {}", LogNow(), LogThreadId(), file, line, function, message));
}

void LogShortLine(const std::string& message) {
  auto& logger = Logger();
  if (logger) logger->Write(Format("{} {} {}", LogNow(), LogThreadId(), message));
}

void EnableLogCategory(std::string_view text) {
  for (const std::string& piece : SplitString(text, ",")) {
    if (piece == "ALL") {
      for (auto& enabled : LogEnabled) enabled = 1;
      OST_LOG_ALWAYS("Enabled all log categories");
      continue;
    }
    int category;
    try {
      // std::stoi reads leading digits and ignores the rest ("3x" gives 3); no digits or a number
      // too large throws, reported as E_INVAL.
      category = std::stoi(piece);
    } catch (const std::exception& e) {
      OST_THROW(Error(E_INVAL, "Invalid logging category").Add("category", piece).Add("what", e.what()));
    }
    if (category < 0 || category >= kLogCategories) {
      OST_THROW(Error(E_INVAL, "Logging category out of range").Add("category", std::to_string(category)));
    }
    OST_LOG(kLogVerbose1, "Enabled log category {}", category);
    LogEnabled[category] = 1;
  }
}

void IncreaseLogVerbosity() {
  ++verbosity;
  // Only the first two calls change anything; later ones just count.
  if (verbosity == 1) LogEnabled[kLogVerbose1] = 1;
  if (verbosity == 2) LogEnabled[kLogVerbose2] = 1;
}

}  // namespace OST

namespace OST {
void TEST_ResetLogSwitches() {
  for (auto& enabled : LogEnabled) enabled = 0;
  verbosity = 0;
}
}  // namespace OST
