// The remote protocol's message bodies: every request and reply round-trips
// byte for byte and fails with E_PIPE when cut short; the layouts match the
// protocol tables; the loads refuse what a hostile peer can send (paths out
// of normal form, unknown enumerations, negative or oversized counts)
// without reserving memory for announced sizes. Then the header and status
// functions and the reply reader shared by the requesters.
#include "remote/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/serialize.h"
#include "io/fixed_buffer.h"
#include "io/string_writer.h"
#include "remote/fs_fast.h"
#include "remote/remote_test_util.h"
#include "util/catch_error.h"
#include "util/memory_pipe.h"
#include "util/test_streams.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testutil::CatchError;
using testutil::Encode;
using testutil::HeaderBytes;

// Upper-case hex, two digits per byte and separated by spaces, so a failed comparison points at
// the differing byte; for example "ab" becomes "61 62".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Raw serialized bytes of a single value, used to build bodies field by field, including bodies
// that no message type could produce.
template <typename T>
std::string Value(const T& v) {
  std::string bytes;
  StringWriter writer(bytes);
  Serializer::Store(writer, v);
  return bytes;
}

// A Path's wire form written by hand, so that forms no Path can hold are
// possible.
std::string PathForm(const std::string& utf8, int8_t levels) {
  // As the layout test shows, the text goes first with a four-byte length, then one byte for the
  // level count; the count is written freely here, so it can disagree with the text.
  return Value(utf8) + Value(levels);
}

// Two detail pairs in a fixed order; the round-trip and status tests expect them back in that same
// order.
std::unique_ptr<Error> SampleError() {
  auto error = std::make_unique<Error>(E_NOENT, "Could not get file stat");
  error->Add("path", "docs/a").Add("errno", "ENOENT");
  return error;
}

// The times are fixed, so sample entries differ only in name, flags and size.
Entry SampleEntry(const char32_t* name, uint32_t flags, int64_t size) {
  return Entry(Path(name), Stat(flags, size, AccessTime(10), ModifyTime(20), ChangeTime(30)));
}

// One message body: its encoding, and a decoder that loads a body from a
// source and encodes it again.
struct CodecCase {
  std::string name;
  std::string bytes;
  // It takes any source, so the prefix test can feed it a truncated body.
  std::function<std::string(ByteSource&)> reencode;
};

// The decoder starts from a default Body, so a round trip succeeds only when every encoded field
// is loaded back.
template <typename Body>
CodecCase Case(const std::string& name, const Body& sample) {
  return {name, Encode(sample), [](ByteSource& source) {
            Body loaded;
            loaded.LoadFrom(source);
            return Encode(loaded);
          }};
}

template <typename Reply>
Reply WithError(Reply reply) {
  // Setting the error switches the body to its failure form, which the cases below encode with
  // empty or default data fields.
  reply.error = SampleError();
  return reply;
}

// Edge values in the samples: the root path, non-ASCII names, negative times and offsets, an
// all-ones page index, a length above 32 bits, pages that are full, partial and empty, and each
// reply in its error form.
std::vector<CodecCase> AllMessages() {
  std::vector<CodecCase> cases;
  // Filesystem channel requests.
  cases.push_back(Case("ReadDir", ReadDirRequest{Path(U"docs/sub")}));
  cases.push_back(Case("ReadDir root", ReadDirRequest{Path()}));
  cases.push_back(Case("MakeDir/RemoveDir/Delete", PathRequest{Path(U"docs/\u00e9t\u00e9")}));
  cases.push_back(Case("Open", OpenRequest{Path(U"docs/a.txt"), File::MODE_CREATE_NEW, File::ACCESS_RW,
                                           FLAG_WRITE | FLAG_EXE, SlotId(6)}));
  cases.push_back(Case("SetTimes", SetTimesRequest{Path(U"docs/a"), AccessTime(-5), ModifyTime(1700000000)}));
  cases.push_back(Case("Rename", RenameRequest{Path(U"docs/a"), Path(U"docs/b/c"), Filesystem::kRenameNoReplace}));
  cases.push_back(Case("SetFlags", SetFlagsRequest{Path(U"docs/a"), FLAG_WRITE}));
  // File channel requests.
  cases.push_back(Case("Seek", SeekRequest{-17, File::ORIGIN_END}));
  cases.push_back(Case("Page", PageRequest{0xFFFFFFFFFFFFFFFFull}));
  cases.push_back(Case("Write", WriteRequest{131072, File::ORIGIN_CUR, int64_t{1} << 40}));
  cases.push_back(Case("Times", TimesRequest{AccessTime(1), ModifyTime(2)}));
  cases.push_back(Case("Trunc", TruncRequest{123456789}));
  cases.push_back(Case("Read", ReadRequest{9, File::ORIGIN_SET, -1}));
  // Replies.
  cases.push_back(Case("status ok", StatusReply{}));
  cases.push_back(Case("status error", WithError(StatusReply{})));
  ReadDirReply listing;
  listing.path = Path(U"docs");
  listing.entries = {SampleEntry(U"a.txt", FLAG_WRITE, 5), SampleEntry(U"sub", FLAG_DIR, 0)};
  cases.push_back(Case("ReadDir listing", listing));
  ReadDirReply empty;
  empty.path = Path(U"docs/empty");
  cases.push_back(Case("ReadDir empty", empty));
  ReadDirReply missing;
  missing.path = Path(U"docs/missing");
  cases.push_back(Case("ReadDir error", WithError(std::move(missing))));
  cases.push_back(Case("Seek ok", SeekReply{nullptr, 4096}));
  cases.push_back(Case("Seek error", WithError(SeekReply{})));
  cases.push_back(Case("Page full", PageReply{3, nullptr, std::string(kPageSize, 'p')}));
  cases.push_back(Case("Page partial", PageReply{4, nullptr, "tail"}));
  cases.push_back(Case("Page beyond the end", PageReply{5, nullptr, ""}));
  cases.push_back(Case("Page error", WithError(PageReply{6, nullptr, ""})));
  cases.push_back(Case("Read ok", ReadReply{nullptr, "some bytes"}));
  cases.push_back(Case("Read error", WithError(ReadReply{})));
  return cases;
}

TEST(RemoteMessages, EveryBodyDecodesAndEncodesToTheSameBytes) {
  for (const CodecCase& c : AllMessages()) {
    SCOPED_TRACE(c.name);
    FixedBufferReader source(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    // Inside CatchError, a throwing decoder is reported with its full text and the loop goes on to
    // the next message.
    const auto caught = CatchError([&] { EXPECT_EQ(Hex(c.reencode(source)), Hex(c.bytes)); });
    EXPECT_FALSE(caught.thrown) << caught.full;
    // A one-byte read returning 0 shows that the decoder consumed exactly the body's bytes, no
    // fewer.
    char extra;
    EXPECT_EQ(source.ReadAny(&extra, 1), 0) << "the decoder left bytes behind";
  }
}

TEST(RemoteMessages, EveryShorterPrefixFailsWithEndOfStream) {
  for (const CodecCase& c : AllMessages()) {
    SCOPED_TRACE(c.name);
    // Full pages make 131000 prefixes; their tails are all alike, so those
    // are sampled.
    for (size_t length = 0; length < c.bytes.size(); length += (length < 64 ? 1 : 4093)) {
      FixedBufferReader source(c.bytes.data(), static_cast<int64_t>(length));
      const auto caught = CatchError([&] { c.reencode(source); });
      ASSERT_TRUE(caught.thrown) << "prefix of " << length << " bytes decoded";
      EXPECT_EQ(caught.code, E_PIPE) << length << ": " << caught.full;
      EXPECT_EQ(caught.text, "End of stream reached") << length;
    }
  }
}

// Layouts written out from the protocol's tables.
TEST(RemoteMessages, LayoutsFollowTheProtocolTables) {
  // One type byte, then the 64-bit data little-endian, as the reversed bytes 08 down to 01 on the
  // next line show.
  EXPECT_EQ(Hex(HeaderBytes(FS_READ_DIR, 0)), "01 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(HeaderBytes(FILE_PAGE, 0x0102030405060708ull)), "02 08 07 06 05 04 03 02 01");
  // Path "ab" (length, UTF-8, levels), then the reserved byte.
  EXPECT_EQ(Hex(Encode(ReadDirRequest{Path(U"ab")})), "02 00 00 00 61 62 01 00");
  // Path "a"; mode 4; access 1; flags 6; slot 2.
  EXPECT_EQ(Hex(Encode(OpenRequest{Path(U"a"), File::MODE_CREATE_NEW, File::ACCESS_WO, 6, SlotId(2)})),
            "01 00 00 00 61 01 04 01 06 00 00 00 02 00");
  // Offset 1, origin 2, length 3.
  EXPECT_EQ(Hex(Encode(WriteRequest{1, File::ORIGIN_END, 3})), "01 00 00 00 00 00 00 00 02 03 00 00 00 00 00 00 00");
  // Index 7, status 0, length 2, the bytes.
  EXPECT_EQ(Hex(Encode(PageReply{7, nullptr, "hi"})), "07 00 00 00 00 00 00 00 00 02 00 00 00 68 69");
  // Status 1, then E_NOENT "x" without pairs.
  StatusReply failed;
  failed.error = std::make_unique<Error>(E_NOENT, "x");
  // A status byte of 1, then the error's code in four bytes, the text with a four-byte length, and
  // a pair count of zero.
  EXPECT_EQ(Hex(Encode(failed)), "01 EA 03 00 00 01 00 00 00 78 00 00 00 00");
}

TEST(RemoteMessages, ErrorRepliesKeepCodeTextAndDetails) {
  const std::string bytes = Encode(WithError(StatusReply{}));
  FixedBufferReader source(bytes.data(), static_cast<int64_t>(bytes.size()));
  StatusReply loaded;
  loaded.LoadFrom(source);
  ASSERT_NE(loaded.error, nullptr);
  EXPECT_EQ(loaded.error->Code(), E_NOENT);
  EXPECT_EQ(loaded.error->Text(), "Could not get file stat");
  EXPECT_THAT(loaded.error->Pairs(), ElementsAre(Pair("path", "docs/a"), Pair("errno", "ENOENT")));
}

// Any status other than 0 is a failure, whatever its value.
TEST(RemoteMessages, EveryNonZeroStatusIsAFailure) {
  // Status byte 7 followed by an error: LoadStatus returns the decoded error instead of rejecting
  // the status value.
  const std::string bytes = "\x07" + Encode(*SampleError());
  FixedBufferReader source(bytes.data(), static_cast<int64_t>(bytes.size()));
  std::unique_ptr<Error> error = LoadStatus(source);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Code(), E_NOENT);
}

struct RefusedCase {
  std::string name;
  std::string bytes;
  std::function<void(ByteSource&)> load;
  uint32_t code;
  std::string text;
};

// The loaded body is thrown away; only whether the load throws, and with what, is checked.
template <typename Body>
std::function<void(ByteSource&)> Loader() {
  return [](ByteSource& source) {
    Body body;
    body.LoadFrom(source);
  };
}

// What a hostile peer can put into a body, and how each load refuses it.
TEST(RemoteMessages, LoadsRefuseWhatNoProperPeerSends) {
  // A valid one-level path, used where a body starts with a path and the fault lies in a later
  // field.
  const std::string a = PathForm("a", 1);
  std::string deep;
  // Thirty-three components, "d/d/.../d", given with a matching level count, so only their number
  // is wrong.
  for (int i = 0; i < 33; ++i) deep += (i ? "/d" : "d");
  const std::string longName(256, 'n');
  const int64_t huge = int64_t{1} << 40;
  // The open and read cases give their fields in the widths the layout test shows, so each fails
  // on the one field that is out of range.
  const std::vector<RefusedCase> cases = {
      {"parent dots", PathForm("..", 1), Loader<PathRequest>(), E_INVAL, "Path is not in normal form"},
      {"dots inside", PathForm("docs/../../etc", 4), Loader<PathRequest>(), E_INVAL, "Path is not in normal form"},
      {"33 levels", PathForm(deep, 33), Loader<PathRequest>(), E_INVAL, "Path is not in normal form"},
      {"256 code points", PathForm("docs/" + longName, 2), Loader<PathRequest>(), E_INVAL,
       "Path is not in normal form"},
      {"leading slash", PathForm("/etc", 1), Loader<PathRequest>(), E_INVAL, "Path is not in normal form"},
      {"level count differs", PathForm("a/b", 1), Loader<PathRequest>(), E_INVAL, "Path is not in normal form"},
      {"rename target dots", a + PathForm("..", 1) + Value(uint32_t{0}), Loader<RenameRequest>(), E_INVAL,
       "Path is not in normal form"},
      {"open mode 5", a + Value(uint8_t{5}) + Value(uint8_t{0}) + Value(uint32_t{0}) + Value(uint16_t{0}),
       Loader<OpenRequest>(), E_INVAL, "Unknown file mode"},
      {"open access 3", a + Value(uint8_t{0}) + Value(uint8_t{3}) + Value(uint32_t{0}) + Value(uint16_t{0}),
       Loader<OpenRequest>(), E_INVAL, "Unknown file access"},
      {"seek origin 3", Value(int64_t{0}) + Value(uint8_t{3}), Loader<SeekRequest>(), E_INVAL, "Unknown seek origin"},
      {"read origin 200", Value(int64_t{0}) + Value(uint8_t{200}) + Value(int64_t{1}), Loader<ReadRequest>(), E_INVAL,
       "Unknown seek origin"},
      {"negative write length", Value(int64_t{0}) + Value(uint8_t{0}) + Value(int64_t{-1}), Loader<WriteRequest>(),
       E_INVAL, "Invalid write length"},
      {"negative entry count", a + Value(uint8_t{0}) + Value(int64_t{-1}), Loader<ReadDirReply>(), E_INVAL,
       "Invalid entry count"},
      {"page above 131072 bytes", Value(uint64_t{0}) + Value(uint8_t{0}) + Value(uint32_t{131073}), Loader<PageReply>(),
       E_INVAL, "Page is too long"},
      {"read reply above 131072 bytes", Value(uint8_t{0}) + Value(int64_t{131073}), Loader<ReadReply>(), E_INVAL,
       "Invalid read reply length"},
      {"negative read reply", Value(uint8_t{0}) + Value(int64_t{-1}), Loader<ReadReply>(), E_INVAL,
       "Invalid read reply length"},
      // Announced sizes that never arrive: nothing is reserved for them (a
      // reservation this large would fail, and the sanitizer build reports
      // it), the load just runs out of bytes.
      {"2^40 entries announced", a + Value(uint8_t{0}) + Value(huge), Loader<ReadDirReply>(), E_PIPE,
       "End of stream reached"},
      {"4 GiB path announced", Value(uint32_t{0x7FFFFFF0}), Loader<PathRequest>(), E_PIPE, "End of stream reached"},
  };
  // Each case must throw its exact code and text; the E_PIPE cases show that an announced count is
  // not refused up front, and that the load fails only when it runs out of bytes.
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixedBufferReader source(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    const auto caught = CatchError([&] { c.load(source); });
    ASSERT_TRUE(caught.thrown);
    EXPECT_EQ(caught.code, c.code) << caught.full;
    EXPECT_EQ(caught.text, c.text) << caught.full;
  }
}

// A read reply can never write past the caller's buffer.
TEST(RemoteMessages, ReadDataLongerThanTheBufferIsRefusedBeforeAnyByteIsCopied) {
  // A count of 11 followed by 11 bytes, against a limit of 10: the count is checked before
  // copying, so the buffer keeps its dots.
  const std::string bytes = Value(int64_t{11}) + std::string(11, 'x');
  FixedBufferReader source(bytes.data(), static_cast<int64_t>(bytes.size()));
  std::string buffer(10, '.');
  const auto caught = CatchError([&] { LoadReadData(source, buffer.data(), 10); });
  EXPECT_EQ(caught.text, "Invalid read reply length");
  EXPECT_THAT(caught.details, ElementsAre(Pair("count", "11"), Pair("limit", "10")));
  EXPECT_EQ(buffer, std::string(10, '.'));

  // A fresh reader, since the first one was partly consumed; with a limit of 11 all 11 bytes are
  // copied and the count is returned.
  FixedBufferReader fits(bytes.data(), static_cast<int64_t>(bytes.size()));
  std::string big(11, '.');
  EXPECT_EQ(LoadReadData(fits, big.data(), 11), 11);
  EXPECT_EQ(big, std::string(11, 'x'));
}

// ---- Header, status and the reply reader ----

class FastRemoteTest : public ::testing::Test {
 protected:
  FastRemoteTest() {
    // Bytes written to peer_ become readable from stream_; the timeout bounds how long a read
    // waits.
    auto [a, b] = testutil::MakeStreamPair(TimeoutMs(5000));
    peer_ = std::move(a);
    stream_ = std::move(b);
    // Turns on status logging, so that the log lines written by ReceiveStatus reach log_.
    LogEnabled[kLogRemoteStatus] = 1;
  }
  // Bytes the peer sends; the stream reads them.
  void PeerSends(const std::string& bytes) { peer_->Write(bytes.data(), static_cast<int64_t>(bytes.size())); }
  std::string Listing(const char32_t* path) {
    ReadDirReply reply;
    reply.path = Path(path);
    reply.entries = {SampleEntry(U"f", FLAG_WRITE, 1)};
    return HeaderBytes(FS_READ_DIR, 0) + Encode(reply);
  }

  testutil::CapturedLog log_;  // first: restores the log switches last
  std::unique_ptr<testutil::MemoryStream> peer_;
  std::unique_ptr<testutil::MemoryStream> stream_;
};

TEST_F(FastRemoteTest, HeaderGoesOutAsTypeThenTagWithoutFlush) {
  testutil::RecordingSink sink;
  // A minimal Stream that records what is written and counts flushes; reads return nothing.
  struct SinkStream : Stream {
    testutil::RecordingSink& sink;
    explicit SinkStream(testutil::RecordingSink& s) : sink(s) {}
    int64_t ReadTimed(void*, int64_t, TimeoutMs) override { return 0; }
    void Stop() override {}
    void Writev(const Iovec* iov, int count) override { sink.Writev(iov, count); }
    void Flush() override { sink.Flush(); }
  } stream(sink);
  // 258 goes out low byte first, as "02 01", after the type byte.
  FastRemote::SendHeader(stream, FILE_READ, 258);
  EXPECT_EQ(Hex(sink.All()), "06 02 01 00 00 00 00 00 00");
  // SendHeader leaves flushing to the caller, and the sink's counter checks this.
  EXPECT_EQ(sink.flushes, 0);

  // All-ones data checks that all eight bytes of the data survive the trip.
  PeerSends(HeaderBytes(FS_RENAME, 0xFFFFFFFFFFFFFFFFull));
  uint8_t type = 0;
  uint64_t data = 0;
  FastRemote::ReceiveHeader(*stream_, type, data);
  EXPECT_EQ(type, FS_RENAME);
  EXPECT_EQ(data, 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(FastRemoteTest, ReceiveStatusLogsSuccessAndThrowsThePeersError) {
  PeerSends(Encode(StatusReply{}));
  // On success ReceiveStatus returns normally and logs "status=0"; on failure it throws the peer's
  // error with its pairs, logs the full text joined by commas, and its own name appears in the
  // error's full text.
  FastRemote::ReceiveStatus(*stream_);
  EXPECT_TRUE(log_.HasLineEndingWith(" status=0"));

  PeerSends(Encode(WithError(StatusReply{})));
  const auto caught = CatchError([&] { FastRemote::ReceiveStatus(*stream_); });
  EXPECT_EQ(caught.code, E_NOENT);
  EXPECT_EQ(caught.text, "Could not get file stat");
  EXPECT_THAT(caught.details, ElementsAre(Pair("path", "docs/a"), Pair("errno", "ENOENT")));
  EXPECT_THAT(caught.full, ::testing::HasSubstr("ReceiveStatus"));
  EXPECT_TRUE(log_.HasLineEndingWith(" status=" + SampleError()->FullText(',')));
}

// Listings that arrive before the awaited reply are read and stored on the
// way; the awaited reply's status stays for the caller.
TEST_F(FastRemoteTest, ReplyReaderStoresCachedRepliesUntilTheAwaitedHeader) {
  // The arguments are the awaited type and tag, then the type of the replies to store; the
  // callback gets each stored reply's header data and must read the body itself, and returning
  // false keeps the reader going.
  PeerSends(Listing(U"a") + Listing(U"b") + HeaderBytes(FS_MAKE_DIR, 5) + Encode(StatusReply{}));
  std::vector<std::string> stored;
  FastRemote::ReadReplies(*stream_, FS_MAKE_DIR, 5, FS_READ_DIR, [&](uint64_t data) {
    EXPECT_EQ(data, 0u);
    ReadDirReply reply;
    reply.LoadFrom(*stream_);
    stored.push_back(reply.path.ToString());
    return false;
  });
  EXPECT_THAT(stored, ElementsAre("a", "b"));
  // The reader stops after the awaited header, so its status body is still unread and is consumed
  // here.
  FastRemote::ReceiveStatus(*stream_);
}

// Waiting for a listing ends at the reply the callback recognises; what
// follows stays in the stream.
TEST_F(FastRemoteTest, ReplyReaderStopsAtTheCachedReplyItWaitsFor) {
  PeerSends(Listing(U"a") + Listing(U"b") + Listing(U"c"));
  std::vector<std::string> stored;
  // Here the awaited type is the stored type, so the reader stops once the callback returns true,
  // at "b", and the header of "c" stays unread.
  FastRemote::ReadReplies(*stream_, FS_READ_DIR, 0, FS_READ_DIR, [&](uint64_t) {
    ReadDirReply reply;
    reply.LoadFrom(*stream_);
    stored.push_back(reply.path.ToString());
    return reply.path == Path(U"b");
  });
  EXPECT_THAT(stored, ElementsAre("a", "b"));
  uint8_t type = 0;
  uint64_t data = 0;
  FastRemote::ReceiveHeader(*stream_, type, data);
  EXPECT_EQ(type, FS_READ_DIR);
}

TEST_F(FastRemoteTest, ReplyReaderRefusesAReplyNobodyAskedFor) {
  // A type that is neither awaited nor stored, and the awaited type with a tag on either side of
  // 5.
  const std::vector<std::pair<uint8_t, uint64_t>> strangers = {{FS_DELETE, 9}, {FS_MAKE_DIR, 4}, {FS_MAKE_DIR, 6}};
  for (const auto& [type, tag] : strangers) {
    SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(tag));
    PeerSends(HeaderBytes(type, tag));
    int cached = 0;
    const auto caught = CatchError([&] {
      // The callback would count any call; the zero count checked below shows it never runs for
      // these headers.
      FastRemote::ReadReplies(*stream_, FS_MAKE_DIR, 5, FS_READ_DIR, [&](uint64_t) { return ++cached > 0; });
    });
    EXPECT_EQ(caught.code, E_INVAL);
    EXPECT_EQ(caught.text, "Unexpected packet received");
    // Both header fields are reported as decimal text, the tag under the name "data".
    EXPECT_THAT(caught.details, ElementsAre(Pair("type", std::to_string(type)), Pair("data", std::to_string(tag))));
    EXPECT_EQ(cached, 0);
  }
}

}  // namespace
}  // namespace OST
