// Frozen known answers for what two nodes must agree on byte for byte: the
// keystream cipher (periodic keys, the set-up and connection pads, the salt
// framing), the handshake as it crosses the wire through the set-up cipher,
// and the key agreement.
//
// Unless marked otherwise, every expected value here was recorded from the
// implementation at version 0.1.0, which is deployed. The literals are
// written out rather than computed from the production constants (SUFFIX,
// the pad constants, the key lengths, the preamble, the record layout, the
// null-key byte) on purpose: a change here breaks every deployed node, and
// must fail these tests instead.
#include <gtest/gtest.h>

#include <string>

#include "link/crypto.h"
#include "link/handshake.h"
#include "link/key_exchange.h"
#include "link/shastream.h"
#include "link_test_util.h"

namespace OST {
namespace {

using linktest::BufferStream;
using linktest::FromHex;
using linktest::ToHex;

std::string Sha256Hex(const std::string& bytes) {
  uint8_t digest[kSha256Size];
  sha256(bytes.data(), bytes.size(), digest);
  return ToHex(digest, kSha256Size);
}

// The inputs: salts 00 01 .. 7f and ff fe .. 80 (inputs, so they may be
// made by a loop), the secret of a peer and a connection key.
std::string RisingSalt() {
  std::string salt(128, '\0');
  for (int i = 0; i < 128; ++i) salt[i] = static_cast<char>(i);
  return salt;
}
std::string FallingSalt() {
  std::string salt(128, '\0');
  for (int i = 0; i < 128; ++i) salt[i] = static_cast<char>(255 - i);
  return salt;
}
const std::string kSecret = "alice-secret";
const std::string kConnectionKey = "secret" + std::string(32, '\x5a');

// The bytes a keystream XORs onto zeros.
template <typename Pad>
std::string Keystream(Pad& pad, size_t n) {
  std::string bytes(n, '\0');
  pad.Apply(bytes.data(), static_cast<int64_t>(n));
  return bytes;
}

TEST(KnownAnswers, PeriodicKeysUseEverySuffixInOrder) {
  ShaKey three(70, "salt-and-pad", "key");  // three blocks: SUFFIX 0, 1 and 2
  EXPECT_EQ(ToHex(Keystream(three, 70).data(), 70),
            "491f9e46cc33ab9e52d20e47983332ab4d91b33c5a884df68df0ec988b37c733"
            "4018b3f2ab9e7351bb22bc0cbea9bc050fa82995d75ad1ff2150729290b8d76b"
            "dd4cec4b6516");
  ShaKey longest(2048, "salt-and-pad", "key");  // all 64, the empty and the short one too
  EXPECT_EQ(Sha256Hex(Keystream(longest, 2048)), "d947871512971437d2a3f4adb414754bc6281b521514d8274681ea74daea4942");
}

TEST(KnownAnswers, SetupCipherKeystream) {
  const ShaParams& p = kSetupCipher;
  ASSERT_EQ(p.saltSize, 128);
  ShaPad3 pad(p.l1, p.l2, p.l3, RisingSalt(), kSecret);
  EXPECT_EQ(pad.Period(), 20677);
  EXPECT_EQ(ToHex(Keystream(pad, 64).data(), 64),
            "8ffc39fd522c071326d48cdd7bac83f74d632bc6e4f68fbc26087b9c43d8830e"
            "d0c3923162b771517e295bd9c8a2f556314f5f26da0bf2dc5ef111a85c5ef571");
  // The last 8 bytes of the period, then it starts over.
  ShaPad3 wrapping(p.l1, p.l2, p.l3);
  wrapping.Reset(RisingSalt(), kSecret, 20677 - 8);
  EXPECT_EQ(ToHex(Keystream(wrapping, 16).data(), 16), "5a9df8774ff4b57f8ffc39fd522c0713");
}

TEST(KnownAnswers, ConnectionCipherKeystream) {
  const ShaParams& p = kConnectionCipher;
  ASSERT_EQ(p.saltSize, 128);
  ShaPad3 pad(p.l1, p.l2, p.l3, FallingSalt(), kConnectionKey);
  EXPECT_EQ(pad.Period(), 147413303);
  EXPECT_EQ(ToHex(Keystream(pad, 64).data(), 64),
            "ddb3bc94db455b04c482e342064b63b13ab241c274c42b1e695a4b5c12cfb9c5"
            "de3d2ced6241356c5024e51f33921fed1699335efe8384ac62660fcc183c9ec4");
  ShaPad3 fresh(p.l1, p.l2, p.l3, FallingSalt(), kConnectionKey);
  EXPECT_EQ(Sha256Hex(Keystream(fresh, 1 << 20)), "6c511b1b1dd581bc5f3900236fae064d988315dbb69c050683313730d4e2e456");
}

TEST(KnownAnswers, EachPeriodStartsWithASaltInClear) {
  // Zeros sent through the set-up cipher: a salt, one whole period, the
  // next salt and 100 bytes of the next period. What a receiver reads back
  // is the keystream of each period.
  const ShaParams& p = kSetupCipher;
  BufferStream wire(RisingSalt() + std::string(20677, '\0') + FallingSalt() + std::string(100, '\0'));
  ShaStream receiver(p.saltSize, wire, kSecret, p.l1, p.l2, p.l3);
  std::string plain(20677 + 100, '\0');
  receiver.Read(plain.data(), static_cast<int64_t>(plain.size()));
  EXPECT_EQ(ToHex(plain.data(), 32), "8ffc39fd522c071326d48cdd7bac83f74d632bc6e4f68fbc26087b9c43d8830e");
  EXPECT_EQ(ToHex(plain.data() + 20677, 32), "c6effdf742c57e6fc181561665b3c151d793224f1dee69bdb9f91e7034207f69");
  EXPECT_EQ(Sha256Hex(plain), "fdde9a3ea5aff641deb418a436b45b99111f70133e3291cecf6e7f8bbb6896bd");
}

// An accepting node's preamble and record (id 0123456789abcdef, 3 hops) as
// they cross the wire after the salt 00 01 .. 7f, keyed with its secret.
const std::string kHandshakeOnTheWire = FromHex(
    "bfcd0bce661931241eedbcec499fb7c27b5413ffa8bfc1f7674f3ebd73e9b13d"
    "e4f6a4065a8e41604c1a6fecfe95cd6f206d6c622808f2dc5ef111a85db138da"
    "dc0adcfd73809d324de0e30e0a");

TEST(KnownAnswers, HandshakeThroughTheSetupCipher) {
  BufferStream sent;
  Handshake::Send(sent, kRoleAccepting, 0x0123456789abcdef, 3);
  EXPECT_EQ(ToHex(sent.output.data(), sent.output.size()),
            "3031323334353637383930313233343536373839"  // the preamble
            "4c494e4b41474521"
            "303132333435363738393031323334353637383911223344"
            "f203000000000000"  // version 1010
            "01"                // accepting
            "efcdab8967452301"  // id
            "03000000"          // hops
            "0000"              // no extras
            "0e8c");            // CRC-16

  // The key is recognised from the first 48 bytes; a wrong one is not.
  EXPECT_TRUE(PreambleMatchesKey(RisingSalt(), kHandshakeOnTheWire.data(), kSecret));
  EXPECT_FALSE(PreambleMatchesKey(RisingSalt(), kHandshakeOnTheWire.data(), "bob-secret"));

  const ShaParams& p = kSetupCipher;
  BufferStream wire(RisingSalt() + kHandshakeOnTheWire);
  ShaStream receiver(p.saltSize, wire, kSecret, p.l1, p.l2, p.l3);
  char preamble[48];
  receiver.Read(preamble, 48);
  EXPECT_EQ(std::string(preamble, 48), "01234567890123456789LINKAGE!01234567890123456789");
  const Handshake received(receiver, kRoleAccepting);
  EXPECT_EQ(received.id, 0x0123456789abcdefu);
  EXPECT_EQ(received.hops, 3u);
}

TEST(KnownAnswers, KeyAgreementIsPlainX25519) {
  // RFC 7748 section 6.1 (not recorded: published): with Alice's private
  // key and Bob's public key, the agreement sends Alice's public key and
  // returns the shared value itself, not hashed.
  const std::string alicePrivate = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  BufferStream peer(FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const std::string shared = TEST_NegotiateSharedKeyWith(peer, reinterpret_cast<const uint8_t*>(alicePrivate.data()));
  EXPECT_EQ(ToHex(peer.output.data(), peer.output.size()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(shared.data(), shared.size()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // A peer that sends the null-key marker gets the marker back as the value.
  const std::string marker = FromHex("a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7");
  EXPECT_EQ(NullKeyMarker(), marker);
  BufferStream null(marker);
  EXPECT_EQ(TEST_NegotiateSharedKeyWith(null, reinterpret_cast<const uint8_t*>(alicePrivate.data())), marker);
}

}  // namespace
}  // namespace OST
