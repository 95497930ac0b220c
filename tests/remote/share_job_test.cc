// ShareFilesystemJob and its file server jobs over two real dispatchers on a
// 127.0.0.1 connection with the established cipher, driven by a requester
// that writes raw messages: what proper requests do to the shares, and what
// hostile ones cannot do.
#include "remote/share_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/serialize.h"
#include "core/text.h"
#include "fs/fs_native.h"
#include "mux/mux_test_util.h"
#include "remote/messages.h"
#include "remote/remote_test_util.h"
#include "util/catch_error.h"
#include "util/faulty_file.h"
#include "util/process.h"
#include "util/wait.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testutil::CatchError;
using testutil::Encode;
using testutil::HeaderBytes;
using testutil::OpenDescriptorsOn;
using testutil::RandomBytes;
using testutil::RawRequester;
using testutil::ReadHostFile;
using testutil::WaitUntil;

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name.ToString());
  std::sort(names.begin(), names.end());
  return names;
}

template <typename T>
std::string Value(const T& v) {
  std::string bytes;
  StringWriter writer(bytes);
  Serializer::Store(writer, v);
  return bytes;
}

// The shares docs (writable) and pics (read-only) in a temporary directory,
// served over a fresh connection.
class ShareJobTest : public ::testing::Test {
 public:  // the verbs, also for the case tables
  ShareJobTest() {
    LogEnabled[kLogRemote] = 1;
    std::filesystem::create_directories(Host("docs/empty"));
    std::filesystem::create_directories(Host("docs/sub"));
    std::filesystem::create_directories(Host("pics"));
    temp_.WriteFile("docs/a.txt", "alpha");
    temp_.WriteFile("pics/p.jpg", "picture");
  }
  ~ShareJobTest() override {
    if (HasFailure()) std::cerr << ::testing::PrintToString(log_.Lines()) << '\n';
  }

  std::string Host(const std::string& relative) const { return temp_.path() + "/" + relative; }

  // Starts the share server on a fresh connection.
  void Start(int maxOpenFiles = kMaxOpenFilesPerConnection) {
    requester_.reset();
    channel_.reset();
    pair_ = std::make_unique<testutil::RemotePair>();
    const std::vector<ShareCfg> shares = {
        {Path(U"docs"), Path::FromUtf8(Host("docs")), true},
        {Path(U"pics"), Path::FromUtf8(Host("pics")), false},
    };
    channel_.emplace(pair_->StartShareServer(shares, maxOpenFiles));
    requester_ = std::make_unique<RawRequester>(*channel_);
  }

  int ServerJobs() { return pair_->ServerJobs().JobCount(); }
  bool WaitServerJobs(int n) {
    return WaitUntil([&] { return ServerJobs() == n; });
  }

  template <typename Body>
  StatusReply Call(uint8_t type, uint64_t tag, const Body& body) {
    requester_->Send(type, tag, body);
    return requester_->Receive<StatusReply>(type, tag);
  }

  // An Open naming `slot` as its file channel.
  StatusReply OpenOnSlot(uint64_t tag, const char32_t* path, File::Mode mode, File::Access access, SlotId slot) {
    return Call(FS_OPEN, tag, OpenRequest{Path(path), mode, access, FLAG_WRITE, slot});
  }

  // Opens a file the way a requester does: creates a slot, names it in the
  // Open, and returns the channel, or nothing when the Open failed.
  std::optional<Dispatcher::Stream2> OpenFile(uint64_t tag, const char32_t* path, File::Mode mode, File::Access access,
                                              StatusReply* reply = nullptr) {
    SlotId slot;
    Dispatcher::Stream2 channel = pair_->CreateRequesterSlot(slot);
    StatusReply status = OpenOnSlot(tag, path, mode, access, slot);
    const bool opened = status.error == nullptr;
    if (reply) *reply = std::move(status);
    if (!opened) return std::nullopt;
    return std::optional<Dispatcher::Stream2>(std::move(channel));
  }

  // The channel ended on the serving side: the next read fails because the
  // server closed its slot, and the log shows why (for the `nth` time in
  // this test).
  void ExpectChannelEnded(const std::string& errorText, int nth = 1) {
    const auto failure = requester_->ReadFailure();
    EXPECT_EQ(failure.code, E_INTR) << failure.full;
    EXPECT_TRUE(log_.WaitForContaining(errorText, nth)) << "no log line with " << errorText;
    EXPECT_TRUE(WaitServerJobs(0));
  }

  testutil::LogWatch log_;  // first: outlives every thread that logs
  testutil::TempDir temp_;
  std::unique_ptr<testutil::RemotePair> pair_;
  std::optional<Dispatcher::Stream2> channel_;
  std::unique_ptr<RawRequester> requester_;  // last: reads channel_
};

// Listings are sent ahead and answered in order; the path is repeated
// before the status.
TEST_F(ShareJobTest, ListingsAnswerInOrderWithTheirPaths) {
  Start();
  for (const char32_t* path : {U"", U"docs", U"docs/empty", U"docs/missing"}) {
    requester_->Send(FS_READ_DIR, 0, ReadDirRequest{Path(path)});
  }
  const ReadDirReply root = requester_->Receive<ReadDirReply>(FS_READ_DIR, 0);
  EXPECT_EQ(root.path, Path());
  ASSERT_EQ(root.error, nullptr);
  EXPECT_THAT(Names(root.entries), ElementsAre("docs", "pics"));

  const ReadDirReply docs = requester_->Receive<ReadDirReply>(FS_READ_DIR, 0);
  ASSERT_EQ(docs.error, nullptr);
  EXPECT_THAT(Names(docs.entries), ElementsAre("a.txt", "empty", "sub"));
  for (const Entry& e : docs.entries) {
    if (e.name == Path(U"a.txt")) {
      EXPECT_EQ(e.stat.size, 5);
    }
  }

  const ReadDirReply empty = requester_->Receive<ReadDirReply>(FS_READ_DIR, 0);
  EXPECT_EQ(empty.path, Path(U"docs/empty"));
  EXPECT_EQ(empty.error, nullptr);
  EXPECT_TRUE(empty.entries.empty());

  const ReadDirReply missing = requester_->Receive<ReadDirReply>(FS_READ_DIR, 0);
  EXPECT_EQ(missing.path, Path(U"docs/missing"));
  ASSERT_NE(missing.error, nullptr);
  EXPECT_EQ(missing.error->Code(), E_NOENT);
  EXPECT_TRUE(log_.CountContaining("path=docs/missing") >= 1);
  EXPECT_TRUE(log_.CountContaining("error=Code: E_NOENT") >= 1);
}

struct ChangeCase {
  std::string name;
  std::function<StatusReply(ShareJobTest&, const std::string& share)> send;
  std::function<bool(const ShareJobTest&, const std::string& share)> changed;  // on the host
};

// Every changing request reaches a writable share and is refused with
// "Read only filesystem" on a read-only one, leaving the host unchanged.
TEST_F(ShareJobTest, ChangesFollowThePeersWriteRights) {
  const std::vector<ChangeCase> cases = {
      {"MakeDir",
       [](ShareJobTest& t, const std::string& s) {
         return t.Call(FS_MAKE_DIR, 1, PathRequest{Path::FromUtf8(s + "/new")});
       },
       [](const ShareJobTest& t, const std::string& s) { return std::filesystem::is_directory(t.Host(s + "/new")); }},
      {"RemoveDir",
       [](ShareJobTest& t, const std::string& s) {
         return t.Call(FS_REMOVE_DIR, 2, PathRequest{Path::FromUtf8(s + "/d")});
       },
       [](const ShareJobTest& t, const std::string& s) { return !std::filesystem::exists(t.Host(s + "/d")); }},
      {"Rename",
       [](ShareJobTest& t, const std::string& s) {
         return t.Call(FS_RENAME, 3, RenameRequest{Path::FromUtf8(s + "/f"), Path::FromUtf8(s + "/g"), 0});
       },
       [](const ShareJobTest& t, const std::string& s) { return std::filesystem::exists(t.Host(s + "/g")); }},
      {"Delete",
       [](ShareJobTest& t, const std::string& s) {
         return t.Call(FS_DELETE, 4, PathRequest{Path::FromUtf8(s + "/f")});
       },
       [](const ShareJobTest& t, const std::string& s) { return !std::filesystem::exists(t.Host(s + "/f")); }},
      {"SetTimes",
       [](ShareJobTest& t, const std::string& s) {
         return t.Call(FS_SET_TIMES, 5, SetTimesRequest{Path::FromUtf8(s + "/f"), AccessTime(100), ModifyTime(200)});
       },
       [](const ShareJobTest& t, const std::string& s) {
         struct stat host;
         return stat(t.Host(s + "/f").c_str(), &host) == 0 && host.st_mtime == 200;
       }},
      {"SetFlags",
       [](ShareJobTest& t, const std::string& s) {
         return t.Call(FS_SET_FLAGS, 6, SetFlagsRequest{Path::FromUtf8(s + "/f"), FLAG_WRITE | FLAG_EXE});
       },
       [](const ShareJobTest& t, const std::string& s) { return access(t.Host(s + "/f").c_str(), X_OK) == 0; }},
      {"Open to create",
       [](ShareJobTest& t, const std::string& s) {
         StatusReply reply;
         t.OpenFile(7, string8to32(s + "/created").c_str(), File::MODE_CREATE_NEW, File::ACCESS_WO, &reply);
         return reply;
       },
       [](const ShareJobTest& t, const std::string& s) { return std::filesystem::exists(t.Host(s + "/created")); }},
      {"Open for writing",
       [](ShareJobTest& t, const std::string& s) {
         StatusReply reply;
         t.OpenFile(8, string8to32(s + "/f").c_str(), File::MODE_TRUNCATE_EXISTING, File::ACCESS_WO, &reply);
         return reply;
       },
       [](const ShareJobTest& t, const std::string& s) { return ReadHostFile(t.Host(s + "/f")).empty(); }},
  };
  for (const std::string share : {"docs", "pics"}) {
    for (const ChangeCase& c : cases) {
      SCOPED_TRACE(share + " " + c.name);
      std::filesystem::create_directories(Host(share + "/d"));
      temp_.WriteFile(share + "/f", "content");
      chmod(Host(share + "/f").c_str(), 0644);
      Start();
      const StatusReply reply = c.send(*this, share);
      if (share == "docs") {
        EXPECT_EQ(reply.error, nullptr) << reply.error->FullText(',');
        EXPECT_TRUE(c.changed(*this, share));
      } else {
        ASSERT_NE(reply.error, nullptr);
        EXPECT_EQ(reply.error->Code(), E_ACCES);
        EXPECT_EQ(reply.error->Text(), "Read only filesystem");
        EXPECT_FALSE(c.changed(*this, share));
      }
      std::filesystem::remove_all(Host(share));
      std::filesystem::create_directories(Host(share));
    }
  }
}

// Paths out of normal form end the channel before anything is done, so no
// request can reach outside the shares.
TEST_F(ShareJobTest, HostilePathsEndTheChannelAndTouchNothing) {
  std::string deep = "docs";
  for (int i = 1; i < 33; ++i) deep += "/d";
  struct PathCase {
    std::string name;
    std::string text;
    int8_t levels;
  };
  const std::vector<PathCase> cases = {
      {"parent", "..", 1},        {"escape through a share", "docs/../../escape", 4},
      {"33 levels", deep, 33},    {"name of 256 code points", "docs/" + std::string(256, 'n'), 2},
      {"absolute", "/escape", 1}, {"level count that differs", "docs/escape", 1},
  };
  int ended = 0;
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    requester_->SendRaw(HeaderBytes(FS_MAKE_DIR, 1) + Value(c.text) + Value(c.levels));
    ExpectChannelEnded("Path is not in normal form", ++ended);
  }
  EXPECT_FALSE(std::filesystem::exists(temp_.path() + "/escape"));
  EXPECT_FALSE(std::filesystem::exists(Host("docs/escape")));
  EXPECT_FALSE(std::filesystem::exists(Host("docs/d")));
  EXPECT_FALSE(std::filesystem::exists(Host("docs/" + std::string(255, 'n'))));
}

TEST_F(ShareJobTest, UnknownTypeInTheMiddleEndsTheChannel) {
  Start();
  requester_->Send(FS_READ_DIR, 0, ReadDirRequest{Path(U"docs")});
  EXPECT_EQ(requester_->Receive<ReadDirReply>(FS_READ_DIR, 0).error, nullptr);
  // A reply still in flight when the server closes its slot may be dropped
  // with the slot, so the unknown type comes after a completed exchange.
  requester_->SendRaw(HeaderBytes(9, 2) + "junk" + HeaderBytes(FS_MAKE_DIR, 3) +
                      Encode(PathRequest{Path(U"docs/after")}));
  ExpectChannelEnded("Unknown method requested");
  EXPECT_EQ(log_.CountContaining("type: \"9\""), 1);
  EXPECT_FALSE(std::filesystem::exists(Host("docs/after")));
}

// A file channel: pages, reads and writes reach the opened file; an unknown
// type ends the file server, which closes the file; the filesystem channel
// goes on.
TEST_F(ShareJobTest, FileChannelServesTheOpenedFileUntilAnUnknownType) {
  const std::string contents = RandomBytes(3, kPageSize + 10);
  temp_.WriteFile("docs/big", contents);
  Start();
  std::optional<Dispatcher::Stream2> file = OpenFile(1, U"docs/big", File::MODE_OPEN_EXISTING, File::ACCESS_RW);
  ASSERT_TRUE(file);
  EXPECT_EQ(ServerJobs(), 2);
  EXPECT_EQ(OpenDescriptorsOn(Host("docs/big")), 1);
  RawRequester onFile(*file);

  onFile.Send(FILE_PAGE, 1, PageRequest{1});
  onFile.Send(FILE_PAGE, 2, PageRequest{2});
  onFile.Send(FILE_WRITE, 3, WriteRequest{2, File::ORIGIN_SET, 3}, "xyz");
  onFile.Send(FILE_READ, 4, ReadRequest{0, File::ORIGIN_SET, 1000000});
  const PageReply last = onFile.Receive<PageReply>(FILE_PAGE, 1);
  EXPECT_TRUE(last.contents == contents.substr(kPageSize));
  const PageReply beyond = onFile.Receive<PageReply>(FILE_PAGE, 2);
  EXPECT_EQ(beyond.error, nullptr);
  EXPECT_EQ(beyond.contents, "");
  EXPECT_EQ(onFile.Receive<StatusReply>(FILE_WRITE, 3).error, nullptr);
  const ReadReply read = onFile.Receive<ReadReply>(FILE_READ, 4);
  ASSERT_EQ(read.error, nullptr);
  EXPECT_LE(read.data.size(), static_cast<size_t>(kPageSize));
  EXPECT_EQ(read.data.substr(0, 5), contents.substr(0, 2) + "xyz");

  onFile.SendRaw(HeaderBytes(7, 5));
  EXPECT_TRUE(log_.WaitForContaining("Unknown method requested"));
  EXPECT_EQ(log_.CountContaining("type: \"7\""), 1);
  EXPECT_TRUE(WaitServerJobs(1));
  EXPECT_EQ(OpenDescriptorsOn(Host("docs/big")), 0);
  requester_->Send(FS_READ_DIR, 0, ReadDirRequest{Path(U"docs")});
  EXPECT_EQ(requester_->Receive<ReadDirReply>(FS_READ_DIR, 0).error, nullptr);
}

TEST_F(ShareJobTest, ClosingTheRequestersSlotEndsTheFileServerAndClosesTheFile) {
  Start();
  std::optional<Dispatcher::Stream2> file = OpenFile(1, U"docs/a.txt", File::MODE_OPEN_EXISTING, File::ACCESS_RO);
  ASSERT_TRUE(file);
  EXPECT_EQ(ServerJobs(), 2);
  EXPECT_EQ(OpenDescriptorsOn(Host("docs/a.txt")), 1);
  file.reset();
  EXPECT_TRUE(WaitServerJobs(1));
  EXPECT_EQ(OpenDescriptorsOn(Host("docs/a.txt")), 0);
}

// The announced 2^40 bytes are written as they come, never reserved; when
// the requester gives up, the file server ends and its count is released.
TEST_F(ShareJobTest, WriteAnnouncingATebibyteThenClosingTheSlotReleasesEverything) {
  Start(1);
  std::optional<Dispatcher::Stream2> file = OpenFile(1, U"docs/huge", File::MODE_CREATE_NEW, File::ACCESS_WO);
  ASSERT_TRUE(file);
  {
    RawRequester onFile(*file);
    onFile.Send(FILE_WRITE, 1, WriteRequest{0, File::ORIGIN_SET, int64_t{1} << 40}, RandomBytes(4, 100000));
  }
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::file_size(Host("docs/huge")) == 100000; }));
  file.reset();
  EXPECT_TRUE(WaitServerJobs(1));
  EXPECT_EQ(OpenDescriptorsOn(Host("docs/huge")), 0);
  StatusReply reply;
  EXPECT_TRUE(OpenFile(2, U"docs/a.txt", File::MODE_OPEN_EXISTING, File::ACCESS_RO, &reply))
      << "the count of the ended file server was not released: " << reply.error->FullText(',');
}

// A file opened for reading in a read-only share refuses writes; the
// payload is dropped and the next reply is the next request's.
TEST_F(ShareJobTest, WriteIntoReadOnlyShareIsRefusedAndTheChannelStaysInStep) {
  Start();
  StatusReply refused;
  EXPECT_FALSE(OpenFile(1, U"pics/p.jpg", File::MODE_OPEN_EXISTING, File::ACCESS_RW, &refused));
  ASSERT_NE(refused.error, nullptr);
  EXPECT_EQ(refused.error->Text(), "Read only filesystem");

  std::optional<Dispatcher::Stream2> file = OpenFile(2, U"pics/p.jpg", File::MODE_OPEN_EXISTING, File::ACCESS_RO);
  ASSERT_TRUE(file);
  RawRequester onFile(*file);
  // The payload looks like requests: it must never be read as such.
  std::string payload;
  while (payload.size() < 300000) payload += HeaderBytes(FILE_TRUNC, 99) + Encode(TruncRequest{0});
  onFile.Send(FILE_WRITE, 1, WriteRequest{0, File::ORIGIN_SET, static_cast<int64_t>(payload.size())}, payload);
  onFile.Send(FILE_READ, 2, ReadRequest{0, File::ORIGIN_SET, 100});
  const StatusReply write = onFile.Receive<StatusReply>(FILE_WRITE, 1);
  ASSERT_NE(write.error, nullptr);
  EXPECT_EQ(write.error->Text(), "Could not write file");
  EXPECT_EQ(onFile.Receive<ReadReply>(FILE_READ, 2).data, "picture");
  EXPECT_EQ(ReadHostFile(Host("pics/p.jpg")), "picture");
}

// A file that fails in the middle of a write, served over the wire.
TEST_F(ShareJobTest, WriteFailingInTheMiddleAnswersTheErrorAndDropsTheRest) {
  Start();
  NativeFilesystem native;
  auto faulty = std::make_unique<testutil::FaultyFile>(
      native.Open(Path::FromUtf8(Host("docs/partial")), File::MODE_CREATE_NEW, File::ACCESS_RW, FLAG_WRITE), 100000);
  Dispatcher::Stream2 file = pair_->ServeFile(std::move(faulty));
  RawRequester onFile(file);
  const std::string payload = RandomBytes(8, 300000);
  onFile.Send(FILE_WRITE, 1, WriteRequest{0, File::ORIGIN_SET, 300000}, payload);
  onFile.Send(FILE_SEEK, 2, SeekRequest{0, File::ORIGIN_END});
  const StatusReply write = onFile.Receive<StatusReply>(FILE_WRITE, 1);
  ASSERT_NE(write.error, nullptr);
  EXPECT_EQ(write.error->Text(), "Injected write failure");
  EXPECT_THAT(write.error->Pairs(), ::testing::Contains(Pair("injected", "1")));
  const SeekReply seek = onFile.Receive<SeekReply>(FILE_SEEK, 2);
  ASSERT_EQ(seek.error, nullptr);
  EXPECT_EQ(seek.position, 100000);
  EXPECT_TRUE(ReadHostFile(Host("docs/partial")) == payload.substr(0, 100000));
}

TEST_F(ShareJobTest, OpenBeyondTheLimitIsRefusedWithoutAJob) {
  Start(2);
  std::optional<Dispatcher::Stream2> first = OpenFile(1, U"docs/a.txt", File::MODE_OPEN_EXISTING, File::ACCESS_RO);
  std::optional<Dispatcher::Stream2> second = OpenFile(2, U"pics/p.jpg", File::MODE_OPEN_EXISTING, File::ACCESS_RO);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(ServerJobs(), 3);

  StatusReply refused;
  EXPECT_FALSE(OpenFile(3, U"docs/c", File::MODE_CREATE_NEW, File::ACCESS_WO, &refused));
  ASSERT_NE(refused.error, nullptr);
  EXPECT_EQ(refused.error->Code(), E_MFILE);
  EXPECT_EQ(refused.error->Text(), "Too many open files");
  EXPECT_EQ(ServerJobs(), 3);
  EXPECT_FALSE(std::filesystem::exists(Host("docs/c"))) << "a refused Open must not touch the share";

  first.reset();
  EXPECT_TRUE(WaitServerJobs(2));
  std::optional<Dispatcher::Stream2> third = OpenFile(4, U"docs/c", File::MODE_CREATE_NEW, File::ACCESS_WO);
  EXPECT_TRUE(third);
  EXPECT_EQ(ServerJobs(), 3);
}

// The server cannot tell a slot the requester never created; the numbers
// it can tell are wrong are refused, and none of them leaves a file open.
// A worker's jobs are stopped when a better connection replaces it, which
// may come just after the other end closed the old connection: the
// dispatchers and their slots are gone by then, and stopping must not fail.
TEST_F(ShareJobTest, StoppingJobsWhoseChannelIsGoneDoesNotFail) {
  Start();
  SlotId slot;
  Dispatcher::Stream2 filesystemChannel = pair_->CreateRequesterSlot(slot);
  Dispatcher::Stream2 fileChannel = pair_->CreateRequesterSlot(slot);
  Dispatcher::Stream2 probe = pair_->CreateRequesterSlot(slot);
  const std::shared_ptr<Link<Dispatcher>> dispatcher = pair_->Requester();
  requester_.reset();
  channel_.reset();
  pair_.reset();
  ASSERT_EQ(testutil::CatchError([&] { probe.Stop(); }).code, E_BADF);

  SimpleJobRunner runner;
  ShareFilesystemJob share({}, dispatcher, std::move(filesystemChannel), runner);
  NativeFilesystem native;
  FastRemoteFileServer3 file(
      native.Open(Path::FromUtf8(Host("docs/a.txt")), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0),
      std::move(fileChannel));
  EXPECT_NO_THROW(share.Stop());
  EXPECT_NO_THROW(file.Stop());
}

TEST_F(ShareJobTest, OpenNamingSlotsTheRequesterNeverCreated) {
  Start();
  EXPECT_EQ(OpenOnSlot(1, U"docs/a.txt", File::MODE_OPEN_EXISTING, File::ACCESS_RO, SlotId(6)).error, nullptr);
  EXPECT_EQ(ServerJobs(), 2);
  struct SlotCase {
    uint16_t slot;
    uint32_t code;
    std::string text;
  };
  const std::vector<SlotCase> cases = {
      {6, E_BUSY, "Slot is in use"},
      {3, E_INVAL, "Invalid slot number for client endpoint"},
      {65534, E_INVAL, "Invalid slot number for client endpoint"},
      {65520, E_INVAL, "Invalid slot number for client endpoint"},
  };
  uint64_t tag = 2;
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.slot);
    const StatusReply reply =
        OpenOnSlot(tag++, U"pics/p.jpg", File::MODE_OPEN_EXISTING, File::ACCESS_RO, SlotId(c.slot));
    ASSERT_NE(reply.error, nullptr);
    EXPECT_EQ(reply.error->Code(), c.code);
    EXPECT_EQ(reply.error->Text(), c.text);
  }
  EXPECT_EQ(ServerJobs(), 2);
  EXPECT_EQ(OpenDescriptorsOn(Host("pics/p.jpg")), 0);
  EXPECT_EQ(OpenDescriptorsOn(Host("docs/a.txt")), 1);
  requester_->Send(FS_READ_DIR, 0, ReadDirRequest{Path()});
  EXPECT_EQ(requester_->Receive<ReadDirReply>(FS_READ_DIR, 0).error, nullptr);
}

}  // namespace
}  // namespace OST
