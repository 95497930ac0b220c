// The relay service behind ostrel-relay: it joins a node that cannot be
// reached with a node that wants to reach it.
//
// The relay listens on pairs of ports, CALL and WAIT. A node that cannot be
// reached attaches by connecting to WAIT and sending nothing: its connection
// is parked, first in, first out, at most `maxParked` per pair, and closed
// when no call came within `idleLimit` (or when it leaves or sends before a
// call came). A node that wants to reach it connects to CALL: the call is
// joined with the oldest parked connection, and the relay copies bytes both
// ways until both sides have ended, passing a half-close from one side on
// to the other. A call that finds nothing parked waits up to `callWait` for
// a connection to park (0: it is closed at once); at most `maxParked` calls
// wait per pair, later ones are closed at once.
//
// Every connection, listener and copying direction runs as a job of one
// SimpleJobRunner. Lines written whatever the verbosity: one per pairing and
// one per end of a pairing with the byte counts of both directions; with
// verbose lines (category 197) also each connection parked, refused or
// closed unpaired.
//
// Thread contract: the constructor, Stop and the destructor run on one
// thread; everything else happens on the jobs' threads.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/interface.h"
#include "core/typed_int.h"
#include "io/job.h"

namespace OST {

struct RelayPorts {
  IpPort call;
  IpPort wait;
};

struct RelaySettings {
  IpAddr bindAddr{0};  // 0: every local address
  std::vector<RelayPorts> pairs;
  int maxParked = 16;           // per pair; the same bound for waiting calls
  TimeoutMs idleLimit{120000};  // how long a connection stays parked
  TimeoutMs callWait{5000};     // how long a call waits for a connection to park
};

class Relay : public NonCopyable {
 public:
  // Listens on every port of every pair and starts relaying. Throws the
  // listening socket's errors ("Could not bind socket to address", ...)
  // with detail `port`; nothing is left running then.
  explicit Relay(const RelaySettings& settings);
  // Stops and waits until every connection is closed.
  ~Relay();

  // Stops listening and ends every connection; the destructor waits.
  void Stop();

 private:
  class Pair;
  const RelaySettings settings_;
  std::atomic<int> numbers_{0};  // the last pairing's number
  std::vector<std::unique_ptr<Pair>> pairs_;
  // Last, so that it is destroyed first: its destructor waits for the jobs,
  // which use the pairs.
  SimpleJobRunner runner_;
};

}  // namespace OST
