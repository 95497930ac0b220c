/*
 * Runs both halves of a connection's set-up over a set-up cipher: the connecting side in one
 * function, and the accepting side as an AcceptingSetup whose constructor, MatchSecret,
 * ReceiveHandshake and Complete run in that order. The later steps refuse to run until MatchSecret
 * has built the cipher. Each side returns the matched secret followed by the negotiated key,
 * together with the peer's handshake id and hops.
 */
#include "link/setup.h"

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "link/key_exchange.h"
#include "link/shastream.h"

namespace OST {
namespace {
constexpr int kLogSetup = 120;
}  // namespace

LinkSetup RunConnectingSetup(Stream& stream, const std::string& secret, uint64_t ownId, uint32_t ownHops,
                             uint64_t expectedPeerId) try {
  const ShaParams& p = kSetupCipher;
  ShaStream cipher(p.saltSize, stream, secret, p.l1, p.l2, p.l3);
  Handshake::Send(cipher, kRoleConnecting, ownId, ownHops);
  char preamble[kPreambleSize];
  // Only a reply encrypted with the same secret decrypts to the preamble.
  cipher.Read(preamble, kPreambleSize);
  if (!IsPreamble(preamble)) OST_THROW(Error(E_INVAL, "Invalid encryption key"));
  const Handshake peer(cipher, kRoleAccepting);
  if (peer.id != expectedPeerId) {
    OST_THROW(Error(E_INVAL, "Unexpected peer ID").Add("id", HexToString(peer.id, false)));
  }
  AntiReplayAttackCheck(cipher);
  LinkSetup link;
  // Complete builds the same key on the accepting side: the shared secret with the negotiated
  // bytes appended.
  link.key = secret + NegotiateSharedKey(cipher);
  link.peerId = peer.id;
  link.peerHops = peer.hops;
  return link;
}
OST_TRAIL

AcceptingSetup::AcceptingSetup(Stream& stream, TimeoutMs firstByteTimeout) try
    : stream_(stream), salt_(kSetupCipher.saltSize, '\0'), encrypted_(kPreambleSize, '\0') {
  // Only the first byte may wait for firstByteTimeout. The remaining salt and preamble reads use
  // kSetupReadTimeout, which stays the stream's default afterwards.
  stream_.SetTimeout(firstByteTimeout);
  stream_.Read(salt_.data(), 1);
  stream_.SetTimeout(kSetupReadTimeout);
  stream_.Read(salt_.data() + 1, kSetupCipher.saltSize - 1);
  stream_.Read(encrypted_.data(), kPreambleSize);
}
OST_TRAIL

AcceptingSetup::~AcceptingSetup() = default;

// The first match wins, so the lowest matching index is returned. secret_, secretIndex_ and
// cipher_ are set only on a match.
size_t AcceptingSetup::MatchSecret(const std::vector<std::string>& secrets) try {
  for (size_t i = 0; i < secrets.size(); ++i) {
    if (!PreambleMatchesKey(salt_, encrypted_.data(), secrets[i])) continue;
    OST_LOG(kLogSetup, "Key match found");
    secret_ = secrets[i];
    secretIndex_ = i;
    const ShaParams& p = kSetupCipher;
    // The 48 preamble bytes are used: reading goes on after them.
    cipher_ = std::make_unique<ShaStream>(salt_, kPreambleSize, stream_, secret_, p.l1, p.l2, p.l3);
    return i;
  }
  OST_THROW(Error(E_INVAL, "Unknown peer or encryption key"));
}
OST_TRAIL

Handshake AcceptingSetup::ReceiveHandshake() try {
  if (!cipher_) OST_THROW(Error(E_INVAL, "Set-up step out of order"));
  const Handshake peer(*cipher_, kRoleConnecting);
  peerId_ = peer.id;
  peerHops_ = peer.hops;
  return peer;
}
OST_TRAIL

LinkSetup AcceptingSetup::Complete(uint64_t ownId, uint32_t hops) try {
  if (!cipher_) OST_THROW(Error(E_INVAL, "Set-up step out of order"));
  Handshake::Send(*cipher_, kRoleAccepting, ownId, hops);
  AntiReplayAttackCheck(*cipher_);
  LinkSetup link;
  link.key = secret_ + NegotiateSharedKey(*cipher_);
  link.peerId = peerId_;
  link.peerHops = peerHops_;
  return link;
}
OST_TRAIL

LinkSetup RunAcceptingSetup(Stream& stream, TimeoutMs firstByteTimeout, const std::vector<std::string>& secrets,
                            const AnnouncedIdCheck& check, uint64_t ownId, uint32_t hops) try {
  AcceptingSetup setup(stream, firstByteTimeout);
  const size_t index = setup.MatchSecret(secrets);
  const Handshake peer = setup.ReceiveHandshake();
  // A throwing check ends the set-up before Complete sends anything to the connector.
  check(peer.id, index);
  return setup.Complete(ownId, hops);
}
OST_TRAIL

}  // namespace OST
