// The remote filesystem proxy and its file proxies as the daemon runs them:
// over two real dispatchers on a 127.0.0.1 connection with the established
// cipher, against a ShareFilesystemJob serving a temporary directory. What
// this node changes it sees at once; what others change it sees when the
// listing expires; every open file has its own channel and closing it ends
// the serving job; a proxy that is gone fails its mount and the writes of
// its files; many threads use one proxy at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "mux/mux_test_util.h"
#include "remote/file_proxy.h"
#include "remote/fs_proxy.h"
#include "remote/messages.h"
#include "remote/remote_test_util.h"
#include "util/catch_error.h"
#include "util/process.h"
#include "util/wait.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using testutil::CatchError;
using testutil::OpenDescriptorsOn;
using testutil::RandomBytes;
using testutil::ReadHostFile;
using testutil::WaitUntil;

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name.ToString());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads `length` bytes at `offset` the way the FUSE bridge does: short
// reads continue at the next offset until the end of the file.
std::string ReadRange(File& file, int64_t offset, int64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  int64_t got = 0;
  while (got < length) {
    const int64_t n = file.ReadAt(offset + got, File::ORIGIN_SET, out.data() + got, length - got);
    if (n <= 0) break;
    got += n;
  }
  out.resize(static_cast<size_t>(got));
  return out;
}

// A writable share "data" over a temporary directory, served over a fresh
// connection and used through a proxy whose clock the test moves.
class ProxyPairTest : public ::testing::Test {
 public:  // the verbs, also for the case tables
  ProxyPairTest() {
    std::filesystem::create_directories(Host("data/sub"));
    temp_.WriteFile("data/f", "hello");
    temp_.WriteFile("data/sub/s", "sub file");
    pair_ = std::make_unique<testutil::RemotePair>();
    proxy_ = std::make_unique<FastRemoteFilesystemProxy3>(
        pair_->Requester(), pair_->StartShareServer({{Path(U"data"), Path::FromUtf8(Host("data")), true}}),
        [this] { return UnixTime(now_.load()); });
  }
  ~ProxyPairTest() override {
    proxy_.reset();
    pair_.reset();
    if (HasFailure()) std::cerr << ::testing::PrintToString(log_.Lines()) << '\n';
  }

  std::string Host(const std::string& relative) const { return temp_.path() + "/" + relative; }
  Filesystem& Fs() { return *proxy_; }
  std::unique_ptr<File> Open(const char32_t* path, File::Mode mode, File::Access access) {
    return Fs().Open(Path(path), mode, access, FLAG_WRITE);
  }
  int ServerJobs() { return pair_->ServerJobs().JobCount(); }

  testutil::LogWatch log_;  // first: outlives every thread that logs
  testutil::TempDir temp_;
  std::atomic<int64_t> now_{CurrentTime().value};  // frozen unless a test moves it
  std::unique_ptr<testutil::RemotePair> pair_;
  std::unique_ptr<FastRemoteFilesystemProxy3> proxy_;
};

struct OwnChangeCase {
  std::string name;
  std::function<void(ProxyPairTest&)> change;
  std::function<void(ProxyPairTest&)> check;  // right after the change
};

// With the clock standing still no listing expires: whatever this node sees
// after its own change, it sees because the change was accounted for.
TEST_F(ProxyPairTest, ThisNodeSeesItsOwnChangesAtOnce) {
  const std::vector<OwnChangeCase> cases = {
      {"write",
       [](ProxyPairTest& t) {
         std::unique_ptr<File> file = t.Open(U"data/f", File::MODE_OPEN_EXISTING, File::ACCESS_RW);
         file->WriteAt(100, File::ORIGIN_SET, "0123456789", 10);
         EXPECT_EQ(t.Fs().GetStat(Path(U"data/f")).size, 110) << "while the file is open";
       },
       [](ProxyPairTest& t) { EXPECT_EQ(t.Fs().GetStat(Path(U"data/f")).size, 110); }},
      {"truncate",
       [](ProxyPairTest& t) {
         std::unique_ptr<File> file = t.Open(U"data/f", File::MODE_OPEN_EXISTING, File::ACCESS_WO);
         file->Trunc(2);
         EXPECT_EQ(t.Fs().GetStat(Path(U"data/f")).size, 2) << "while the file is open";
       },
       [](ProxyPairTest& t) { EXPECT_EQ(t.Fs().GetStat(Path(U"data/f")).size, 2); }},
      {"truncating open", [](ProxyPairTest& t) { t.Open(U"data/f", File::MODE_TRUNCATE_EXISTING, File::ACCESS_WO); },
       [](ProxyPairTest& t) { EXPECT_EQ(t.Fs().GetStat(Path(U"data/f")).size, 0); }},
      {"create", [](ProxyPairTest& t) { t.Open(U"data/new", File::MODE_CREATE_NEW, File::ACCESS_RW); },
       [](ProxyPairTest& t) {
         EXPECT_EQ(t.Fs().GetStat(Path(U"data/new")).size, 0);
         EXPECT_THAT(Names(t.Fs().ReadDir(Path(U"data"))), ElementsAre("f", "new", "sub"));
       }},
      {"rename", [](ProxyPairTest& t) { t.Fs().Rename(Path(U"data/f"), Path(U"data/sub/g"), 0); },
       [](ProxyPairTest& t) {
         EXPECT_EQ(CatchError([&] { t.Fs().GetStat(Path(U"data/f")); }).code, E_NOENT);
         EXPECT_EQ(t.Fs().GetStat(Path(U"data/sub/g")).size, 5);
         EXPECT_THAT(Names(t.Fs().ReadDir(Path(U"data/sub"))), ElementsAre("g", "s"));
       }},
      {"rename a directory", [](ProxyPairTest& t) { t.Fs().Rename(Path(U"data/sub"), Path(U"data/moved"), 0); },
       [](ProxyPairTest& t) {
         EXPECT_EQ(CatchError([&] { t.Fs().ReadDir(Path(U"data/sub")); }).code, E_NOENT);
         EXPECT_THAT(Names(t.Fs().ReadDir(Path(U"data/moved"))), ElementsAre("s"));
       }},
      {"delete", [](ProxyPairTest& t) { t.Fs().Delete(Path(U"data/f")); },
       [](ProxyPairTest& t) {
         EXPECT_EQ(CatchError([&] { t.Fs().GetStat(Path(U"data/f")); }).code, E_NOENT);
         EXPECT_THAT(Names(t.Fs().ReadDir(Path(U"data"))), ElementsAre("sub"));
       }},
      {"make and remove a directory",
       [](ProxyPairTest& t) {
         t.Fs().MakeDir(Path(U"data/d"));
         EXPECT_TRUE(t.Fs().ReadDir(Path(U"data/d")).empty());
         t.Fs().RemoveDir(Path(U"data/d"));
       },
       [](ProxyPairTest& t) {
         EXPECT_EQ(CatchError([&] { t.Fs().ReadDir(Path(U"data/d")); }).code, E_NOENT);
         EXPECT_EQ(CatchError([&] { t.Fs().GetStat(Path(U"data/d")); }).code, E_NOENT);
       }},
      {"set times", [](ProxyPairTest& t) { t.Fs().SetTimes(Path(U"data/f"), AccessTime(1000), ModifyTime(2000)); },
       [](ProxyPairTest& t) { EXPECT_EQ(t.Fs().GetStat(Path(U"data/f")).mtime.value, 2000); }},
      {"set times of an open file",
       [](ProxyPairTest& t) {
         t.Open(U"data/f", File::MODE_OPEN_EXISTING, File::ACCESS_RW)->SetTimes(AccessTime(30), ModifyTime(40));
       },
       [](ProxyPairTest& t) { EXPECT_EQ(t.Fs().GetStat(Path(U"data/f")).mtime.value, 40); }},
      {"set flags", [](ProxyPairTest& t) { t.Fs().SetFlags(Path(U"data/f"), FLAG_EXE); },
       [](ProxyPairTest& t) { EXPECT_EQ(t.Fs().GetStat(Path(U"data/f")).flags, uint32_t{FLAG_EXE}); }},
  };
  for (const OwnChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree, its listings cached, the name "new" and the directory
    // "d" cached as missing.
    std::filesystem::remove_all(Host("data"));
    std::filesystem::create_directories(Host("data/sub"));
    temp_.WriteFile("data/f", "hello");
    temp_.WriteFile("data/sub/s", "sub file");
    chmod(Host("data/f").c_str(), 0644);
    now_ += 100;  // whatever an earlier case left cached is gone
    EXPECT_EQ(Fs().GetStat(Path(U"data/f")).size, 5);
    Fs().ReadDir(Path(U"data/sub"));
    EXPECT_EQ(CatchError([&] { Fs().GetStat(Path(U"data/new")); }).code, E_NOENT);
    EXPECT_EQ(CatchError([&] { Fs().ReadDir(Path(U"data/d")); }).code, E_NOENT);
    c.change(*this);
    c.check(*this);
  }
}

// Regression: pages cached before a truncation were served after it, so a
// file cut and extended through the same open file showed its old bytes.
TEST_F(ProxyPairTest, AFileCutAndExtendedReadsZerosWhereItsBytesWere) {
  const std::string content = RandomBytes(3, 3 * kPageSize);
  temp_.WriteFile("data/big", content);
  std::unique_ptr<File> file = Open(U"data/big", File::MODE_OPEN_EXISTING, File::ACCESS_RW);
  EXPECT_TRUE(ReadRange(*file, 0, 2 * kPageSize) == content.substr(0, 2 * kPageSize));
  file->Trunc(10);
  file->Trunc(2 * kPageSize);
  const std::string after = ReadRange(*file, 0, 3 * kPageSize);
  EXPECT_TRUE(after == content.substr(0, 10) + std::string(2 * kPageSize - 10, '\0'));
  EXPECT_EQ(Fs().GetStat(Path(U"data/big")).size, 2 * kPageSize);
}

TEST_F(ProxyPairTest, SequentialAndScatteredReadsReturnTheHostsBytes) {
  const std::string content = RandomBytes(5, 40 * kPageSize + 777);
  temp_.WriteFile("data/big", content);
  std::unique_ptr<File> file = Open(U"data/big", File::MODE_OPEN_EXISTING, File::ACCESS_RO);
  std::string whole;
  for (int64_t at = 0;; at += kPageSize) {
    const std::string piece = ReadRange(*file, at, kPageSize);
    whole += piece;
    if (static_cast<int64_t>(piece.size()) < kPageSize) break;
  }
  EXPECT_TRUE(whole == content);
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  for (int i = 0; i < 50; ++i) {
    const int64_t offset = std::uniform_int_distribution<int64_t>(0, content.size() + 100)(random);
    const int64_t length = std::uniform_int_distribution<int64_t>(1, 3 * kPageSize)(random);
    const std::string expected = offset >= static_cast<int64_t>(content.size()) ? "" : content.substr(offset, length);
    ASSERT_TRUE(ReadRange(*file, offset, length) == expected) << offset << "+" << length;
  }
}

TEST_F(ProxyPairTest, EveryOpenFileHasItsOwnChannelAndClosingEndsItsServer) {
  temp_.WriteFile("data/one", "first file");
  temp_.WriteFile("data/two", "second file");
  ASSERT_EQ(ServerJobs(), 1);  // the share filesystem job
  std::unique_ptr<File> one = Open(U"data/one", File::MODE_OPEN_EXISTING, File::ACCESS_RO);
  std::unique_ptr<File> two = Open(U"data/two", File::MODE_OPEN_EXISTING, File::ACCESS_RW);
  std::unique_ptr<File> again = Open(U"data/one", File::MODE_OPEN_EXISTING, File::ACCESS_RO);
  EXPECT_EQ(ServerJobs(), 4);
  EXPECT_EQ(OpenDescriptorsOn(Host("data/one")), 2);
  EXPECT_EQ(ReadRange(*two, 0, 100), "second file");
  EXPECT_EQ(ReadRange(*one, 0, 100), "first file");
  two->WriteAt(0, File::ORIGIN_SET, "S", 1);
  EXPECT_EQ(ReadRange(*again, 0, 5), "first");

  one.reset();
  EXPECT_TRUE(WaitUntil([&] { return ServerJobs() == 3; }));
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorsOn(Host("data/one")) == 1; }));
  two.reset();
  again.reset();
  EXPECT_TRUE(WaitUntil([&] { return ServerJobs() == 1; }));
  EXPECT_EQ(ReadHostFile(Host("data/two")), "Second file");

  // A refused Open leaves no channel and no job behind.
  EXPECT_EQ(CatchError([&] { Open(U"data/none", File::MODE_OPEN_EXISTING, File::ACCESS_RO); }).code, E_NOENT);
  EXPECT_EQ(ServerJobs(), 1);
  EXPECT_EQ(ReadRange(*Open(U"data/one", File::MODE_OPEN_EXISTING, File::ACCESS_RO), 0, 5), "first");
}

// The one designed difference from a local filesystem: what others change
// on the peer is seen once the cached listing has expired, within 16
// seconds of its fetch.
TEST_F(ProxyPairTest, ChangesByOthersAreSeenWhenTheListingExpires) {
  EXPECT_EQ(Fs().GetStat(Path(U"data/f")).size, 5);
  temp_.WriteFile("data/f", "hello again");
  temp_.WriteFile("data/other", "x");
  now_ += 16;
  EXPECT_EQ(Fs().GetStat(Path(U"data/f")).size, 5);
  EXPECT_EQ(CatchError([&] { Fs().GetStat(Path(U"data/other")); }).code, E_NOENT);
  now_ += 1;
  EXPECT_EQ(Fs().GetStat(Path(U"data/f")).size, 11);
  EXPECT_THAT(Names(Fs().ReadDir(Path(U"data"))), ElementsAre("f", "other", "sub"));
}

TEST_F(ProxyPairTest, AProxyThatIsGoneFailsItsMountAndTheWritesOfItsFiles) {
  std::shared_ptr<FilesystemLink> mount = proxy_->GetLink();
  EXPECT_EQ(mount->GetStat(Path(U"data/f")).size, 5);
  std::unique_ptr<File> file = Open(U"data/f", File::MODE_OPEN_EXISTING, File::ACCESS_RW);
  proxy_.reset();

  const auto stat = CatchError([&] { mount->GetStat(Path(U"data/f")); });
  EXPECT_EQ(stat.code, E_BADF);
  EXPECT_EQ(stat.text, "Object doesn't exist");
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { file->WriteAt(0, File::ORIGIN_SET, "X", 1); },
           [&] { file->Trunc(0); },
           [&] { file->SetTimes(AccessTime(1), ModifyTime(2)); },
       }) {
    EXPECT_EQ(CatchError(change).code, E_BADF);
  }
  EXPECT_EQ(ReadHostFile(Host("data/f")), "hello") << "nothing was sent";
  EXPECT_EQ(ServerJobs(), 2);
  file.reset();
  // The file's server ends; the share job waits for the connection to end
  // (a client slot closed first tells the peer nothing).
  EXPECT_TRUE(WaitUntil([&] { return ServerJobs() == 1; }));
}

// Several threads at once, each with its own file, and one that keeps
// listing: every result is whole (and ThreadSanitizer watches the locks).
TEST_F(ProxyPairTest, ManyThreadsUseOneProxyAtOnce) {
  constexpr int kThreads = 4;
  std::atomic<bool> done{false};
  std::vector<std::string> failures(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        const std::u32string name = U"data/t" + std::u32string(1, static_cast<char32_t>(U'0' + i));
        const std::string content = RandomBytes(100 + i, 3 * kPageSize + 11 * i);
        {
          std::unique_ptr<File> file = Fs().Open(Path(name), File::MODE_CREATE_NEW, File::ACCESS_RW, FLAG_WRITE);
          for (size_t at = 0; at < content.size(); at += 50000) {
            const size_t n = std::min<size_t>(50000, content.size() - at);
            file->WriteAt(static_cast<int64_t>(at), File::ORIGIN_SET, content.data() + at, static_cast<int64_t>(n));
          }
          if (Fs().GetStat(Path(name)).size != static_cast<int64_t>(content.size())) failures[i] = "size";
          if (ReadRange(*file, 0, content.size() + 10) != content) failures[i] = "content";
        }
        Fs().Delete(Path(name));
      } catch (const Error& e) {
        failures[i] = e.FullText(',');
      }
    });
  }
  threads.emplace_back([&] {
    try {
      while (!done) {
        Fs().ReadDir(Path(U"data"));
        Fs().GetStat(Path(U"data/sub/s"));
      }
    } catch (const Error& e) {
      failures[kThreads] = e.FullText(',');
    }
  });
  for (int i = 0; i < kThreads; ++i) threads[i].join();
  done = true;
  threads.back().join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_THAT(Names(Fs().ReadDir(Path(U"data"))), ElementsAre("f", "sub"));
}

}  // namespace
}  // namespace OST
