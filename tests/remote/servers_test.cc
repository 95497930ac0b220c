// The request handlers of both servers, one request at a time over an
// in-memory stream, against host files in a temporary directory: page and
// read boundaries, writes that fail part-way, requests that end a channel,
// the log lines, and when an Open's status goes out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/serialize.h"
#include "fs/fs_native.h"
#include "mux/mux_test_util.h"
#include "remote/fs_fast_server.h"
#include "remote/messages.h"
#include "remote/remote_test_util.h"
#include "util/catch_error.h"
#include "util/faulty_file.h"
#include "util/memory_pipe.h"
#include "util/process.h"
#include "util/test_streams.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testutil::CatchError;
using testutil::HeaderBytes;
using testutil::OpenDescriptorsOn;
using testutil::RandomBytes;
using testutil::RawRequester;
using testutil::ReadHostFile;

// A requester end and a server end of one in-memory channel; the test
// sends, lets the server answer one request on this thread, and reads.
class ChannelFixture : public ::testing::Test {
 protected:
  ChannelFixture() {
    auto [a, b] = testutil::MakeStreamPair(TimeoutMs(10000));
    requesterEnd_ = std::move(a);
    serverEnd_ = std::move(b);
    requester_ = std::make_unique<RawRequester>(*requesterEnd_);
  }

  std::unique_ptr<File> OpenHostFile(const std::string& name, File::Mode mode, File::Access access) {
    return native_.Open(Path::FromUtf8(temp_.path() + "/" + name), mode, access, FLAG_WRITE);
  }

  testutil::CapturedLog log_;  // first: restores the log switches last
  testutil::TempDir temp_;
  NativeFilesystem native_;
  std::unique_ptr<testutil::MemoryStream> requesterEnd_;
  std::unique_ptr<testutil::MemoryStream> serverEnd_;
  std::unique_ptr<RawRequester> requester_;
};

class FileServerTest : public ChannelFixture {
 protected:
  void SetUp() override {
    contents_ = RandomBytes(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()), kPageSize + 1000);
    temp_.WriteFile("f", contents_);
    file_ = OpenHostFile("f", File::MODE_OPEN_EXISTING, File::ACCESS_RW);
  }
  // The server answers one request.
  void Serve() {
    const auto caught = CatchError([&] { EXPECT_TRUE(server_.DoFile(*serverEnd_, *file_)); });
    ASSERT_FALSE(caught.thrown) << caught.full;
  }
  PageReply Page(uint64_t tag, uint64_t index) {
    requester_->Send(FILE_PAGE, tag, PageRequest{index});
    Serve();
    return requester_->Receive<PageReply>(FILE_PAGE, tag);
  }
  ReadReply Read(uint64_t tag, int64_t offset, int64_t length) {
    requester_->Send(FILE_READ, tag, ReadRequest{offset, File::ORIGIN_SET, length});
    Serve();
    return requester_->Receive<ReadReply>(FILE_READ, tag);
  }
  int64_t SeekEnd(uint64_t tag) {
    requester_->Send(FILE_SEEK, tag, SeekRequest{0, File::ORIGIN_END});
    Serve();
    SeekReply reply = requester_->Receive<SeekReply>(FILE_SEEK, tag);
    EXPECT_EQ(reply.error, nullptr);
    return reply.position;
  }

  std::string contents_;
  std::unique_ptr<File> file_;
  FastRemoteFileServer server_;
};

TEST_F(FileServerTest, PagesEndWithTheFile) {
  struct PageCase {
    uint64_t index;
    std::string expected;
  };
  const std::vector<PageCase> cases = {
      {0, contents_.substr(0, kPageSize)},
      {1, contents_.substr(kPageSize)},  // the last, partial page
      {2, ""},                           // beyond the end
      {kMaxPageIndex + 1, ""},           // an offset no int64 holds
      {~0ull, ""},
  };
  uint64_t tag = 1;
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.index);
    const PageReply reply = Page(tag++, c.index);
    EXPECT_EQ(reply.index, c.index);
    ASSERT_EQ(reply.error, nullptr) << reply.error->FullText(',');
    EXPECT_EQ(reply.contents.size(), c.expected.size());
    EXPECT_TRUE(reply.contents == c.expected);
  }
}

// Records the read hints a file is given; everything else reaches the host
// file.
class HintRecordingFile : public NonCopyable, public virtual File {
 public:
  explicit HintRecordingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}

  int64_t Seek(int64_t offset, Origin origin) override { return inner_->Seek(offset, origin); }
  int64_t ReadAt(int64_t offset, Origin origin, void* buffer, int64_t size) override {
    return inner_->ReadAt(offset, origin, buffer, size);
  }
  void WritevAt(int64_t offset, Origin origin, const Iovec* iov, int count) override {
    inner_->WritevAt(offset, origin, iov, count);
  }
  void SetTimes(AccessTime atime, ModifyTime mtime) override { inner_->SetTimes(atime, mtime); }
  void Trunc(int64_t size) override { inner_->Trunc(size); }
  void WillRead(int64_t offset, int64_t size) override {
    hints.emplace_back(offset, size);
    inner_->WillRead(offset, size);
  }
  void Flush() override { inner_->Flush(); }
  void Stop() override { inner_->Stop(); }

  std::vector<std::pair<int64_t, int64_t>> hints;

 private:
  std::unique_ptr<File> inner_;
};

// A file server that sees what its channel holds, as a file server job does.
class QueueSeeingServer : public FastRemoteFileServer {
 public:
  explicit QueueSeeingServer(testutil::MemoryStream& stream) : stream_(stream) {}

 protected:
  int64_t QueuedRequestBytes() override { return stream_.Queued(); }

 private:
  testutil::MemoryStream& stream_;
};

TEST_F(ChannelFixture, PageRequestsWaitingTogetherAreHintedToTheFileAndAnsweredInOrder) {
  const std::string contents =
      RandomBytes(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()), 5 * kPageSize + 7);
  temp_.WriteFile("f", contents);
  HintRecordingFile file(OpenHostFile("f", File::MODE_OPEN_EXISTING, File::ACCESS_RO));
  QueueSeeingServer server(*serverEnd_);
  const auto serve = [&] {
    const auto caught = CatchError([&] { EXPECT_TRUE(server.DoFile(*serverEnd_, file)); });
    ASSERT_FALSE(caught.thrown) << caught.full;
  };

  // A lone page is not worth a hint.
  requester_->Send(FILE_PAGE, 1, PageRequest{3});
  serve();
  EXPECT_TRUE(requester_->Receive<PageReply>(FILE_PAGE, 1).contents == contents.substr(3 * kPageSize, kPageSize));
  EXPECT_THAT(file.hints, ::testing::IsEmpty());

  // A read-ahead burst, a request of another kind behind it, and a page
  // that arrives only after the burst was taken.
  const std::vector<uint64_t> burst = {0, 1, 2, 5, kMaxPageIndex + 1};
  uint64_t tag = 10;
  for (uint64_t index : burst) requester_->Send(FILE_PAGE, tag++, PageRequest{index});
  requester_->Send(FILE_SEEK, 20, SeekRequest{0, File::ORIGIN_END});
  serve();
  // Runs of consecutive pages, one hint each; an index beyond every file's
  // end hints nothing.
  EXPECT_THAT(file.hints, ElementsAre(Pair(0, 3 * kPageSize), Pair(5 * kPageSize, kPageSize)));
  for (size_t i = 1; i < burst.size() + 1; ++i) serve();
  requester_->Send(FILE_PAGE, 21, PageRequest{4});
  serve();
  EXPECT_EQ(file.hints.size(), 2u) << "pages already hinted are not hinted again";

  tag = 10;
  for (uint64_t index : burst) {
    SCOPED_TRACE(index);
    const PageReply reply = requester_->Receive<PageReply>(FILE_PAGE, tag++);
    ASSERT_EQ(reply.error, nullptr) << reply.error->FullText(',');
    EXPECT_EQ(reply.index, index);
    const std::string expected =
        index * kPageSize < contents.size() ? contents.substr(index * kPageSize, kPageSize) : "";
    EXPECT_TRUE(reply.contents == expected);
  }
  const SeekReply seek = requester_->Receive<SeekReply>(FILE_SEEK, 20);
  ASSERT_EQ(seek.error, nullptr);
  EXPECT_EQ(seek.position, static_cast<int64_t>(contents.size()));
  EXPECT_TRUE(requester_->Receive<PageReply>(FILE_PAGE, 21).contents == contents.substr(4 * kPageSize, kPageSize));
  EXPECT_EQ(serverEnd_->Queued(), 0);
}

TEST_F(FileServerTest, PageLogLinesTraceTheRequest) {
  LogEnabled[kLogRemote] = 1;
  Page(9, 1);
  std::vector<std::string> messages;
  for (const std::string& line : log_.Lines()) {
    const size_t at = line.find(' ', line.find(':'));  // after "file:line:function"
    messages.push_back(line.substr(at + 1));
  }
  ASSERT_EQ(messages.size(), 7u) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(messages[0], ">>");
  EXPECT_EQ(messages[1], "msgType=2 msgData=9");
  EXPECT_EQ(messages[2], "");
  EXPECT_EQ(messages[3], "idx=1");
  EXPECT_THAT(messages[4], ::testing::StartsWith("Sending page=1 elapsed="));
  EXPECT_EQ(messages[5], "sent page=1 len=1000");
  EXPECT_EQ(messages[6], "<<");
}

TEST_F(FileServerTest, ReadsAreServedAsAtMostOnePage) {
  const ReadReply big = Read(1, 0, 1000000);
  ASSERT_EQ(big.error, nullptr);
  EXPECT_GT(big.data.size(), 0u);
  EXPECT_LE(big.data.size(), static_cast<size_t>(kPageSize));
  EXPECT_TRUE(big.data == contents_.substr(0, big.data.size()));

  const ReadReply small = Read(2, kPageSize + 990, 100);
  ASSERT_EQ(small.error, nullptr);
  EXPECT_TRUE(small.data == contents_.substr(kPageSize + 990)) << "only the 10 bytes up to the end";

  EXPECT_EQ(Read(3, kPageSize + 1000, 10).data, "");
}

// A negative length is answered with an error; the channel stays in step.
TEST_F(FileServerTest, NegativeReadLengthIsRefused) {
  const ReadReply refused = Read(1, 0, -1);
  ASSERT_NE(refused.error, nullptr);
  EXPECT_EQ(refused.error->Code(), E_INVAL);
  EXPECT_EQ(refused.error->Text(), "Invalid read length");
  EXPECT_EQ(SeekEnd(2), static_cast<int64_t>(contents_.size()));
}

TEST_F(FileServerTest, SeekTimesAndTruncReachTheFile) {
  requester_->Send(FILE_SEEK, 1, SeekRequest{-10, File::ORIGIN_END});
  Serve();
  const SeekReply seek = requester_->Receive<SeekReply>(FILE_SEEK, 1);
  ASSERT_EQ(seek.error, nullptr);
  EXPECT_EQ(seek.position, static_cast<int64_t>(contents_.size()) - 10);

  requester_->Send(FILE_TIMES, 2, TimesRequest{AccessTime(1000), ModifyTime(2000)});
  Serve();
  EXPECT_EQ(requester_->Receive<StatusReply>(FILE_TIMES, 2).error, nullptr);
  struct stat host;
  ASSERT_EQ(stat((temp_.path() + "/f").c_str(), &host), 0);
  EXPECT_EQ(host.st_mtime, 2000);

  requester_->Send(FILE_TRUNC, 3, TruncRequest{5});
  Serve();
  EXPECT_EQ(requester_->Receive<StatusReply>(FILE_TRUNC, 3).error, nullptr);
  EXPECT_EQ(ReadHostFile(temp_.path() + "/f"), contents_.substr(0, 5));

  requester_->Send(FILE_TRUNC, 4, TruncRequest{-1});
  Serve();
  const StatusReply bad = requester_->Receive<StatusReply>(FILE_TRUNC, 4);
  ASSERT_NE(bad.error, nullptr);
  EXPECT_EQ(bad.error->Text(), "Could not truncate file");
}

TEST_F(FileServerTest, WriteReachesTheFileAtItsOffset) {
  requester_->Send(FILE_WRITE, 1, WriteRequest{3, File::ORIGIN_SET, 4}, "WXYZ");
  Serve();
  EXPECT_EQ(requester_->Receive<StatusReply>(FILE_WRITE, 1).error, nullptr);
  std::string expected = contents_;
  expected.replace(3, 4, "WXYZ");
  EXPECT_TRUE(ReadHostFile(temp_.path() + "/f") == expected);
}

// The payload of a Write whose seek fails is read and dropped, so the next
// request is read from where it starts.
TEST_F(FileServerTest, WriteWhoseSeekFailsDiscardsItsPayload) {
  const std::string payload = RandomBytes(5, 200000);
  requester_->Send(FILE_WRITE, 1, WriteRequest{-1, File::ORIGIN_SET, 200000}, payload);
  Serve();
  const StatusReply reply = requester_->Receive<StatusReply>(FILE_WRITE, 1);
  ASSERT_NE(reply.error, nullptr);
  EXPECT_EQ(reply.error->Text(), "Could not seek file");
  EXPECT_EQ(SeekEnd(2), static_cast<int64_t>(contents_.size()));
  EXPECT_TRUE(ReadHostFile(temp_.path() + "/f") == contents_);
}

// A file that fails after 100000 of 300000 bytes: the error is the reply,
// the rest of the payload is dropped, the bytes before the failure stay.
TEST_F(FileServerTest, WriteFailingPartWayDiscardsTheRestOfItsPayload) {
  file_ = std::make_unique<testutil::FaultyFile>(OpenHostFile("g", File::MODE_CREATE_NEW, File::ACCESS_RW), 100000);
  const std::string payload = RandomBytes(6, 300000);
  requester_->Send(FILE_WRITE, 1, WriteRequest{0, File::ORIGIN_SET, 300000}, payload);
  Serve();
  const StatusReply reply = requester_->Receive<StatusReply>(FILE_WRITE, 1);
  ASSERT_NE(reply.error, nullptr);
  EXPECT_EQ(reply.error->Text(), "Injected write failure");
  EXPECT_EQ(SeekEnd(2), 100000);
  EXPECT_TRUE(ReadHostFile(temp_.path() + "/g") == payload.substr(0, 100000));
}

struct EndingCase {
  std::string name;
  std::string bytes;
  std::string text;
  testutil::DetailPairs details;
};

// Requests that end a file channel: nothing is answered, and an unknown
// type's body is not read.
TEST_F(FileServerTest, MalformedRequestsEndTheChannelUnanswered) {
  std::string negativeWrite = HeaderBytes(FILE_WRITE, 1) + testutil::Encode(WriteRequest{0, File::ORIGIN_SET, 0});
  negativeWrite.replace(negativeWrite.size() - 8, 8, std::string(8, '\xFF'));
  const std::vector<EndingCase> cases = {
      {"type 7", HeaderBytes(7, 1), "Unknown method requested", {{"type", "7"}}},
      {"type 0", HeaderBytes(0, 1), "Unknown method requested", {{"type", "0"}}},
      {"negative write length", negativeWrite, "Invalid write length", {{"length", "-1"}}},
      {"unknown origin",
       HeaderBytes(FILE_SEEK, 1) + std::string(8, '\0') + "\x09",
       "Unknown seek origin",
       {{"origin", "9"}}},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    requester_->SendRaw(c.bytes + "rest");
    const auto caught = CatchError([&] { server_.DoFile(*serverEnd_, *file_); });
    EXPECT_EQ(caught.code, E_INVAL);
    EXPECT_EQ(caught.text, c.text);
    EXPECT_EQ(caught.details, c.details);
    char left[4];
    ASSERT_EQ(serverEnd_->ReadTimed(left, 4, TimeoutMs(0)), 4) << "the server read past the request";
    EXPECT_EQ(std::string(left, 4), "rest");
    char none;
    EXPECT_EQ(requesterEnd_->ReadTimed(&none, 1, TimeoutMs(0)), 0) << "something was answered";
  }
}

// ---- Filesystem channel ----

// A server whose OnOpen records what the requester could see at that moment.
class ProbeServer : public FastRemoteFilesystemServer {
 public:
  explicit ProbeServer(Stream& requesterEnd) : requesterEnd_(requesterEnd) {}

  std::function<void()> beforeOpen;
  bool failOnOpen = false;
  std::vector<std::string> seenAtOnOpen;  // bytes the requester could read (taken out of the stream)
  std::unique_ptr<File> kept;

 protected:
  void BeforeOpen() override {
    if (beforeOpen) beforeOpen();
  }
  void OnOpen(std::unique_ptr<File> file, SlotId slot) override {
    std::string seen;
    char buffer[64];
    int64_t n;
    while ((n = requesterEnd_.ReadTimed(buffer, sizeof(buffer), TimeoutMs(0))) > 0) seen.append(buffer, n);
    seenAtOnOpen.push_back(seen);
    if (failOnOpen) OST_THROW(Error(E_BUSY, "Slot is in use").Add("slot", std::to_string(slot.value)));
    kept = std::move(file);
  }

 private:
  Stream& requesterEnd_;
};

class FilesystemServerTest : public ChannelFixture {
 protected:
  StatusReply Open(uint64_t tag, const std::string& name, File::Mode mode) {
    requester_->Send(
        FS_OPEN, tag,
        OpenRequest{Path::FromUtf8(temp_.path() + "/" + name), mode, File::ACCESS_RW, FLAG_WRITE, SlotId(2)});
    const size_t probes = server_.seenAtOnOpen.size();
    const auto caught = CatchError([&] { server_.DoFilesystem(*serverEnd_, native_); });
    EXPECT_FALSE(caught.thrown) << caught.full;
    // When OnOpen ran, the probe took the reply header out of the stream.
    if (server_.seenAtOnOpen.size() == probes) return requester_->Receive<StatusReply>(FS_OPEN, tag);
    EXPECT_EQ(server_.seenAtOnOpen.back(), HeaderBytes(FS_OPEN, tag));
    StatusReply reply;
    reply.LoadFrom(requester_->Source());
    return reply;
  }

  ProbeServer server_{*requesterEnd_};
};

// The status of an Open goes out only once OnOpen has returned: by then the
// requester has seen the reply header and nothing more.
TEST_F(FilesystemServerTest, OpenStatusIsWrittenAfterOnOpen) {
  temp_.WriteFile("f", "x");
  EXPECT_EQ(Open(1, "f", File::MODE_OPEN_EXISTING).error, nullptr);
  ASSERT_EQ(server_.seenAtOnOpen.size(), 1u);
  EXPECT_EQ(server_.seenAtOnOpen[0], HeaderBytes(FS_OPEN, 1));
  EXPECT_NE(server_.kept, nullptr);
}

TEST_F(FilesystemServerTest, OpenRefusedByOnOpenClosesTheFile) {
  temp_.WriteFile("f", "x");
  server_.failOnOpen = true;
  const StatusReply reply = Open(1, "f", File::MODE_OPEN_EXISTING);
  ASSERT_NE(reply.error, nullptr);
  EXPECT_EQ(reply.error->Text(), "Slot is in use");
  EXPECT_EQ(OpenDescriptorsOn(temp_.path() + "/f"), 0);
}

// A refusal before the Open leaves the filesystem untouched.
TEST_F(FilesystemServerTest, OpenRefusedBeforehandCreatesNothing) {
  server_.beforeOpen = [] { OST_THROW(Error(E_MFILE, "Too many open files")); };
  const StatusReply reply = Open(1, "new", File::MODE_CREATE_NEW);
  ASSERT_NE(reply.error, nullptr);
  EXPECT_EQ(reply.error->Code(), E_MFILE);
  EXPECT_TRUE(server_.seenAtOnOpen.empty());
  EXPECT_EQ(ReadHostFile(temp_.path() + "/new"), "");
  EXPECT_NE(access((temp_.path() + "/new").c_str(), F_OK), 0);
}

TEST_F(FilesystemServerTest, UnknownTypeNineEndsTheChannelUnread) {
  requester_->SendRaw(HeaderBytes(9, 4) + "body");
  const auto caught = CatchError([&] { server_.DoFilesystem(*serverEnd_, native_); });
  EXPECT_EQ(caught.code, E_INVAL);
  EXPECT_EQ(caught.text, "Unknown method requested");
  EXPECT_THAT(caught.details, ElementsAre(Pair("type", "9")));
  char left[4];
  ASSERT_EQ(serverEnd_->ReadTimed(left, 4, TimeoutMs(0)), 4);
  EXPECT_EQ(std::string(left, 4), "body");
}

}  // namespace
}  // namespace OST
