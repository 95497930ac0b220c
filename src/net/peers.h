// Peers: one run of the network side, built from the current configuration.
//
// The registry creates one Peer per configured node, in configuration order
// (each runs a connect job per address of its node), the listen job on the
// configured port and one relay job per configured relay, and decides which
// peer an incoming connection belongs to (DispatchSocket). On a
// configuration server (-M) every peer gets the copy of its configuration
// that this node serves: "name.json" beside this node's own file.
//
// The registry shows, when asked (-S), this node's own shares under the
// loopback directory "Loopback" of the volume root: one directory per
// configured peer, holding exactly the shares (and their snapshots) this
// node offers to that peer, with that peer's rights. Destroying the registry
// takes down everything it started and unmounts what it mounted: the peers
// first (their workers unmount), then the listen and relay jobs. The peers'
// links outlive the peers, so a connection dispatched meanwhile fails with
// E_BADF "Object doesn't exist" instead of reaching a freed peer.
//
// Log lines: "Creating peer for {}", "Listening on port {}", "Attaching
// relay at {}", "Dispatching connection to {}:{}" and the empty line of the
// destructor (category 120).
//
// Thread contract: built and destroyed on the network job's thread; the
// constructor holds the registry's mutex while it builds. DispatchSocket is
// safe from any thread (the listen and relay jobs' set-ups, several at once):
// it reads only the configuration and the peer links, constant after
// construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "config/config_file.h"
#include "core/interface.h"
#include "core/link.h"
#include "core/path.h"
#include "fs/merge_fs.h"
#include "io/job.h"
#include "net/connections.h"
#include "net/retry.h"
#include "options/options.h"
#include "share/share_fs.h"

namespace OST {

class Peer;

class Peers : public NonCopyable, public virtual SocketDispatcher {
 public:
  // The name of the loopback directory in the volume root.
  static const Path& LoopbackName();

  // Builds the registry from config.Current() and starts everything it
  // runs. `configServerId` is the node this node takes its configuration
  // from, `restartable` is told when a newer configuration was accepted, and
  // `peerConfigFiles` holds, on a configuration server, one file per peer
  // (a peer without one gets "name.json" beside this node's file, not read
  // until an update is accepted). All arguments must outlive the registry;
  // `clock` is the connect, listen and relay jobs' clock. A share whose path
  // is missing or relative is named in a line that is always written
  // ("Warning: " and SharePathWarning). Throws E_FAULT "Could not attach to
  // peer config file" (detail `name`), the errors of the share filesystems,
  // of mounting (for example a peer name that is not a valid path
  // component), of the listening socket and of starting the jobs; what was
  // built is then taken down again.
  Peers(MergeFilesystem2& root, LocalConfig& config, uint64_t configServerId, Restartable& restartable,
        std::map<uint64_t, ConfigFile>& peerConfigFiles, const Options& options, JobClock& clock = SystemJobClock());
  // Takes everything down (above); errors are logged ("Error: {}", category
  // 123), never thrown.
  ~Peers() override;

  // See SocketDispatcher: AcceptPeerConnection against the configuration,
  // the stream claimed once the set-up has completed, then the peer's
  // UseConnection (owner: the peer). Throws the set-up's errors and E_BADF
  // "Object doesn't exist" once the peers are gone.
  bool DispatchSocket(std::unique_ptr<Stream> stream, TimeoutMs firstByteTimeout, uint32_t hopsBase, IpAddr address,
                      IpPort port) override;

  // Test-only: destroys the peers as the destructor does first, leaving
  // their links cut and everything else running.
  void TEST_DestroyPeers();

 private:
  // The destructor's work; also undoes a construction that failed.
  void TakeDown() noexcept;
  void DestroyPeers() noexcept;

  // Constant after construction:
  MergeFilesystem2& root_;
  LocalConfig& config_;
  std::unique_ptr<LoopbackFilesystem> loopback_;  // present with -S, mounted in root_ while mountedLoopback_
  bool mountedLoopback_ = false;
  // Outlive the peers and the jobs.
  std::map<uint64_t, std::shared_ptr<Link<Peer>>> peerLinks_;

  std::mutex mutex_;      // held while the registry is built
  SimpleJobRunner jobs_;  // the listen job and the relay jobs
  std::map<uint64_t, std::unique_ptr<Peer>> peers_;
};

}  // namespace OST
