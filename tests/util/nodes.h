// Several real daemons on 127.0.0.1, each with its own mount point, for the
// network end-to-end tests.
//
// A test declares the nodes (names, ids, whether they listen, extra
// options), who knows whom at which addresses and what each node offers to
// whom; the fixture picks free ports at run time, writes each node's
// configuration file when the node starts and runs every daemon in the
// foreground with "-v -v", its log in a file of its own. Each node has a
// directory of its own: etc/<name>.json is its configuration (the directory
// holds configuration files only, as a configuration server wants it) and
// shares/<share> are the directories it offers.
//
// Cleanup, also when a test fails: the destructor sends SIGCONT to every
// daemon (a daemon frozen with SIGSTOP would hang its unmount), unmounts
// every mount point, ends every daemon and the relay by PID (SIGTERM, then
// SIGKILL, each wait bounded) and removes the files; when the running test
// has failed it prints every daemon's and the relay's log.
//
// Thread contract: one thread at a time (the test's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/mount.h"
#include "util/process.h"

namespace OST::testutil {

// A TCP port that was free a moment ago: the kernel picked it for a socket
// bound to port 0, which is closed again.
uint16_t FreePort();

// "127.0.0.1:<port>".
std::string LoopbackAddress(uint16_t port);

// One pair of ports of the relay: a node that cannot be reached attaches to
// `wait` (it lists Address(wait) among its relays), the others list
// Address(call) as its address.
struct RelayPorts {
  uint16_t call = 0;
  uint16_t wait = 0;
};

class TestNodes {
 public:
  // `ostreld` and `relay` are the paths of the two programs.
  TestNodes(std::string ostreld, std::string relay);
  ~TestNodes();
  TestNodes(const TestNodes&) = delete;
  TestNodes& operator=(const TestNodes&) = delete;

  // Declares a node; nothing runs yet. A node that listens gets a free port
  // now. `options` are more daemon options ("-A", "-M", "-r", "hub", ...).
  void AddNode(const std::string& name, uint64_t id, bool listens = true, const std::vector<std::string>& options = {});
  // `from`'s configuration lists `to` with these addresses (none: `from`
  // never connects to it and only accepts it). The pair shares one secret.
  void Knows(const std::string& from, const std::string& to, const std::vector<std::string>& addrs);
  // Knows(from, to, {to's own listening address}).
  void KnowsDirectly(const std::string& from, const std::string& to);
  // `from` offers `to` the share `share` (the directory ShareDir(from,
  // share), created here), writable or not. `from` must know `to`.
  void Offers(const std::string& from, const std::string& to, const std::string& share, bool write);
  // `name` attaches to the relay: its configuration lists the relay's
  // waiting port of `ports`.
  void AttachesTo(const std::string& name, const RelayPorts& ports);

  // A new pair of relay ports; the relay serves every pair made before
  // StartRelay.
  RelayPorts AddRelayPair();
  // Starts ostrel-relay on 127.0.0.1 with every pair and waits until it
  // listens on all of them. False (and the relay's log printed) when it
  // did not come up.
  bool StartRelay();

  // The configuration text of `name` as it stands now.
  std::string ConfigText(const std::string& name) const;
  // Where `name`'s configuration file is (etc/<name>.json).
  std::string ConfigPath(const std::string& name) const;
  // Writes ConfigText(name) to ConfigPath(name).
  void WriteConfig(const std::string& name) const;

  // Starts the daemon of `name` (writing its configuration first unless the
  // file exists already) and waits, bounded, for its volume to be mounted.
  // False when it did not mount; its log is printed at the end of a failed
  // test.
  bool Start(const std::string& name);
  // Unmounts the volume of `name` and waits (bounded) for the daemon to end;
  // its exit status.
  int Stop(const std::string& name);
  // Sends `signal` to the running daemon of `name`.
  void Signal(const std::string& name, int signal);
  // After the daemon has been killed: takes down what it left (a stale
  // mount), keeps its log, and starts it again as Start does.
  bool Restart(const std::string& name);
  bool Running(const std::string& name);
  pid_t Pid(const std::string& name) const;

  // The mount point of `name`'s volume (valid once started).
  const std::string& Mount(const std::string& name) const;
  // The path of `peer`'s directory in `observer`'s volume.
  std::string PeerPath(const std::string& observer, const std::string& peer) const;
  // Waits at most `timeout` until `observer`'s volume shows `peer` (or,
  // with `shown` false, no longer shows it).
  bool WaitForPeer(const std::string& observer, const std::string& peer, bool shown = true,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits at most `timeout` until the log of `name`'s running daemon holds
  // `text`.
  bool WaitForLog(const std::string& name, const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Writes the log of every daemon run and of the relay to standard error,
  // for a failed case of a suite whose cases share the nodes.
  void PrintLogs() const;

  // The directory of `name`, and the host directory of one of its shares.
  std::string NodeDir(const std::string& name) const;
  std::string ShareDir(const std::string& name, const std::string& share) const;
  // Everything the daemon of `name` logged since its last start, and the
  // relay's log.
  std::string Log(const std::string& name) const;
  std::string RelayLog() const;
  // The listening port of `name` (0 when it does not listen).
  uint16_t ListenPort(const std::string& name) const;

 private:
  struct Share {
    std::string name;
    bool write = false;
  };
  struct PeerEntry {
    std::string name;
    std::vector<std::string> addrs;
    std::vector<Share> shares;
  };
  struct Node {
    uint64_t id = 0;
    std::vector<std::string> options;
    uint16_t listen = 0;
    std::vector<std::string> relays;
    std::vector<PeerEntry> peers;  // in configuration order
    // Every daemon run of the node, the running one last; earlier runs are
    // kept for their logs.
    std::vector<std::unique_ptr<MountedProgram>> runs;
  };

  Node& Find(const std::string& name);
  const Node& Find(const std::string& name) const;
  MountedProgram& Current(const std::string& name) const;
  static std::string Secret(const std::string& a, const std::string& b);

  const std::string ostreld_;
  const std::string relayPath_;
  TempDir dir_;
  std::vector<std::string> order_;  // node names in the order declared
  std::map<std::string, Node> nodes_;
  std::vector<RelayPorts> relayPairs_;
  std::unique_ptr<BackgroundProgram> relay_;
};

}  // namespace OST::testutil
