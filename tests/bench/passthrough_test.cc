// End to end: a host directory mounted through ost_fuse_passthrough, the
// FUSE ceiling of bench/volume.sh. Its figures only mean something if every
// operation the benchmark uses lands unchanged in the source directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "util/mount.h"
#include "util/process.h"

namespace OST {
namespace {

using testutil::ReadHostFile;

// Write loops step by this size, so 24 * kChunk + 1000 bytes become 24 full requests and a last
// one of 1000 bytes.
constexpr size_t kChunk = 128 * 1024;  // the benchmark's request size

// Each byte is the low eight bits of one mt19937 draw, so a given seed always rebuilds the same
// bytes.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// This is gtest's seed for the run; adding 1 or 2 to it gives the patch and the host file their
// own streams.
uint32_t Seed() {
  return static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
}

class PassthroughTest : public ::testing::Test {
 protected:
  // A skip leaves mount_ null, which is why TearDown checks it; a failed WaitForMount is fatal
  // here, so gtest does not run the test body.
  void SetUp() override {
    if (!testutil::FuseAvailable()) {
      GTEST_SKIP() << "/dev/fuse is missing: FUSE volumes cannot be mounted on this machine";
    }
    mount_ = std::make_unique<testutil::MountedProgram>([this](const std::string& mountPoint) {
      return std::vector<std::string>{PASSTHROUGH_PATH, source_.path(), mountPoint};
    });
    ASSERT_TRUE(mount_->WaitForMount()) << "the passthrough did not mount";
  }

  void TearDown() override {
    if (mount_) {
      // Stop gives the program's exit status after unmounting; anything but 0 fails a test whose
      // body passed.
      EXPECT_EQ(mount_->Stop(), 0) << "the passthrough did not end cleanly after the unmount";
    }
  }

  std::string Source(const std::string& name) const { return source_.path() + "/" + name; }
  std::string Volume(const std::string& name) const { return mount_->MountPoint() + "/" + name; }

  // Members are destroyed in reverse order, so mount_ stops before source_ is removed; scratch_
  // lies outside the volume and holds reference data.
  testutil::TempDir source_;
  testutil::TempDir scratch_;
  std::unique_ptr<testutil::MountedProgram> mount_;
};

TEST_F(PassthroughTest, BytesWrittenAndReadAtAnyOffsetAreTheSourceFilesBytes) {
  // Written through the volume in the benchmark's chunks, one chunk
  // overwritten out of order: the source file holds exactly these bytes.
  std::string expected = RandomBytes(24 * kChunk + 1000, Seed());
  const int fd = open(Volume("written").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (size_t at = 0; at < expected.size(); at += kChunk) {
    const size_t n = std::min(kChunk, expected.size() - at);
    ASSERT_EQ(pwrite(fd, expected.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  }
  const std::string patch = RandomBytes(kChunk, Seed() + 1);
  // The patch starts 17 bytes into chunk 3 and ends inside chunk 4, an unaligned write across a
  // chunk boundary; expected is edited the same way and keeps its length.
  ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), 3 * kChunk + 17), static_cast<ssize_t>(patch.size()));
  expected.replace(3 * kChunk + 17, patch.size(), patch);
  ASSERT_EQ(close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(ReadHostFile(Source("written")) == expected) << "the source file differs";

  // Written in the source directory, read through the volume from an
  // offset inside a chunk to the end.
  const std::string host = RandomBytes(5 * kChunk + 3, Seed() + 2);
  ASSERT_EQ(source_.WriteFile("hosted", host), Source("hosted"));
  const int in = open(Volume("hosted").c_str(), O_RDONLY);
  ASSERT_GE(in, 0) << std::strerror(errno);
  std::string read(host.size(), '\0');
  // Reading starts at byte 4101, inside the first chunk and off any 4096 boundary; the bytes
  // before it stay zero and are not compared.
  size_t got = 4096 + 5;
  // Short reads resume from the new offset; end of file (0) or an error (-1) stops the loop, and
  // the size check below catches both.
  for (ssize_t n; got < read.size() && (n = pread(in, read.data() + got, read.size() - got, got)) > 0;) {
    got += static_cast<size_t>(n);
  }
  close(in);
  ASSERT_EQ(got, host.size());
  EXPECT_TRUE(read.compare(4096 + 5, std::string::npos, host, 4096 + 5) == 0) << "the bytes read differ";
}

TEST_F(PassthroughTest, TreeOperationsOfTheBenchmarkChangeTheSourceDirectory) {
  // cp -a, split, find + stat and rm -r, as bench/volume.sh runs them.
  const std::string tree = scratch_.path() + "/tree";
  // The reference tree is built outside the volume: a nested random file, a mode-600 file with a
  // set modification time, and a relative symbolic link.
  ASSERT_EQ(testutil::RunShell("mkdir -p tree/a/b && head -c 70000 /dev/urandom >tree/a/b/f && echo x >tree/g && "
                               "chmod 600 tree/g && touch -d 2001-02-03 tree/g && ln -s a/b/f tree/link",
                               scratch_.path())
                .exitStatus,
            0);
  // cp -a copies the tree onto the volume, and split cuts the 40960-byte blob into ten 4096-byte
  // pieces, made/faaa to made/faaj.
  const auto work = testutil::RunShell("cp -a '" + tree +
                                           "' copy 2>&1 && head -c 40960 /dev/urandom >blob && mkdir made && "
                                           "split -b 4096 -a 3 blob made/f 2>&1",
                                       mount_->MountPoint());
  ASSERT_EQ(work.exitStatus, 0) << work.output;

  const auto diff = testutil::RunShell("diff -r '" + tree + "' '" + Source("copy") + "' 2>&1");
  EXPECT_EQ(diff.exitStatus, 0) << diff.output;
  struct stat original {
  }, copied{};
  // lstat examines the link itself rather than its target; mode and whole-second modification time
  // must survive cp -a.
  ASSERT_EQ(lstat((tree + "/g").c_str(), &original), 0);
  ASSERT_EQ(lstat(Source("copy/g").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mode, original.st_mode);
  EXPECT_EQ(copied.st_mtime, original.st_mtime) << "cp -a keeps the modification time";
  ASSERT_EQ(lstat(Source("copy/link").c_str(), &copied), 0);
  EXPECT_TRUE(S_ISLNK(copied.st_mode));

  const auto sizes = testutil::RunShell("find made -type f -print0 | xargs -0 stat --format=%s | sort | uniq -c",
                                        mount_->MountPoint());
  // uniq -c right-aligns the count in seven columns.
  EXPECT_EQ(sizes.output, "     10 4096\n") << "the split made ten pieces of 4096 bytes";
  // The glob expands in name order, so the pieces joined in that order must equal blob; they are
  // read on the source side, past FUSE.
  const auto joined = testutil::RunShell("cat made/f* | cmp - blob 2>&1", source_.path());
  EXPECT_EQ(joined.exitStatus, 0) << joined.output;

  ASSERT_EQ(rename(Volume("made").c_str(), Volume("moved").c_str()), 0) << std::strerror(errno);
  const auto remove = testutil::RunShell("rm -r moved copy blob 2>&1", mount_->MountPoint());
  EXPECT_EQ(remove.exitStatus, 0) << remove.output;
  EXPECT_TRUE(std::filesystem::is_empty(source_.path())) << "the source directory keeps leftovers";
}

}  // namespace
}  // namespace OST
