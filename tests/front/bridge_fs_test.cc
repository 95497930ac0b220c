// BridgeFilesystem and its parts: the wildcard matcher, the ban list,
// forged names, postponed opens, the descriptor table and its locking.
#include "front/bridge_fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "fs/chroot_fs.h"
#include "fs/confined_fs.h"
#include "fs/fs_native.h"
#include "util/catch_error.h"
#include "util/process.h"
#include "util/recording_fs.h"
#include "util/test_streams.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::CatchError;
using testutil::DetailPairs;

// ---- Match and the ban list ----

TEST(BridgeMatch, WildcardTable) {
  // Each row pairs a text with a pattern that must match the whole text: '*' takes any run of
  // characters, none included, '?' exactly one, and every other character only itself.
  struct Case {
    const char32_t* text;
    const char32_t* pattern;
    bool match;
  };
  // Traced: ".*SPOTLIGHT*" needs a leading '.', then any run, then SPOTLIGHT, then any run, so
  // "X.SPOTLIGHT" fails at its first character and ".SPOTLIGH" lacks the final T. "*?*?*?" needs
  // at least three characters, so "ab" fails; "AUTORUN.INFX" fails because the match is not a
  // prefix test.
  const Case cases[] = {
      {U"AUTORUN.INF", U"AUTORUN.INF", true},
      {U"AUTORUN.INFX", U"AUTORUN.INF", false},
      {U"AUTORUN.IN", U"AUTORUN.INF", false},
      {U".SPOTLIGHT-V100", U".*SPOTLIGHT*", true},
      {U".SPOTLIGHT", U".*SPOTLIGHT*", true},
      {U".MY-SPOTLIGHT-X", U".*SPOTLIGHT*", true},
      {U"X.SPOTLIGHT", U".*SPOTLIGHT*", false},
      {U".SPOTLIGH", U".*SPOTLIGHT*", false},
      {U"abc", U"a?c", true},
      {U"ac", U"a?c", false},
      {U"a", U"a?", false},
      {U"", U"*", true},
      {U"", U"", true},
      {U"a", U"", false},
      {U"aXbYc", U"a*b*c", true},
      {U"aXbYd", U"a*b*c", false},
      {U"abc", U"***", true},
      {U"ab", U"*?*?*?", false},
  };
  for (const Case& c : cases) {
    // Texts and patterns are UTF-32; they are turned into UTF-8 only for the failure message.
    EXPECT_EQ(Match(c.text, c.pattern), c.match) << string32to8(c.text) << " ~ " << string32to8(c.pattern);
  }
}

// The bridge sits on a recorder that notes each call it passes down to a chroot over a fresh
// temporary directory, so a test can tell what reached the filesystem and what the bridge answered
// by itself.
class BridgeTest : public ::testing::Test {
 protected:
  // The initialisers run in declaration order, not in this list's order: dir_ must exist before
  // chroot_ reads its path, and chroot_ and recorder_ before the layers built on them.
  BridgeTest() : chroot_(native_, Path::FromUtf8(dir_.path()), false), recorder_(chroot_), bridge_(recorder_) {
    LogEnabled[103] = 1;
    LogEnabled[106] = 1;
  }

  std::string Host(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const { return dir_.WriteFile(name, content); }
  std::vector<std::string> Opens() const { return recorder_.CallsStartingWith("Open "); }
  uint32_t OpenRo(const char32_t* name) { return bridge_.Open(name, File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0); }
  // A single ReadAt from offset 0; the buffer is cut to the count returned, so asking 100 bytes of
  // a 7-byte file yields those 7 bytes.
  std::string ReadAll(uint32_t fd, int64_t size) {
    std::string buffer(size, '\0');
    buffer.resize(bridge_.ReadAt(fd, buffer.data(), 0, size));
    return buffer;
  }

  // log_ is declared first so it captures every line the bridge logs from construction on.
  testutil::CapturedLog log_;
  testutil::TempDir dir_;
  NativeFilesystem native_;
  ChrootFilesystem chroot_;
  testutil::RecordingFilesystem recorder_;
  BridgeFilesystem bridge_;
};

// Only ASCII letters are upper-cased before the compare, so ".ds_store" and ".DS_STORE" are banned
// while ".dś_store" is not; only the last path component counts, so "a/.DS_Store/child" passes.
TEST_F(BridgeTest, BanListUpperCasesAsciiOnlyAndLooksAtTheLastComponent) {
  struct Case {
    const char32_t* path;
    bool banned;
  };
  const Case cases[] = {
      {U".DS_Store", true},
      {U"peer/share/.ds_store", true},
      {U"x/.Spotlight-V100", true},
      {U".DS_STORE", true},
      {U".d\u015b_store", false},
      {U"autorun.inf", true},
      {U"autorun.inf.txt", false},
      {U"Desktop.ini", true},
      {U"System Volume Information", true},
      {U"$Recycle.Bin", true},
      {U"Recycler", true},
      {U".Trashes", true},
      {U".AppleDouble", true},
      {U".TemporaryItems", true},
      {U".apdisk", true},
      {U".desktop", true},
      {U"a/.DS_Store/child", false},
      {U"DS_Store", false},
      {U"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge_.ExistsInBanList(c.path), c.banned) << string32to8(c.path);

  // CheckBanList throws E_ACCES with the path as a detail and also logs the path it refused.
  const auto caught = CatchError([&] { bridge_.CheckBanList(U"a/.DS_Store"); });
  EXPECT_EQ(caught.code, E_ACCES);
  EXPECT_EQ(caught.text, "File is blacklisted");
  EXPECT_EQ(caught.details, (DetailPairs{{"path", "a/.DS_Store"}}));
  EXPECT_TRUE(log_.HasLineEndingWith("Banned path=a/.DS_Store"));
}

TEST_F(BridgeTest, EveryPathOperationRefusesBannedNamesBeforeAskingTheFilesystem) {
  // The file really exists on disk, so each refusal below comes from the ban list and not from a
  // missing file.
  Write(".DS_Store", "x");
  // Rename is tried both ways: a banned name is refused as source and as target.
  const std::function<void()> calls[] = {
      [&] { bridge_.GetStat(U".DS_Store"); },
      [&] { bridge_.ReadDir(U".Trashes"); },
      [&] { bridge_.SetTimes(U".DS_Store", AccessTime(1), ModifyTime(1)); },
      [&] { bridge_.MakeDir(U"desktop.ini"); },
      [&] { bridge_.RemoveDir(U"$RECYCLE.BIN"); },
      [&] { bridge_.Delete(U".DS_Store"); },
      [&] { bridge_.Rename(U".DS_Store", U"visible", 0); },
      [&] { bridge_.Rename(U"visible", U".DS_Store", 0); },
      [&] { bridge_.SetFlags(U".DS_Store", FLAG_WRITE); },
      [&] { bridge_.Open(U".DS_Store", File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0); },
      [&] { bridge_.Open(U".DS_Store", File::MODE_CREATE_ALWAYS, File::ACCESS_WO, 0); },
  };
  for (const auto& call : calls) {
    const auto caught = CatchError(call);
    EXPECT_EQ(caught.code, E_ACCES) << caught.full;
    EXPECT_EQ(caught.text, "File is blacklisted");
  }
  // The recorder saw no call at all, so every check happened before anything was passed down.
  EXPECT_THAT(recorder_.Calls(), IsEmpty());
}

TEST_F(BridgeTest, ListingsLeaveBannedNamesOutAndKeepTheOrder) {
  for (const char* name : {"b", ".DS_Store", "a", ".Spotlight-V100", "c", ".ql_disablecache"}) Write(name, "");
  std::vector<std::string> expected;
  // The expected list keeps the layer below's own order, so the test does not depend on how the
  // host orders a directory.
  for (const Entry& e : chroot_.ReadDir(Path())) {
    if (e.name.ToString() != ".DS_Store" && e.name.ToString() != ".Spotlight-V100")
      expected.push_back(e.name.ToString());
  }
  std::vector<std::string> names;
  for (const Entry& e : bridge_.ReadDir(Path())) names.push_back(e.name.ToString());
  EXPECT_EQ(names, expected);
  // b, a, c and .ql_disablecache: only the two banned names are dropped, and the forged name is
  // listed from the real file.
  EXPECT_EQ(names.size(), 4u);  // a real file with a forged name is listed as it is
}

// ---- forged names ----

TEST_F(BridgeTest, ForgedNamesAreEmptyReadOnlyFilesNobodyCanRead) {
  // A forged name gets an all-zero Stat whatever directory it sits in and whether or not such a
  // file exists.
  for (const char32_t* name : {U".ql_disablecache", U"any/dir/.metadata_never_index", U".ql_disablethumbnails"}) {
    EXPECT_EQ(bridge_.GetStat(name), Stat(0, 0, AccessTime(0), ModifyTime(0), ChangeTime(0)));
  }
  // Forged opens draw numbers from 257 up, apart from ordinary descriptors, and even a
  // create-always read-write open creates nothing.
  const uint32_t first = bridge_.Open(U"x/.ql_disablecache", File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  const uint32_t second = bridge_.Open(U".ql_disablecache", File::MODE_CREATE_ALWAYS, File::ACCESS_RW, 0);
  EXPECT_EQ(first, 257u);
  EXPECT_EQ(second, 258u);
  EXPECT_THAT(recorder_.Calls(), IsEmpty());  // nothing was asked of the filesystem

  char buffer[4];
  // Every use of a forged descriptor fails with E_ACCES, reads as well as writes.
  const std::function<void()> io[] = {
      [&] { bridge_.ReadAt(first, buffer, 0, 4); },
      [&] { bridge_.WriteAt(second, "abcd", 0, 4); },
      [&] { bridge_.Trunc(second, 0); },
      [&] { bridge_.SetTimes(first, AccessTime(1), ModifyTime(1)); },
  };
  for (const auto& call : io) {
    const auto caught = CatchError(call);
    EXPECT_EQ(caught.code, E_ACCES);
    EXPECT_EQ(caught.text, "File descriptor access is forbidden");
  }
  EXPECT_EQ(CatchError([&] { bridge_.ReadAt(first, buffer, 0, 4); }).details, (DetailPairs{{"fd", "257"}}));
  bridge_.Close(first);
  EXPECT_TRUE(log_.HasLineEndingWith("closed forged fd=257"));
  // Closing 257 gave it back, so the next forged open gets it again.
  EXPECT_EQ(bridge_.Open(U".ql_disablecache", File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0), 257u);
  EXPECT_FALSE(std::filesystem::exists(Host(".ql_disablecache")));
}

// ---- postponed opens ----

TEST_F(BridgeTest, ReadOnlyOpenClosedAtOnceNeverOpensTheFile) {
  Write("f", "content");
  // A read-only open of an existing file only stats it, so a missing file still fails at once; the
  // real open is put off.
  const uint32_t fd = OpenRo(U"f");
  EXPECT_THAT(recorder_.Calls(), ElementsAre("GetStat f"));
  bridge_.Close(fd);
  EXPECT_THAT(Opens(), IsEmpty());
  EXPECT_TRUE(log_.HasLineEndingWith("optimized out opening fd=" + std::to_string(fd)));
  // The unused descriptor went back to the pool and is handed out again.
  EXPECT_EQ(OpenRo(U"f"), fd);  // the number came back
}

TEST_F(BridgeTest, PostponedFileOpensOnceAtTheFirstRead) {
  Write("f", "content");
  // The flags given here are passed on unchanged when the postponed open finally happens.
  const uint32_t fd = bridge_.Open(U"f", File::MODE_OPEN_EXISTING, File::ACCESS_RO, FLAG_EXE);
  EXPECT_THAT(Opens(), IsEmpty());
  EXPECT_EQ(ReadAll(fd, 100), "content");
  // The open happens once, at the first read; later reads reuse it.
  EXPECT_THAT(Opens(), ElementsAre("Open f mode=0 access=0 flags=2"));
  char buffer[3];
  // Offset 4 of "content" is "ent".
  EXPECT_EQ(bridge_.ReadAt(fd, buffer, 4, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "ent");
  EXPECT_EQ(Opens().size(), 1u);
  bridge_.Close(fd);
  EXPECT_TRUE(log_.HasLineEndingWith("closed fd=" + std::to_string(fd)));
}

TEST_F(BridgeTest, ReadOnlyOpenOfAMissingFileFailsAtOpenTime) {
  // The stat fails, so the error comes at open time and no descriptor number is used up.
  const auto caught = CatchError([&] { OpenRo(U"missing"); });
  EXPECT_EQ(caught.code, E_NOENT);
  EXPECT_THAT(Opens(), IsEmpty());
  Write("f", "");
  EXPECT_EQ(OpenRo(U"f"), 1u);  // no number was used up
}

TEST_F(BridgeTest, PostponedOpenThatFailsLaterCanBeRetriedAndClosed) {
  Write("f", "one");
  const uint32_t fd = OpenRo(U"f");
  std::filesystem::remove(Host("f"));
  char buffer[8];
  // The postponed open fails at the read with E_NOENT, but the descriptor stays; the next read
  // tries the open again.
  const auto caught = CatchError([&] { bridge_.ReadAt(fd, buffer, 0, 8); });
  EXPECT_EQ(caught.code, E_NOENT);
  EXPECT_EQ(caught.text, "Could not open file");
  Write("f", "two");
  EXPECT_EQ(ReadAll(fd, 8), "two");
  // One failed open and one that succeeded after the file came back.
  EXPECT_EQ(Opens().size(), 2u);
  bridge_.Close(fd);

  const uint32_t again = OpenRo(U"f");
  std::filesystem::remove(Host("f"));
  EXPECT_EQ(CatchError([&] { bridge_.ReadAt(again, buffer, 0, 8); }).code, E_NOENT);
  bridge_.Close(again);  // a descriptor whose open keeps failing can still be released
  // The first Close released the number, so a second Close finds nothing.
  EXPECT_EQ(CatchError([&] { bridge_.Close(again); }).code, E_BADF);
}

// A read-only open that creates or truncates changes the disk, so it is done at once and not put
// off.
TEST_F(BridgeTest, ReadOnlyOpensThatCreateOrTruncateHappenAtOnce) {
  Write("full", "content");
  const uint32_t created = bridge_.Open(U"new", File::MODE_OPEN_ALWAYS, File::ACCESS_RO, FLAG_WRITE);
  const uint32_t truncated = bridge_.Open(U"full", File::MODE_TRUNCATE_EXISTING, File::ACCESS_RO, 0);
  EXPECT_THAT(Opens(), ElementsAre("Open new mode=2 access=0 flags=4", "Open full mode=1 access=0 flags=0"));
  bridge_.Close(created);
  bridge_.Close(truncated);
  EXPECT_TRUE(std::filesystem::exists(Host("new")));
  EXPECT_EQ(std::filesystem::file_size(Host("full")), 0u);
}

// ---- the descriptor table ----

TEST_F(BridgeTest, WritableOpensReachTheFilesystemAtOnce) {
  // Opens that may write go to the filesystem at once.
  const uint32_t fd = bridge_.Open(U"new", File::MODE_CREATE_NEW, File::ACCESS_WO, FLAG_WRITE);
  EXPECT_THAT(Opens(), ElementsAre("Open new mode=4 access=1 flags=4"));
  EXPECT_EQ(bridge_.WriteAt(fd, "abcdef", 0, 6), 6);
  EXPECT_EQ(bridge_.WriteAt(fd, "XY", 2, 2), 2);
  // Trace: "abcdef", then "XY" at offset 2 gives "abXYef", and truncating to 5 leaves "abXYe".
  bridge_.Trunc(fd, 5);
  bridge_.SetTimes(fd, AccessTime(100), ModifyTime(200));
  bridge_.Close(fd);
  std::ifstream in(Host("new"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abXYe");
  EXPECT_EQ(chroot_.GetStat(U"new").mtime, ModifyTime(200));
}

// Numbers 1 to 5 are taken; after closing 4, 2 and 3, opens get 2, 3 and 4, and then 6 because 5
// is still held. A read-write open draws from the same pool.
TEST_F(BridgeTest, ClosedNumbersComeBackSmallestFirst) {
  Write("f", "");
  for (uint32_t expected = 1; expected <= 5; ++expected) EXPECT_EQ(OpenRo(U"f"), expected);
  bridge_.Close(4);
  bridge_.Close(2);
  bridge_.Close(3);
  EXPECT_EQ(OpenRo(U"f"), 2u);
  EXPECT_EQ(bridge_.Open(U"f", File::MODE_OPEN_EXISTING, File::ACCESS_RW, 0), 3u);
  EXPECT_EQ(OpenRo(U"f"), 4u);
  EXPECT_EQ(OpenRo(U"f"), 6u);
}

// Ordinary descriptors run from 1 to 255; the 256th open fails with E_MFILE.
TEST_F(BridgeTest, TheTwoHundredFiftySixthOpenFailsAndCreatesNothing) {
  Write("f", "");
  for (uint32_t i = 1; i <= 255; ++i) ASSERT_EQ(OpenRo(U"f"), i);
  auto caught = CatchError([&] { OpenRo(U"f"); });
  EXPECT_EQ(caught.code, E_MFILE);
  EXPECT_EQ(caught.text, "Too many open files");

  const auto openHostFiles = [&] {
    int count = 0;
    // /proc/self/fd holds a link to the target of each descriptor this process has open, so this
    // counts host files open under the temporary directory.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with(dir_.path())) ++count;
    }
    return count;
  };
  const int before = openHostFiles();
  Write("t", "keep");
  const auto opensBefore = Opens().size();
  // Creating and truncating opens are refused for lack of a number before the filesystem is asked:
  // w is not created and t keeps its content.
  caught = CatchError([&] { bridge_.Open(U"w", File::MODE_CREATE_NEW, File::ACCESS_RW, 0); });
  EXPECT_EQ(caught.code, E_MFILE);
  EXPECT_EQ(CatchError([&] { bridge_.Open(U"t", File::MODE_TRUNCATE_EXISTING, File::ACCESS_WO, 0); }).code, E_MFILE);
  EXPECT_EQ(Opens().size(), opensBefore) << "the filesystem is not even asked";
  EXPECT_FALSE(std::filesystem::exists(Host("w")));
  EXPECT_EQ(testutil::ReadHostFile(Host("t")), "keep");
  EXPECT_EQ(openHostFiles(), before);

  // Closing any one number lets exactly one more open through.
  bridge_.Close(17);
  EXPECT_EQ(OpenRo(U"f"), 17u);
  EXPECT_EQ(CatchError([&] { OpenRo(U"f"); }).code, E_MFILE);
}

TEST_F(BridgeTest, AFailedOpenGivesItsNumberBack) {
  Write("f", "");
  for (uint32_t i = 1; i <= 254; ++i) ASSERT_EQ(OpenRo(U"f"), i);
  // With 254 held, a create in a missing directory fails with E_NOENT and still gives back number
  // 255.
  EXPECT_EQ(CatchError([&] { bridge_.Open(U"no/such/w", File::MODE_CREATE_NEW, File::ACCESS_RW, 0); }).code, E_NOENT);
  EXPECT_EQ(bridge_.Open(U"w", File::MODE_CREATE_NEW, File::ACCESS_RW, 0), 255u);
}

TEST_F(BridgeTest, ADirectoryAtTheDeepestLevelListsNothing) {
  std::string deep;
  // Builds "d/d/.../d" with Path::kMaxLevels components, so the directory's children would lie one
  // level too deep.
  for (int level = 1; level <= Path::kMaxLevels; ++level) deep += (level == 1 ? "" : "/") + std::string("d");
  std::filesystem::create_directories(Host(deep + "/below"));
  const Path deepest = Path::FromUtf8(deep);
  ASSERT_EQ(deepest.Levels(), Path::kMaxLevels);
  // Paths of the volume's own depth, relative to the host directory.
  ConfinedFilesystem host(Path::FromUtf8(dir_.path()));
  testutil::RecordingFilesystem recorder(host);
  BridgeFilesystem bridge(recorder);
  // The deepest directory lists empty though it holds "below", yet the listing is still asked of
  // the layer below, so its errors still come.
  EXPECT_THAT(bridge.ReadDir(deepest), IsEmpty());
  EXPECT_THAT(recorder.CallsStartingWith("ReadDir "), ::testing::SizeIs(1)) << "errors of the listing still come";
  EXPECT_EQ(CatchError([&] { bridge.ReadDir(deepest.Parent().Join(U"missing")); }).code, E_NOENT);
  // One level up, the deepest directory itself is listed.
  ASSERT_EQ(bridge.ReadDir(deepest.Parent()).size(), 1u);
}

TEST_F(BridgeTest, UnknownDescriptorsAreBad) {
  char buffer[1];
  // 0, 99, 255 (never opened here) and 256 (below the forged range) are all unknown numbers.
  const std::function<void()> calls[] = {
      [&] { bridge_.Close(99); },
      [&] { bridge_.ReadAt(99, buffer, 0, 1); },
      [&] { bridge_.WriteAt(0, "x", 0, 1); },
      [&] { bridge_.Trunc(255, 0); },
      [&] { bridge_.GetFile(256); },
  };
  for (const auto& call : calls) {
    const auto caught = CatchError(call);
    EXPECT_EQ(caught.code, E_BADF);
    EXPECT_EQ(caught.text, "Bad file descriptor");
  }
  EXPECT_EQ(CatchError([&] { bridge_.Close(99); }).details, (DetailPairs{{"fd", "99"}}));
}

TEST_F(BridgeTest, CloseCutsTheLinkOfTheFile) {
  Write("f", "abc");
  const uint32_t fd = OpenRo(U"f");
  // GetFile on a postponed descriptor opens the file so the link can read at once.
  const std::shared_ptr<FileLink> link = bridge_.GetFile(fd);
  char buffer[3];
  EXPECT_EQ(link->ReadAt(0, File::ORIGIN_SET, buffer, 3), 3);
  // Close cuts the link: the caller still holds the pointer, but it no longer reaches the file.
  bridge_.Close(fd);
  const auto caught = CatchError([&] { link->ReadAt(0, File::ORIGIN_SET, buffer, 3); });
  EXPECT_EQ(caught.code, E_BADF);
  EXPECT_EQ(caught.text, "Object doesn't exist");
  EXPECT_EQ(CatchError([&] { bridge_.ReadAt(fd, buffer, 0, 3); }).text, "Bad file descriptor");
}

TEST(BridgeLifetime, DestroyingTheBridgeCutsLinksStillHeld) {
  testutil::TempDir dir;
  dir.WriteFile("f", "abc");
  NativeFilesystem native;
  ChrootFilesystem root(native, Path::FromUtf8(dir.path()), false);
  std::shared_ptr<FileLink> link;
  {
    // The bridge's destructor cuts every link it handed out, as Close does for one.
    BridgeFilesystem bridge(root);
    link = bridge.GetFile(bridge.Open(U"f", File::MODE_OPEN_EXISTING, File::ACCESS_RW, 0));
  }
  char buffer[3];
  EXPECT_EQ(CatchError([&] { link->ReadAt(0, File::ORIGIN_SET, buffer, 3); }).text, "Object doesn't exist");
}

// ---- reads assembled from short reads, and locking ----

// A file that hands out at most `chunk` bytes per read and, while armed,
// holds each read until released.
class SlowFile : public NonCopyable, public virtual File {
 public:
  // Each read hands out at most chunk_ bytes and is counted; with a gate armed it first enters the
  // gate and then blocks until the gate's promise is set.
  SlowFile(std::unique_ptr<File> inner, int64_t chunk) : inner_(std::move(inner)), chunk_(chunk) {}
  int64_t Seek(int64_t offset, Origin origin) override { return inner_->Seek(offset, origin); }
  int64_t ReadAt(int64_t offset, Origin origin, void* buffer, int64_t size) override {
    ++reads;
    if (gate) {
      gate->Enter();
      gate->released.wait();
    }
    const int64_t n = inner_->ReadAt(offset, origin, buffer, std::min(size, chunk_));
    // Noted before the return, so HasLeft tells whether a given thread's read has finished.
    if (gate) gate->Leave();
    return n;
  }
  void WritevAt(int64_t offset, Origin origin, const Iovec* iov, int count) override {
    inner_->WritevAt(offset, origin, iov, count);
  }
  void SetTimes(AccessTime atime, ModifyTime mtime) override { inner_->SetTimes(atime, mtime); }
  void Trunc(int64_t size) override { inner_->Trunc(size); }
  void Flush() override {}
  void Stop() override {}

  struct Gate {
    // Counts reads that got inside; WaitForEntered waits at most 10 s.
    void Enter() {
      std::lock_guard<std::mutex> lock(mutex);
      ++entered;
      changed.notify_all();
    }
    // Notes the thread whose read is about to return.
    void Leave() {
      std::lock_guard<std::mutex> lock(mutex);
      left.push_back(std::this_thread::get_id());
    }
    bool HasLeft(std::thread::id reader) {
      std::lock_guard<std::mutex> lock(mutex);
      return std::find(left.begin(), left.end(), reader) != left.end();
    }
    bool WaitForEntered(int count) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    std::vector<std::thread::id> left;  // protected by mutex
    std::promise<void> release;
    // Shared, so every blocked read waits on the same promise, which can be set only once.
    std::shared_future<void> released = release.get_future().share();
  };
  // Set by SlowFilesystem at open time; a file opened before the gate was armed keeps nullptr and
  // never blocks.
  Gate* gate = nullptr;
  std::atomic<int> reads{0};

 private:
  std::unique_ptr<File> inner_;
  const int64_t chunk_;
};

// Hands out SlowFiles; everything else goes straight to the filesystem below.
class SlowFilesystem : public FilesystemWrapper {
 public:
  SlowFilesystem(Filesystem& inner, int64_t chunk) : FilesystemWrapper(inner), chunk_(chunk) {}
  // The gate is copied at open time, and last keeps a raw pointer to the newest file so a test can
  // read its counter while the bridge owns it.
  std::unique_ptr<File> Open(const Path& path, File::Mode mode, File::Access access, uint32_t flags) override {
    auto file = std::make_unique<SlowFile>(FilesystemWrapper::Open(path, mode, access, flags), chunk_);
    file->gate = gate;
    last = file.get();
    return file;
  }

  SlowFile::Gate* gate = nullptr;
  SlowFile* last = nullptr;

 private:
  const int64_t chunk_;
};

class BridgeLockingTest : public ::testing::Test {
 protected:
  BridgeLockingTest() : root_(native_, Path::FromUtf8(dir_.path()), false) {}
  testutil::TempDir dir_;
  NativeFilesystem native_;
  ChrootFilesystem root_;
};

TEST_F(BridgeLockingTest, ReadsAreAssembledFromShortReadsAndShortOnlyAtTheEnd) {
  std::string content(1000, '\0');
  // The content cycles through a to z, so each offset's byte is known.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  dir_.WriteFile("f", content);
  SlowFilesystem slow(root_, 7);
  BridgeFilesystem bridge(slow);
  const uint32_t fd = bridge.Open(U"f", File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  std::string buffer(600, '\0');
  EXPECT_EQ(bridge.ReadAt(fd, buffer.data(), 100, 600), 600);
  EXPECT_EQ(buffer, content.substr(100, 600));
  // 600 bytes in reads of at most 7 take (600 + 6) / 7 = 86 calls: 85 of 7 bytes and one of 5.
  EXPECT_EQ(slow.last->reads.load(), (600 + 6) / 7);
  // From offset 950 of 1000 bytes only 50 remain: a read comes up short only at the end of the
  // file.
  EXPECT_EQ(bridge.ReadAt(fd, buffer.data(), 950, 600), 50);
  EXPECT_EQ(buffer.substr(0, 50), content.substr(950));
  EXPECT_EQ(bridge.ReadAt(fd, buffer.data(), 2000, 10), 0);
}

TEST_F(BridgeLockingTest, ReadsRunTogetherAndCloseWaitsForTheReadInFlight) {
  dir_.WriteFile("f", "shared content");
  SlowFilesystem slow(root_, 1 << 20);
  BridgeFilesystem bridge(slow);
  const uint32_t a = bridge.Open(U"f", File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  // GetFile does the postponed open now, so a's file has no gate.
  bridge.GetFile(a);  // opened before the gate is armed: reads on it pass
  SlowFile::Gate gate;
  slow.gate = &gate;
  // Postponed: opened at their first read, through the armed gate.
  const uint32_t c = bridge.Open(U"f", File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  const uint32_t d = bridge.Open(U"f", File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);

  std::promise<std::thread::id> firstReader;
  // The promise hands back the id of the thread reading, so the closer can later ask whether that
  // read left the file.
  const auto read = [&](uint32_t fd, std::promise<std::thread::id>* reader) {
    return std::async(std::launch::async, [&bridge, fd, reader] {
      if (reader) reader->set_value(std::this_thread::get_id());
      char buffer[6];
      return std::string(buffer, bridge.ReadAt(fd, buffer, 0, 6));
    });
  };
  auto first = read(c, &firstReader);
  const std::thread::id cReader = firstReader.get_future().get();
  // d's read starts only after c's reader is known.
  auto second = read(d, nullptr);
  // Both reads get inside their files at the same time: nothing serialises them.
  const bool bothInside = gate.WaitForEntered(2);
  EXPECT_TRUE(bothInside) << "reads on two descriptors were serialised";
  // Setting the promise frees the blocked reads; the futures from std::async would otherwise wait
  // for them forever when destroyed.
  if (!bothInside) {
    gate.release.set_value();
    return;
  }

  // Close must not return before the read on that descriptor has: the reads
  // are let go only once the closer is on its way, and the closer notes
  // whether c's read had left the file when Close returned.
  std::promise<void> closing;
  auto closer = std::async(std::launch::async, [&] {
    closing.set_value();
    bridge.Close(c);
    return gate.HasLeft(cReader);
  });
  closing.get_future().wait();
  // The gate is released only once the closer has started, so Close is underway while c's read is
  // still inside.
  gate.release.set_value();
  EXPECT_EQ(first.get(), "shared");
  EXPECT_EQ(second.get(), "shared");
  EXPECT_TRUE(closer.get()) << "Close returned while the read on its descriptor was still inside";
  char buffer[1];
  EXPECT_EQ(CatchError([&] { bridge.ReadAt(c, buffer, 0, 1); }).code, E_BADF);
  // Closing c leaves a working: a read on a still returns a byte.
  EXPECT_EQ(bridge.ReadAt(a, buffer, 0, 1), 1);
}

// ---- DescriptorStorage ----

TEST(DescriptorStorage, HandsOutTheRangeThenReusesSmallestFirst) {
  testutil::CapturedLog log;
  LogEnabled[106] = 1;
  // Numbers 1 to 3 are handed out; 4 is the end and is never given.
  DescriptorStorage storage(1, 4);
  EXPECT_EQ(storage.Get(), 1u);
  EXPECT_EQ(storage.Get(), 2u);
  EXPECT_EQ(storage.Get(), 3u);
  const auto caught = CatchError([&] { storage.Get(); });
  EXPECT_EQ(caught.code, E_MFILE);
  EXPECT_EQ(caught.text, "Too many open files");
  // Released out of order, yet Get returns the smallest free number first, 1.
  storage.Release(3);
  storage.Release(1);
  storage.Release(2);
  EXPECT_EQ(storage.Get(), 1u);
  storage.Release(1);
  EXPECT_EQ(storage.Get(), 1u);
  EXPECT_EQ(storage.Get(), 2u);
  EXPECT_EQ(storage.Get(), 3u);
  EXPECT_EQ(CatchError([&] { storage.Get(); }).code, E_MFILE);
  // The log tells a number handed out for the first time from one given back and taken again.
  EXPECT_TRUE(log.HasLineEndingWith("used new fd=3"));
  EXPECT_TRUE(log.HasLineEndingWith("released fd=2"));
  EXPECT_TRUE(log.HasLineEndingWith("reused fd=2"));
}

}  // namespace
}  // namespace OST
