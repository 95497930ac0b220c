// The Filesystem conformance suite: the behaviour that core/fs.h promises,
// checked the same way on every implementation.
//
// The tests (fs_conformance.cc) are written once against FsHarness; each
// filesystem joins with one instantiation line that names a factory:
//
//   INSTANTIATE_TEST_SUITE_P(Native, FilesystemConformance,
//                            ::testing::Values(FsFactory{"Native", MakeNativeHarness}), FsFactoryName);
//
// A layer that legitimately differs says so through its capabilities (a
// read-only layer answers every change with E_ACCES), never through copies
// of tests. Link the object library ost_fs_conformance into the test
// program that holds the instantiation.
//
// A layer that needs more than a directory and a few objects (a remote
// proxy: a server over the directory, two dispatchers on a connection over
// 127.0.0.1, the jobs that run them) builds all of it in its factory and
// keeps it in its harness (TempDirHarness::Keep takes any owned object);
// the harness's destructor stops and ends it, so each test starts and ends
// its own.
//
// Thread contract: a harness is used by the one test that made it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/fs.h"
#include "core/path.h"
#include "core/typed_int.h"
#include "util/process.h"

namespace OST::testutil {

// A change behind a layer's back that it never shows (see FsCapabilities).
inline constexpr int kNeverSeen = -1;

// What the filesystem under test lets its users do.
struct FsCapabilities {
  // Changes are allowed. When false, every change (MakeDir, RemoveDir,
  // Delete, Rename, SetTimes, SetFlags, and any Open but MODE_OPEN_EXISTING
  // with ACCESS_RO) fails with E_ACCES, whether or not the path exists, and
  // nothing reaches the host.
  bool writable = true;
  // Reads may take their offset from the file's position (ORIGIN_CUR,
  // ORIGIN_END). When false, a read takes an explicit offset (ORIGIN_SET),
  // as the FUSE bridge always gives one, and the other origins fail with
  // E_NOSYS; Seek and writes still use the position. A remote file reads
  // this way: its position lives on the peer.
  bool positionedReads = true;
  // How a change made behind the layer's back (on the host, by anyone
  // else) shows through it: at once (0); within this many seconds (the
  // remote proxy serves the listings it fetched for up to 16 seconds, by
  // design; its own changes it shows at once); or kNeverSeen (a snapshot
  // shows the tree it recorded).
  int hostChangesSeenWithin = 0;
};

// One filesystem under test with everything it needs. A harness owns its
// surroundings (temporary directories, the layers below, and for a remote
// layer the threads and connections that serve it) and ends them when it is
// destroyed.
//
// Content: a test first puts files under HostDir() directly on the host
// ("behind the filesystem's back"), then calls Fs() for the first time,
// which builds the filesystem: a snapshot layer records the tree then, a
// caching layer starts empty. From then on the test changes things only
// through Fs(); the host directory stays readable to check what reached it.
class FsHarness {
 public:
  virtual ~FsHarness() = default;

  // The host directory that Root() of Fs() shows.
  virtual const std::string& HostDir() const = 0;
  // Where HostDir() appears in Fs(): the root for most layers, a mount
  // name below a merge filesystem, the host path itself for the native
  // filesystem.
  virtual Path Root() const = 0;
  // The filesystem under test, built at the first call.
  virtual Filesystem& Fs() = 0;
  virtual FsCapabilities Capabilities() const = 0;
  // Moves on the clock of a layer that keeps things for a while, so that
  // tests need not sleep; layers that keep nothing ignore it.
  virtual void PassTime(int seconds) = 0;
};

// A named way to make a harness; one per filesystem (or configuration of
// one) in the suite.
struct FsFactory {
  std::string name;  // letters and digits only: it becomes part of the test names
  std::function<std::unique_ptr<FsHarness>()> make;
};

// The test name suffix: the factory's name.
std::string FsFactoryName(const ::testing::TestParamInfo<FsFactory>& info);
// How GoogleTest prints the parameter in messages: the factory's name.
void PrintTo(const FsFactory& factory, std::ostream* out);

// A harness over a fresh temporary directory whose filesystem `build` makes
// at the first Fs() call, from the directory's host path. `build` returns
// the filesystem under test; whatever it needs besides can be kept alive
// through `Keep`. `root` gives Root() from the directory's host path
// (ShownAtRoot, a mount name, the host path itself). Most factories need
// nothing more.
class TempDirHarness : public FsHarness {
 public:
  using Build = std::function<Filesystem&(TempDirHarness& harness, const std::string& hostDir)>;
  using RootOf = std::function<Path(const std::string& hostDir)>;
  static Path ShownAtRoot(const std::string&) { return Path(); }

  TempDirHarness(RootOf root, FsCapabilities capabilities, Build build);
  ~TempDirHarness() override;

  const std::string& HostDir() const override { return dir_.path(); }
  Path Root() const override { return root_; }
  Filesystem& Fs() override;
  FsCapabilities Capabilities() const override { return capabilities_; }
  void PassTime(int seconds) override { passed_ += seconds; }
  // The wall clock plus the time passed: the clock to give a layer that
  // keeps things for a while. Safe from any thread.
  UnixTime Now() const;

  // Keeps `object` until the harness ends; objects go in reverse order of
  // keeping, so keep the layers bottom first. Returns the object.
  template <typename T>
  T& Keep(std::unique_ptr<T> object) {
    T& kept = *object;
    kept_.push_back(std::shared_ptr<void>(std::move(object)));
    return kept;
  }

 private:
  TempDir dir_;  // first: the others are made from its path
  const Path root_;
  const FsCapabilities capabilities_;
  Build build_;
  Filesystem* fs_ = nullptr;        // built at the first Fs()
  std::atomic<int64_t> passed_{0};  // seconds added by PassTime
  std::vector<std::shared_ptr<void>> kept_;
};

// The suite's fixture: the harness of the test's factory and a few verbs.
class FilesystemConformance : public ::testing::TestWithParam<FsFactory> {
 protected:
  void SetUp() override;

  Filesystem& Fs() { return harness_->Fs(); }
  bool Writable() const { return harness_->Capabilities().writable; }
  bool PositionedReads() const { return harness_->Capabilities().positionedReads; }
  // The path of `relative` (a/b) in the filesystem under test.
  Path At(const std::string& relative) const;

  // Host side, below HostDir(); directories on the way must exist.
  std::string HostPath(const std::string& relative) const;
  void HostWrite(const std::string& relative, const std::string& content, unsigned mode = 0644);
  void HostMakeDir(const std::string& relative);
  void HostSetTimes(const std::string& relative, int64_t atime, int64_t mtime);
  std::string HostRead(const std::string& relative) const;
  bool HostExists(const std::string& relative) const;
  // Every name below HostDir() with its kind and contents, one line each:
  // what a test compares before and after a refused change.
  std::string HostTree() const;

  std::unique_ptr<FsHarness> harness_;
};

}  // namespace OST::testutil
