// Helpers shared by the benchmark programs.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/stream.h"
#include "io/socket.h"
#include "link/shastream.h"

namespace OST::bench {

// Two connected sockets on 127.0.0.1, optionally each wrapped in the
// established-connection cipher (salt 128, keys 521, 523, 541) with the
// same key.
inline std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> ConnectedPair(bool cipher) {
  ServerSocket server(IpPort(0), 4);
  ConnectSocket connector;
  std::unique_ptr<Stream> a = connector.Connect(IpAddr(0x7F000001), server.BoundPort(), TimeoutMs(5000));
  std::unique_ptr<Stream> b = server.Accept();
  if (!cipher) return {std::move(a), std::move(b)};
  const std::string key(96, 'k');
  const ShaParams& p = kConnectionCipher;
  return {std::make_unique<ShaStream2>(p.saltSize, std::move(a), key, p.l1, p.l2, p.l3),
          std::make_unique<ShaStream2>(p.saltSize, std::move(b), key, p.l1, p.l2, p.l3)};
}

}  // namespace OST::bench
