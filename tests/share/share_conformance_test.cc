// The Filesystem conformance suite on the share layer: one share, writable
// and read-only, and the whole local stack of a running node, where the
// share is reached as the volume root reaches it (Loopback/peer/data).
#include <memory>

#include "fs/merge_fs.h"
#include "share/share_fs.h"
#include "util/fs_conformance.h"

namespace OST::testutil {
namespace {

std::vector<ShareCfg> OneShare(const std::string& hostDir, bool write) {
  return {ShareCfg{Path(U"data"), Path::FromUtf8(hostDir), write}};
}

std::unique_ptr<FsHarness> Share(bool write) {
  return std::make_unique<TempDirHarness>([](const std::string&) { return Path(U"data"); }, FsCapabilities{write},
                                          [write](TempDirHarness& h, const std::string& dir) -> Filesystem& {
                                            return h.Keep(std::make_unique<ShareFilesystem>(OneShare(dir, write)));
                                          });
}

std::unique_ptr<FsHarness> VolumeLoopback() {
  return std::make_unique<TempDirHarness>(
      [](const std::string&) { return Path(U"Loopback/peer/data"); }, FsCapabilities{true},
      [](TempDirHarness& h, const std::string& dir) -> Filesystem& {
        LoopbackFilesystem& loopback = h.Keep(std::make_unique<LoopbackFilesystem>());
        loopback.Mount(Path(U"peer"), std::make_unique<ShareFilesystem>(OneShare(dir, true)));
        MergeFilesystem2& root = h.Keep(std::make_unique<MergeFilesystem2>());
        root.Mount(Path(U"Loopback"), loopback.Link());
        return root;
      });
}

INSTANTIATE_TEST_SUITE_P(Share, FilesystemConformance,
                         ::testing::Values(FsFactory{"Share", [] { return Share(true); }},
                                           FsFactory{"ShareReadOnly", [] { return Share(false); }},
                                           FsFactory{"VolumeLoopback", VolumeLoopback}),
                         FsFactoryName);

}  // namespace
}  // namespace OST::testutil
