/*
 * Tests the handshake record as it is written and read back. RecordFields builds a record's bytes
 * from its fields with a valid CRC-16, Record changes one default field before building, and
 * FlipBit corrupts a single bit after the CRC is fixed, so the stored CRC no longer matches. The
 * tests check the exact bytes and log lines of Send, that a receiver reads exactly one record, the
 * limits and CRC coverage of extras, the error each bad field gives, that every truncated record
 * ends as end of stream, and preamble recognition.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "core/serialize.h"
#include "io/string_writer.h"
#include "link/crc.h"
#include "link/handshake.h"
#include "link_test_util.h"
#include "util/test_streams.h"

namespace OST {
namespace {

using linktest::BufferStream;
using linktest::CatchError;
using linktest::Detail;
using linktest::FromHex;

// A record's fields; Bytes() gives its form with a correct CRC.
struct RecordFields {
  // Layout follows Bytes: mark at bytes 0-3, version 4-11, role 12, id 13-20, hops 21-24, extras
  // count 25-26, extras from byte 27, then the CRC, so a record without extras is 29 bytes.
  std::string mark = "\x11\x22\x33\x44";
  uint64_t version = 1010;
  uint8_t role = 1;
  uint64_t id = 0x0102030405060708;
  uint32_t hops = 2;
  std::vector<std::string> extras;

  std::string Bytes() const {
    std::string record;
    StringWriter writer(record);
    writer.Write(mark.data(), 4);
    Serializer::Store(writer, version);
    Serializer::Store(writer, role);
    Serializer::Store(writer, id);
    Serializer::Store(writer, hops);
    // The count and each entry's size are 16-bit, so at most 65535 entries of at most 65535 bytes
    // can be declared.
    Serializer::Store(writer, static_cast<uint16_t>(extras.size()));
    for (const std::string& extra : extras) {
      Serializer::Store(writer, static_cast<uint16_t>(extra.size()));
      writer.Write(extra.data(), static_cast<int64_t>(extra.size()));
    }
    // The CRC covers every byte before it, including the mark and all extras.
    Serializer::Store(writer, Crc16(record.data(), static_cast<int64_t>(record.size())).Value());
    return record;
  }
};

// The default record with one change.
template <typename Change>
std::string Record(Change change) {
  RecordFields fields;
  change(fields);
  return fields.Bytes();
}

std::string FlipBit(std::string bytes, size_t byte, int bit) {
  bytes[byte] = static_cast<char>(bytes[byte] ^ (1 << bit));
  return bytes;
}

TEST(Handshake, SendWritesPreambleRecordAndCrc) {
  testutil::CapturedLog log;
  LogEnabled[120] = 1;
  LogEnabled[kLogVerbose2] = 1;
  BufferStream stream;
  // Sends role 1, id 0x0102030405060708 and 2 hops; Serializer stores little-endian, so version
  // 1010 (0x3f2) appears as f203000000000000.
  Handshake::Send(stream, 1, 0x0102030405060708, 2);
  // The documented example; the CRC was computed independently.
  const std::string expected = std::string(kPreamble, kPreambleSize) +
                               FromHex("11223344" "f203000000000000" "01" "0807060504030201" "02000000" "0000" "135e");
  EXPECT_EQ(stream.output, expected);
  // 48 preamble bytes plus a 29-byte record.
  EXPECT_EQ(stream.output.size(), 77u);
  // The id is logged in hex without leading zeros, while the version is logged in decimal.
  EXPECT_TRUE(log.HasLineEndingWith("Sent handshake ver=1010 id=102030405060708 hops=2 extra=0"));
  EXPECT_TRUE(log.HasLineEndingWith(":Send Sending handshake"));
}

TEST(Handshake, ReceiveKeepsIdAndHops) {
  testutil::CapturedLog log;
  LogEnabled[120] = 1;
  LogEnabled[kLogVerbose2] = 1;
  BufferStream sent;
  Handshake::Send(sent, 0, 0xfedcba9876543210, 7);
  // Handshake reads only the record, so the preamble is dropped; the trailing "next" shows whether
  // it reads too far.
  BufferStream stream(sent.output.substr(kPreambleSize) + "next");
  const Handshake received(stream, 0);
  EXPECT_EQ(received.id, 0xfedcba9876543210u);
  EXPECT_EQ(received.hops, 7u);
  EXPECT_EQ(stream.position, 29u);  // nothing read beyond the record
  EXPECT_TRUE(log.HasLineEndingWith("Received handshake ver=1010 id=fedcba9876543210 hops=7 extras=0"));
  EXPECT_TRUE(log.HasLineEndingWith(":Handshake Receiving handshake"));
}

TEST(Handshake, ExtrasAreSkippedAndChecksummed) {
  RecordFields fields;
  fields.extras = {"xyz", "", std::string(5000, 'e')};
  BufferStream stream(fields.Bytes() + "next");
  const Handshake received(stream, 1);
  EXPECT_EQ(received.id, fields.id);
  EXPECT_EQ(received.hops, fields.hops);
  EXPECT_EQ(stream.input.substr(stream.position), "next");

  // The extra bytes count in the CRC: a bit flipped inside one is caught.
  const std::string bytes = Record([](RecordFields& r) { r.extras = {"xyz"}; });
  // Byte 29 is 27 header bytes plus the entry's 2-byte size, so it is the first byte of "xyz".
  BufferStream flipped(FlipBit(bytes, 29, 0));  // inside "xyz"
  const Error e = CatchError([&] { Handshake(flipped, 1); });
  EXPECT_EQ(e.Text(), "Received handshake checksum mismatch");
}

TEST(Handshake, ExtrasAreBoundedTo64KiBAndRefusedBeforeTheyAreRead) {
  // 64 KiB in all is taken.
  RecordFields most;
  // 65535 + 1 = 65536 bytes, exactly 64 KiB, is accepted.
  most.extras = {std::string(65535, 'a'), "b"};
  BufferStream fits(most.Bytes());
  EXPECT_EQ(Handshake(fits, 1).id, most.id);

  // 65 KiB is refused, whatever the CRC says.
  RecordFields over;
  over.extras = {std::string(33 * 1024, 'a'), std::string(32 * 1024, 'b')};
  const std::string bytes = over.Bytes();
  BufferStream stream(bytes);
  const Error e = CatchError([&] { Handshake(stream, 1); });
  EXPECT_EQ(e.Code(), E_INVAL);
  EXPECT_EQ(e.Text(), "Handshake extras are too large");
  // The reported length is the running total, 33 KiB + 32 KiB = 66560.
  EXPECT_EQ(Detail(e, "length"), std::to_string(65 * 1024));
  // Refused at the second entry's size: its bytes were never read.
  EXPECT_EQ(stream.position, 27u + 2 + 33 * 1024 + 2);

  // A peer that declares 65535 entries of 65535 bytes and sends only the
  // first two is refused, not waited for.
  std::string declared = bytes.substr(0, 25);
  StringWriter writer(declared);
  Serializer::Store(writer, uint16_t{65535});
  const std::string entry(65535, 'x');
  for (int i = 0; i < 2; ++i) {
    Serializer::Store(writer, uint16_t{65535});
    writer.Write(entry.data(), static_cast<int64_t>(entry.size()));
  }
  BufferStream huge(declared);
  EXPECT_EQ(CatchError([&] { Handshake(huge, 1); }).Text(), "Handshake extras are too large");
}

TEST(Handshake, ChecksInOrderWithTheirErrors) {
  const std::string version1011 = Record([](RecordFields& r) { r.version = 1011; });
  const std::string role1 = RecordFields{}.Bytes();
  const struct {
    const char* name;
    std::string bytes;
    uint8_t expectedRole;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"endian", Record([](RecordFields& r) { r.mark = "\x44\x33\x22\x11"; }), 1, E_INVAL, "Unsupported peer endian"},
      {"version", version1011, 1, E_NOSYS, "Unsupported protocol version"},
      {"version with a flipped bit", FlipBit(version1011, 4, 3), 1, E_INVAL, "Received handshake checksum mismatch"},
      {"role", role1, 0, E_INVAL, "Invalid peer role"},
      {"role with a flipped bit", FlipBit(role1, 12, 1), 0, E_INVAL, "Received handshake checksum mismatch"},
      {"crc", FlipBit(role1, 28, 7), 1, E_INVAL, "Received handshake checksum mismatch"},
      {"id", FlipBit(role1, 13, 0), 1, E_INVAL, "Received handshake checksum mismatch"},
  };
  for (const auto& c : cases) {
    BufferStream stream(c.bytes);
    const Error e = CatchError([&] { Handshake(stream, c.expectedRole); });
    EXPECT_EQ(e.Code(), c.code) << c.name;
    EXPECT_EQ(e.Text(), c.text) << c.name;
    EXPECT_NE(Detail(e, "in").find(":Handshake"), std::string::npos) << c.name;
  }
  BufferStream endian(Record([](RecordFields& r) { r.mark = "\x44\x33\x22\x11"; }));
  // The bytes 44 33 22 11 read little-endian give the reported 0x11223344.
  EXPECT_EQ(Detail(CatchError([&] { Handshake(endian, 1); }), "endian"), "0x11223344");
}

TEST(Handshake, EveryTruncatedRecordEndsTheStream) {
  const std::string bytes = Record([](RecordFields& r) { r.extras = {"ab"}; });
  // Each proper prefix, including the empty one, must fail as end of stream; no field check may
  // fire on a partial record.
  for (size_t length = 0; length < bytes.size(); ++length) {
    BufferStream stream(bytes.substr(0, length));
    const Error e = CatchError([&] { Handshake(stream, 1); });
    EXPECT_EQ(e.Code(), E_PIPE) << length;
    EXPECT_EQ(e.Text(), "End of stream reached") << length;
  }
}

TEST(Handshake, PreambleRecognition) {
  EXPECT_TRUE(IsPreamble(kPreamble));
  std::string other(kPreamble, kPreambleSize);
  // Index 47 is the last of the 48 preamble bytes, so a change there must still be caught.
  other[47] = 'x';
  EXPECT_FALSE(IsPreamble(other.data()));
}

}  // namespace
}  // namespace OST
