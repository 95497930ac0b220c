// Peer: one configured node, its connect jobs and at most one connection.
//
// Every connection to the node, made by this node's connect jobs (one per
// configured address) or accepted through the listen port or a relay, is
// offered with UseConnection. The peer keeps one connection at a time and
// decides, by a rule both ends evaluate alike, which of two survives: a new
// connection is taken when no worker runs, when it has fewer hops, or on
// equal hops when it was made by the node with the larger id (the owner).
// Both ends see the same hops and the same owner for one connection, so
// both keep the same one.
//
// A connection is first wrapped in the connection cipher, then runs the
// configuration exchange: each end sends two flags (it takes its
// configuration from the other end; it holds a configuration file for the
// other end), then reads the other end's two, and what follows depends on
// the four:
//   our need, their have            "Receiving configuration update from
//                                   node {}": send our text and version,
//                                   read the server's copy for us and offer
//                                   it to our own file; when it is accepted
//                                   the network side restarts and the
//                                   connection is not used;
//   our need, not their have        "Node {} is not a configuration server";
//   our have, their need            "Serving configuration update to node
//                                   {}": send the copy we hold for the peer,
//                                   read its current text and offer it to
//                                   that copy;
//   our have, not their need        "Node {} refused to receive
//                                   configuration update";
//   neither, their need             "Node {} expected us to be configuration
//                                   server", and with their have also
//                                   "Ignored configuration sync from node {}";
//   neither, their have only        "Ignored configuration sync from node {}";
//   none of the four                nothing.
// A received text is refused unless it is at most kMaxExchangedConfigSize
// bytes (checked before it is read; a larger one ends the connection with
// E_FBIG "Configuration is too big"), parses, and describes the node it is
// meant for; a refused text is logged ("Refused configuration from node {}:
// {}", category 197) and changes nothing. A copy the server keeps must also
// fit what it loads at start (kMaxNetworkConfigSize).
//
// The exchange runs before the connection wins its place for good and
// without the peer's mutex: two nodes that connect to each other at once
// each hold one connection in the exchange, and each exchange needs the
// other end to answer on its own connection. The arbitration is tested once
// before the exchange (a connection that would lose is dropped at once) and
// again after it, under the mutex, where the old worker is stopped and
// awaited before the new one starts.
//
// The worker (a job on the worker runner) runs the connection: a Dispatcher
// over it, a ShareFilesystemJob serving this node's shares for the peer on
// the server slot it creates, and a FastRemoteFilesystemProxy3 on the
// opposite slot, mounted in the root under the peer's name and/or
// "name.address.port" by the suffix mode. When the connection ends the
// worker unmounts before it logs "{} disconnected from {}:{}"; a worker that
// fails after its first mount removes every mount point it made.
//
// Log lines: "Creating connector for {}", "Peer is stopped", "Keeping
// existing worker. Dropping new connection", "Configuration exchange
// ourNeedCfgFromPeer={} ourHavePeerCfg={} theirNeedCfgFromPeer={}
// theirHavePeerCfg={}", "Running new worker ownerId={} hops={} super={}",
// "Wait finished as existing workers has changed", "Mounting {}", "Mounted
// {}", "Umounting {}", "Umounted {}" (category 120); "workers={} ownerId_={}
// hops_={} <> ownerId={} hops={}" and "Delaying connection to {} at {}:{}
// while there is active connection at {}:{}" (category 198); the exchange's
// lines (category 197, two of them whenever a log writer exists); "{}
// connected to {}:{}", "{} reconnected to {}:{}" and "{} disconnected from
// {}:{}" whenever a log writer exists.
//
// Thread contract: UseConnection and DelayConnection are safe from any
// thread (the connect, listen and relay jobs call them). The mutex guards
// the connection state and serializes taking connections; the worker
// runner's own mutex is taken inside it. The peer's link is cut by the
// destructor, so a registry's dispatch that arrives later fails with E_BADF.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config/config.h"
#include "config/config_file.h"
#include "core/interface.h"
#include "core/link.h"
#include "core/stream.h"
#include "core/typed_int.h"
#include "fs/merge_fs.h"
#include "io/job.h"
#include "net/connections.h"
#include "net/retry.h"
#include "options/options.h"

namespace OST {

// The largest configuration text read in the exchange: what LocalConfig
// loads.
inline constexpr int64_t kMaxExchangedConfigSize = kMaxLocalConfigSize;

// The names under which a worker mounts a peer named `name`, connected from
// address:port: "name" unless `mode` is ONLY_SUFFIX, then "name.a.b.c.d.port"
// with ADD_SUFFIX or ONLY_SUFFIX. Throws the errors of Path for a name that
// is no valid path component.
std::vector<Path> PeerMountNames(const std::string& name, IpAddr address, IpPort port, SuffixMode mode);

// True when a new connection (hops, ownerId) replaces the one in use
// (currentHops, currentOwner): no worker runs, fewer hops, or equal hops and
// a larger owner id.
bool NewConnectionWins(bool workerRunning, uint32_t currentHops, uint64_t currentOwner, uint32_t hops,
                       uint64_t ownerId);

class Peer : public NonCopyable, public virtual ConnectionUser {
 public:
  // Starts one ConnectJob per address of `peer` (copied). `isConfigServer`:
  // this node takes its configuration from that peer; `file`: the copy of
  // that peer's configuration this node serves, or null. `root`, `config`,
  // `restartable`, `file` and `clock` must outlive the peer. Throws the
  // errors of starting the jobs.
  Peer(MergeFilesystem2& root, LocalConfig& config, const PeerCfg& peer, bool isConfigServer, Restartable& restartable,
       ConfigFile* file, SuffixMode suffixMode, JobClock& clock = SystemJobClock());
  // Stops the connect jobs and the worker (which unmounts), waits for them,
  // and cuts the link. Errors are logged ("Error: {}", category 123).
  ~Peer() override;

  // What the registry hands out; cut by the destructor.
  std::shared_ptr<Link<Peer>> GetLink() const { return link_; }
  const PeerCfg& PeerConfig() const { return peer_; }

  // See ConnectionUser. Returns false, closing the connection, when the peer
  // is stopped, when the connection loses the arbitration, and when a newer
  // configuration was accepted in the exchange (the restartable is then
  // told). Throws the errors of the cipher, the exchange (E_FBIG
  // "Configuration is too big" for a text over kMaxExchangedConfigSize) and
  // of starting the worker; the connection is closed then.
  bool UseConnection(std::unique_ptr<Stream> socket, const std::string& key, IpAddr address, IpPort port,
                     const std::string& name, uint32_t hops, uint64_t ownerId, uint64_t ownId,
                     uint64_t peerId) override;
  // See ConnectionUser: returns at once when stopped, when no worker runs or
  // when the worker's connection has more hops than `hops`; otherwise waits
  // until the worker ends.
  void DelayConnection(IpAddr address, IpPort port, const std::string& name, uint32_t hops) override;

 private:
  class WorkerJob;

  // The configuration exchange on `connection`. Returns true when a newer
  // configuration was accepted for this node.
  bool ExchangeConfiguration(Stream& connection);
  // Reads a (text, version) pair of the exchange. Throws E_FBIG
  // "Configuration is too big" (details `size`, `limit`) before reading a
  // text over the limit, and the stream's errors.
  static void ReadConfigPair(Stream& connection, std::string& text, ModifyTime& version);
  // Parses `text` and checks that it describes node `nodeId`, at most
  // `limit` bytes. Logs the refusal and returns false otherwise.
  bool CheckReceivedConfig(const std::string& text, uint64_t nodeId, int64_t limit) const;
  // Makes a stream stoppable by the destructor while it is in the exchange.
  // Throws E_INTR "Peer is stopped" when the destructor has begun.
  void AddExchanging(Stream* stream);
  void RemoveExchanging(Stream* stream);

  const std::shared_ptr<Link<Peer>> link_;
  // Constant after construction:
  MergeFilesystem2& root_;
  LocalConfig& config_;
  const PeerCfg peer_;
  const uint64_t ownId_;
  const bool isConfigServer_;
  Restartable& restartable_;
  ConfigFile* const file_;
  const SuffixMode suffixMode_;

  // Lock order: mutex_, then the worker runner's mutex.
  std::mutex mutex_;
  // protected by mutex_
  bool stopped_ = false;
  uint64_t ownerId_ = 0;  // the owner of the connection in use
  uint32_t hops_ = 0;
  IpAddr address_;
  IpPort port_;
  std::set<Stream*> exchanging_;  // connections in the exchange, stopped by the destructor

  // Last, so that they are destroyed first; the destructor empties them.
  SimpleJobRunner workers_;     // at most one WorkerJob
  SimpleJobRunner connectors_;  // one ConnectJob per address
};

}  // namespace OST
