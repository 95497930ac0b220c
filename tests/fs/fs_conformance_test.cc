// The Filesystem conformance suite on the local layers: the native
// filesystem (also through the bare forwarding base), chroot (writable and
// read-only), the confined host files (with and without openat2), both
// merge filesystems with the tree mounted under "m", and a snapshot of the
// tree (read-only) whose contents come from the host.
#include "util/fs_conformance.h"

#include <algorithm>
#include <memory>

#include "core/link.h"
#include "fs/chroot_fs.h"
#include "fs/confined_fs.h"
#include "fs/fs_native.h"
#include "fs/merge_fs.h"
#include "fs/snap_dir.h"
#include "fs/snap_fs.h"

namespace OST::testutil {
namespace {

// The first field says whether the suite may write; kRecorded below also starts with false.
constexpr FsCapabilities kWritable{true};
constexpr FsCapabilities kReadOnly{false};
// A snapshot: read-only, and changes on the host after recording never show.
constexpr FsCapabilities kRecorded{false, true, kNeverSeen};

// The suite finds the test tree at the host directory's own path, as with the native filesystem,
// which addresses host paths directly.
Path HostPathItself(const std::string& hostDir) {
  return Path::FromUtf8(hostDir);
}
// The host directory is ignored: the merge filesystems show the tree under "m".
Path MountedAtM(const std::string&) {
  return Path(U"m");
}

// Puts the native filesystem in the harness before the chroot that refers to it, so both stay
// alive as long as the harness.
ChrootFilesystem& ChrootOver(TempDirHarness& harness, const std::string& hostDir, bool readOnly) {
  NativeFilesystem& native = harness.Keep(std::make_unique<NativeFilesystem>());
  return harness.Keep(std::make_unique<ChrootFilesystem>(native, Path::FromUtf8(hostDir), readOnly));
}

// The listing of the tree below `dir`, as ostrel-snap records it: each
// directory's entries in name order.
SnapDir Record(Filesystem& fs, const Path& dir) {
  // Sorted with EntryNameLess so the record has each directory's entries in name order;
  // directories are recorded recursively through their joined path.
  std::vector<Entry> entries = fs.ReadDir(dir);
  std::sort(entries.begin(), entries.end(), EntryNameLess);
  SnapDir listing;
  for (const Entry& entry : entries) {
    if (entry.stat.flags & FLAG_DIR) {
      listing.Add(entry, Record(fs, dir.Join(entry.name)));
    } else {
      listing.Add(entry);
    }
  }
  return listing;
}

std::unique_ptr<FsHarness> Native() {
  return std::make_unique<TempDirHarness>(HostPathItself, kWritable,
                                          [](TempDirHarness& h, const std::string&) -> Filesystem& {
                                            return h.Keep(std::make_unique<NativeFilesystem>());
                                          });
}

// Both the native filesystem and the FilesystemWrapper that forwards to it are kept by the
// harness.
std::unique_ptr<FsHarness> Wrapper() {
  return std::make_unique<TempDirHarness>(HostPathItself, kWritable,
                                          [](TempDirHarness& h, const std::string&) -> Filesystem& {
                                            NativeFilesystem& native = h.Keep(std::make_unique<NativeFilesystem>());
                                            return h.Keep(std::make_unique<FilesystemWrapper>(native));
                                          });
}

// ShownAtRoot: the chroot shows the temp directory as its root, and the read-only variant reports
// the read-only capabilities.
std::unique_ptr<FsHarness> Chroot(bool readOnly) {
  return std::make_unique<TempDirHarness>(
      TempDirHarness::ShownAtRoot, readOnly ? kReadOnly : kWritable,
      [readOnly](TempDirHarness& h, const std::string& dir) -> Filesystem& { return ChrootOver(h, dir, readOnly); });
}

// The flag goes to the same constructor argument as in the confined test, so true selects
// resolution without openat2.
std::unique_ptr<FsHarness> Confined(bool withoutOpenat2) {
  return std::make_unique<TempDirHarness>(
      TempDirHarness::ShownAtRoot, kWritable,
      [withoutOpenat2](TempDirHarness& h, const std::string& dir) -> Filesystem& {
        return h.Keep(std::make_unique<ConfinedFilesystem>(Path::FromUtf8(dir), withoutOpenat2));
      });
}

std::unique_ptr<FsHarness> Merge() {
  return std::make_unique<TempDirHarness>(MountedAtM, kWritable,
                                          [](TempDirHarness& h, const std::string& dir) -> Filesystem& {
                                            // The chroot over the temp directory is mounted at
                                            // "m", which MountedAtM tells the suite.
                                            ChrootFilesystem& tree = ChrootOver(h, dir, false);
                                            MergeFilesystem& merge = h.Keep(std::make_unique<MergeFilesystem>());
                                            merge.Mount(Path(U"m"), tree);
                                            return merge;
                                          });
}

std::unique_ptr<FsHarness> Merge2() {
  return std::make_unique<TempDirHarness>(MountedAtM, kWritable,
                                          [](TempDirHarness& h, const std::string& dir) -> Filesystem& {
                                            ChrootFilesystem& tree = ChrootOver(h, dir, false);
                                            MergeFilesystem2& merge = h.Keep(std::make_unique<MergeFilesystem2>());
                                            // MergeFilesystem2 mounts through a shared
                                            // FilesystemLink made from a pointer to the tree; the
                                            // tree itself is kept by the harness.
                                            merge.Mount(Path(U"m"), std::make_shared<FilesystemLink>(&tree));
                                            return merge;
                                          });
}

std::unique_ptr<FsHarness> Snapshot() {
  return std::make_unique<TempDirHarness>(
      TempDirHarness::ShownAtRoot, kRecorded, [](TempDirHarness& h, const std::string& dir) -> Filesystem& {
        ChrootFilesystem& files = ChrootOver(h, dir, false);
        // Records the listing once, when the filesystem is built. SnapFilesystem then takes its
        // listing from the record and its file contents from the chroot, so later host changes are
        // never seen (kNeverSeen).
        SnapDir& recorded = h.Keep(std::make_unique<SnapDir>(Record(files, Path())));
        return h.Keep(std::make_unique<SnapFilesystem>(files, recorded));
      });
}

// FsFactoryName makes each instantiation's name the first field of its FsFactory, for example
// "ConfinedWithoutOpenat2".
INSTANTIATE_TEST_SUITE_P(Local, FilesystemConformance,
                         ::testing::Values(FsFactory{"Native", Native}, FsFactory{"Wrapper", Wrapper},
                                           FsFactory{"Chroot", [] { return Chroot(false); }},
                                           FsFactory{"ChrootReadOnly", [] { return Chroot(true); }},
                                           FsFactory{"Confined", [] { return Confined(false); }},
                                           FsFactory{"ConfinedWithoutOpenat2", [] { return Confined(true); }},
                                           FsFactory{"Merge", Merge}, FsFactory{"Merge2", Merge2},
                                           FsFactory{"Snapshot", Snapshot}),
                         FsFactoryName);

}  // namespace
}  // namespace OST::testutil
