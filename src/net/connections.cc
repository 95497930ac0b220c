/*
 * AcceptPeerConnection matches a connection against every configured secret and reads the
 * connector's record. It then checks the announced id with AnnouncedPeer, completes the set-up and
 * adds the hops with saturation.
 */
#include "net/connections.h"

#include <sodium.h>

#include <limits>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace OST {
namespace {

// Compares in time that does not depend on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
  // Sizes are compared first because sodium_memcmp compares equal lengths; only that size check
  // takes time that depends on the input.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

uint32_t AddHops(uint32_t a, uint32_t b) {
  const uint32_t largest = std::numeric_limits<uint32_t>::max();
  // For a = 4294967294 and b = 3, largest - b is 4294967292, a is larger, so the result is
  // 4294967295; a = 5 and b = 1 give 6.
  return a > largest - b ? largest : a + b;
}

const PeerCfg& AnnouncedPeer(const Config& config, uint64_t announcedId, const std::string& matchedSecret) {
  const PeerCfg* peer = config.FindPeerCfgById(announcedId);
  if (peer == nullptr || !SameSecret(peer->secret, matchedSecret)) {
    OST_THROW(Error(E_INVAL, "Connection from unknown peer has been reset").Add("id", HexToString(announcedId, false)));
  }
  return *peer;
}

AcceptedConnection AcceptPeerConnection(Stream& stream, TimeoutMs firstByteTimeout, uint32_t hopsBase,
                                        const Config& config) try {
  std::vector<std::string> secrets;
  secrets.reserve(config.peers.size());
  // Kept in config.peers order, so the index MatchSecret returns names the secret that matched.
  for (const PeerCfg& peer : config.peers) secrets.push_back(peer.secret);
  AcceptingSetup setup(stream, firstByteTimeout);
  const size_t index = setup.MatchSecret(secrets);
  const Handshake record = setup.ReceiveHandshake();
  AcceptedConnection accepted;
  accepted.peer = &AnnouncedPeer(config, record.id, secrets[index]);
  accepted.link = setup.Complete(config.id, hopsBase);
  accepted.hops = AddHops(hopsBase, accepted.link.peerHops);
  return accepted;
}
OST_TRAIL

}  // namespace OST
