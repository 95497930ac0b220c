// Running programs from tests: bounded in time, output captured, always
// reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace OST::testutil {

struct ProcessResult {
  int exitStatus = -1;  // exit status, or 128 + signal when killed
  std::string output;   // standard output and standard error together
  bool timedOut = false;
};

// Runs argv[0] (a path) with the arguments in `cwd` (unchanged when empty)
// and waits at most `timeoutSeconds`; a program still running then is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd = "", int timeoutSeconds = 60);

// Runs `/bin/sh -c script`.
ProcessResult RunShell(const std::string& script, const std::string& cwd = "", int timeoutSeconds = 60);

// The whole content of a host file ("" when it cannot be read).
std::string ReadHostFile(const std::string& path);
// The names starting with "." in a host directory (temporary leftovers).
std::vector<std::string> HiddenFiles(const std::string& dir);

// A program running in the background, its standard output and error in a
// file. The object ends it by its PID (SIGTERM, then SIGKILL, each wait
// bounded) unless it has ended already, and prints its output when the
// running test has failed. The program also receives SIGTERM should the
// test process die first.
class BackgroundProgram {
 public:
  // Starts argv[0] (a path) with the arguments. Throws std::runtime_error
  // when the process cannot be started.
  explicit BackgroundProgram(const std::vector<std::string>& argv);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits at most `timeout` for the program to end; true when it has.
  bool WaitForExit(std::chrono::milliseconds timeout);
  // The exit status (128 + signal when killed), -1 while it runs.
  int ExitStatus();
  // Everything the program wrote so far.
  std::string Output() const;
  // Waits at most `timeout` until the output holds `text` `count` times;
  // false when the time ran out or the program ended first.
  bool WaitForOutput(const std::string& text, int count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string outputPath_;
  std::string dir_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  bool exited_ = false;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (parents must exist); returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace OST::testutil
