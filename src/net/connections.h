// What the connection jobs hand their connections to, and the fixed
// numbers of the connection jobs.
//
// Three kinds of job bring TCP connections to the peers: a connect job per
// configured address of a peer (it runs the connecting side of the set-up
// itself and offers the result to its peer through ConnectionUser), the
// listen job and one relay job per configured relay (they hand each new
// connection to the registry of peers through SocketDispatcher, which runs
// the accepting side of the set-up and finds the peer).
//
// Thread contract: implementations are called from the jobs' threads,
// several at once, and must be safe for that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/interface.h"
#include "core/stream.h"
#include "core/typed_int.h"
#include "link/setup.h"

namespace OST {

// Log category of the connection jobs' debugging lines.
inline constexpr int kLogConnections = 120;

// TCP connect of a connect job and of a relay job.
inline constexpr TimeoutMs kConnectTimeout{8000};
// The first byte of a connection taken by the listen job, and of one that
// arrives through a relay (which may wait long for a peer to call).
inline constexpr TimeoutMs kListenFirstByteTimeout{16000};
inline constexpr TimeoutMs kRelayFirstByteTimeout{64000};
// Hops added by the way a connection arrived: none for a direct one, one
// through a relay.
inline constexpr uint32_t kListenHopsBase = 0;
inline constexpr uint32_t kRelayHopsBase = 1;
// The listen job's queue of connections not yet accepted. As many as the
// set-ups that may run at once: the listen job takes connections as fast as
// they come, and a full queue would make a peer that calls during a burst
// wait for its connect to be retried (1 s, then 3 s, 7 s).
inline constexpr int kListenQueueLength = 64;

// The sum of two hop counts, kept at the largest value instead of wrapping
// (a hop count comes from the peer's record).
uint32_t AddHops(uint32_t a, uint32_t b);

// One configured peer as its connect jobs see it (implemented by Peer).
class ConnectionUser : public virtual Interface {
 public:
  // Offers an authenticated connection: `socket` is the bare stream after
  // the set-up and `key` the connection key (the secret, then the agreed
  // key). `hops` is the connection's hop count, `ownerId` the id of the node
  // that made the connection, `ownId` this node's id, `peerId` the peer's.
  // Returns true when the peer took the connection into use, false when it
  // dropped it (the stream is then destroyed). Errors of taking it into use
  // pass to the caller, which logs them.
  virtual bool UseConnection(std::unique_ptr<Stream> socket, const std::string& key, IpAddr address, IpPort port,
                             const std::string& name, uint32_t hops, uint64_t ownerId, uint64_t ownId,
                             uint64_t peerId) = 0;
  // Called after every attempt that offered a connection, taken or not:
  // returns once the peer runs no connection with at most `hops` hops, so a
  // connect job that cannot do better waits here instead of calling again.
  virtual void DelayConnection(IpAddr address, IpPort port, const std::string& name, uint32_t hops) = 0;
};

// The registry of peers as the listen and relay jobs see it (implemented by
// Peers).
class SocketDispatcher : public virtual Interface {
 public:
  // Runs the accepting side of the set-up on a freshly accepted or relayed
  // connection (the first byte within `firstByteTimeout`, the rest within the
  // set-up time-out), adds `hopsBase` to the connector's hops and offers the
  // connection to its peer. Returns true when the peer took it, false when
  // it dropped it. Throws the set-up's errors; the caller logs them and the
  // stream is destroyed, which closes the connection.
  //
  // The caller may stop `stream` from another thread until this returns:
  // its job is stopping, or its set-up was dropped to make room for newer
  // ones. A stop ends the current read with E_INTR. A stream that is a
  // ClaimableStream is claimed once its set-up has completed, so that such
  // a stop no longer reaches a connection a peer is taking into use.
  virtual bool DispatchSocket(std::unique_ptr<Stream> stream, TimeoutMs firstByteTimeout, uint32_t hopsBase,
                              IpAddr address, IpPort port) = 0;
};

// A stream that another thread may stop (see DispatchSocket) until its
// receiver claims it.
class ClaimableStream : public virtual Stream {
 public:
  // From now on the other thread's stop no longer reaches the stream; a stop
  // that came first stays in force. Never throws.
  virtual void Claim() = 0;
};

// The configured peer that an accepted connection belongs to, judged after
// the connector's record: the peer with the announced id, provided that the
// secret the connection matched is that peer's own secret. (Nodes that give
// several peers one secret accept any of them with it; a node cannot pass
// for another whose secret it does not have.) Throws E_INVAL "Connection
// from unknown peer has been reset" (detail `id`, the announced id in
// hexadecimal) for an id that is not configured or whose secret differs.
// The result lives as long as `config`.
const PeerCfg& AnnouncedPeer(const Config& config, uint64_t announcedId, const std::string& matchedSecret);

// An accepted connection after its set-up, and the peer it belongs to.
struct AcceptedConnection {
  const PeerCfg* peer = nullptr;  // in the Config given; never null on return
  LinkSetup link;                 // the connection key and the connector's id and hops
  uint32_t hops = 0;              // hopsBase plus the connector's hops
};

// The accepting side of the set-up for the registry, on a freshly accepted
// or relayed connection: the first byte within `firstByteTimeout`, the rest
// within the set-up time-out; the secrets of config.peers tried in their
// order ("Key match found", category 120); the connector's record; the
// announced id judged by AnnouncedPeer before anything is sent back; then
// this node's record (config.id, `hopsBase`), the replay check and the key
// agreement. Throws E_INVAL "Unknown peer or encryption key", E_INVAL
// "Connection from unknown peer has been reset" (detail `id`) and the errors
// of the set-up and the stream. The result points into `config`.
AcceptedConnection AcceptPeerConnection(Stream& stream, TimeoutMs firstByteTimeout, uint32_t hopsBase,
                                        const Config& config);

}  // namespace OST
