/*
 * Test helpers that run the link setup handshake from either side and gather the result into a
 * SecureLink. The Run functions handshake over any Stream. The Connect and Accept functions add
 * the loopback socket and attach it to the link afterwards. RunSecureLinkSetup runs both ends in
 * one process, accepting on an async thread and connecting on the caller's, and catches an Error
 * from each side into an outcome.
 */
#include "util/secure_link.h"

#include <functional>
#include <future>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "link/setup.h"

namespace OST::testutil {
namespace {

constexpr IpAddr kLoopback{0x7F000001};
constexpr TimeoutMs kConnectTimeout{8000};

// Only Error is caught and turned into fields; any other exception propagates to the caller.
SecureLinkOutcome Outcome(const std::function<SecureLink()>& side) {
  SecureLinkOutcome outcome;
  try {
    outcome.link = std::make_unique<SecureLink>(side());
  } catch (const Error& e) {
    outcome.errorCode = e.Code();
    outcome.errorText = e.Text();
    outcome.errorFull = e.FullText(',');
  }
  return outcome;
}

}  // namespace

std::unique_ptr<ShaStream2> SecureLink::OpenConnection() {
  const ShaParams& p = kConnectionCipher;
  // The socket is moved into the stream, so after this call the link no longer holds it.
  return std::make_unique<ShaStream2>(p.saltSize, std::move(socket), key, p.l1, p.l2, p.l3);
}

SecureLink RunConnectingSide(Stream& stream, const std::string& secret, uint64_t ownId, uint32_t ownHops,
                             uint64_t expectedPeerId) try {
  const LinkSetup setup = RunConnectingSetup(stream, secret, ownId, ownHops, expectedPeerId);
  SecureLink link;
  link.secret = secret;
  link.key = setup.key;
  link.peerId = setup.peerId;
  link.peerHops = setup.peerHops;
  return link;
}
OST_TRAIL

SecureLink RunAcceptingSide(Stream& stream, const std::vector<std::string>& secrets, uint64_t ownId, uint32_t ownHops,
                            TimeoutMs firstByteTimeout) try {
  size_t matched = 0;
  const LinkSetup setup = RunAcceptingSetup(
      stream, firstByteTimeout, secrets, [&](uint64_t, size_t index) { matched = index; }, ownId, ownHops);
  SecureLink link;
  // The callback stores the index of the secret the peer proved, so the link records which of the
  // accepted secrets matched.
  link.secret = secrets[matched];
  link.key = setup.key;
  link.peerId = setup.peerId;
  link.peerHops = setup.peerHops;
  return link;
}
OST_TRAIL

SecureLink ConnectSecureLink(IpPort port, const std::string& secret, uint64_t ownId, uint32_t ownHops,
                             uint64_t expectedPeerId) try {
  ConnectSocket connector;
  std::unique_ptr<DataSocket> socket = connector.Connect(kLoopback, port, kConnectTimeout);
  // The read timeout is set before the handshake, so a peer that falls silent makes setup fail
  // instead of hanging.
  socket->SetTimeout(kSetupReadTimeout);
  SecureLink link = RunConnectingSide(*socket, secret, ownId, ownHops, expectedPeerId);
  link.socket = std::move(socket);
  return link;
}
OST_TRAIL

SecureLink AcceptSecureLink(std::unique_ptr<DataSocket> socket, const std::vector<std::string>& secrets, uint64_t ownId,
                            uint32_t ownHops, TimeoutMs firstByteTimeout) try {
  SecureLink link = RunAcceptingSide(*socket, secrets, ownId, ownHops, firstByteTimeout);
  link.socket = std::move(socket);
  return link;
}
OST_TRAIL

SecureLinkEnds RunSecureLinkSetup(const ConnectingNode& connecting, const AcceptingNode& accepting) {
  SecureLinkEnds ends;
  // Port 0 lets the kernel pick a free port, which BoundPort then reports to the connecting side.
  ServerSocket server(IpPort{0}, 4);
  const IpPort port = server.BoundPort();
  // Both handshakes need to run at once, so the accepting side runs on its own thread; the lambda
  // captures server by reference, so get must finish before server is destroyed.
  auto acceptSide = std::async(std::launch::async, [&] {
    return Outcome([&] { return AcceptSecureLink(server.Accept(), accepting.secrets, accepting.id, accepting.hops); });
  });
  ends.connecting = Outcome([&] {
    return ConnectSecureLink(port, connecting.secret, connecting.id, connecting.hops, connecting.expectedPeerId);
  });
  // An Accept still waiting (the connect failed) ends now; an accepted
  // connection is not affected.
  server.Stop();
  // get waits for the accepting thread and rethrows any exception that was not an Error.
  ends.accepting = acceptSide.get();
  return ends;
}

}  // namespace OST::testutil
