// Nodes in one test process for the peer tests: each with its own
// configuration file in a temporary directory, its own root filesystem and
// its own restart counter, and real connections between them over
// 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "fs/merge_fs.h"
#include "io/job.h"
#include "io/socket.h"
#include "net/peer.h"
#include "options/options.h"
#include "util/process.h"

namespace OST::nettest {

struct ShareSpec {
  std::string path;  // host directory
  bool write = false;
};

struct PeerSpec {
  uint64_t id = 0;
  std::string name;
  std::string secret;
  std::vector<std::string> addrs;
  std::vector<ShareSpec> shares;
};

// The JSON text of a node's configuration.
std::string NodeConfigText(uint64_t id, int listen, const std::vector<PeerSpec>& peers);

class CountingRestartable : public Restartable {
 public:
  void RequestRestart() override { ++requests; }
  std::atomic<int> requests{0};
};

// One node: a directory holding node.json and, below "share-<name>", one
// directory per share the tests give it.
class TestNode {
 public:
  TestNode(uint64_t id, int listen, const std::vector<PeerSpec>& peers);

  // Replaces node.json (a newer version) and reloads nothing.
  void WriteConfig(uint64_t id, int listen, const std::vector<PeerSpec>& peers, int64_t ageSeconds = 0);
  const std::string& Dir() const { return dir_.path(); }
  std::string ConfigPath() const { return dir_.path() + "/node.json"; }
  // Makes `dir` below the node's directory and a file in it; returns the
  // directory's path.
  std::string MakeShareDir(const std::string& dir, const std::string& file, const std::string& content) const;
  // The names in the root (empty on failure).
  std::vector<std::string> RootNames();
  bool RootHas(const std::string& name);
  // The first root name that starts with `prefix`, or "".
  std::string RootNameStartingWith(const std::string& prefix);
  // A Peer for the configured peer number `index`, without connect jobs
  // unless the configuration gives addresses.
  std::unique_ptr<Peer> MakePeer(size_t index, bool isConfigServer, ConfigFile* file, SuffixMode mode = PLAIN_NAME);

  testutil::TempDir dir_;
  std::unique_ptr<LocalConfig> config;
  MergeFilesystem2 root;
  CountingRestartable restartable;
  std::map<uint64_t, ConfigFile> peerFiles;
  Options options;
};

// Log lines joined for a failure message.
std::string JoinedLines(const std::vector<std::string>& lines);

// Both ends of one set-up over 127.0.0.1, with the connection key.
struct LinkEnds {
  std::unique_ptr<DataSocket> connecting;
  std::unique_ptr<DataSocket> accepting;
  std::string key;
};
// Requires: the set-up succeeds (checked with gtest's ASSERTs by callers
// through `connecting != nullptr`).
LinkEnds MakeLinkEnds(const std::string& secret, uint64_t connectorId, uint64_t acceptorId, uint32_t connectorHops = 0);

// What one end's UseConnection gave.
struct Offer {
  bool taken = false;
  std::string error;  // the Error's text when it threw
};
struct OfferPair {
  Offer connector, acceptor;
};

// Offers one fresh connection to both ends at once, as their connect job
// and their registry would: `connector` is the peer object (for the
// acceptor node) of the node that connects, with id connectorId.
OfferPair OfferToBothEnds(Peer& connector, uint64_t connectorId, Peer& acceptor, uint64_t acceptorId,
                          const std::string& secret, uint32_t hops);
// The same with ends already set up.
OfferPair OfferToBothEnds(Peer& connector, uint64_t connectorId, Peer& acceptor, uint64_t acceptorId, LinkEnds ends,
                          uint32_t hops);

}  // namespace OST::nettest
