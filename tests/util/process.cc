/*
 * Runs programs for tests in child processes, always reaping them. RunProcess forks, points the
 * child's standard output and error at a pipe, and reads that pipe until end of file or a
 * deadline; on the deadline it kills the child. BackgroundProgram forks a child whose output goes
 * to a file in its own temporary directory. Running reaps it without blocking and caches the
 * status, and the waiting methods poll every 5 ms. TempDir makes a unique directory and removes it
 * with everything below it.
 */
#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace OST::testutil {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd, int timeoutSeconds) {
  int pipeFds[2];
  // dup2 clears close-on-exec on descriptors 1 and 2, so after exec only those two hold the write
  // end; the stray pipe descriptors close by themselves.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    // Exit status 126 means the chdir failed, and 127 means execv failed.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its own write end, or read would never see end of file while the child
  // runs.
  close(pipeFds[1]);
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On the deadline the child is killed and reading stops; anything still in the pipe is
    // dropped, and waitpid below reaps the killed child.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that times out returns 0, and the loop goes back to the deadline check.
    if (ready <= 0) continue;
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file: every holder of the write end, including any descendants that
    // inherited it, has closed it.
    if (n <= 0) break;
    result.output.append(buffer, n);
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (signal 9) gives 128 + 9 = 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult RunShell(const std::string& script, const std::string& cwd, int timeoutSeconds) {
  return RunProcess({"/bin/sh", "-c", script}, cwd, timeoutSeconds);
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    // A read that fails after the open (the /proc entry of a process that
    // has just ended) throws from inside the stream buffer.
    return "";
  }
}

std::vector<std::string> HiddenFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv) {
  // Each program gets a directory of its own, so outputs of programs running at once cannot clash,
  // and the destructor can remove the directory whole.
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-program-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  outputPath_ = dir_ + "/output.log";
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string outputPath = outputPath_;
  // If the parent ends between fork and prctl, no death signal will ever come; getppid then
  // differs from this value and the child exits with 125.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(125);
    // Exit status 124 means the log could not be opened; O_TRUNC makes the file hold this run's
    // output only.
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(124);
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    // Standard input comes from /dev/null so the program never reads the test's own input.
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(args[0], args.data());
    _exit(127);
  }
}

BackgroundProgram::~BackgroundProgram() {
  // Each wait is bounded: 10 s after SIGTERM, then 30 s after SIGKILL.
  if (Running()) {
    kill(pid_, SIGTERM);
    if (!WaitForExit(std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      WaitForExit(std::chrono::seconds(30));
    }
  }
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- output of " << pid_ << " ----\n" << Output() << "---- end of output ----\n";
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool BackgroundProgram::Running() {
  if (exited_) return false;
  int status = 0;
  // A process can be reaped only once, so the status is kept in exitStatus_, and later calls
  // answer from exited_ without calling waitpid again.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool BackgroundProgram::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int BackgroundProgram::ExitStatus() {
  // Calling Running first reaps a program that has just ended, so the status is not left at -1.
  Running();
  return exitStatus_;
}

std::string BackgroundProgram::Output() const {
  return ReadHostFile(outputPath_);
}

bool BackgroundProgram::WaitForOutput(const std::string& text, int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string output = Output();
    int found = 0;
    // Matches are counted without overlap: in "abab" the text "ab" counts 2, and in "aaa" the text
    // "aa" counts 1.
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++found;
    if (found >= count) return true;
    // The count is taken before the liveness check, so text written just before the program ended
    // still counts.
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  const std::string full = path_ + "/" + name;
  std::ofstream out(full, std::ios::binary);
  out << content;
  // The stream state catches both an open failure (a missing parent directory) and a failed write.
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

}  // namespace OST::testutil
