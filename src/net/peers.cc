/*
 * Builds and tears down the network side from the current configuration: one Peer per configured
 * node, an optional loopback filesystem exposing every peer's shares, a listen job when a port is
 * set, and one relay job per relay. Connections accepted by the listen and relay jobs come back
 * through DispatchSocket. It identifies the peer and forwards the stream through that peer's link.
 * TakeDown removes the loopback mount, destroys the peers, then stops and awaits the jobs; it runs
 * from the destructor and from a failing constructor.
 */
#include "net/peers.h"

#include <exception>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "core/no_destructor.h"
#include "io/socket.h"
#include "net/listen_job.h"
#include "net/peer.h"
#include "net/relay_job.h"

namespace OST {

const Path& Peers::LoopbackName() {
  // A NoDestructor is never destroyed, so the returned reference stays valid even during static
  // destruction.
  static const NoDestructor<Path> name(U"Loopback");
  return *name;
}

namespace {

// The configuration file this node serves to `peer`: the one loaded at
// start, else "name.json" beside this node's own file.
ConfigFile& AttachPeerConfigFile(std::map<uint64_t, ConfigFile>& files, const LocalConfig& config,
                                 const PeerCfg& peer) try {
  // Example: with this node's file in directory d and a peer named beta, a missing entry is
  // created for d/beta.json. An entry already loaded for the id is kept. A failure to create it is
  // logged and then reported by the E_FAULT below.
  if (files.find(peer.id) == files.end()) {
    try {
      const Path path = config.FilePath().Parent().Join(Path::FromUtf8(peer.name + ".json"));
      files.emplace(peer.id, ConfigFile(path, false));
    } catch (const Error& e) {
      OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
    }
  }
  const auto found = files.find(peer.id);
  if (found == files.end()) OST_THROW(Error(E_FAULT, "Could not attach to peer config file").Add("name", peer.name));
  return found->second;
}
OST_TRAIL

}  // namespace

Peers::Peers(MergeFilesystem2& root, LocalConfig& config, uint64_t configServerId, Restartable& restartable,
             std::map<uint64_t, ConfigFile>& peerConfigFiles, const Options& options, JobClock& clock) try
    : root_(root), config_(config) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    const Config& current = config.Current();
    if (options.mountLoopback) loopback_ = std::make_unique<LoopbackFilesystem>();
    // Allowed, but easily written by mistake: whoever runs the node must see
    // that a whole host tree is shared.
    for (const PeerCfg& peer : current.peers) {
      for (const ShareCfg& share : peer.shares) {
        const std::string warning = SharePathWarning(peer.name, share);
        if (!warning.empty()) OST_LOG_ALWAYS("Warning: {}", warning);
      }
    }
    for (const PeerCfg& peer : current.peers) {
      OST_LOG(kLogConnections, "Creating peer for {}", peer.name);
      if (loopback_) loopback_->Mount(Path::FromUtf8(peer.name), std::make_unique<ShareFilesystem>(peer.shares));
      // Only a configuration server keeps files for its peers. A Peer gets isConfigServer true
      // only when its id equals configServerId.
      ConfigFile* file = options.isConfigServer ? &AttachPeerConfigFile(peerConfigFiles, config, peer) : nullptr;
      auto created = std::make_unique<Peer>(root_, config_, peer, configServerId == peer.id, restartable, file,
                                            static_cast<SuffixMode>(options.suffixMode), clock);
      // The link is kept apart from the peer so DispatchSocket can call through it. After the peer
      // is destroyed, the revoked link makes such calls fail.
      peerLinks_[peer.id] = created->GetLink();
      peers_[peer.id] = std::move(created);
    }
    // Mounted only after every peer's shares are in the loopback.
    if (loopback_) {
      root_.Mount(LoopbackName(), loopback_->Link());
      mountedLoopback_ = true;
    }
    // A listen value of 0 starts no listen job; any other value is cast to 16 bits as the port.
    if (current.listen != 0) {
      OST_LOG(kLogConnections, "Listening on port {}", current.listen);
      auto server = std::make_unique<ServerSocket>(IpPort(static_cast<uint16_t>(current.listen)), kListenQueueLength);
      jobs_.Run(std::make_unique<ListenJob>(*this, std::move(server), clock));
    }
    for (const std::u32string& relay : current.relays) {
      OST_LOG(kLogConnections, "Attaching relay at {}", relay);
      jobs_.Run(std::make_unique<RelayJob>(*this, relay, clock));
    }
  } catch (...) {
    // A throwing constructor runs no destructor, so this removes the mount, the peers and the jobs
    // made so far.
    TakeDown();
    throw;
  }
}
OST_TRAIL

Peers::~Peers() {
  OST_LOG(kLogConnections, "");
  TakeDown();
}

void Peers::TakeDown() noexcept {
  // Cleared afterwards, so a second TakeDown skips the unmount.
  if (mountedLoopback_) {
    try {
      root_.Umount(LoopbackName());
    } catch (const Error& e) {
      OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
    }
    mountedLoopback_ = false;
  }
  // The peers go before the listen and relay jobs are stopped. A connection those jobs dispatch in
  // between meets a revoked link.
  DestroyPeers();
  try {
    jobs_.Stop();
  } catch (const Error& e) {
    OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
  }
  jobs_.WaitEmpty();
}

void Peers::DestroyPeers() noexcept {
  // Each peer stops its connect jobs and its worker and waits for them.
  peers_.clear();
}

void Peers::TEST_DestroyPeers() {
  DestroyPeers();
}

bool Peers::DispatchSocket(std::unique_ptr<Stream> stream, TimeoutMs firstByteTimeout, uint32_t hopsBase,
                           IpAddr address, IpPort port) try {
  OST_LOG(kLogConnections, "Dispatching connection to {}:{}", address, port);
  const Config& config = config_.Current();
  const AcceptedConnection accepted = AcceptPeerConnection(*stream, firstByteTimeout, hopsBase, config);
  // The set-up is done: from here on the connection is its peer's, and a
  // set-up dropped late to make room for newer ones must not end it.
  if (auto* claimable = dynamic_cast<ClaimableStream*>(stream.get())) claimable->Claim();
  const PeerCfg& peer = *accepted.peer;
  const auto link = peerLinks_.find(peer.id);
  // The peer's id is passed both as owner and as peer id, and this node's id as own id.
  if (link == peerLinks_.end()) OST_THROW(Error(E_BADF, "Object doesn't exist"));
  return link->second->Call([&](Peer& target) {
    return target.UseConnection(std::move(stream), accepted.link.key, address, port, peer.name, accepted.hops, peer.id,
                                config.id, peer.id);
  });
}
OST_TRAIL

}  // namespace OST
