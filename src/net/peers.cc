#include "net/peers.h"

#include "core/error.h"
#include "core/log.h"
#include "core/no_destructor.h"

namespace OST {
namespace {
constexpr int kLogPeers = 120;
}  // namespace

const Path& Peers::LoopbackName() {
  static const NoDestructor<Path> name(U"Loopback");
  return *name;
}

// The configuration exchange will need the server id, the restart hook and
// the peers' files; until then only the loopback directory is built.
Peers::Peers(MergeFilesystem2& root, LocalConfig& config, [[maybe_unused]] uint64_t configServerId,
             [[maybe_unused]] Restartable& restartable,
             [[maybe_unused]] std::map<uint64_t, ConfigFile>& peerConfigFiles, const Options& options) try
    : root_(root) {
  std::unique_ptr<LoopbackFilesystem> loopback;
  if (options.mountLoopback) loopback = std::make_unique<LoopbackFilesystem>();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PeerCfg& peer : config.Current().peers) {
    // Allowed, but easily written by mistake: whoever runs the node must see
    // that a whole host tree is shared.
    for (const ShareCfg& share : peer.shares) {
      const std::string warning = SharePathWarning(peer.name, share);
      if (!warning.empty()) OST_LOG_ALWAYS("Warning: {}", warning);
    }
  }
  for (const PeerCfg& peer : config.Current().peers) {
    if (loopback) loopback->Mount(Path::FromUtf8(peer.name), std::make_unique<ShareFilesystem>(peer.shares));
  }
  if (loopback) {
    root_.Mount(LoopbackName(), loopback->Link());
    loopback_ = std::move(loopback);  // from here on the destructor unmounts it
  }
}
OST_TRAIL

Peers::~Peers() {
  OST_LOG(kLogPeers, "");
  if (!loopback_) return;
  try {
    root_.Umount(LoopbackName());
  } catch (const Error& e) {
    OST_LOG(kLogDroppedErrors, "Error: {}", e.FullText(','));
  }
}

}  // namespace OST
