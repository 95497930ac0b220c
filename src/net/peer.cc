/*
 * Decides, for one configured node, which of the connections offered for it is kept, and runs that
 * one. The connect jobs started by the constructor, and the registry for accepted or relayed
 * connections, hand each connection to UseConnection. It wraps the connection in the cipher, tests
 * NewConnectionWins, runs ExchangeConfiguration without the mutex, tests again under the mutex and
 * then replaces the WorkerJob on the worker runner. The worker builds a dispatcher over the
 * connection, serves local shares and mounts a remote proxy under the names from PeerMountNames
 * until the connection ends. The destructor sets stopped_ before it stops and awaits both runners
 * and revokes the link.
 */
#include "net/peer.h"

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/serialize.h"
#include "core/text.h"
#include "io/hostname.h"
#include "link/shastream.h"
#include "mux/dispatcher.h"
#include "net/connect_job.h"
#include "remote/fs_proxy.h"
#include "remote/share_job.h"

namespace OST {

// For name "alpha", ADD_SUFFIX gives "alpha" followed by "alpha.<address>.<port>", ONLY_SUFFIX
// gives only the second, and any other mode only the first. Each name must form exactly one path
// level; otherwise E_INVAL is thrown before anything is mounted.
std::vector<Path> PeerMountNames(const std::string& name, IpAddr address, IpPort port, SuffixMode mode) try {
  std::vector<Path> names;
  if (mode != ONLY_SUFFIX) names.push_back(Path::FromUtf8(name));
  if (mode == ADD_SUFFIX || mode == ONLY_SUFFIX) {
    names.push_back(Path::FromUtf8(Format("{}.{}.{}", name, address, port)));
  }
  for (const Path& p : names) {
    if (p.Levels() != 1) OST_THROW(Error(E_INVAL, "Mount point name is invalid").Add("name", p.ToString()));
  }
  return names;
}
OST_TRAIL

bool NewConnectionWins(bool workerRunning, uint32_t currentHops, uint64_t currentOwner, uint32_t hops,
                       uint64_t ownerId) {
  // Worked cases with currentHops 1 and currentOwner 5: hops 0 wins, hops 2 loses, hops 1 with
  // owner 9 wins, and hops 1 with owner 5 or 3 loses. A repeat of the connection in use therefore
  // never replaces it. With no worker running, any connection wins.
  return !workerRunning || hops < currentHops || (hops == currentHops && currentOwner < ownerId);
}

// Runs one connection: serves this node's shares to the peer and mounts the
// peer's shares until the connection ends or the worker is stopped.
class Peer::WorkerJob : public NonCopyable, public virtual Job {
 public:
  WorkerJob(MergeFilesystem2& root, std::unique_ptr<Stream> connection, std::string name, IpAddr address, IpPort port,
            const std::vector<ShareCfg>& shares, bool super, SuffixMode suffixMode)
      : root_(root),
        connection_(std::move(connection)),
        name_(std::move(name)),
        address_(address),
        port_(port),
        shares_(shares),
        super_(super),
        suffixMode_(suffixMode) {}

  void JobMain() override;
  void Stop() override;

 private:
  // Runs `job` on the worker's runner; a Stop that came first reaches it too.
  void Start(std::unique_ptr<Job> job);
  // Removes the mount points made, the suffixed one first.
  void Umount(std::vector<Path>& mounted);

  MergeFilesystem2& root_;
  std::unique_ptr<Stream> connection_;  // until the dispatcher takes it
  const std::string name_;
  const IpAddr address_;
  const IpPort port_;
  const std::vector<ShareCfg>& shares_;  // the peer's; the peer outlives its worker
  const bool super_;
  const SuffixMode suffixMode_;

  std::mutex mutex_;
  bool stopped_ = false;  // protected by mutex_
  // The dispatcher, the share filesystem job and its file servers.
  SimpleJobRunner runner_;
};

// The proxy lives until this method returns, so it outlasts its mount points, which both the
// normal and the failing path remove first. The dispatcher and share job are handed to the runner
// only after every name is mounted.
void Peer::WorkerJob::JobMain() try {
  auto dispatcher = std::make_unique<Dispatcher>(std::move(connection_), name_, super_);
  const std::shared_ptr<Link<Dispatcher>> dispatcherLink = dispatcher->GetLink();
  SlotId slot;
  Dispatcher::Stream2 serving = dispatcher->CreateStream(slot);
  auto shareJob = std::make_unique<ShareFilesystemJob>(shares_, dispatcherLink, std::move(serving), runner_);
  // The other end did the same on its fresh dispatcher: the slot this proxy
  // opens is the one its share filesystem job listens on.
  auto proxy = std::make_unique<FastRemoteFilesystemProxy3>(dispatcherLink,
                                                            dispatcher->OpenStream(Dispatcher::OppositeSlot(slot)));

  // Holds only the names whose Mount returned, so the cleanup removes exactly those; a name whose
  // Mount threw is not in it.
  std::vector<Path> mounted;
  try {
    const std::vector<Path> names = PeerMountNames(name_, address_, port_, suffixMode_);
    OST_LOG(kLogConnections, "Mounting {}", name_);
    for (const Path& name : names) {
      root_.Mount(name, proxy->GetLink());
      mounted.push_back(name);
    }
    OST_LOG(kLogConnections, "Mounted {}", name_);
    // Start reads stopped_ after each job is queued, so a Stop that arrived during the mounts
    // still ends both jobs.
    Start(std::move(dispatcher));
    Start(std::move(shareJob));
    runner_.WaitEmpty();
  } catch (...) {
    // Nothing that was mounted may stay behind a worker that failed.
    try {
      // Jobs not yet handed to the runner are destroyed as this scope unwinds. Jobs already
      // started are stopped and awaited, so they have ended before the mount points are removed.
      runner_.Stop();
    } catch (const Error& e) {
      OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
    }
    runner_.WaitEmpty();
    Umount(mounted);
    throw;
  }
  OST_LOG(kLogConnections, "Umounting {}", name_);
  Umount(mounted);
  OST_LOG(kLogConnections, "Umounted {}", name_);
  OST_LOG_ALWAYS("{} disconnected from {}:{}", name_, address_, port_);
}
OST_TRAIL

void Peer::WorkerJob::Start(std::unique_ptr<Job> job) {
  // Run comes before stopped_ is read. If Stop called runner_.Stop() just before this job was
  // added, the job would miss it, and reading the flag afterwards catches that. Reading it first
  // would lose a Stop that falls between the read and Run.
  runner_.Run(std::move(job));
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped = stopped_;
  }
  if (stopped) runner_.Stop();
}

void Peer::WorkerJob::Umount(std::vector<Path>& mounted) {
  // Pops even when Umount throws, so each name is tried once, newest first, and the vector is
  // empty afterwards.
  while (!mounted.empty()) {
    try {
      root_.Umount(mounted.back());
    } catch (const Error& e) {
      OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
    }
    mounted.pop_back();
  }
}

void Peer::WorkerJob::Stop() try {
  OST_LOG(kLogConnections, "");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex before runner_.Stop. A concurrent Start either sees the flag, or queued
    // its job before this Stop, which then reaches it.
    stopped_ = true;
  }
  runner_.Stop();
}
OST_TRAIL

Peer::Peer(MergeFilesystem2& root, LocalConfig& config, const PeerCfg& peer, bool isConfigServer,
           Restartable& restartable, ConfigFile* file, SuffixMode suffixMode, JobClock& clock) try
    : link_(std::make_shared<Link<Peer>>(this)),
      root_(root),
      config_(config),
      peer_(peer),
      ownId_(config.Current().id),
      isConfigServer_(isConfigServer),
      restartable_(restartable),
      file_(file),
      suffixMode_(suffixMode) {
  try {
    for (size_t i = 0; i < peer_.addrs.size(); ++i) {
      OST_LOG(kLogConnections, "Creating connector for {}", peer_.addrs[i]);
      connectors_.Run(
          std::make_unique<ConnectJob>(*this, ownId_, static_cast<uint32_t>(i), peer_.addrs[i], peer_, clock));
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the link is revoked here
    // instead.
    link_->Revoke();
    throw;  // the runners stop and await the jobs started so far
  }
}
OST_TRAIL

Peer::~Peer() {
  OST_LOG(kLogConnections, "");
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // UseConnection tests stopped_ under this mutex right before it starts a worker. Once this
      // is set, no worker can be added behind the Stop below, and AddExchanging refuses new
      // streams, so none escapes this sweep.
      stopped_ = true;
      // A connection in the exchange waits for the other end for up to the
      // set-up time-out; stopping it lets its UseConnection return now.
      for (Stream* stream : exchanging_) stream->Stop();
    }
    connectors_.Stop();
    workers_.Stop();
  } catch (const Error& e) {
    OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
  }
  // The waits sit outside the try so they run even when a Stop threw. The connect jobs hold a
  // reference to this peer, so it must not go before they end.
  connectors_.WaitEmpty();
  workers_.WaitEmpty();
  link_->Revoke();  // waits for dispatches in flight; none can start a worker now
}

void Peer::AddExchanging(Stream* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested under the same mutex as the destructor's sweep, so a stream is either in the set when
  // the sweep stops it or refused here with E_INTR.
  if (stopped_) OST_THROW(Error(E_INTR, "Peer is stopped"));
  exchanging_.insert(stream);
}

void Peer::RemoveExchanging(Stream* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  exchanging_.erase(stream);
}

bool Peer::UseConnection(std::unique_ptr<Stream> socket, const std::string& key, IpAddr address, IpPort port,
                         const std::string& name, uint32_t hops, uint64_t ownerId, uint64_t ownId,
                         uint64_t peerId) try {
  const ShaParams& p = kConnectionCipher;
  // The socket is wrapped before any byte is exchanged, so the whole exchange goes through the
  // cipher. kSetupReadTimeout is the read time-out for the set-up.
  std::unique_ptr<Stream> connection =
      std::make_unique<ShaStream2>(p.saltSize, std::move(socket), key, p.l1, p.l2, p.l3);
  connection->SetTimeout(kSetupReadTimeout);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      OST_LOG(kLogConnections, "Peer is stopped");
      return false;
    }
    const int workers = workers_.JobCount();
    OST_LOG(kLogVerbose2, "workers={} ownerId_={} hops_={} <> ownerId={} hops={}", workers,
            HexToString(ownerId_, false), hops_, HexToString(ownerId, false), hops);
    // A connection that would lose already is dropped before any byte of the exchange is sent.
    if (!NewConnectionWins(workers > 0, hops_, ownerId_, hops, ownerId)) {
      OST_LOG(kLogConnections, "Keeping existing worker. Dropping new connection");
      return false;
    }
  }

  // Removed again on both the throwing and the normal path, so the set never keeps a pointer to a
  // stream that has gone.
  AddExchanging(connection.get());
  bool restart = false;
  try {
    restart = ExchangeConfiguration(*connection);
  } catch (...) {
    RemoveExchanging(connection.get());
    throw;
  }
  RemoveExchanging(connection.get());
  if (restart) {
    // The network side restarts with the new configuration; this
    // connection is not used.
    restartable_.RequestRestart();
    return false;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) {
    OST_LOG(kLogConnections, "Peer is stopped");
    return false;
  }
  // Another connection may have been taken during the exchange.
  const int workers = workers_.JobCount();
  if (!NewConnectionWins(workers > 0, hops_, ownerId_, hops, ownerId)) {
    OST_LOG(kLogConnections, "Keeping existing worker. Dropping new connection");
    return false;
  }
  const bool wasRunning = workers > 0;
  // The old worker is stopped and awaited while mutex_ is held. No second UseConnection can start
  // a worker between the old one ending and the new one starting.
  workers_.Stop();
  workers_.WaitEmpty();  // the old connection ends and its mount points go
  hops_ = hops;
  address_ = address;
  port_ = port;
  ownerId_ = ownerId;
  // Derived from the two ids alone, so the ends get opposite values. With peerId 3 and ownId 7
  // this end is super; the other end compares 7 with 3 and is not.
  const bool super = peerId < ownId;
  OST_LOG(kLogConnections, "Running new worker ownerId={} hops={} super={}", HexToString(ownerId, false), hops, super);
  workers_.Run(std::make_unique<WorkerJob>(root_, std::move(connection), peer_.name, address, port, peer_.shares, super,
                                           suffixMode_));
  OST_LOG_ALWAYS("{} {} {}:{}", name, wasRunning ? "reconnected to" : "connected to", address, port);
  return true;
}
OST_TRAIL

void Peer::DelayConnection(IpAddr address, IpPort port, const std::string& name, uint32_t hops) try {
  uint32_t sequence;
  uint32_t activeHops;
  IpAddr activeAddress;
  IpPort activePort;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    // Read in the same locked section as the worker state, so WaitChanged is measured from the
    // state just checked.
    sequence = workers_.Sequence();
    if (workers_.JobCount() == 0) return;
    activeHops = hops_;
    activeAddress = address_;
    activePort = port_;
  }
  if (activeHops > hops) return;  // the caller could make a better connection
  OST_LOG(kLogVerbose2, "Delaying connection to {} at {}:{} while there is active connection at {}:{}", name, address,
          port, activeAddress, activePort);
  // With the worker at hops 1, a caller with hops 1 or 2 waits here, and a caller with hops 0 has
  // already returned.
  workers_.WaitChanged(sequence);
  OST_LOG(kLogConnections, "Wait finished as existing workers has changed");
}
OST_TRAIL

void Peer::ReadConfigPair(Stream& connection, std::string& text, ModifyTime& version) try {
  uint32_t size = 0;
  Serializer::Load(connection, size);
  // The size is tested before the buffer is allocated, so a bad length cannot cause an allocation
  // of up to 4 GiB. A size of zero reads nothing and gives an empty text.
  if (size > static_cast<uint64_t>(kMaxExchangedConfigSize)) {
    OST_THROW(Error(E_FBIG, "Configuration is too big")
                  .Add("size", std::to_string(size))
                  .Add("limit", std::to_string(kMaxExchangedConfigSize)));
  }
  std::string received(size, '\0');
  if (size > 0) connection.Read(received.data(), size);
  int64_t time = 0;
  Serializer::Load(connection, time);
  // The outputs are assigned only after the whole pair is read, so a throwing read leaves text and
  // version unchanged.
  text = std::move(received);
  version = ModifyTime(time);
}
OST_TRAIL

bool Peer::CheckReceivedConfig(const std::string& text, uint64_t nodeId, int64_t limit) const {
  try {
    // The caller picks the limit: kMaxExchangedConfigSize for this node's own configuration,
    // kMaxNetworkConfigSize for the copy kept for the peer.
    if (static_cast<int64_t>(text.size()) > limit) {
      OST_THROW(Error(E_FBIG, "Configuration is too big")
                    .Add("size", std::to_string(text.size()))
                    .Add("limit", std::to_string(limit)));
    }
    if (text.empty()) return true;  // the store ignores an empty text with its own line
    const std::unique_ptr<OST::Config> parsed = ParseConfig(text);
    if (parsed->id != nodeId) {
      OST_THROW(Error(E_INVAL, "Configuration is for another node")
                    .Add("id", HexToString(parsed->id, false))
                    .Add("expected", HexToString(nodeId, false)));
    }
    return true;
  } catch (const Error& e) {
    OST_LOG(kLogVerbose1, "Refused configuration from node {}: {}", peer_.name, e.FullText(','));
    return false;
  }
}

bool Peer::ExchangeConfiguration(Stream& connection) try {
  const bool ourNeed = isConfigServer_;
  const bool ourHave = file_ != nullptr;
  // Both flags are written and flushed before either is read, so neither end waits on the other
  // before sending.
  Serializer::Store(connection, static_cast<int8_t>(ourNeed ? 1 : 0));
  Serializer::Store(connection, static_cast<int8_t>(ourHave ? 1 : 0));
  connection.Flush();
  int8_t need = 0;
  int8_t have = 0;
  Serializer::Load(connection, need);
  Serializer::Load(connection, have);
  const bool theirNeed = need != 0;
  const bool theirHave = have != 0;
  OST_LOG(kLogConnections,
          "Configuration exchange ourNeedCfgFromPeer={} ourHavePeerCfg={} theirNeedCfgFromPeer={} "
          "theirHavePeerCfg={}",
          ourNeed ? 1 : 0, ourHave ? 1 : 0, theirNeed ? 1 : 0, theirHave ? 1 : 0);
  const std::string& name = peer_.name;

  // Tested first, so a node that both needs and holds a configuration only receives here and never
  // serves.
  if (ourNeed) {
    if (!theirHave) {
      OST_LOG_ALWAYS("Node {} is not a configuration server", name);
      return false;
    }
    OST_LOG(kLogVerbose1, "Receiving configuration update from node {}", name);
    ConfigFile& own = config_.StoredFile();
    Serializer::Store(connection, own.Text());
    Serializer::Store(connection, own.Version().value);
    connection.Flush();
    std::string text;
    ModifyTime version;
    ReadConfigPair(connection, text, version);
    if (!CheckReceivedConfig(text, ownId_, kMaxExchangedConfigSize)) return false;
    // This result becomes the return value, which UseConnection turns into a restart request.
    return own.AcceptNewConfig(text, version);
  }
  if (ourHave) {
    if (!theirNeed) {
      OST_LOG(kLogVerbose1, "Node {} refused to receive configuration update", name);
      return false;
    }
    OST_LOG(kLogVerbose1, "Serving configuration update to node {}", name);
    Serializer::Store(connection, file_->Text());
    Serializer::Store(connection, file_->Version().value);
    connection.Flush();
    std::string text;
    ModifyTime version;
    ReadConfigPair(connection, text, version);
    // What this node keeps for the peer must load again at the next start.
    if (CheckReceivedConfig(text, peer_.id, kMaxNetworkConfigSize)) file_->AcceptNewConfig(text, version);
    // Always false: updating the copy kept for the peer does not restart this node.
    return false;
  }
  if (theirNeed) OST_LOG_ALWAYS("Node {} expected us to be configuration server", name);
  if (theirHave) OST_LOG(kLogVerbose1, "Ignored configuration sync from node {}", name);
  return false;
}
OST_TRAIL

}  // namespace OST
