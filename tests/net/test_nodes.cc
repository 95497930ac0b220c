#include "net/test_nodes.h"

#include <filesystem>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/text.h"
#include "util/secure_link.h"

namespace OST::nettest {

// The JSON is built by plain concatenation, with nothing escaped, so names, secrets and paths go
// in exactly as given. With no peers the result ends in "\"peers\": []}".
std::string NodeConfigText(uint64_t id, int listen, const std::vector<PeerSpec>& peers) {
  std::string text =
      "{\"id\": \"" + HexToString(id, false) + "\", \"listen\": " + std::to_string(listen) + ", \"peers\": [";
  bool firstPeer = true;
  for (const PeerSpec& peer : peers) {
    if (!firstPeer) text += ", ";
    firstPeer = false;
    text += "{\"id\": \"" + HexToString(peer.id, false) + "\", \"name\": \"" + peer.name + "\", \"secret\": \"" +
            peer.secret + "\", \"addrs\": [";
    // Only addresses after the first get a leading comma, so one address gives ["a"] and two give
    // ["a", "b"].
    for (size_t i = 0; i < peer.addrs.size(); ++i) text += (i ? ", \"" : "\"") + peer.addrs[i] + "\"";
    text += "], \"shares\": [";
    for (size_t i = 0; i < peer.shares.size(); ++i) {
      text += std::string(i ? ", " : "") + "{\"path\": \"" + peer.shares[i].path +
              "\", \"write\": " + (peer.shares[i].write ? "true" : "false") + "}";
    }
    text += "]}";
  }
  return text + "]}";
}

// The first file is written 100 seconds in the past, so that a later WriteConfig with the default
// age of 0 gets a strictly newer whole-second version. The config is loaded before any Peer can be
// built on it.
TestNode::TestNode(uint64_t id, int listen, const std::vector<PeerSpec>& peers) {
  WriteConfig(id, listen, peers, 100);
  config = std::make_unique<LocalConfig>(Path::FromUtf8(ConfigPath()));
}

void TestNode::WriteConfig(uint64_t id, int listen, const std::vector<PeerSpec>& peers, int64_t ageSeconds) {
  dir_.WriteFile("node.json", NodeConfigText(id, listen, peers));
  // Versions are whole seconds: a file written now must be newer than one
  // written a moment ago, so the first one is made older.
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(ageSeconds);
  // This moves the modify time back by ageSeconds, and that time serves as the file's version.
  std::filesystem::last_write_time(ConfigPath(), when);
}

std::string TestNode::MakeShareDir(const std::string& dir, const std::string& file, const std::string& content) const {
  std::filesystem::create_directories(dir_.path() + "/" + dir);
  dir_.WriteFile(dir + "/" + file, content);
  return dir_.path() + "/" + dir;
}

std::vector<std::string> TestNode::RootNames() {
  std::vector<std::string> names;
  try {
    // A failing ReadDir yields an empty list instead of an error. This lets wait loops keep
    // polling while mounts appear and vanish.
    for (const Entry& e : root.ReadDir(Path())) names.push_back(e.name.ToString());
  } catch (const Error&) {
  }
  return names;
}

bool TestNode::RootHas(const std::string& name) {
  for (const std::string& n : RootNames()) {
    if (n == name) return true;
  }
  return false;
}

std::string TestNode::RootNameStartingWith(const std::string& prefix) {
  for (const std::string& n : RootNames()) {
    if (n.starts_with(prefix)) return n;
  }
  return "";
}

std::unique_ptr<Peer> TestNode::MakePeer(size_t index, bool isConfigServer, ConfigFile* file, SuffixMode mode) {
  // .at(index) throws std::out_of_range when `index` is past the configured peers.
  return std::make_unique<Peer>(root, *config, config->Current().peers.at(index), isConfigServer, restartable, file,
                                mode);
}

LinkEnds MakeLinkEnds(const std::string& secret, uint64_t connectorId, uint64_t acceptorId, uint32_t connectorHops) {
  testutil::ConnectingNode connecting{secret, connectorId, connectorHops, acceptorId};
  testutil::AcceptingNode accepting{{secret}, acceptorId, 0};
  testutil::SecureLinkEnds ends = testutil::RunSecureLinkSetup(connecting, accepting);
  LinkEnds result;
  // When either end of the set-up failed, the sockets stay null and the key stays empty. Callers
  // detect this through `connecting`.
  if (!ends.connecting.link || !ends.accepting.link) return result;
  result.key = ends.connecting.link->key;
  result.connecting = std::move(ends.connecting.link->socket);
  result.accepting = std::move(ends.accepting.link->socket);
  return result;
}

std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

namespace {

// Any Error is turned into its text in Offer.error, so the caller on the accepting thread never
// has to catch anything.
Offer Use(Peer& peer, std::unique_ptr<DataSocket> socket, const std::string& key, uint32_t hops, uint64_t ownerId,
          uint64_t ownId, uint64_t peerId) {
  Offer offer;
  try {
    // The address and port are read before the socket is moved into UseConnection, because after
    // the move the pointer is empty.
    const IpAddr address = socket->PeerAddr();
    const IpPort port = socket->PeerPort();
    offer.taken =
        peer.UseConnection(std::move(socket), key, address, port, peer.PeerConfig().name, hops, ownerId, ownId, peerId);
  } catch (const Error& e) {
    offer.error = e.Text();
  }
  return offer;
}

}  // namespace

OfferPair OfferToBothEnds(Peer& connector, uint64_t connectorId, Peer& acceptor, uint64_t acceptorId,
                          const std::string& secret, uint32_t hops) {
  return OfferToBothEnds(connector, connectorId, acceptor, acceptorId,
                         MakeLinkEnds(secret, connectorId, acceptorId, hops), hops);
}

OfferPair OfferToBothEnds(Peer& connector, uint64_t connectorId, Peer& acceptor, uint64_t acceptorId, LinkEnds ends,
                          uint32_t hops) {
  OfferPair result;
  if (!ends.connecting) {
    result.connector.error = result.acceptor.error = "set-up failed";
    return result;
  }
  // The acceptor's UseConnection runs on its own thread while the connector's runs on this one, so
  // the two ends are offered at the same time. The lambda captures `result` and `ends` by
  // reference, which is why the join must come before returning.
  std::thread acceptingSide([&] {
    // On both ends the owner id is the connector's id. Each end passes its own id, then the other
    // end's id.
    result.acceptor = Use(acceptor, std::move(ends.accepting), ends.key, hops, connectorId, acceptorId, connectorId);
  });
  result.connector = Use(connector, std::move(ends.connecting), ends.key, hops, connectorId, connectorId, acceptorId);
  acceptingSide.join();
  return result;
}

}  // namespace OST::nettest
