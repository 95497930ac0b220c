/*
 * Drives a small network of ostreld daemons and an optional relay program for integration tests. A
 * test declares nodes with AddNode, links them with Knows, KnowsDirectly, Offers and AttachesTo,
 * and adds relay port pairs. It then calls StartRelay and Start. Start writes a node's JSON config
 * from the declared state only when the file is missing, so later declarations reach a restart
 * only if WriteConfig is called again. Each node keeps every run; the last one is current, and
 * Stop, Signal, Pid, Mount and the log accessors act on it.
 */
#include "util/nodes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "io/socket.h"
#include "util/wait.h"

namespace OST::testutil {
namespace {

// Limit for WaitForMount in Start; the relay limit below applies to each relay pair in turn.
constexpr auto kMountLimit = std::chrono::seconds(30);
constexpr auto kRelayStartLimit = std::chrono::seconds(10);

// Lowercase hex without a prefix, e.g. 255 gives "ff"; ids go into the config as quoted hex
// strings.
std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// A JSON string literal.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Only a quote or a backslash gets a leading backslash: a"b becomes "a\"b".
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::string list = "[";
  // {"x", "y"} gives ["x", "y"]; an empty list gives [].
  for (size_t i = 0; i < items.size(); ++i) list += (i ? ", " : "") + Quoted(items[i]);
  return list + "]";
}

}  // namespace

uint16_t FreePort() {
  // Binding port 0 on loopback lets the kernel pick a free port; the probe socket closes when this
  // function returns.
  ServerSocket probe(IpAddr(0x7F000001), IpPort(0), 1);
  return probe.BoundPort().value;
}

std::string LoopbackAddress(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TestNodes::TestNodes(std::string ostreld, std::string relay)
    : ostreld_(std::move(ostreld)), relayPath_(std::move(relay)) {}

TestNodes::~TestNodes() {
  // A frozen daemon answers no unmount and no SIGTERM: wake every one first.
  for (auto& [name, node] : nodes_) {
    for (auto& run : node.runs) {
      if (run->Running()) kill(run->Pid(), SIGCONT);
    }
  }
  // Nodes stop in reverse order of declaration, every run of each node.
  for (auto name = order_.rbegin(); name != order_.rend(); ++name) {
    for (auto& run : Find(*name).runs) run->Stop();
  }
  // The relay is ended only after all nodes, by SIGTERM, with up to 10 seconds to exit.
  if (relay_ && relay_->Running()) {
    kill(relay_->Pid(), SIGTERM);
    relay_->WaitForExit(std::chrono::seconds(10));
  }
  // The programs' destructors print their logs when the test has failed.
  const bool failed = ::testing::Test::HasFailure();
  for (const std::string& name : order_) {
    for (auto& run : Find(name).runs) {
      // The header goes out before reset, so the log that the destructor prints follows it.
      if (failed) std::cerr << "==== node " << name << " ====\n";
      run.reset();
    }
  }
  if (failed && relay_) std::cerr << "==== relay ====\n";
  relay_.reset();
}

TestNodes::Node& TestNodes::Find(const std::string& name) {
  auto found = nodes_.find(name);
  if (found == nodes_.end()) throw std::invalid_argument("no node " + name);
  return found->second;
}

const TestNodes::Node& TestNodes::Find(const std::string& name) const {
  auto found = nodes_.find(name);
  if (found == nodes_.end()) throw std::invalid_argument("no node " + name);
  return found->second;
}

MountedProgram& TestNodes::Current(const std::string& name) const {
  const Node& node = Find(name);
  // An undeclared name already throws invalid_argument in Find; this covers a declared node with
  // no run.
  if (node.runs.empty()) throw std::logic_error("node " + name + " was never started");
  return *node.runs.back();
}

std::string TestNodes::Secret(const std::string& a, const std::string& b) {
  // Symmetric in its arguments: Secret("b", "a") and Secret("a", "b") both give "secret of a and
  // b", so both sides of a pair write the same secret.
  return "secret of " + std::min(a, b) + " and " + std::max(a, b);
}

void TestNodes::AddNode(const std::string& name, uint64_t id, bool listens, const std::vector<std::string>& options) {
  // A duplicate name is refused before any directory is made.
  if (nodes_.count(name)) throw std::invalid_argument("node " + name + " declared twice");
  Node node;
  node.id = id;
  node.options = options;
  // listen stays 0 for a node that does not listen; KnowsDirectly depends on that.
  if (listens) node.listen = FreePort();
  std::filesystem::create_directories(NodeDir(name) + "/etc");
  std::filesystem::create_directories(NodeDir(name) + "/shares");
  order_.push_back(name);
  nodes_.emplace(name, std::move(node));
}

void TestNodes::Knows(const std::string& from, const std::string& to, const std::vector<std::string>& addrs) {
  // Called only to throw when `to` is undeclared.
  Find(to);
  Node& node = Find(from);
  // A second Knows for the same pair replaces the addresses and keeps the shares offered so far.
  for (PeerEntry& peer : node.peers) {
    if (peer.name == to) {
      peer.addrs = addrs;
      return;
    }
  }
  node.peers.push_back({to, addrs, {}});
}

void TestNodes::KnowsDirectly(const std::string& from, const std::string& to) {
  const uint16_t port = Find(to).listen;
  if (port == 0) throw std::invalid_argument(to + " does not listen");
  Knows(from, to, {LoopbackAddress(port)});
}

void TestNodes::Offers(const std::string& from, const std::string& to, const std::string& share, bool write) {
  // Offers needs an earlier Knows from `from` to `to`. The share directory is made under the
  // offering node.
  for (PeerEntry& peer : Find(from).peers) {
    if (peer.name == to) {
      std::filesystem::create_directories(ShareDir(from, share));
      peer.shares.push_back({share, write});
      return;
    }
  }
  throw std::invalid_argument(from + " does not know " + to);
}

void TestNodes::AttachesTo(const std::string& name, const RelayPorts& ports) {
  // A node attaches to the relay's wait port; callers come in on the call port.
  Find(name).relays.push_back(LoopbackAddress(ports.wait));
}

RelayPorts TestNodes::AddRelayPair() {
  RelayPorts ports{FreePort(), FreePort()};
  while (ports.wait == ports.call) ports.wait = FreePort();
  relayPairs_.push_back(ports);
  return ports;
}

bool TestNodes::StartRelay() {
  // -v: the log also tells which connections wait at the relay.
  std::vector<std::string> argv{relayPath_, "-v", "-b", "127.0.0.1"};
  for (const RelayPorts& pair : relayPairs_) {
    // Each pair becomes one "call:wait" argument.
    argv.push_back(std::to_string(pair.call) + ":" + std::to_string(pair.wait));
  }
  relay_ = std::make_unique<BackgroundProgram>(argv);
  for (const RelayPorts& pair : relayPairs_) {
    const std::string ready = "Relaying calls on port " + std::to_string(pair.call) +
                              " to connections parked on port " + std::to_string(pair.wait);
    // Returns false at the first pair whose ready line does not show within 10 seconds; relay_
    // stays set, so the destructor still ends the program.
    if (!relay_->WaitForOutput(ready, 1, kRelayStartLimit)) return false;
  }
  return true;
}

std::string TestNodes::ConfigText(const std::string& name) const {
  const Node& node = Find(name);
  // A node with id 255, listen 0 and no relays starts as {"id": "ff", "listen": 0, "relays": [],
  // "peers": [. Each peer's id is looked up through Find, so every peer must be declared.
  std::string text = "{\n  \"id\": " + Quoted(Hex(node.id)) + ",\n  \"listen\": " + std::to_string(node.listen) +
                     ",\n  \"relays\": " + QuotedList(node.relays) + ",\n  \"peers\": [";
  for (size_t i = 0; i < node.peers.size(); ++i) {
    const PeerEntry& peer = node.peers[i];
    text += std::string(i ? "," : "") + "\n    {\"id\": " + Quoted(Hex(Find(peer.name).id)) +
            ", \"name\": " + Quoted(peer.name) + ", \"secret\": " + Quoted(Secret(name, peer.name)) +
            ",\n     \"addrs\": " + QuotedList(peer.addrs) + ",\n     \"shares\": [";
    for (size_t s = 0; s < peer.shares.size(); ++s) {
      text += std::string(s ? ", " : "") + "{\"name\": " + Quoted(peer.shares[s].name) +
              ", \"path\": " + Quoted(ShareDir(name, peer.shares[s].name)) +
              ", \"write\": " + (peer.shares[s].write ? "true" : "false") + "}";
    }
    text += "]}";
  }
  return text + "\n  ]\n}\n";
}

std::string TestNodes::ConfigPath(const std::string& name) const {
  return NodeDir(name) + "/etc/" + name + ".json";
}

void TestNodes::WriteConfig(const std::string& name) const {
  std::ofstream out(ConfigPath(name), std::ios::binary | std::ios::trunc);
  out << ConfigText(name);
  if (!out) throw std::runtime_error("cannot write " + ConfigPath(name));
}

bool TestNodes::Start(const std::string& name) {
  Node& node = Find(name);
  // Refuses only while the latest run is alive; earlier runs stay in the list.
  if (!node.runs.empty() && node.runs.back()->Running()) throw std::logic_error(name + " runs already");
  // The config is written once; a restart reuses the file already there.
  if (!std::filesystem::exists(ConfigPath(name))) WriteConfig(name);
  std::vector<std::string> argv{ostreld_, "-f", "-v", "-v"};
  argv.insert(argv.end(), node.options.begin(), node.options.end());
  const std::string config = ConfigPath(name);
  node.runs.push_back(std::make_unique<MountedProgram>(
      [&argv, &config](const std::string& mountPoint) {
        // Given the mount point, the lambda appends -c with the config path and -m with the mount
        // point to the fixed arguments.
        std::vector<std::string> all = argv;
        all.insert(all.end(), {"-c", config, "-m", mountPoint});
        return all;
      },
      NodeDir(name)));
  // False when no mount shows within 30 seconds; the run is recorded either way.
  return node.runs.back()->WaitForMount(kMountLimit);
}

int TestNodes::Stop(const std::string& name) {
  MountedProgram& run = Current(name);
  // SIGCONT first, so that a node frozen through Signal can answer the stop.
  if (run.Running()) kill(run.Pid(), SIGCONT);
  return run.Stop();
}

void TestNodes::Signal(const std::string& name, int signal) {
  MountedProgram& run = Current(name);
  if (!run.Running()) throw std::logic_error(name + " does not run");
  kill(run.Pid(), signal);
}

bool TestNodes::Restart(const std::string& name) {
  // The new run becomes current, so Pid, Mount and Log then refer to it.
  Stop(name);
  return Start(name);
}

bool TestNodes::Running(const std::string& name) {
  return Current(name).Running();
}

pid_t TestNodes::Pid(const std::string& name) const {
  return Current(name).Pid();
}

const std::string& TestNodes::Mount(const std::string& name) const {
  return Current(name).MountPoint();
}

std::string TestNodes::PeerPath(const std::string& observer, const std::string& peer) const {
  return Mount(observer) + "/" + peer;
}

bool TestNodes::WaitForPeer(const std::string& observer, const std::string& peer, bool shown,
                            std::chrono::milliseconds timeout) const {
  const std::string path = PeerPath(observer, peer);
  return WaitUntil(
      [&] {
        struct stat st {};
        const bool present = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // With shown true, this waits for the peer's directory to appear; with false, for it to
        // vanish or to stop being a directory.
        return present == shown;
      },
      timeout);
}

bool TestNodes::WaitForLog(const std::string& name, const std::string& text, std::chrono::milliseconds timeout) const {
  const MountedProgram& run = Current(name);
  // Only the current run's output is searched, and text logged earlier in that run counts too.
  return WaitUntil([&] { return run.Output().find(text) != std::string::npos; }, timeout);
}

void TestNodes::PrintLogs() const {
  for (const std::string& name : order_) {
    for (const auto& run : Find(name).runs) {
      // Every run of each node is printed, earlier ones included, in declaration order.
      std::cerr << "==== log of node " << name << " (pid " << run->Pid() << ") ====\n" << run->Output();
    }
  }
  if (relay_) std::cerr << "==== log of the relay ====\n" << relay_->Output();
  std::cerr << "==== end of logs ====\n";
}

std::string TestNodes::NodeDir(const std::string& name) const {
  // Each node's directory holds its etc and shares subdirectories under the shared temporary
  // directory.
  return dir_.path() + "/" + name;
}

std::string TestNodes::ShareDir(const std::string& name, const std::string& share) const {
  return NodeDir(name) + "/shares/" + share;
}

std::string TestNodes::Log(const std::string& name) const {
  return Current(name).Output();
}

std::string TestNodes::RelayLog() const {
  return relay_ ? relay_->Output() : "";
}

uint16_t TestNodes::ListenPort(const std::string& name) const {
  return Find(name).listen;
}

}  // namespace OST::testutil
