// The Filesystem conformance suite on the remote proxy: a share of the test
// directory, writable and read-only, served by a ShareFilesystemJob over two
// dispatchers on a real 127.0.0.1 connection with the established cipher,
// and used through a FastRemoteFilesystemProxy3, as one node uses another's
// share. Its two stated differences: files read at explicit offsets only,
// and changes made on the host by others show once the listing fetched
// before them has expired (within 16 seconds, on the harness's clock).
#include <memory>
#include <vector>

#include "remote/fs_proxy.h"
#include "remote/remote_test_util.h"
#include "util/fs_conformance.h"

namespace OST::testutil {
namespace {

std::unique_ptr<FsHarness> Remote(bool write) {
  const FsCapabilities capabilities{write, false, kListingMaxAge};
  return std::make_unique<TempDirHarness>(
      [](const std::string&) { return Path(U"data"); }, capabilities,
      [write](TempDirHarness& h, const std::string& dir) -> Filesystem& {
        RemotePair& pair = h.Keep(std::make_unique<RemotePair>());
        const std::vector<ShareCfg> shares = {{Path(U"data"), Path::FromUtf8(dir), write}};
        return h.Keep(std::make_unique<FastRemoteFilesystemProxy3>(pair.Requester(), pair.StartShareServer(shares),
                                                                   [&h] { return h.Now(); }));
      });
}

INSTANTIATE_TEST_SUITE_P(Remote, FilesystemConformance,
                         ::testing::Values(FsFactory{"Remote", [] { return Remote(true); }},
                                           FsFactory{"RemoteReadOnly", [] { return Remote(false); }}),
                         FsFactoryName);

}  // namespace
}  // namespace OST::testutil
