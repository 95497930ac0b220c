/*
 * Runs one parameterized suite against every Filesystem layer an FsFactory can build, with one
 * fresh TempDirHarness per test from the factory's `make`. The harness owns a host directory,
 * builds the layer from it on the first Fs() call and gives the layer path that maps onto that
 * directory. Each test arranges files on the host with the Host* helpers, acts through Fs() on
 * At() paths, then checks the result both through the layer and on the host. Writable(),
 * PositionedReads() and the harness capabilities decide which expectations apply: read-only layers
 * must refuse every change with E_ACCES and leave the host tree as it was. PassTime moves the
 * harness clock forward, so tests of how long a layer keeps listings need no sleeping.
 */
#include "util/fs_conformance.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "core/text.h"
#include "util/catch_error.h"

namespace OST::testutil {

// ---- harness and fixture ----

std::string FsFactoryName(const ::testing::TestParamInfo<FsFactory>& info) {
  // gtest appends this to each test's name, so every layer gets its own readable test instance.
  return info.param.name;
}

// gtest prints a parameter with PrintTo when one is found, so failure messages name the layer
// rather than dumping the struct's bytes.
void PrintTo(const FsFactory& factory, std::ostream* out) {
  *out << factory.name;
}

// root_ is computed from dir_.path() in the initializer list, so dir_ must be declared before
// root_ in the class; members are initialized in declaration order.
TempDirHarness::TempDirHarness(RootOf root, FsCapabilities capabilities, Build build)
    : root_(root(dir_.path())), capabilities_(capabilities), build_(std::move(build)) {}

// Popping from the back destroys the kept objects newest first, and all of them go before the
// remaining members, dir_ among them, are destroyed.
TempDirHarness::~TempDirHarness() {
  while (!kept_.empty()) kept_.pop_back();
}

UnixTime TempDirHarness::Now() const {
  // Adds the seconds given to PassTime (read atomically) to the real clock, so a layer that reads
  // this clock sees time jump forward at once.
  return UnixTime(CurrentTime().value + passed_.load());
}

Filesystem& TempDirHarness::Fs() {
  // The layer is built only once; later calls return the same object, so state the layer keeps
  // between calls stays visible for the whole test.
  if (fs_ == nullptr) fs_ = &build_(*this, dir_.path());
  return *fs_;
}

void FilesystemConformance::SetUp() {
  // A null harness ends the test here, because ASSERT stops SetUp and gtest then skips the test
  // body.
  harness_ = GetParam().make();
  ASSERT_NE(harness_, nullptr);
}

Path FilesystemConformance::At(const std::string& relative) const {
  // Tests pass "" to name the layer's root itself, for example At("") in the root listing checks.
  return harness_->Root().Join(Path::FromUtf8(relative));
}

std::string FilesystemConformance::HostPath(const std::string& relative) const {
  // An empty relative path gives the host directory itself, with no trailing slash.
  return relative.empty() ? harness_->HostDir() : harness_->HostDir() + "/" + relative;
}

void FilesystemConformance::HostWrite(const std::string& relative, const std::string& content, unsigned mode) {
  const std::string path = HostPath(relative);
  std::filesystem::remove(path);  // a new file, so that `mode` is the whole story
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // chmod comes after the content is written, so a read-only mode such as 0444 cannot block the
  // write, and the umask cannot take bits from `mode`.
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed: " + path);
}

void FilesystemConformance::HostMakeDir(const std::string& relative) {
  std::filesystem::create_directory(HostPath(relative));
}

void FilesystemConformance::HostSetTimes(const std::string& relative, int64_t atime, int64_t mtime) {
  // utimes takes the access time first and the modify time second; microseconds stay zero because
  // tests compare whole seconds.
  const timeval times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  if (utimes(HostPath(relative).c_str(), times) != 0) throw std::runtime_error("utimes failed: " + relative);
}

std::string FilesystemConformance::HostRead(const std::string& relative) const {
  return ReadHostFile(HostPath(relative));
}

bool FilesystemConformance::HostExists(const std::string& relative) const {
  std::error_code ignored;
  // The error_code overload makes a failed check count as "absent" rather than throw.
  return std::filesystem::exists(HostPath(relative), ignored);
}

// Turns the whole host tree into text, one line per entry with mode, mtime and file content, so
// two calls match only if nothing on the host changed. Atime is left out, so reading through a
// layer does not change the text.
std::string FilesystemConformance::HostTree() const {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(harness_->HostDir())) {
    const std::string name = std::filesystem::relative(entry.path(), harness_->HostDir()).string();
    struct stat st {};
    stat(entry.path().c_str(), &st);
    std::string line = name + " mode=" + std::to_string(st.st_mode) + " mtime=" + std::to_string(st.st_mtime);
    if (entry.is_regular_file()) line += " content=" + ReadHostFile(entry.path().string());
    lines.push_back(line);
  }
  // The directory iterator's order is unspecified, so the lines are sorted to compare two
  // snapshots.
  std::sort(lines.begin(), lines.end());
  std::string tree;
  for (const std::string& line : lines) tree += line + "\n";
  return tree;
}

namespace {

constexpr int64_t kPage = 131072;  // the remote layer's page: reads and writes cross it

std::string RandomBytes(size_t size) {
  // Seeded from gtest's random seed, so every call with the same size returns the same bytes and a
  // failing run can be repeated with that seed.
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Reads `size` bytes from `offset`, taking as many reads as the file needs
// (a short read is no sign of the end), each at its explicit offset as the
// FUSE bridge reads; stops early only at the end.
std::string ReadFully(File& file, int64_t offset, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  int64_t got = 0;
  while (got < size) {
    const int64_t n = file.ReadAt(offset + got, File::ORIGIN_SET, out.data() + got, size - got);
    // A zero or negative count ends the loop, so a file shorter than `size` gives a shorter string
    // instead of looping forever.
    if (n <= 0) break;
    got += n;
  }
  out.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return out;
}

std::string ReadAll(Filesystem& fs, const Path& path) {
  std::unique_ptr<File> file = fs.Open(path, File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  // Asks for one byte more than the stated size, so a layer that returns more bytes than GetStat
  // reports shows up as a longer string.
  return ReadFully(*file, 0, fs.GetStat(path).size + 1);
}

std::vector<Entry> SortedListing(Filesystem& fs, const Path& path) {
  std::vector<Entry> entries = fs.ReadDir(path);
  // Layers list in their own order; sorting by EntryNameLess makes listings comparable with fixed
  // name lists.
  std::sort(entries.begin(), entries.end(), EntryNameLess);
  return entries;
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& entry : entries) names.push_back(entry.name.ToString());
  return names;
}

Stat HostStat(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  uint32_t flags = 0;
  // Directories map to FLAG_DIR alone. For files, the owner write bit 0200 gives FLAG_WRITE and
  // any execute bit of 0111 gives FLAG_EXE: 0755 gives WRITE|EXE, 0644 WRITE only, 0444 none.
  if (S_ISDIR(st.st_mode)) {
    flags = FLAG_DIR;
  } else {
    if (st.st_mode & 0200) flags |= FLAG_WRITE;
    if (st.st_mode & 0111) flags |= FLAG_EXE;
  }
  return Stat(flags, st.st_size, AccessTime(st.st_atime), ModifyTime(st.st_mtime), ChangeTime(st.st_ctime));
}

// The code a change is refused with on a read-only layer, else `code`.
uint32_t Unless(bool writable, uint32_t code) {
  // Example: Unless(false, E_NOENT) is E_ACCES, so on a read-only layer refusing the change must
  // take precedence over reporting a missing path.
  return writable ? code : E_ACCES;
}

}  // namespace

// ---- reading: every layer ----

TEST_P(FilesystemConformance, StatsOfTheRootFilesAndDirectoriesMatchTheHost) {
  HostWrite("file", "12345", 0644);
  HostWrite("tool", "#!", 0755);
  HostWrite("locked", "", 0444);
  HostMakeDir("dir");
  // Atime and mtime differ, so a layer that swaps the two fields fails the checks below.
  HostSetTimes("file", 1300000000, 1200000000);

  // The root and other directories report FLAG_DIR with no permission bits.
  EXPECT_EQ(Fs().GetStat(At("")).flags, uint32_t{FLAG_DIR});
  EXPECT_EQ(Fs().GetStat(At("dir")).flags, uint32_t{FLAG_DIR});
  for (const char* name : {"file", "tool", "locked"}) {
    // Compares the whole Stat, times included, with HostStat's mapping of the same file.
    EXPECT_EQ(Fs().GetStat(At(name)), HostStat(HostPath(name))) << name;
  }
  const Stat file = Fs().GetStat(At("file"));
  EXPECT_EQ(file.flags, uint32_t{FLAG_WRITE});
  EXPECT_EQ(file.size, 5);
  EXPECT_EQ(file.atime.value, 1300000000);
  EXPECT_EQ(file.mtime.value, 1200000000);
  EXPECT_EQ(Fs().GetStat(At("tool")).flags, uint32_t{FLAG_WRITE | FLAG_EXE});
  EXPECT_EQ(Fs().GetStat(At("locked")).flags, 0u);
}

TEST_P(FilesystemConformance, ListingShowsEveryChildWithTheStatThatGetStatGives) {
  HostMakeDir("d");
  HostWrite("d/a", "abc");
  HostWrite("d/b", "", 0444);
  HostWrite("d/run", "x", 0755);
  HostMakeDir("d/sub");
  HostMakeDir("empty");
  HostSetTimes("d/a", 1000000000, 1100000000);

  const std::vector<Entry> listing = SortedListing(Fs(), At("d"));
  EXPECT_EQ(Names(listing), (std::vector<std::string>{"a", "b", "run", "sub"}));
  for (const Entry& entry : listing) {
    const Path path = At("d").Join(entry.name);
    // Directory entries are checked only on their flags; file entries must match GetStat exactly.
    if (entry.stat.flags & FLAG_DIR) {
      EXPECT_EQ(entry.stat.flags, uint32_t{FLAG_DIR}) << ToString(entry);
    } else {
      EXPECT_EQ(entry.stat, Fs().GetStat(path)) << ToString(entry);
    }
  }
  // After sorting, index 0 is "a", whose 3 bytes and mtime were set on the host above.
  EXPECT_EQ(listing.at(0).stat.size, 3);
  EXPECT_EQ(listing.at(0).stat.mtime.value, 1100000000);
  EXPECT_EQ(Names(SortedListing(Fs(), At(""))), (std::vector<std::string>{"d", "empty"}));
  // An empty directory lists no entries at all, not even "." or "..".
  EXPECT_TRUE(Fs().ReadDir(At("empty")).empty());
}

TEST_P(FilesystemConformance, MissingPathsAndFilesOnTheWayAreENoent) {
  HostWrite("file", "x");
  HostMakeDir("dir");
  const struct {
    const char* what;
    std::function<void(Filesystem&)> call;
    uint32_t code;
  } cases[] = {
      {"GetStat missing", [&](Filesystem& fs) { fs.GetStat(At("none")); }, E_NOENT},
      {"GetStat below a file", [&](Filesystem& fs) { fs.GetStat(At("file/x")); }, E_NOENT},
      {"ReadDir missing", [&](Filesystem& fs) { fs.ReadDir(At("none")); }, E_NOENT},
      {"ReadDir of a file", [&](Filesystem& fs) { fs.ReadDir(At("file")); }, E_NOENT},
      {"Open missing", [&](Filesystem& fs) { fs.Open(At("none"), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0); },
       E_NOENT},
      {"Open below a missing directory",
       [&](Filesystem& fs) { fs.Open(At("none/f"), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0); }, E_NOENT},
      {"create below a missing directory",
       [&](Filesystem& fs) { fs.Open(At("none/f"), File::MODE_CREATE_NEW, File::ACCESS_RW, FLAG_WRITE); },
       Unless(Writable(), E_NOENT)},
      {"MakeDir below a missing directory", [&](Filesystem& fs) { fs.MakeDir(At("none/d")); },
       Unless(Writable(), E_NOENT)},
      {"RemoveDir missing", [&](Filesystem& fs) { fs.RemoveDir(At("none")); }, Unless(Writable(), E_NOENT)},
      {"RemoveDir of a file", [&](Filesystem& fs) { fs.RemoveDir(At("file")); }, Unless(Writable(), E_NOENT)},
      {"Delete missing", [&](Filesystem& fs) { fs.Delete(At("none")); }, Unless(Writable(), E_NOENT)},
      {"Rename missing", [&](Filesystem& fs) { fs.Rename(At("none"), At("other"), 0); }, Unless(Writable(), E_NOENT)},
      {"Rename into a missing directory", [&](Filesystem& fs) { fs.Rename(At("file"), At("none/file"), 0); },
       Unless(Writable(), E_NOENT)},
      {"SetTimes missing", [&](Filesystem& fs) { fs.SetTimes(At("none"), AccessTime(1), ModifyTime(2)); },
       Unless(Writable(), E_NOENT)},
      {"SetFlags missing", [&](Filesystem& fs) { fs.SetFlags(At("none"), FLAG_WRITE); }, Unless(Writable(), E_NOENT)},
  };
  for (const auto& c : cases) {
    const CaughtError caught = CatchError([&] { c.call(Fs()); });
    EXPECT_TRUE(caught.thrown) << c.what;
    // Codes are compared as their text names, so a failure prints readable names rather than
    // numbers.
    EXPECT_EQ(Error::CodeText(caught.code), Error::CodeText(c.code)) << c.what << ": " << caught.full;
  }
  // None of the failed calls may have created anything on the host.
  EXPECT_FALSE(HostExists("none"));
  EXPECT_FALSE(HostExists("other"));
}

TEST_P(FilesystemConformance, ReadsAtAnyOffsetAndAcrossPageBoundaries) {
  // Three pages plus 1000 bytes, so reads can cross three boundaries and the file ends inside a
  // partial page.
  const std::string content = RandomBytes(3 * kPage + 1000);
  const int64_t size = static_cast<int64_t>(content.size());
  HostWrite("big", content);
  std::unique_ptr<File> file = Fs().Open(At("big"), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  const struct {
    int64_t offset, length;
  } reads[] = {
      {0, 10},       {kPage - 5, 10}, {kPage, kPage}, {kPage - 1, 2 * kPage + 2}, {2 * kPage, 17}, {size - 7, 100},
      {size - 1, 1}, {0, size},       {size, 10},     {size + kPage, 10},         {12345, 0},
  };
  for (const auto& r : reads) {
    // Expected length is size minus offset, clamped to [0, length]: {size - 7, 100} gives 7 and
    // {size + kPage, 10} gives 0.
    const int64_t expected = std::clamp<int64_t>(size - r.offset, 0, r.length);
    const std::string got = ReadFully(*file, r.offset, r.length);
    EXPECT_EQ(static_cast<int64_t>(got.size()), expected) << r.offset << "+" << r.length;
    // The min keeps substr's start inside the string; substr throws when the start is past the
    // end, as it would be for offsets beyond the file.
    EXPECT_TRUE(got == content.substr(std::min<size_t>(r.offset, content.size()), expected))
        << r.offset << "+" << r.length;
  }
  // Positions: from the end, and on from where the last read stopped.
  EXPECT_EQ(file->Seek(0, File::ORIGIN_END), size);
  char tail[100];
  // Layers without positioned reads must refuse offsets relative to the current position or the
  // end with E_NOSYS; the rest of the test does not apply to them.
  if (!PositionedReads()) {
    for (const File::Origin origin : {File::ORIGIN_CUR, File::ORIGIN_END}) {
      const CaughtError caught = CatchError([&] { file->ReadAt(-100, origin, tail, 100); });
      EXPECT_EQ(Error::CodeText(caught.code), "E_NOSYS") << File::OriginText(origin) << ": " << caught.full;
    }
    return;
  }
  // An offset of -100 from the end reads exactly the last 100 bytes.
  ASSERT_EQ(file->ReadAt(-100, File::ORIGIN_END, tail, 100), 100);
  EXPECT_EQ(std::string(tail, 100), content.substr(content.size() - 100));
  char piece[4];
  // This read leaves the position at kPage, so the ORIGIN_CUR read with offset 0 goes on from
  // there, and afterwards Seek reports kPage + 2.
  ASSERT_EQ(file->ReadAt(kPage - 2, File::ORIGIN_SET, piece, 2), 2);
  ASSERT_EQ(file->ReadAt(0, File::ORIGIN_CUR, piece + 2, 2), 2);
  EXPECT_EQ(std::string(piece, 4), content.substr(kPage - 2, 4));
  EXPECT_EQ(file->Seek(0, File::ORIGIN_CUR), kPage + 2);
}

// A change made behind the layer's back (on the host: by anyone else) shows
// through the local layers at once. The remote proxy serves the listings it
// fetched for up to 16 seconds: changes by others show within that time,
// the one difference its design intends (its own changes it shows at once,
// as every other test here checks). A snapshot shows the tree it recorded.
TEST_P(FilesystemConformance, ChangesBehindTheLayersBackShowWithinItsStatedTime) {
  // hostChangesSeenWithin is the number of seconds a layer may keep showing the old tree; 0 means
  // changes show at once, and kNeverSeen marks a layer that never shows them.
  const int within = harness_->Capabilities().hostChangesSeenWithin;
  if (within == kNeverSeen) GTEST_SKIP() << "the layer shows the tree as it was recorded";
  HostMakeDir("d");
  HostWrite("d/f", "12345");
  EXPECT_EQ(Fs().GetStat(At("d/f")).size, 5);
  EXPECT_EQ(Names(SortedListing(Fs(), At("d"))), (std::vector<std::string>{"f"}));
  HostWrite("d/f", "1234567");
  HostWrite("d/g", "x");
  if (within > 0) {
    // At exactly `within` seconds the old size and listing are still allowed, and the new file
    // must not show yet; one more second must show both changes.
    harness_->PassTime(within);
    EXPECT_EQ(Fs().GetStat(At("d/f")).size, 5) << "kept for " << within << " seconds";
    EXPECT_EQ(CatchError([&] { Fs().GetStat(At("d/g")); }).code, E_NOENT);
    harness_->PassTime(1);
  }
  EXPECT_EQ(Fs().GetStat(At("d/f")).size, 7);
  EXPECT_EQ(Names(SortedListing(Fs(), At("d"))), (std::vector<std::string>{"f", "g"}));
  std::unique_ptr<File> file = Fs().Open(At("d/f"), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  EXPECT_EQ(ReadFully(*file, 0, 100), "1234567") << "contents are never kept from before";
}

TEST_P(FilesystemConformance, AccessDecidesWhatAHandleMayDo) {
  HostWrite("f", "content");
  std::unique_ptr<File> reader = Fs().Open(At("f"), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
  EXPECT_EQ(ReadFully(*reader, 0, 100), "content");
  // A read-only handle refuses writing with E_BADF, and the host file must stay as it was.
  EXPECT_EQ(CatchError([&] { reader->WriteAt(0, File::ORIGIN_SET, "x", 1); }).code, E_BADF);
  reader.reset();
  EXPECT_EQ(HostRead("f"), "content");

  if (!Writable()) {
    for (const File::Access access : {File::ACCESS_WO, File::ACCESS_RW}) {
      // On a read-only layer, write access is refused when the file is opened, with E_ACCES.
      EXPECT_EQ(CatchError([&] { Fs().Open(At("f"), File::MODE_OPEN_EXISTING, access, 0); }).code, E_ACCES);
    }
    return;
  }
  std::unique_ptr<File> writer = Fs().Open(At("f"), File::MODE_OPEN_EXISTING, File::ACCESS_WO, 0);
  // Replaces the first byte, and the RW handle then replaces the last one via offset -1 from the
  // end: "content" becomes "ContenT".
  writer->WriteAt(0, File::ORIGIN_SET, "C", 1);
  char byte;
  // A write-only handle refuses reading with E_BADF.
  EXPECT_EQ(CatchError([&] { writer->ReadAt(0, File::ORIGIN_SET, &byte, 1); }).code, E_BADF);
  writer.reset();
  std::unique_ptr<File> both = Fs().Open(At("f"), File::MODE_OPEN_EXISTING, File::ACCESS_RW, 0);
  both->WriteAt(-1, File::ORIGIN_END, "T", 1);
  EXPECT_EQ(ReadFully(*both, 0, 100), "ContenT");
  both.reset();
  EXPECT_EQ(HostRead("f"), "ContenT");
}

// ---- changing: writable layers; read-only ones refuse ----

TEST_P(FilesystemConformance, EveryOpenModeOnExistingAndMissingFiles) {
  // Per open mode: the code expected on an existing file, that file's content afterwards, and the
  // code expected on a missing file.
  const struct {
    File::Mode mode;
    uint32_t existingCode;      // E_OK: opened
    const char* existingAfter;  // the existing file's content afterwards
    uint32_t missingCode;       // E_OK: created empty
  } cases[] = {
      {File::MODE_OPEN_EXISTING, E_OK, "old", E_NOENT}, {File::MODE_TRUNCATE_EXISTING, E_OK, "", E_NOENT},
      {File::MODE_OPEN_ALWAYS, E_OK, "old", E_OK},      {File::MODE_CREATE_ALWAYS, E_OK, "", E_OK},
      {File::MODE_CREATE_NEW, E_EXIST, "old", E_OK},
  };
  for (const auto& c : cases) {
    const std::string mode = File::ModeText(c.mode);
    // Each mode uses files named after its own text, so the cases cannot affect each other.
    HostWrite(mode, "old");
    const std::string missing = mode + "-new";
    // Opened for writing too, so that the truncating modes may truncate.
    const CaughtError onExisting = CatchError([&] { Fs().Open(At(mode), c.mode, File::ACCESS_RW, FLAG_WRITE); });
    const CaughtError onMissing = CatchError([&] { Fs().Open(At(missing), c.mode, File::ACCESS_RW, FLAG_WRITE); });
    EXPECT_EQ(Error::CodeText(onExisting.code), Error::CodeText(Unless(Writable(), c.existingCode)))
        << mode << " existing: " << onExisting.full;
    EXPECT_EQ(Error::CodeText(onMissing.code), Error::CodeText(Unless(Writable(), c.missingCode)))
        << mode << " missing: " << onMissing.full;
    // On a read-only layer the existing file keeps "old" whatever the mode asks.
    EXPECT_EQ(HostRead(mode), Writable() ? c.existingAfter : "old") << mode;
    const bool created = Writable() && c.missingCode == E_OK;
    // Only modes that succeed on a missing file may leave a new file on the host, and only on
    // writable layers.
    EXPECT_EQ(HostExists(missing), created) << mode;
    if (created) {
      EXPECT_EQ(Fs().GetStat(At(missing)).size, 0) << mode;
    }
  }
}

TEST_P(FilesystemConformance, CreatedFilesTakeTheirPermissionsFromFlags) {
  if (!Writable()) GTEST_SKIP() << "read-only: creating is refused (EveryOpenModeOnExistingAndMissingFiles)";
  // The host's umask applies to created files; this one keeps every flag.
  struct Umask {
    // The previous umask is restored when `mask` goes out of scope.
    Umask() : old(umask(022)) {}
    ~Umask() { umask(old); }
    const mode_t old;
  } mask;
  for (const uint32_t flags : {0u, uint32_t{FLAG_WRITE}, uint32_t{FLAG_EXE}, uint32_t{FLAG_WRITE | FLAG_EXE}}) {
    // The name comes from the flags text, so each flag combination gets its own new file.
    const std::string name = "created-" + Stat::FlagsText(flags);
    {
      // The flags shape the file, not the handle: writing works even when
      // the new file itself is read-only.
      std::unique_ptr<File> file = Fs().Open(At(name), File::MODE_CREATE_NEW, File::ACCESS_RW, flags);
      file->WriteAt(0, File::ORIGIN_SET, "data", 4);
    }
    const Stat stat = Fs().GetStat(At(name));
    EXPECT_EQ(Stat::FlagsText(stat.flags), Stat::FlagsText(flags)) << name;
    EXPECT_EQ(stat.size, 4) << name;
    EXPECT_EQ(HostRead(name), "data") << name;
  }
}

TEST_P(FilesystemConformance, WritesAtOffsetsAndAcrossPageBoundaries) {
  if (!Writable()) GTEST_SKIP() << "read-only: opening for writing is refused (AccessDecidesWhatAHandleMayDo)";
  const std::string first = RandomBytes(2 * kPage + 100);
  std::string model;
  {
    std::unique_ptr<File> file = Fs().Open(At("w"), File::MODE_CREATE_NEW, File::ACCESS_RW, FLAG_WRITE);
    // One gather write whose elements end on both sides of page boundaries.
    const Iovec pieces[] = {{first.data(), 100000},
                            {first.data() + 100000, 0},
                            {first.data() + 100000, 50000},
                            {first.data() + 150000, static_cast<int64_t>(first.size()) - 150000}};
    file->WritevAt(0, File::ORIGIN_SET, pieces, 4);
    model = first;
    // Overwrites across the first boundary, then appends at the end.
    file->WriteAt(kPage - 2, File::ORIGIN_SET, "WXYZ", 4);
    model.replace(kPage - 2, 4, "WXYZ");
    // Offset 0 from the end appends; the following ORIGIN_CUR write goes on from where this one
    // stopped.
    file->WriteAt(0, File::ORIGIN_END, "tail", 4);
    model += "tail";
    // Continues where the last write stopped.
    file->WriteAt(0, File::ORIGIN_CUR, "+", 1);
    model += "+";
    // Beyond the end: the gap reads as zeros.
    const int64_t far = static_cast<int64_t>(model.size()) + kPage;
    file->WriteAt(far, File::ORIGIN_SET, "far", 3);
    model.resize(static_cast<size_t>(far), '\0');
    model += "far";
    // Reads 10 bytes more than the model holds, so any extra bytes past the end fail the
    // comparison.
    EXPECT_TRUE(ReadFully(*file, 0, static_cast<int64_t>(model.size()) + 10) == model);
  }
  EXPECT_EQ(Fs().GetStat(At("w")).size, static_cast<int64_t>(model.size()));
  EXPECT_TRUE(HostRead("w") == model) << "the host file differs";
  // A fresh handle has to read the same bytes as the one that wrote them.
  EXPECT_TRUE(ReadAll(Fs(), At("w")) == model) << "a new handle reads other bytes";
}

TEST_P(FilesystemConformance, TruncationShortensAndExtends) {
  HostWrite("t", RandomBytes(kPage + 500));
  HostWrite("reopened", "old content");
  const std::string content = HostRead("t");
  if (!Writable()) GTEST_SKIP() << "read-only: opening for writing is refused (AccessDecidesWhatAHandleMayDo)";
  {
    std::unique_ptr<File> file = Fs().Open(At("t"), File::MODE_OPEN_EXISTING, File::ACCESS_RW, 0);
    // Shortens to one byte past the first boundary; reading two pages must return exactly those
    // kPage + 1 bytes.
    file->Trunc(kPage + 1);
    EXPECT_EQ(Fs().GetStat(At("t")).size, kPage + 1);
    EXPECT_TRUE(ReadFully(*file, 0, 2 * kPage) == content.substr(0, kPage + 1));
    // Extending to two pages adds kPage - 1 bytes, which must read as zeros rather than the
    // cut-off content.
    file->Trunc(2 * kPage);
    const std::string grown = ReadFully(*file, 0, 3 * kPage);
    ASSERT_EQ(static_cast<int64_t>(grown.size()), 2 * kPage);
    EXPECT_TRUE(grown == content.substr(0, kPage + 1) + std::string(kPage - 1, '\0'));
    file->Trunc(0);
  }
  EXPECT_EQ(Fs().GetStat(At("t")).size, 0);
  EXPECT_EQ(HostRead("t"), "");
  // Opening with MODE_TRUNCATE_EXISTING and closing at once must be enough to empty the file.
  Fs().Open(At("reopened"), File::MODE_TRUNCATE_EXISTING, File::ACCESS_WO, 0).reset();
  EXPECT_EQ(Fs().GetStat(At("reopened")).size, 0);
  EXPECT_EQ(HostRead("reopened"), "");
}

TEST_P(FilesystemConformance, RenameReplacesUnlessAskedNotTo) {
  HostWrite("a", "A");
  HostWrite("b", "B");
  HostWrite("x", "X");
  HostMakeDir("dir");
  HostWrite("dir/inner", "I");
  HostMakeDir("into");
  if (!Writable()) GTEST_SKIP() << "read-only: renaming is refused (ReadOnlyLayersRefuseEveryChange)";

  Fs().Rename(At("a"), At("c"), 0);
  EXPECT_FALSE(HostExists("a"));
  EXPECT_EQ(HostRead("c"), "A");
  Fs().Rename(At("c"), At("b"), 0);  // replaces
  EXPECT_FALSE(HostExists("c"));
  EXPECT_EQ(HostRead("b"), "A");
  // kRenameNoReplace onto an existing name gives E_EXIST, and both the source and the target keep
  // their content.
  const CaughtError kept = CatchError([&] { Fs().Rename(At("x"), At("b"), Filesystem::kRenameNoReplace); });
  EXPECT_EQ(Error::CodeText(kept.code), "E_EXIST") << kept.full;
  EXPECT_EQ(HostRead("x"), "X");
  EXPECT_EQ(HostRead("b"), "A");
  Fs().Rename(At("x"), At("y"), Filesystem::kRenameNoReplace);  // a free name is fine
  EXPECT_EQ(HostRead("y"), "X");
  // Renaming a directory must carry its content with it.
  Fs().Rename(At("dir"), At("moved"), 0);  // a directory with its contents
  EXPECT_EQ(HostRead("moved/inner"), "I");
  EXPECT_EQ(Names(SortedListing(Fs(), At("moved"))), (std::vector<std::string>{"inner"}));
  Fs().Rename(At("y"), At("into/y"), 0);  // into another directory
  EXPECT_EQ(Fs().GetStat(At("into/y")).size, 1);
  EXPECT_EQ(CatchError([&] { Fs().GetStat(At("y")); }).code, E_NOENT);
}

TEST_P(FilesystemConformance, DeleteRemovesFilesButNotDirectories) {
  HostWrite("f", "x");
  HostMakeDir("d");
  if (!Writable()) GTEST_SKIP() << "read-only: deleting is refused (ReadOnlyLayersRefuseEveryChange)";
  Fs().Delete(At("f"));
  EXPECT_FALSE(HostExists("f"));
  EXPECT_EQ(CatchError([&] { Fs().GetStat(At("f")); }).code, E_NOENT);
  // Only the fact that deleting a directory throws is checked, not its code.
  EXPECT_TRUE(CatchError([&] { Fs().Delete(At("d")); }).thrown);
  EXPECT_TRUE(HostExists("d"));
}

TEST_P(FilesystemConformance, MakeDirAndRemoveDir) {
  HostWrite("file", "x");
  HostMakeDir("full");
  HostWrite("full/f", "x");
  if (!Writable()) GTEST_SKIP() << "read-only: both are refused (ReadOnlyLayersRefuseEveryChange)";
  Fs().MakeDir(At("new"));
  EXPECT_EQ(Fs().GetStat(At("new")).flags, uint32_t{FLAG_DIR});
  EXPECT_TRUE(std::filesystem::is_directory(HostPath("new")));
  Fs().MakeDir(At("new/deeper"));
  EXPECT_EQ(Names(SortedListing(Fs(), At("new"))), (std::vector<std::string>{"deeper"}));
  // MakeDir on an existing name gives E_EXIST, whether that name is a directory or a file.
  EXPECT_EQ(CatchError([&] { Fs().MakeDir(At("new")); }).code, E_EXIST);
  EXPECT_EQ(CatchError([&] { Fs().MakeDir(At("file")); }).code, E_EXIST);
  EXPECT_EQ(CatchError([&] { Fs().RemoveDir(At("full")); }).code, E_NOTEMPTY);
  // "new" still holds "deeper", so it must be removed first, as the next two lines do.
  EXPECT_EQ(CatchError([&] { Fs().RemoveDir(At("new")); }).code, E_NOTEMPTY);
  Fs().RemoveDir(At("new/deeper"));
  Fs().RemoveDir(At("new"));
  EXPECT_FALSE(HostExists("new"));
  EXPECT_EQ(CatchError([&] { Fs().GetStat(At("new")); }).code, E_NOENT);
  EXPECT_TRUE(HostExists("full/f"));
}

TEST_P(FilesystemConformance, TimesAreSetAndReported) {
  HostWrite("f", "x");
  HostWrite("g", "y");
  HostMakeDir("d");
  if (!Writable()) GTEST_SKIP() << "read-only: setting times is refused (ReadOnlyLayersRefuseEveryChange)";
  Fs().SetTimes(At("f"), AccessTime(1000000000), ModifyTime(1100000000));
  Stat stat = Fs().GetStat(At("f"));
  EXPECT_EQ(stat.atime.value, 1000000000);
  EXPECT_EQ(stat.mtime.value, 1100000000);
  // The new mtime reaches the host file, not just the layer's report.
  EXPECT_EQ(HostStat(HostPath("f")).mtime.value, 1100000000);
  const std::vector<Entry> listing = SortedListing(Fs(), At(""));
  // The listing must report the new mtime just as GetStat does.
  const auto listed = std::find_if(listing.begin(), listing.end(), [](const Entry& e) { return e.name == Path(U"f"); });
  ASSERT_NE(listed, listing.end());
  EXPECT_EQ(listed->stat.mtime.value, 1100000000);

  Fs().SetTimes(At("f"), AccessTime(0), ModifyTime(0));  // the epoch is a time like any other
  stat = Fs().GetStat(At("f"));
  EXPECT_EQ(stat.atime.value, 0);
  EXPECT_EQ(stat.mtime.value, 0);

  Fs().SetTimes(At("d"), AccessTime(1200000000), ModifyTime(1300000000));
  EXPECT_EQ(Fs().GetStat(At("d")).mtime.value, 1300000000);

  {
    std::unique_ptr<File> file = Fs().Open(At("g"), File::MODE_OPEN_EXISTING, File::ACCESS_RW, 0);
    // Times set through an open handle; the handle is closed before they are checked.
    file->SetTimes(AccessTime(1400000000), ModifyTime(1500000000));
  }
  stat = Fs().GetStat(At("g"));
  EXPECT_EQ(stat.atime.value, 1400000000);
  EXPECT_EQ(stat.mtime.value, 1500000000);
}

TEST_P(FilesystemConformance, FlagsAreAppliedAndReported) {
  // Starts from 0777, so setting 0 must clear every permission bit.
  HostWrite("f", "x", 0777);
  HostMakeDir("d");
  if (!Writable()) GTEST_SKIP() << "read-only: setting flags is refused (ReadOnlyLayersRefuseEveryChange)";
  // Each flag set is applied over the previous one, and the host mode must follow each time.
  for (const uint32_t flags : {0u, uint32_t{FLAG_WRITE}, uint32_t{FLAG_EXE}, uint32_t{FLAG_WRITE | FLAG_EXE}}) {
    Fs().SetFlags(At("f"), flags);
    EXPECT_EQ(Stat::FlagsText(Fs().GetStat(At("f")).flags), Stat::FlagsText(flags));
    EXPECT_EQ(Stat::FlagsText(HostStat(HostPath("f")).flags), Stat::FlagsText(flags));
  }
  // Flags of 0 on a directory leave it a directory that can still be listed.
  Fs().SetFlags(At("d"), 0);
  EXPECT_EQ(Fs().GetStat(At("d")).flags, uint32_t{FLAG_DIR});
  EXPECT_TRUE(Fs().ReadDir(At("d")).empty());
}

TEST_P(FilesystemConformance, ReadOnlyLayersRefuseEveryChange) {
  if (Writable()) GTEST_SKIP() << "writable: each change has its own test";
  HostWrite("f", "content");
  HostMakeDir("d");
  HostWrite("d/inner", "x");
  // Text of the host tree before the attempts; every refusal must leave it unchanged, mtimes
  // included.
  const std::string before = HostTree();
  const struct {
    const char* what;
    std::function<void(Filesystem&)> call;
  } changes[] = {
      {"MakeDir", [&](Filesystem& fs) { fs.MakeDir(At("new")); }},
      {"MakeDir existing", [&](Filesystem& fs) { fs.MakeDir(At("d")); }},
      {"RemoveDir", [&](Filesystem& fs) { fs.RemoveDir(At("d")); }},
      {"Delete", [&](Filesystem& fs) { fs.Delete(At("f")); }},
      {"Rename", [&](Filesystem& fs) { fs.Rename(At("f"), At("g"), 0); }},
      {"Rename no-replace", [&](Filesystem& fs) { fs.Rename(At("f"), At("d/inner"), Filesystem::kRenameNoReplace); }},
      {"SetTimes", [&](Filesystem& fs) { fs.SetTimes(At("f"), AccessTime(1), ModifyTime(2)); }},
      {"SetFlags", [&](Filesystem& fs) { fs.SetFlags(At("f"), FLAG_WRITE | FLAG_EXE); }},
      {"Open to write", [&](Filesystem& fs) { fs.Open(At("f"), File::MODE_OPEN_EXISTING, File::ACCESS_WO, 0); }},
      {"Open to truncate", [&](Filesystem& fs) { fs.Open(At("f"), File::MODE_TRUNCATE_EXISTING, File::ACCESS_RO, 0); }},
      {"create", [&](Filesystem& fs) { fs.Open(At("new"), File::MODE_CREATE_NEW, File::ACCESS_RW, 0); }},
      {"open always", [&](Filesystem& fs) { fs.Open(At("new"), File::MODE_OPEN_ALWAYS, File::ACCESS_RO, 0); }},
  };
  for (const auto& c : changes) {
    const CaughtError caught = CatchError([&] { c.call(Fs()); });
    EXPECT_EQ(Error::CodeText(caught.code), "E_ACCES") << c.what << ": " << caught.full;
  }
  EXPECT_EQ(HostTree(), before);
}

}  // namespace OST::testutil
