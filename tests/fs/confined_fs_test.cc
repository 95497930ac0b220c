// ConfinedFilesystem over a real directory: every operation works beneath
// the root, and symbolic links are followed only to places inside it. Each
// test runs twice: resolving with openat2, and the way a kernel without it
// resolves (open without side effects, check where the object lies).
#include "fs/confined_fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "util/catch_error.h"
#include "util/process.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testutil::CatchError;
using testutil::ReadHostFile;

// Collects each entry's name as a string and sorts the result, so listings compare equal whatever
// order ReadDir returns them in.
std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name.ToString());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads 256 bytes at a time until ReadAny returns zero or less, so a short file takes one read
// that returns data and one more that ends the loop.
std::string ReadAll(File& file) {
  std::string text;
  char buffer[256];
  for (int64_t n; (n = file.ReadAny(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Uses lstat, so a symbolic link is described itself, not its target; a failed call records a test
// failure naming the path and returns an all-zero stat.
struct stat HostStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The share is <temp>/share; <temp>/outside holds what links must not reach.
class ConfinedTest : public ::testing::TestWithParam<bool> {
 protected:
  // Builds the fixture tree. The share holds f with "inside" (6 bytes), d/g and the links below;
  // outside holds secret and the directory sub.
  ConfinedTest() : share_(temp_.path() + "/share"), outside_(temp_.path() + "/outside") {
    std::filesystem::create_directories(share_ + "/d");
    std::filesystem::create_directories(outside_ + "/sub");
    temp_.WriteFile("share/f", "inside");
    temp_.WriteFile("share/d/g", "g");
    temp_.WriteFile("outside/secret", "secret");
    const std::pair<const char*, std::string> links[] = {
        {"in_rel", "f"},
        {"in_abs", share_ + "/f"},
        {"dir_in", "d"},
        {"self", "."},
        {"self_abs", share_},
        {"chain", outside_ + "/back"},  // leaves the share and comes back
        {"out_file", outside_ + "/secret"},
        {"out_rel", "../outside/secret"},
        {"out_dir", outside_},
        {"up", ".."},
        {"dangling_out", outside_ + "/nothing"},
        {"dangling_in", "nothing"},
    };
    // Relative targets such as "f" or "../outside/secret" resolve against the share directory,
    // because each link lies directly in it.
    for (const auto& [name, target] : links) std::filesystem::create_symlink(target, share_ + "/" + name);
    // Makes "chain" a two-step link: share/chain leads to outside/back, which leads to share/f, so
    // the object finally reached lies inside.
    std::filesystem::create_symlink(share_ + "/f", outside_ + "/back");
  }

  // Builds a fresh filesystem on each call; the test parameter goes to the second constructor
  // argument, and per the suite names below, true means checked resolution and false means
  // openat2.
  ConfinedFilesystem Fs() const { return ConfinedFilesystem(Path::FromUtf8(share_), GetParam()); }
  std::string Share(const std::string& name) const { return share_ + "/" + name; }
  std::string Outside(const std::string& name) const { return outside_ + "/" + name; }

  testutil::TempDir temp_;
  const std::string share_;
  const std::string outside_;
};

// Appends "Checked" or "Openat2" to each test name, so a failure shows which resolution mode
// broke.
INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Checked" : "Openat2"; });

TEST_P(ConfinedTest, ListingLeavesOutLinksThatLeadOutside) {
  ConfinedFilesystem fs = Fs();
  // The listing leaves out every link that leads outside, and also both dangling links, even
  // dangling_in, whose missing target would lie inside.
  EXPECT_EQ(Names(fs.ReadDir(Path())),
            (std::vector<std::string>{"chain", "d", "dir_in", "f", "in_abs", "in_rel", "self", "self_abs"}));
  // A link to the share root is the root again, one level down.
  EXPECT_EQ(Names(fs.ReadDir(U"self")), Names(fs.ReadDir(Path())));
  // Follows two links in a row: the absolute link to the share, then dir_in to d, whose only entry
  // is g.
  EXPECT_EQ(Names(fs.ReadDir(U"self_abs/dir_in")), std::vector<std::string>{"g"});
  for (const Entry& e : fs.ReadDir(Path())) {
    const bool dir =
        e.name == Path(U"d") || e.name == Path(U"dir_in") || e.name == Path(U"self") || e.name == Path(U"self_abs");
    // The flags are compared with ==, so a directory entry must carry FLAG_DIR and no other flag.
    EXPECT_EQ(e.stat.flags == FLAG_DIR, dir) << e.name.ToString();
    if (!dir) {
      // Each non-directory entry left is f or a link that ends at f, so 6 is the length of
      // "inside".
      EXPECT_EQ(e.stat.size, 6) << e.name.ToString() << " is shown as its target";
    }
  }
}

TEST_P(ConfinedTest, LinksAreFollowedOnlyToPlacesInside) {
  struct Case {
    const char* path;
    bool allowed;
  };
  // Each allowed path must end at share/f, because the open below expects the text "inside".
  const Case cases[] = {
      {"in_rel", true},
      {"in_abs", true},
      {"chain", true},
      {"self/f", true},
      {"self_abs/f", true},
      {"out_file", false},
      {"out_rel", false},
      {"out_dir/secret", false},
      {"up/outside/secret", false},
      // Out through ".." and in again: what is reached lies inside.
      {"up/share/f", true},
  };
  // One filesystem object serves all the cases, so refusing one case must not affect the next.
  ConfinedFilesystem fs = Fs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Path path = Path::FromUtf8(c.path);
    // CatchError records whether the call threw, together with its code, text and detail pairs.
    const auto stat = CatchError([&] { fs.GetStat(path); });
    const auto open = CatchError([&] {
      std::unique_ptr<File> file = fs.Open(path, File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
      EXPECT_EQ(ReadAll(*file), "inside");
    });
    if (c.allowed) {
      EXPECT_FALSE(stat.thrown) << stat.full;
      EXPECT_FALSE(open.thrown) << open.full;
      continue;
    }
    // GetStat and Open must fail in the same way. The last detail is the host path of the name as
    // requested, not of its target; for example "out_rel" reports <share>/out_rel.
    for (const auto& caught : {stat, open}) {
      EXPECT_EQ(caught.code, E_ACCES) << caught.full;
      EXPECT_EQ(caught.text, "Path leads outside the shared directory");
      EXPECT_EQ(caught.details.back(), std::make_pair(std::string("path"), Share(c.path)));
    }
  }
}

TEST_P(ConfinedTest, NoChangeReachesThroughALinkThatLeadsOutside) {
  ConfinedFilesystem fs = Fs();
  // Taken before any change is tried, so the mode and mtime compared at the end show whether any
  // change got through.
  const struct stat before = HostStat(Outside("secret"));
  using Change = std::function<void()>;
  // Every change must be refused with E_ACCES. "rename in" tries to move f out of the share, and
  // "list" tries to read the share's parent.
  const std::pair<const char*, Change> changes[] = {
      {"create through a dangling link",
       [&] { fs.Open(U"dangling_out", File::MODE_OPEN_ALWAYS, File::ACCESS_WO, FLAG_WRITE); }},
      {"create in a linked directory",
       [&] { fs.Open(U"out_dir/new", File::MODE_CREATE_NEW, File::ACCESS_WO, FLAG_WRITE); }},
      {"truncate", [&] { fs.Open(U"out_file", File::MODE_TRUNCATE_EXISTING, File::ACCESS_WO, 0); }},
      {"write", [&] { fs.Open(U"out_rel", File::MODE_OPEN_EXISTING, File::ACCESS_RW, 0); }},
      {"mkdir", [&] { fs.MakeDir(U"out_dir/newdir"); }},
      {"rmdir", [&] { fs.RemoveDir(U"out_dir/sub"); }},
      {"delete", [&] { fs.Delete(U"out_dir/secret"); }},
      {"rename out", [&] { fs.Rename(U"out_dir/secret", U"stolen", 0); }},
      {"rename in", [&] { fs.Rename(U"f", U"out_dir/planted", 0); }},
      {"set times", [&] { fs.SetTimes(U"out_file", AccessTime(1), ModifyTime(2)); }},
      {"set flags", [&] { fs.SetFlags(U"out_file", FLAG_WRITE | FLAG_EXE); }},
      {"list", [&] { fs.ReadDir(U"up"); }},
  };
  for (const auto& [what, change] : changes) {
    const auto caught = CatchError(change);
    EXPECT_EQ(caught.code, E_ACCES) << what << ": " << caught.full;
    EXPECT_EQ(caught.text, "Path leads outside the shared directory") << what;
  }
  // Checks the outside tree: same contents, mode and mtime for secret; exactly back, secret and
  // sub remain (nothing created, removed or planted); and f was neither moved nor replaced.
  const struct stat after = HostStat(Outside("secret"));
  EXPECT_EQ(ReadHostFile(Outside("secret")), "secret");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  std::vector<std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(outside_)) outside.push_back(entry.path().filename());
  EXPECT_THAT(outside, UnorderedElementsAreArray({"back", "secret", "sub"}));
  EXPECT_TRUE(std::filesystem::exists(Share("f")));
  EXPECT_FALSE(std::filesystem::exists(Share("stolen")));
}

// Delete and Rename act on the link itself when it is the last component: the link to secret goes
// and secret stays. The moved out_dir link still points outside, so resolving through it is still
// refused.
TEST_P(ConfinedTest, TheLastComponentOfARemovalIsTheLinkItself) {
  ConfinedFilesystem fs = Fs();
  fs.Delete(U"out_file");
  EXPECT_FALSE(std::filesystem::is_symlink(Share("out_file")));
  EXPECT_EQ(ReadHostFile(Outside("secret")), "secret");
  fs.Rename(U"out_dir", U"d/moved", 0);
  EXPECT_TRUE(std::filesystem::is_symlink(Share("d/moved")));
  EXPECT_EQ(CatchError([&] { fs.GetStat(U"d/moved/secret"); }).code, E_ACCES);
}

// Creating through dangling links whose targets lie inside makes the target. dangling_twice leads
// to dangling_in, which leads to share/nothing, so that file is created.
TEST_P(ConfinedTest, CreatingThroughALinkInsideMakesTheTarget) {
  std::filesystem::create_symlink(share_ + "/d/abs_target", Share("dangling_abs"));
  std::filesystem::create_symlink("dangling_in", Share("dangling_twice"));
  ConfinedFilesystem fs = Fs();
  fs.Open(U"dangling_twice", File::MODE_OPEN_ALWAYS, File::ACCESS_WO, FLAG_WRITE)->Write("made", 4);
  EXPECT_EQ(ReadHostFile(Share("nothing")), "made");
  fs.Open(U"dangling_abs", File::MODE_CREATE_ALWAYS, File::ACCESS_WO, FLAG_WRITE)->Write("abs", 3);
  EXPECT_EQ(ReadHostFile(Share("d/abs_target")), "abs");
}

TEST_P(ConfinedTest, EveryOperationWorksBeneathTheRoot) {
  ConfinedFilesystem fs = Fs();
  EXPECT_EQ(fs.GetStat(Path()).flags, FLAG_DIR);
  EXPECT_EQ(fs.GetStat(U"d/g").size, 1);
  fs.MakeDir(U"d/sub");
  EXPECT_TRUE(std::filesystem::is_directory(Share("d/sub")));
  {
    std::unique_ptr<File> file = fs.Open(U"d/sub/new", File::MODE_CREATE_NEW, File::ACCESS_RW, FLAG_WRITE);
    file->Write("abc", 3);
  }
  EXPECT_EQ(ReadHostFile(Share("d/sub/new")), "abc");
  // Creating with FLAG_WRITE leaves only the owner write bit set among the three write bits.
  EXPECT_EQ(HostStat(Share("d/sub/new")).st_mode & 0222, 0200u);
  // MODE_CREATE_NEW on an existing file fails with E_EXIST rather than opening it.
  EXPECT_EQ(CatchError([&] { fs.Open(U"d/sub/new", File::MODE_CREATE_NEW, File::ACCESS_RW, 0); }).code, E_EXIST);
  {
    // Truncating first means writing "z" leaves just "z", not "zbc".
    std::unique_ptr<File> file = fs.Open(U"d/sub/new", File::MODE_TRUNCATE_EXISTING, File::ACCESS_RW, 0);
    file->Write("z", 1);
  }
  EXPECT_EQ(ReadHostFile(Share("d/sub/new")), "z");
  // The times are whole seconds: AccessTime(1000) becomes st_atime 1000.
  fs.SetTimes(U"d/sub/new", AccessTime(1000), ModifyTime(2000));
  EXPECT_EQ(HostStat(Share("d/sub/new")).st_atime, 1000);
  EXPECT_EQ(HostStat(Share("d/sub/new")).st_mtime, 2000);
  fs.SetFlags(U"d/sub/new", FLAG_EXE);
  // FLAG_EXE without FLAG_WRITE gives 0555: read and execute for all, write for none.
  EXPECT_EQ(HostStat(Share("d/sub/new")).st_mode & 07777, 0555u);
  ASSERT_EQ(chmod(Share("f").c_str(), 0444), 0);
  // Starting from 0444, FLAG_WRITE alone gives 0644: the owner gains write, and no execute bit is
  // added.
  fs.SetFlags(U"in_rel", FLAG_WRITE);  // through a link inside: the target changes
  EXPECT_EQ(HostStat(Share("f")).st_mode & 07777, 0644u);

  // With kRenameNoReplace, an existing destination fails with E_EXIST, and f keeps its contents.
  const auto exists = CatchError([&] { fs.Rename(U"d/sub/new", U"f", Filesystem::kRenameNoReplace); });
  EXPECT_EQ(exists.code, E_EXIST) << exists.full;
  EXPECT_EQ(ReadHostFile(Share("f")), "inside");
  fs.Rename(U"d/sub/new", U"moved", Filesystem::kRenameNoReplace);
  EXPECT_EQ(ReadHostFile(Share("moved")), "z");
  // Flags 0 allow the rename to replace the existing f.
  fs.Rename(U"moved", U"f", 0);
  EXPECT_EQ(ReadHostFile(Share("f")), "z");
  fs.Delete(U"f");
  fs.RemoveDir(U"d/sub");
  EXPECT_FALSE(std::filesystem::exists(Share("f")));
  EXPECT_FALSE(std::filesystem::exists(Share("d/sub")));
  EXPECT_EQ(Names(fs.ReadDir(U"d")), std::vector<std::string>{"g"});
}

TEST_P(ConfinedTest, ErrorsAreThoseOfTheHostFiles) {
  ConfinedFilesystem fs = Fs();
  struct Case {
    const char* what;
    std::function<void()> call;
    uint32_t code;
    const char* text;
    std::string path;
  };
  // The FIFO is made directly on the host, so only the filesystem's own handling stands between it
  // and an open.
  ASSERT_EQ(mkfifo(Share("fifo").c_str(), 0644), 0);
  // The list case shows that listing a plain file reports E_NOENT, not a "not a directory" error.
  const Case cases[] = {
      {"stat", [&] { fs.GetStat(U"missing"); }, E_NOENT, "Could not get file stat", Share("missing")},
      {"list", [&] { fs.ReadDir(U"f"); }, E_NOENT, "Could not open directory", Share("f")},
      {"open", [&] { fs.Open(U"missing", File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0); }, E_NOENT,
       "Could not open file", Share("missing")},
      {"fifo read", [&] { fs.Open(U"fifo", File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0); }, E_ACCES,
       "FIFO is blacklisted", Share("fifo")},
      {"fifo write", [&] { fs.Open(U"fifo", File::MODE_OPEN_EXISTING, File::ACCESS_WO, 0); }, E_ACCES,
       "FIFO is blacklisted", Share("fifo")},
      {"mkdir", [&] { fs.MakeDir(U"d"); }, E_EXIST, "Could not create directory", Share("d")},
      {"rmdir", [&] { fs.RemoveDir(U"d"); }, E_NOTEMPTY, "Could not delete directory", Share("d")},
      {"delete", [&] { fs.Delete(U"missing"); }, E_NOENT, "Could not delete file", Share("missing")},
  };
  for (const Case& c : cases) {
    const auto caught = CatchError(c.call);
    EXPECT_EQ(caught.code, c.code) << c.what << ": " << caught.full;
    EXPECT_EQ(caught.text, c.text) << c.what;
    ASSERT_FALSE(caught.details.empty()) << c.what;
    // The path is normally the last detail; when "flags" comes last, the path is the detail before
    // it.
    EXPECT_EQ(caught.details.back().first == "flags" ? caught.details[caught.details.size() - 2].second
                                                     : caught.details.back().second,
              c.path)
        << c.what;
  }
  // The FIFO is hidden from listings as well as refused on open.
  EXPECT_THAT(Names(fs.ReadDir(Path())), ::testing::Not(::testing::Contains("fifo")));

  // Constructing over a root that does not exist does not throw; the error appears on the first
  // operation, as E_NOENT from GetStat.
  ConfinedFilesystem missing(Path::FromUtf8(temp_.path() + "/none"), GetParam());
  const auto caught = CatchError([&] { missing.GetStat(Path()); });
  EXPECT_EQ(caught.code, E_NOENT);
  EXPECT_EQ(caught.text, "Could not get file stat");
}

}  // namespace
}  // namespace OST
