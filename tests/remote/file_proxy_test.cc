// The remote file proxy's page machinery against a peer played by the test:
// which pages are requested and in which batches, what a read returns at
// page edges and at the end, the direct reads after a write, the write mark
// that keeps pages read before a write or truncation out of the cache, how
// long pages and failed pages are held, and the replies that break the
// protocol. A model check runs random reads, writes and truncations against
// a string. The node's page budget bounds the pages of many files read at
// once.
#include "remote/file_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/serialize.h"
#include "io/buffers.h"
#include "io/fixed_buffer.h"
#include "io/string_writer.h"
#include "remote/messages.h"
#include "remote/page_budget.h"
#include "remote/remote_test_util.h"
#include "remote/scripted_channel.h"
#include "util/catch_error.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testutil::AnswerFromFile;
using testutil::CatchError;
using testutil::ScriptedChannel;
using testutil::ScriptedRequest;

// `size` bytes that differ from their neighbours, so that a read from the
// wrong offset shows.
std::string PatternFile(int64_t size, uint32_t seed = 7) {
  std::string bytes(static_cast<size_t>(size), '\0');
  std::mt19937 random(seed);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

template <typename T>
std::string Value(const T& v) {
  std::string bytes;
  StringWriter writer(bytes);
  Serializer::Store(writer, v);
  return bytes;
}

// ---- Page ----

TEST(PageTest, HoldsAtMostOnePageAndReadsWithinWhatItHolds) {
  SimpleBufferAllocator allocator(kPageSize);
  FastRemoteFile::Page page(allocator);
  const std::string first(kPageSize - 3, 'a');
  page.Write(first.data(), static_cast<int64_t>(first.size()));
  const auto tooMuch = CatchError([&] { page.Write("wxyz", 4); });
  EXPECT_EQ(tooMuch.code, E_NOSPC) << tooMuch.full;
  EXPECT_EQ(page.Size(), kPageSize - 3) << "nothing of the element that did not fit";
  page.Write("xyz", 3);
  EXPECT_EQ(page.Size(), kPageSize);

  char out[8] = {};
  EXPECT_EQ(page.ReadPage(out, kPageSize - 2, 8), 2);
  EXPECT_EQ(std::string(out, 2), "yz");
  EXPECT_EQ(page.ReadPage(out, kPageSize, 8), 0);
  EXPECT_EQ(CatchError([&] { page.ReadPage(out, kPageSize + 1, 1); }).code, E_SEEK);
  EXPECT_EQ(CatchError([&] { page.ReadPage(out, -1, 1); }).text, "Seek outside buffer boundaries");

  FastRemoteFile::Page moved(std::move(page));
  EXPECT_EQ(moved.Size(), kPageSize);
  EXPECT_EQ(page.Size(), 0);  // NOLINT: the moved-from page is empty
}

TEST(PageTest, LoadRefusesALengthAboveAPageBeforeReadingItsBytes) {
  SimpleBufferAllocator allocator(kPageSize);
  FastRemoteFile::Page page(allocator);
  std::string bytes;
  StringWriter writer(bytes);
  Serializer::Store(writer, static_cast<uint32_t>(kPageSize + 1));
  bytes += "after";
  FixedBufferReader source(bytes.data(), static_cast<int64_t>(bytes.size()));
  const auto caught = CatchError([&] { page.Load(source); });
  EXPECT_EQ(caught.code, E_INVAL);
  EXPECT_EQ(caught.text, "Page is too long");
  char rest[5];
  ASSERT_EQ(source.ReadAny(rest, 5), 5) << "the bytes after the length were taken";
  EXPECT_EQ(std::string(rest, 5), "after");
  EXPECT_EQ(page.Size(), 0);
}

TEST(PageTest, RefusesAnAllocatorWithSmallerBuffers) {
  SimpleBufferAllocator small(kPageSize / 2);
  const auto caught = CatchError([&] { FastRemoteFile::Page page(small); });
  EXPECT_EQ(caught.code, E_INVAL);
  EXPECT_EQ(caught.text, "Invalid buffer size");
}

// ---- PageBudget ----

TEST(PageBudgetTest, CountsReservationsAndBuffersAgainstOneLimit) {
  PageBudget budget(3);
  EXPECT_TRUE(budget.TryReserve());
  {
    Buffer held = budget.Alloc();
    EXPECT_EQ(held.Size(), kPageSize);
    EXPECT_TRUE(budget.TryReserve());
    EXPECT_FALSE(budget.TryReserve()) << "two reservations and a buffer fill a budget of 3";
    budget.Reserve();
    EXPECT_EQ(budget.InUse(), 4) << "Reserve counts past the limit";
  }
  EXPECT_EQ(budget.InUse(), 3) << "the buffer counted until it came back";
  EXPECT_FALSE(budget.TryReserve());
  budget.Release();
  EXPECT_TRUE(budget.TryReserve());
  for (int i = 0; i < 3; ++i) budget.Release();
  EXPECT_EQ(budget.InUse(), 0);
  EXPECT_EQ(budget.Peak(), 4);
  // A buffer handed out again after it came back is whole.
  std::vector<Buffer> many;
  for (int i = 0; i < 5; ++i) many.push_back(budget.Alloc());
  for (const Buffer& b : many) EXPECT_EQ(b.Size(), kPageSize);
  many.clear();
  EXPECT_EQ(budget.InUse(), 0);
  EXPECT_EQ(CatchError([] { PageBudget none(0); }).text, "Invalid page budget");
}

// ---- FastRemoteFileProxy over a scripted peer ----

class FileProxyTest : public ::testing::Test {
 protected:
  FileProxyTest() { AnswerFromFile(channel_, file_); }

  // Reads through the proxy at `offset`; the bytes it returned.
  std::string Read(int64_t offset, int64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    const int64_t n = proxy_.DoReadAt(channel_, offset, File::ORIGIN_SET, out.data(), length);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  void Write(int64_t offset, const std::string& data) {
    const Iovec iov{data.data(), static_cast<int64_t>(data.size())};
    proxy_.DoWritevAt(channel_, offset, File::ORIGIN_SET, &iov, 1);
  }
  // The page indices requested since the last call, in order.
  std::vector<uint64_t> PagesRequested() {
    std::vector<uint64_t> pages;
    for (const ScriptedRequest& r : channel_.TakeRequests())
      if (r.type == FILE_PAGE) pages.push_back(r.index);
    return pages;
  }
  // The request types sent since the last call, in order.
  std::vector<int> Requests() {
    std::vector<int> types;
    for (const ScriptedRequest& r : channel_.TakeRequests()) types.push_back(r.type);
    return types;
  }
  // The contents of the peer's file from `offset`, as a read there returns
  // them: up to the end of the page.
  std::string Expected(int64_t offset, int64_t length) const {
    const int64_t pageEnd = (offset / kPageSize + 1) * kPageSize;
    const int64_t end = std::min({offset + length, pageEnd, static_cast<int64_t>(file_.size())});
    return end <= offset ? "" : file_.substr(offset, end - offset);
  }

  ScriptedChannel channel_{ScriptedChannel::FILE_CHANNEL};
  std::string file_;  // the file on the peer
  UnixTime now_{1000000};
  FastRemoteFileProxy proxy_{std::make_shared<PageBudget>(kNodePageBudget), [this] { return now_; }};
};

// The sequence every sequential reader goes through: each page that misses
// is requested with the pages after it that the run of misses predicts, all
// flushed once; replies are read only up to the page needed.
TEST_F(FileProxyTest, SequentialReadsRequestAheadInOneFlushedBatch) {
  file_ = PatternFile(30 * kPageSize);
  const std::vector<std::vector<uint64_t>> expected = {{0}, {1}, {2, 3}, {4, 5}, {6, 7}};
  for (uint64_t page = 0; page < expected.size(); ++page) {
    const int flushes = channel_.Flushes();
    EXPECT_TRUE(Read(page * kPageSize, kPageSize) == Expected(page * kPageSize, kPageSize)) << page;
    EXPECT_EQ(PagesRequested(), expected[page]) << "page " << page;
    EXPECT_EQ(channel_.Flushes(), flushes + 1) << "one flush for the whole batch, page " << page;
  }
  // The window grows to 11 pages ahead of the one read, and no further.
  for (uint64_t page = expected.size(); page < 20; ++page) {
    EXPECT_TRUE(Read(page * kPageSize, kPageSize) == Expected(page * kPageSize, kPageSize)) << page;
    const std::vector<uint64_t> sent = PagesRequested();
    ASSERT_FALSE(sent.empty()) << page;
    EXPECT_EQ(sent.back(), page + std::min<uint64_t>(page, 12) - 1) << page;
    EXPECT_TRUE(channel_.Unread() > 0) << "replies ahead are left unread, page " << page;
  }
}

// The size of a file just opened: a Seek to the end and one back to 0, sent
// together, so that it costs one round trip and leaves the position where
// the open put it.
TEST_F(FileProxyTest, TheSizeAfterAnOpenIsOneBatchOfTwoSeeks) {
  file_ = PatternFile(3 * kPageSize + 5);
  const int flushes = channel_.Flushes();
  EXPECT_EQ(proxy_.DoSizeAfterOpen(channel_), 3 * kPageSize + 5);
  EXPECT_EQ(channel_.Flushes(), flushes + 1);
  const std::vector<ScriptedRequest> sent = channel_.TakeRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, FILE_SEEK);
  EXPECT_EQ(sent[0].origin, File::ORIGIN_END);
  EXPECT_EQ(sent[0].offset, 0);
  EXPECT_EQ(sent[1].type, FILE_SEEK);
  EXPECT_EQ(sent[1].origin, File::ORIGIN_SET);
  EXPECT_EQ(sent[1].offset, 0);
  EXPECT_EQ(sent[0].batch, sent[1].batch);
  EXPECT_TRUE(Read(0, 10) == file_.substr(0, 10)) << "the channel goes on";
}

// A create with O_TRUNC arrives as an open that may create, then a
// truncation to 0: when the size just learnt is already that, nothing is
// sent. Any request in between, or another size, sends the truncation.
TEST_F(FileProxyTest, ATruncationToTheSizeJustLearntSendsNothing) {
  const struct {
    std::string name;
    int64_t size;
    bool between;  // a request goes out between the two
    int64_t truncateTo;
    bool sent;
  } cases[] = {
      {"new file, O_TRUNC", 0, false, 0, false},
      {"existing file, O_TRUNC", 10, false, 0, true},
      {"to the size it has", 10, false, 10, false},
      {"after a seek", 0, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = PatternFile(c.size);
    FastRemoteFileProxy proxy(std::make_shared<PageBudget>(kNodePageBudget));
    EXPECT_EQ(proxy.DoSizeAfterOpen(channel_), c.size);
    if (c.between) proxy.DoSeek(channel_, 0, File::ORIGIN_SET);
    channel_.TakeRequests();
    proxy.DoTrunc(channel_, c.truncateTo);
    EXPECT_EQ(Requests().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(static_cast<int64_t>(file_.size()), c.truncateTo);
    proxy.DoTrunc(channel_, c.truncateTo);
    EXPECT_EQ(Requests().size(), 1u) << "only once";
  }
}

TEST_F(FileProxyTest, ReadsEndAtThePageEdgeAndAtTheEndOfTheFile) {
  file_ = PatternFile(2 * kPageSize + 500);
  const int64_t size = static_cast<int64_t>(file_.size());
  const struct {
    int64_t offset, length, count;
  } cases[] = {
      {kPageSize - 72, 100, 72},  // stops at the end of page 0
      {kPageSize, 100, 100},     {5, kPageSize, kPageSize - 5}, {size - 10, 100, 10}, {size, 100, 0},
      {size + 1, 100, 0},        {10 * kPageSize, 100, 0},
  };
  for (const auto& c : cases) {
    // Random offsets: no read-ahead gets in the way of counting.
    const std::string got = Read(c.offset, c.length);
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.count) << c.offset << "+" << c.length;
    EXPECT_TRUE(got == Expected(c.offset, c.length)) << c.offset << "+" << c.length;
  }
}

TEST_F(FileProxyTest, OnlyExplicitOffsetsAreRead) {
  file_ = "content";
  char buffer[4];
  for (const File::Origin origin : {File::ORIGIN_CUR, File::ORIGIN_END}) {
    const auto caught = CatchError([&] { proxy_.DoReadAt(channel_, 0, origin, buffer, 4); });
    EXPECT_EQ(caught.code, E_NOSYS);
    EXPECT_EQ(caught.text, "Seek origin is not supported");
    EXPECT_THAT(caught.details, ElementsAre(Pair("origin", File::OriginText(origin))));
  }
  EXPECT_EQ(CatchError([&] { proxy_.DoReadAt(channel_, -1, File::ORIGIN_SET, buffer, 4); }).code, E_INVAL);
  EXPECT_THAT(Requests(), IsEmpty());
  EXPECT_EQ(Read(3, 4), "tent") << "the channel is fine";
}

// After a write the next two small reads go to the peer; a larger read, or
// the third small one, goes through the pages and spends the budget.
TEST_F(FileProxyTest, TwoSmallReadsAfterAWriteGoStraightToThePeer) {
  file_ = PatternFile(kPageSize + 10);
  const struct {
    std::vector<int64_t> lengths;  // reads at offset 100 after a write
    std::vector<int> types;        // what each read sent (0: nothing)
  } cases[] = {
      {{512, 512, 512}, {FILE_READ, FILE_READ, FILE_PAGE}},
      {{1024, 1, 2}, {FILE_READ, FILE_READ, FILE_PAGE}},
      {{1025, 512}, {FILE_PAGE, 0}},
      {{512, 2000, 512}, {FILE_READ, FILE_PAGE, 0}},
  };
  for (const auto& c : cases) {
    Write(0, "w");
    EXPECT_THAT(Requests(), ElementsAre(FILE_WRITE));
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      const int64_t length = c.lengths[i];
      const std::string got = Read(100, length);
      EXPECT_TRUE(got == file_.substr(100, std::min<int64_t>(length, kPageSize - 100))) << length;
      const std::vector<int> sent = Requests();
      if (c.types[i] == 0) {
        EXPECT_THAT(sent, IsEmpty()) << "read " << i << " of " << length;
      } else {
        EXPECT_THAT(sent, ElementsAre(c.types[i])) << "read " << i << " of " << length;
      }
    }
  }
}

// The peer answers in order, so a page requested before a write and read
// off the channel while the write waits for its status shows the bytes
// from before the write: it must not be kept.
TEST_F(FileProxyTest, PagesRequestedBeforeAWriteAreNotKept) {
  file_ = PatternFile(6 * kPageSize);
  for (int64_t page = 0; page < 3; ++page) Read(page * kPageSize, kPageSize);
  PagesRequested();
  ASSERT_TRUE(proxy_.PageRequested(3)) << "page 3 was requested ahead";
  ASSERT_GT(channel_.Unread(), 0u);

  Write(3 * kPageSize + 10, "NEW");
  EXPECT_EQ(channel_.Unread(), 0u) << "the write read every earlier reply";
  EXPECT_EQ(proxy_.CachedPages(), 0u);
  EXPECT_FALSE(proxy_.PageRequested(3));

  EXPECT_TRUE(Read(3 * kPageSize, 2000) == Expected(3 * kPageSize, 2000));
  EXPECT_THAT(PagesRequested(), ElementsAre(3));
  EXPECT_EQ(file_.substr(3 * kPageSize + 10, 3), "NEW");
}

// Regression: pages cached before a truncation were served after it, so a
// file cut and extended through the same handle showed its old bytes where
// zeros belong.
TEST_F(FileProxyTest, TruncationDropsPagesAndRepliesRequestedBeforeIt) {
  file_ = PatternFile(4 * kPageSize);
  EXPECT_TRUE(Read(0, kPageSize) == file_.substr(0, kPageSize));
  EXPECT_TRUE(Read(kPageSize, kPageSize) == file_.substr(kPageSize, kPageSize));
  EXPECT_TRUE(Read(2 * kPageSize, 100) == file_.substr(2 * kPageSize, 100));  // page 3 is on its way
  PagesRequested();

  proxy_.DoTrunc(channel_, 10);
  proxy_.DoTrunc(channel_, 3 * kPageSize + 5);
  EXPECT_EQ(proxy_.CachedPages(), 0u);
  EXPECT_EQ(file_.size(), static_cast<size_t>(3 * kPageSize + 5));

  const std::string zeros(kPageSize - 10, '\0');
  EXPECT_TRUE(Read(10, kPageSize) == zeros);
  EXPECT_TRUE(Read(3 * kPageSize, 100) == std::string(5, '\0'));
  EXPECT_THAT(PagesRequested(), ElementsAre(0, 3));
}

TEST_F(FileProxyTest, PagesAreHeldForSixteenSecondsAndAtMostSixtyFour) {
  file_ = PatternFile(70 * kPageSize);
  Read(0, 10);
  PagesRequested();
  now_.value += 16;
  Read(5, 10);
  EXPECT_THAT(PagesRequested(), IsEmpty()) << "held at 16 seconds";
  now_.value += 1;
  Read(5, 10);
  EXPECT_THAT(PagesRequested(), ElementsAre(0)) << "gone at 17 seconds";

  // Every other page, so that no run of misses triggers read-ahead.
  for (int64_t page = 0; page < 2 * 66; page += 2) Read(page * kPageSize, 1);
  // A lookup in a full cache makes room already.
  EXPECT_GE(proxy_.CachedPages(), 63u);
  EXPECT_LE(proxy_.CachedPages(), 64u);
  PagesRequested();
  Read(130 * kPageSize, 1);
  EXPECT_THAT(PagesRequested(), IsEmpty()) << "the newest page is held";
  Read(0, 1);
  EXPECT_THAT(PagesRequested(), ElementsAre(0)) << "the oldest made room";
}

TEST_F(FileProxyTest, AFailedPageFailsAgainWithoutARequestUntilItExpires) {
  file_ = PatternFile(kPageSize);
  channel_.answer = [&](const ScriptedRequest& r) {
    channel_.Queue(testutil::PageErrorReplyBytes(r.tag, 0, Error(E_IO, "Input/output error").Add("path", "on/peer")));
  };
  const auto first = CatchError([&] { Read(0, 10); });
  EXPECT_EQ(first.code, E_IO);
  EXPECT_EQ(first.text, "Input/output error");
  EXPECT_THAT(first.details, ElementsAre(Pair("key", "0")));
  EXPECT_THAT(PagesRequested(), ElementsAre(0));

  const auto again = CatchError([&] { Read(100, 10); });
  EXPECT_EQ(again.code, E_IO);
  EXPECT_THAT(PagesRequested(), IsEmpty());

  AnswerFromFile(channel_, file_);
  now_.value += 17;
  EXPECT_TRUE(Read(100, 10) == file_.substr(100, 10));
  EXPECT_THAT(PagesRequested(), ElementsAre(0));
}

TEST_F(FileProxyTest, ThePeersFailuresPassAndKeepTheChannel) {
  file_ = "content";
  channel_.answer = [&](const ScriptedRequest& r) {
    const Error refused = Error(E_ACCES, "Permission denied").Add("path", "x");
    channel_.Queue(testutil::StatusReplyBytes(r.type, r.tag, &refused));
  };
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { Write(0, "x"); },
           [&] { proxy_.DoTrunc(channel_, 0); },
           [&] { proxy_.DoSetTimes(channel_, AccessTime(1), ModifyTime(2)); },
       }) {
    const auto caught = CatchError(call);
    EXPECT_EQ(caught.code, E_ACCES);
    EXPECT_THAT(caught.details, ::testing::Contains(Pair("path", "x")));
  }
  AnswerFromFile(channel_, file_);
  EXPECT_EQ(proxy_.DoSeek(channel_, 3, File::ORIGIN_SET), 3);
  EXPECT_EQ(Read(0, 100), "content");
}

// A reply that breaks the protocol fails the call with E_INVAL before any
// of its bytes is copied, and the channel is given up.
struct HostileCase {
  std::string name;
  std::function<std::string(const ScriptedRequest&)> reply;  // for the request
  bool direct;  // a small read right after a write (Read), else a page read
  uint32_t code;
  std::string text;
};

TEST_F(FileProxyTest, RepliesThatBreakTheProtocolLeaveTheChannelUnusable) {
  const std::vector<HostileCase> cases = {
      {"page longer than a page",
       [](const ScriptedRequest& r) {
         return testutil::HeaderBytes(FILE_PAGE, r.tag) + Value(r.index) + Value(uint8_t{0}) +
                Value(static_cast<uint32_t>(kPageSize + 1)) + std::string(kPageSize + 1, 'p');
       },
       false, E_INVAL, "Page is too long"},
      {"read reply longer than asked",
       [](const ScriptedRequest& r) { return testutil::ReadReplyBytes(r.tag, std::string(600, 'r')); }, true, E_INVAL,
       "Invalid read reply length"},
      {"reply to another request",
       [](const ScriptedRequest& r) { return testutil::StatusReplyBytes(FILE_TRUNC, r.tag + 5); }, false, E_INVAL,
       "Unexpected packet received"},
      {"reply cut short",
       [](const ScriptedRequest& r) { return testutil::HeaderBytes(r.type, r.tag) + std::string(1, '\0'); }, true,
       E_PIPE, "End of stream reached"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChannel channel(ScriptedChannel::FILE_CHANNEL);
    std::string file = PatternFile(kPageSize);
    AnswerFromFile(channel, file);
    FastRemoteFileProxy proxy(std::make_shared<PageBudget>(kNodePageBudget));
    if (c.direct) {
      const Iovec iov{"w", 1};
      proxy.DoWritevAt(channel, 0, File::ORIGIN_SET, &iov, 1);
    }
    std::string reply;
    channel.answer = [&](const ScriptedRequest& r) {
      reply = c.reply(r);
      channel.Queue(reply);
    };
    // The buffer holds more than is asked for: nothing may land past it.
    std::string buffer(2048, '.');
    const int64_t asked = 512;
    const auto caught = CatchError([&] { proxy.DoReadAt(channel, 0, File::ORIGIN_SET, buffer.data(), asked); });
    EXPECT_EQ(caught.code, c.code) << caught.full;
    EXPECT_EQ(caught.text, c.text);
    EXPECT_EQ(buffer, std::string(2048, '.')) << "bytes were copied from a broken reply";
    if (c.code == E_INVAL && c.text != "Unexpected packet received") {
      EXPECT_GE(channel.Unread(), static_cast<size_t>(600)) << "the announced bytes were read";
    }
    AnswerFromFile(channel, file);
    channel.TakeRequests();
    const auto after = CatchError([&] { proxy.DoSeek(channel, 0, File::ORIGIN_SET); });
    EXPECT_EQ(after.code, E_IO);
    EXPECT_EQ(after.text, "Remote channel is unusable");
    EXPECT_THAT(after.details, ::testing::Contains(Pair("cause", c.text)));
    EXPECT_THAT(channel.TakeRequests(), IsEmpty()) << "nothing is sent on an unusable channel";
  }
}

// Random reads, writes, truncations and passing time against a string
// model of the peer's file: every read returns what the model holds.
TEST_F(FileProxyTest, ModelCheckOfReadsWritesAndTruncations) {
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  file_ = PatternFile(5 * kPageSize + 123);
  std::string model = file_;
  const auto pick = [&](int64_t limit) { return std::uniform_int_distribution<int64_t>(0, limit)(random); };
  for (int step = 0; step < 400; ++step) {
    const int64_t size = static_cast<int64_t>(model.size());
    const int kind = static_cast<int>(pick(9));
    if (kind <= 5) {
      // Mostly runs of sequential reads, sometimes a jump.
      const int64_t offset = pick(size + kPageSize);
      const int64_t length = kind == 0 ? pick(1024) + 1 : pick(2 * kPageSize) + 1;
      for (int64_t at = offset, n = 0; n < 3; ++n) {
        const int64_t pageEnd = (at / kPageSize + 1) * kPageSize;
        const int64_t end = std::min({at + length, pageEnd, size});
        const std::string expected = end <= at ? "" : model.substr(at, end - at);
        ASSERT_TRUE(Read(at, length) == expected) << "step " << step << " read " << at << "+" << length;
        at = pageEnd;
      }
    } else if (kind <= 7) {
      const int64_t offset = pick(size + 1000);
      const std::string data = PatternFile(pick(3000) + 1, static_cast<uint32_t>(step));
      Write(offset, data);
      if (offset + static_cast<int64_t>(data.size()) > size) model.resize(offset + data.size(), '\0');
      model.replace(offset, data.size(), data);
    } else if (kind == 8) {
      const int64_t to = pick(6 * kPageSize);
      proxy_.DoTrunc(channel_, to);
      model.resize(static_cast<size_t>(to), '\0');
    } else {
      now_.value += pick(20);
    }
    ASSERT_TRUE(file_ == model) << "step " << step;
    ASSERT_LE(proxy_.CachedPages(), 64u);
  }
}

// ---- The node's page budget over many files ----

// Files of one node, each over its own scripted peer, sharing one budget.
class PageBudgetFilesTest : public ::testing::Test {
 protected:
  struct OpenFile {
    explicit OpenFile(std::shared_ptr<PageBudget> budget, uint32_t seed)
        : contents(PatternFile(kFilePages * kPageSize, seed)), proxy(std::move(budget)) {
      AnswerFromFile(channel, contents);
    }
    ScriptedChannel channel{ScriptedChannel::FILE_CHANNEL};
    std::string contents;
    FastRemoteFileProxy proxy;
  };
  static constexpr int64_t kFilePages = 40;

  void Open(int files, int64_t limit) {
    budget_ = std::make_shared<PageBudget>(limit);
    for (int i = 0; i < files; ++i) files_.push_back(std::make_unique<OpenFile>(budget_, 100 + i));
  }
  // Reads page `page` of file `i` whole; true when it holds the file's bytes.
  bool ReadPage(size_t i, int64_t page) {
    OpenFile& f = *files_[i];
    std::string out(kPageSize, '\0');
    const int64_t n = f.proxy.DoReadAt(f.channel, page * kPageSize, File::ORIGIN_SET, out.data(), kPageSize);
    return n == kPageSize && out == f.contents.substr(page * kPageSize, kPageSize);
  }
  // How far past `page` the pages file `i` requested since the last call
  // reach (0 when it requested none past it).
  int64_t RequestedAhead(size_t i, int64_t page) {
    int64_t ahead = 0;
    for (const ScriptedRequest& r : files_[i]->channel.TakeRequests())
      if (r.type == FILE_PAGE) ahead = std::max(ahead, static_cast<int64_t>(r.index) - page);
    return ahead;
  }

  std::shared_ptr<PageBudget> budget_;
  std::vector<std::unique_ptr<OpenFile>> files_;
};

// A reader alone under a small budget still reads ahead as far as it
// allows, and its cache shrinks to fit instead of growing past it.
TEST_F(PageBudgetFilesTest, OneReaderReadsAheadWithinTheBudget) {
  Open(1, 6);
  int64_t furthest = 0;
  for (int64_t page = 0; page < kFilePages; ++page) {
    ASSERT_TRUE(ReadPage(0, page)) << page;
    furthest = std::max(furthest, RequestedAhead(0, page));
    ASSERT_LE(budget_->InUse(), 6 + 1) << page;
  }
  EXPECT_GE(furthest, 4) << "read-ahead used the room there was";
  EXPECT_LT(furthest, 11) << "and no more";
  EXPECT_LE(files_[0]->proxy.CachedPages(), 6u);
}

// Many files read sequentially at once: every read returns the right bytes
// and the node never counts more than the limit plus one page per file, far
// below what the files' caches and read-ahead would hold without it.
TEST_F(PageBudgetFilesTest, ManyFilesReadAtOnceStayWithinTheLimitPlusOnePagePerFile) {
  const int files = 24;
  const int64_t limit = 32;
  Open(files, limit);
  for (int64_t page = 0; page < kFilePages; ++page)
    for (size_t i = 0; i < files_.size(); ++i) ASSERT_TRUE(ReadPage(i, page)) << "file " << i << " page " << page;
  EXPECT_LE(budget_->Peak(), limit + files);
  // Re-reading pages after the budget pushed them out fetches them again.
  for (size_t i = 0; i < files_.size(); ++i) ASSERT_TRUE(ReadPage(i, 0)) << "file " << i;

  // Closing a file gives back its pages and the reservations of replies it
  // never read.
  for (auto& f : files_) ASSERT_GT(f->channel.Unread() + f->proxy.CachedPages(), 0u);
  files_.clear();
  EXPECT_EQ(budget_->InUse(), 0);
}

// Pages dropped by a write, and replies dropped by the write mark, go back
// to the budget as well.
TEST_F(PageBudgetFilesTest, PagesDroppedByAWriteGoBackToTheBudget) {
  Open(1, 64);
  OpenFile& f = *files_[0];
  for (int64_t page = 0; page < 6; ++page) ASSERT_TRUE(ReadPage(0, page));
  ASSERT_GT(f.channel.Unread(), 0u) << "replies ahead are waiting";
  const Iovec iov{"w", 1};
  f.proxy.DoWritevAt(f.channel, 0, File::ORIGIN_SET, &iov, 1);
  f.contents[0] = 'w';
  EXPECT_EQ(budget_->InUse(), 0);
  ASSERT_TRUE(ReadPage(0, 0));
  EXPECT_EQ(budget_->InUse(), 1);
}

}  // namespace
}  // namespace OST
