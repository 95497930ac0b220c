// The remote filesystem proxy's directory cache and requests against a peer
// played by the test: which listings are fetched and when, what a change
// drops from the cache, how failures of the peer and of the channel reach
// the caller, and the invalidators that open files hold.
#include "remote/fs_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/serialize.h"
#include "io/string_writer.h"
#include "remote/messages.h"
#include "remote/remote_test_util.h"
#include "remote/scripted_channel.h"
#include "util/catch_error.h"

namespace OST {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testutil::CatchError;
using testutil::ScriptedChannel;
using testutil::ScriptedRequest;

Entry FileEntry(const char32_t* name, int64_t size) {
  return Entry(Path(name), Stat(FLAG_WRITE, size, AccessTime(10), ModifyTime(20), ChangeTime(30)));
}
Entry DirEntry(const char32_t* name) {
  return Entry(Path(name), Stat(FLAG_DIR, 0, AccessTime(1), ModifyTime(2), ChangeTime(3)));
}

template <typename T>
std::string Value(const T& v) {
  std::string bytes;
  StringWriter writer(bytes);
  Serializer::Store(writer, v);
  return bytes;
}

class FsProxyTest : public ::testing::Test {
 protected:
  FsProxyTest() {
    dirs_[Path()] = {DirEntry(U"a"), DirEntry(U"b"), DirEntry(U"c")};
    dirs_[Path(U"a")] = {FileEntry(U"x", 5), FileEntry(U"y", 7), DirEntry(U"d")};
    dirs_[Path(U"a/d")] = {DirEntry(U"e")};
    dirs_[Path(U"a/d/e")] = {};
    dirs_[Path(U"b")] = {};
    dirs_[Path(U"c")] = {FileEntry(U"z", 1)};
    // The peer: listings from dirs_, every other request answered with
    // success, or with `refusal_` when set.
    channel_.answer = [this](const ScriptedRequest& r) {
      if (r.type == FS_READ_DIR) {
        auto found = dirs_.find(r.path);
        if (found == dirs_.end()) {
          channel_.Queue(testutil::ListingErrorReplyBytes(
              r.path, Error(E_NOENT, "No such directory").Add("path", r.path.ToString())));
        } else {
          channel_.Queue(testutil::ListingReplyBytes(r.path, found->second));
        }
        return;
      }
      if (refusal_) {
        const Error refused = Error(refusal_, "Refused by the peer").Add("path", r.path.ToString());
        channel_.Queue(testutil::StatusReplyBytes(r.type, r.tag, &refused));
      } else {
        channel_.Queue(testutil::StatusReplyBytes(r.type, r.tag));
      }
    };
  }

  // The directories listed since the last call, in order.
  std::vector<std::string> Listed() {
    std::vector<std::string> dirs;
    for (const ScriptedRequest& r : channel_.TakeRequests()) {
      if (r.type == FS_READ_DIR) {
        EXPECT_EQ(r.tag, 0u) << "a listing request carries data 0";
        dirs.push_back(r.path.ToString());
      }
    }
    return dirs;
  }

  // Fetches the listing of every one of `dirs` into the cache.
  void Cache(const std::vector<Path>& dirs) {
    for (const Path& dir : dirs) CatchError([&] { proxy_.DoReadDir(channel_, dir); });
    channel_.TakeRequests();
  }

  // Which of `dirs` are fetched again by a ReadDir now.
  std::set<std::string> Refetched(const std::vector<Path>& dirs) {
    for (const Path& dir : dirs) CatchError([&] { proxy_.DoReadDir(channel_, dir); });
    const std::vector<std::string> listed = Listed();
    return std::set<std::string>(listed.begin(), listed.end());
  }

  ScriptedChannel channel_{ScriptedChannel::FILESYSTEM_CHANNEL};
  std::map<Path, std::vector<Entry>> dirs_;  // the peer's tree
  uint32_t refusal_ = E_OK;
  UnixTime now_{2000000};
  FastRemoteFilesystemProxy proxy_{[this] { return now_; }};
};

TEST_F(FsProxyTest, TheRootIsADirectoryKnownWithoutAnyMessage) {
  const int64_t before = CurrentTime().value;
  FastRemoteFilesystemProxy fresh;
  const Stat root = fresh.DoGetStat(channel_, Path());
  EXPECT_EQ(root.flags, uint32_t{FLAG_DIR});
  EXPECT_EQ(root.size, 0);
  EXPECT_GE(root.mtime.value, before);
  EXPECT_LE(root.mtime.value, CurrentTime().value);
  EXPECT_EQ(root.atime.value, root.mtime.value);
  EXPECT_EQ(root.ctime.value, root.mtime.value);
  EXPECT_EQ(channel_.Flushes(), 0);
  EXPECT_EQ(channel_.Unflushed(), 0u);
}

// The volume root asks every mounted peer for its root's stat; a request
// that holds the proxy while its peer does not answer must not hold that up.
TEST_F(FsProxyTest, TheRootsStatDoesNotWaitForARequestInFlight) {
  std::future<Stat> root;  // outlives the request, so the call may finish late
  std::future_status whileBusy = std::future_status::deferred;
  channel_.answer = [&](const ScriptedRequest& r) {
    // Called while the proxy sends the request, before it reads the reply.
    root = std::async(std::launch::async, [&] { return proxy_.DoGetStat(channel_, Path()); });
    whileBusy = root.wait_for(std::chrono::seconds(5));
    channel_.Queue(testutil::StatusReplyBytes(r.type, r.tag));
  };
  proxy_.DoMakeDir(channel_, Path(U"a/new"));
  EXPECT_EQ(whileBusy, std::future_status::ready);
  EXPECT_EQ(root.get().flags, uint32_t{FLAG_DIR});
}

// One listing answers the Stat of every name in its directory and the
// directory's own listing, for 16 seconds.
TEST_F(FsProxyTest, OneListingAnswersEveryStatInItsDirectoryForSixteenSeconds) {
  EXPECT_EQ(proxy_.DoGetStat(channel_, Path(U"a/x")).size, 5);
  EXPECT_THAT(Listed(), ElementsAre("a"));
  EXPECT_EQ(proxy_.DoGetStat(channel_, Path(U"a/y")).size, 7);
  EXPECT_EQ(proxy_.DoGetStat(channel_, Path(U"a/d")).flags, uint32_t{FLAG_DIR});
  EXPECT_EQ(proxy_.DoReadDir(channel_, Path(U"a")).size(), 3u);
  const auto missing = CatchError([&] { proxy_.DoGetStat(channel_, Path(U"a/none")); });
  EXPECT_EQ(missing.code, E_NOENT);
  EXPECT_EQ(missing.text, "File not found");
  EXPECT_THAT(missing.details, ElementsAre(Pair("name", "none")));
  EXPECT_THAT(Listed(), IsEmpty());

  now_.value += 16;
  proxy_.DoGetStat(channel_, Path(U"a/x"));
  EXPECT_THAT(Listed(), IsEmpty()) << "held at 16 seconds";
  now_.value += 1;
  proxy_.DoGetStat(channel_, Path(U"a/x"));
  EXPECT_THAT(Listed(), ElementsAre("a")) << "fetched again at 17 seconds";
}

TEST_F(FsProxyTest, AFailedListingFailsAgainWithoutARequestUntilItExpires) {
  const auto first = CatchError([&] { proxy_.DoReadDir(channel_, Path(U"gone")); });
  EXPECT_EQ(first.code, E_NOENT);
  EXPECT_EQ(first.text, "No such directory");
  EXPECT_THAT(first.details, ElementsAre(Pair("key", "gone"))) << "the peer's details stay behind";
  EXPECT_THAT(Listed(), ElementsAre("gone"));

  EXPECT_EQ(CatchError([&] { proxy_.DoGetStat(channel_, Path(U"gone/f")); }).text, "No such directory");
  EXPECT_EQ(CatchError([&] { proxy_.DoReadDir(channel_, Path(U"gone")); }).code, E_NOENT);
  EXPECT_THAT(Listed(), IsEmpty());

  dirs_[Path(U"gone")] = {FileEntry(U"f", 3)};
  now_.value += 17;
  EXPECT_EQ(proxy_.DoGetStat(channel_, Path(U"gone/f")).size, 3);
  EXPECT_THAT(Listed(), ElementsAre("gone"));
}

// A directory made, removed or renamed drops the listings of its parent
// (both parents for a rename), its own and those below it (a failed listing
// of a name that now exists included); a change to a file updates the
// parent's listing in place, unless its outcome cannot be told from here.
// Nothing else is fetched again.
TEST_F(FsProxyTest, ChangesDropOnlyTheListingsTheyCannotUpdate) {
  const std::vector<Path> cached = {Path(),       Path(U"a"),     Path(U"b"),   Path(U"c"),
                                    Path(U"a/d"), Path(U"a/d/e"), Path(U"a/n"), Path(U"b/y")};
  const struct {
    std::string name;
    std::function<void(FastRemoteFilesystemProxy&, Stream&)> change;
    std::set<std::string> dropped;
  } cases[] = {
      {"MakeDir", [](auto& p, auto& s) { p.DoMakeDir(s, Path(U"a/n")); }, {"a", "a/n"}},
      {"RemoveDir", [](auto& p, auto& s) { p.DoRemoveDir(s, Path(U"a/d")); }, {"a", "a/d", "a/d/e"}},
      {"Rename file", [](auto& p, auto& s) { p.DoRename(s, Path(U"a/x"), Path(U"c/x"), 0); }, {"a", "c"}},
      {"Rename directory",
       [](auto& p, auto& s) { p.DoRename(s, Path(U"a/d"), Path(U"b/y"), 0); },
       {"a", "b", "a/d", "a/d/e", "b/y"}},
      {"Delete", [](auto& p, auto& s) { p.DoDelete(s, Path(U"a/x")); }, {}},
      {"SetTimes", [](auto& p, auto& s) { p.DoSetTimes(s, Path(U"c/z"), AccessTime(1), ModifyTime(2)); }, {}},
      {"SetTimes of the root", [](auto& p, auto& s) { p.DoSetTimes(s, Path(), AccessTime(1), ModifyTime(2)); }, {}},
      {"SetFlags", [](auto& p, auto& s) { p.DoSetFlags(s, Path(U"a/y"), FLAG_EXE); }, {}},
      {"Delete in a failed listing", [](auto& p, auto& s) { p.DoDelete(s, Path(U"b/y/q")); }, {"b/y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FastRemoteFilesystemProxy proxy;
    for (const Path& dir : cached) CatchError([&] { proxy.DoReadDir(channel_, dir); });
    channel_.TakeRequests();
    c.change(proxy, channel_);
    for (const Path& dir : cached) CatchError([&] { proxy.DoReadDir(channel_, dir); });
    const std::vector<std::string> listed = Listed();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), c.dropped);
  }
}

// What every open mode does to the cached listing of the parent, for a name
// the listing holds (x, 5 bytes) and one it lacks (w): the entry as it is
// afterwards, or "dropped" when the listing had to go.
TEST_F(FsProxyTest, OpensUpdateTheParentsListing) {
  const struct {
    File::Mode mode;
    File::Access access;
    std::string existing;  // x afterwards
    std::string missing;   // w afterwards
  } cases[] = {
      {File::MODE_OPEN_EXISTING, File::ACCESS_RO, "FILE_rw 5", "absent"},
      {File::MODE_OPEN_EXISTING, File::ACCESS_RW, "FILE_rw 5", "absent"},
      {File::MODE_TRUNCATE_EXISTING, File::ACCESS_WO, "FILE_rw 0", "dropped"},
      {File::MODE_OPEN_ALWAYS, File::ACCESS_RW, "FILE_rw 5", "dropped"},
      {File::MODE_CREATE_ALWAYS, File::ACCESS_WO, "FILE_rw 0", "FILE_rox 0"},
      {File::MODE_CREATE_NEW, File::ACCESS_RW, "FILE_rox 0", "FILE_rox 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(File::ModeText(c.mode) + " " + File::AccessText(c.access));
    for (const char32_t* name : {U"a/x", U"a/w"}) {
      FastRemoteFilesystemProxy proxy;
      proxy.DoReadDir(channel_, Path(U"a"));
      channel_.TakeRequests();
      proxy.DoOpen(channel_, Path(name), c.mode, c.access, FLAG_EXE, SlotId(2));
      const std::vector<Entry> listing = proxy.DoReadDir(channel_, Path(U"a"));
      std::string shown = "absent";
      if (!Listed().empty()) {
        shown = "dropped";
      } else {
        for (const Entry& e : listing)
          if (e.name == Path(name).Last()) shown = ToString(e.stat);
      }
      EXPECT_EQ(shown, name == std::u32string_view(U"a/x") ? c.existing : c.missing) << ToString(Path(name));
    }
  }
}

// A MODE_OPEN_ALWAYS open of a name the listing lacks, by an opener that
// learns the size (as FastRemoteFilesystemProxy3::Open does): the listing
// stays, and takes the entry with that size, so that creating files one
// after the other never fetches their directory again. Without a size it
// is dropped, as before; for a listed name nothing is wanted.
TEST_F(FsProxyTest, OpeningAlwaysANameTheListingLacksKeepsTheListingWhenTheSizeIsLearnt) {
  Cache({Path(U"a")});
  for (int i = 0; i < 20; ++i) {
    const Path name = Path::FromUtf8("new" + std::to_string(i));
    const Path path = Path(U"a").Join(name);
    bool sizeWanted = false;
    proxy_.DoOpen(channel_, path, File::MODE_OPEN_ALWAYS, File::ACCESS_WO, FLAG_WRITE, SlotId(2), &sizeWanted);
    ASSERT_TRUE(sizeWanted) << i;
    proxy_.UpdateEntry(path, EntryChange::OpenedWithSize(FLAG_WRITE, i));
    const Stat stat = proxy_.DoGetStat(channel_, path);
    EXPECT_EQ(stat.size, i);
    EXPECT_EQ(stat.flags, FLAG_WRITE);
  }
  EXPECT_THAT(Listed(), IsEmpty()) << "the listing was never fetched again";
  EXPECT_EQ(proxy_.DoReadDir(channel_, Path(U"a")).size(), 23u);

  bool sizeWanted = true;
  proxy_.DoOpen(channel_, Path(U"a/x"), File::MODE_OPEN_ALWAYS, File::ACCESS_RW, 0, SlotId(2), &sizeWanted);
  EXPECT_FALSE(sizeWanted) << "a listed name keeps its entry";
  proxy_.DoOpen(channel_, Path(U"a/w"), File::MODE_OPEN_ALWAYS, File::ACCESS_RW, 0, SlotId(2), &sizeWanted);
  proxy_.UpdateEntry(Path(U"a/w"), EntryChange::Unknown());
  proxy_.DoReadDir(channel_, Path(U"a"));
  EXPECT_THAT(Listed(), ElementsAre("a")) << "a size that could not be learnt drops the listing";
}

// The changes an open file reports, applied to the entry of a file of 10
// bytes; times this node cannot know are taken from its clock.
TEST(EntryChangeTest, AppliesWhatItCanTellAndRefusesTheRest) {
  const Stat file(FLAG_WRITE, 10, AccessTime(1), ModifyTime(2), ChangeTime(3));
  const Stat dir(FLAG_DIR, 4096, AccessTime(1), ModifyTime(2), ChangeTime(3));
  const int64_t now = 500;
  const struct {
    std::string name;
    EntryChange change;
    std::optional<Stat> before;
    bool told;
    std::optional<Stat> after;
  } cases[] = {
      {"write inside", EntryChange::Written(2, File::ORIGIN_SET, 3), file, true,
       Stat(FLAG_WRITE, 10, AccessTime(1), ModifyTime(now), ChangeTime(now))},
      {"write past the end", EntryChange::Written(8, File::ORIGIN_SET, 5), file, true,
       Stat(FLAG_WRITE, 13, AccessTime(1), ModifyTime(now), ChangeTime(now))},
      {"write of nothing", EntryChange::Written(50, File::ORIGIN_SET, 0), file, true, file},
      {"write at the peer's position", EntryChange::Written(0, File::ORIGIN_CUR, 5), file, false, {}},
      {"write at the end", EntryChange::Written(0, File::ORIGIN_END, 5), file, false, {}},
      {"write to a name not listed", EntryChange::Written(0, File::ORIGIN_SET, 5), std::nullopt, false, {}},
      {"truncate", EntryChange::Truncated(4), file, true,
       Stat(FLAG_WRITE, 4, AccessTime(1), ModifyTime(now), ChangeTime(now))},
      {"truncate a directory", EntryChange::Truncated(4), dir, false, {}},
      {"times", EntryChange::TimesSet(AccessTime(70), ModifyTime(80)), file, true,
       Stat(FLAG_WRITE, 10, AccessTime(70), ModifyTime(80), ChangeTime(now))},
      {"flags", EntryChange::FlagsSet(FLAG_EXE | FLAG_DIR), file, true,
       Stat(FLAG_EXE, 10, AccessTime(1), ModifyTime(2), ChangeTime(now))},
      {"flags of a directory", EntryChange::FlagsSet(0), dir, true,
       Stat(FLAG_DIR, 4096, AccessTime(1), ModifyTime(2), ChangeTime(now))},
      {"flags of a name not listed", EntryChange::FlagsSet(0), std::nullopt, false, {}},
      {"delete", EntryChange::Deleted(), file, true, std::nullopt},
      {"delete a name not listed", EntryChange::Deleted(), std::nullopt, true, std::nullopt},
      {"create with directory flags", EntryChange::Opened(File::MODE_CREATE_NEW, FLAG_DIR), std::nullopt, false, {}},
      {"open a directory", EntryChange::Opened(File::MODE_OPEN_EXISTING, 0), dir, false, {}},
      {"opened always, not listed", EntryChange::OpenedWithSize(FLAG_WRITE | FLAG_DIR, 0), std::nullopt, false, {}},
      {"opened always, created", EntryChange::OpenedWithSize(FLAG_WRITE, 0), std::nullopt, true,
       Stat(FLAG_WRITE, 0, AccessTime(now), ModifyTime(now), ChangeTime(now))},
      {"opened always, made by someone else", EntryChange::OpenedWithSize(FLAG_EXE, 42), std::nullopt, true,
       Stat(FLAG_EXE, 42, AccessTime(now), ModifyTime(now), ChangeTime(now))},
      {"opened always, listed meanwhile", EntryChange::OpenedWithSize(0, 10), file, true, file},
      {"opened always, a directory", EntryChange::OpenedWithSize(0, 0), dir, false, {}},
      {"unknown", EntryChange::Unknown(), file, false, {}},
  };
  for (const auto& c : cases) {
    std::optional<Stat> stat = c.before;
    EXPECT_EQ(c.change.Apply(stat, now), c.told) << c.name;
    if (c.told) {
      EXPECT_EQ(stat.has_value(), c.after.has_value()) << c.name;
      if (stat && c.after) {
        EXPECT_EQ(*stat, *c.after) << c.name << ": " << ToString(*stat);
      }
    }
  }
}

TEST_F(FsProxyTest, TheRequestsCarryTheirArgumentsAndTags) {
  proxy_.DoMakeDir(channel_, Path(U"a/n"));
  proxy_.DoRename(channel_, Path(U"a/x"), Path(U"b/x"), Filesystem::kRenameNoReplace);
  proxy_.DoOpen(channel_, Path(U"c/z"), File::MODE_CREATE_NEW, File::ACCESS_RW, FLAG_EXE, SlotId(8));
  const std::vector<ScriptedRequest> sent = channel_.TakeRequests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, FS_MAKE_DIR);
  EXPECT_EQ(sent[0].tag, 1u);
  EXPECT_EQ(sent[0].path, Path(U"a/n"));
  EXPECT_EQ(sent[1].type, FS_RENAME);
  EXPECT_EQ(sent[1].tag, 2u);
  EXPECT_EQ(sent[1].newPath, Path(U"b/x"));
  EXPECT_EQ(sent[1].flags, Filesystem::kRenameNoReplace);
  EXPECT_EQ(sent[2].type, FS_OPEN);
  EXPECT_EQ(sent[2].tag, 3u);
  EXPECT_EQ(sent[2].mode, File::MODE_CREATE_NEW);
  EXPECT_EQ(sent[2].access, File::ACCESS_RW);
  EXPECT_EQ(sent[2].flags, uint32_t{FLAG_EXE});
  EXPECT_EQ(sent[2].slot, SlotId(8));
  EXPECT_EQ(sent[2].batch, sent[1].batch + 1) << "each request is flushed";
}

TEST_F(FsProxyTest, AFailedChangePassesThePeersErrorAndKeepsTheCache) {
  Cache({Path(U"a"), Path(U"b")});
  refusal_ = E_ACCES;
  const std::vector<std::function<void()>> changes = {
      [&] { proxy_.DoMakeDir(channel_, Path(U"a/n")); },
      [&] { proxy_.DoDelete(channel_, Path(U"a/x")); },
      [&] { proxy_.DoRename(channel_, Path(U"a/x"), Path(U"b/x"), 0); },
      [&] { proxy_.DoOpen(channel_, Path(U"a/x"), File::MODE_CREATE_ALWAYS, File::ACCESS_RW, 0, SlotId(2)); },
  };
  for (const auto& change : changes) {
    const auto caught = CatchError(change);
    EXPECT_EQ(caught.code, E_ACCES);
    EXPECT_EQ(caught.text, "Refused by the peer");
  }
  EXPECT_THAT(Refetched({Path(U"a"), Path(U"b")}), IsEmpty());
}

struct BrokenReplyCase {
  std::string name;
  std::string reply;  // the bytes the peer sends instead of the listing of "a"
  uint32_t code;
  std::string text;
};

// A reply that breaks the protocol fails with E_INVAL, and the channel is
// given up: nothing more is sent on it.
TEST_F(FsProxyTest, RepliesThatBreakTheProtocolLeaveTheChannelUnusable) {
  const std::string listingHead =
      testutil::HeaderBytes(FS_READ_DIR, 0) + testutil::Encode(Path(U"a")) + Value(uint8_t{0});
  const std::string entry = testutil::Encode(FileEntry(U"x", 5));
  const std::vector<BrokenReplyCase> cases = {
      {"a reply nobody waits for", testutil::StatusReplyBytes(FS_MAKE_DIR, 9), E_INVAL, "Unexpected packet received"},
      {"a negative count", listingHead + Value(int64_t{-1}), E_INVAL, "Invalid entry count"},
      {"a count the entries do not fill", listingHead + Value(int64_t{3}) + entry, E_INVAL,
       "Listing does not match its count"},
      {"a count no reply could fill", listingHead + Value(int64_t{1} << 62) + entry + entry, E_INVAL,
       "Listing does not match its count"},
      {"a listing answered twice",
       testutil::ListingReplyBytes(Path(U"b"), {}) + testutil::ListingReplyBytes(Path(U"b"), {}), E_INVAL,
       "Cached item duplicate detected"},
  };
  for (const BrokenReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChannel channel(ScriptedChannel::FILESYSTEM_CHANNEL);
    FastRemoteFilesystemProxy proxy;
    channel.answer = [&](const ScriptedRequest&) { channel.Queue(c.reply); };
    const auto caught = CatchError([&] { proxy.DoGetStat(channel, Path(U"a/x")); });
    EXPECT_EQ(caught.code, c.code) << caught.full;
    EXPECT_EQ(caught.text, c.text) << caught.full;
    channel.TakeRequests();
    channel.answer = nullptr;
    const auto after = CatchError([&] { proxy.DoGetStat(channel, Path(U"c/z")); });
    EXPECT_EQ(after.code, E_IO);
    EXPECT_EQ(after.text, "Remote channel is unusable");
    EXPECT_THAT(after.details, Contains(Pair("cause", c.text)));
    EXPECT_THAT(channel.TakeRequests(), IsEmpty());
  }
}

// Open files hold an invalidator for their parent's listing; it works
// through the proxy's link and fails, or does nothing, once the proxy is
// gone.
TEST_F(FsProxyTest, InvalidatorsKeepTheParentsListingUntilTheProxyIsGone) {
  auto proxy = std::make_unique<FastRemoteFilesystemProxy>();
  std::unique_ptr<FastRemoteFilesystemCacheInvalidator> invalidator =
      proxy->DoOpen(channel_, Path(U"a/x"), File::MODE_OPEN_EXISTING, File::ACCESS_RW, 0, SlotId(4));
  proxy->DoReadDir(channel_, Path(U"a"));
  proxy->DoReadDir(channel_, Path(U"c"));
  channel_.TakeRequests();

  invalidator->Check();
  invalidator->Changed(EntryChange::Written(0, File::ORIGIN_SET, 50));
  EXPECT_EQ(proxy->DoGetStat(channel_, Path(U"a/x")).size, 50);
  EXPECT_THAT(Listed(), IsEmpty()) << "updated in place";

  invalidator->Changed(EntryChange::Unknown());
  EXPECT_EQ(proxy->DoGetStat(channel_, Path(U"a/x")).size, 5) << "the peer's word again";
  EXPECT_THAT(Listed(), ElementsAre("a"));

  invalidator->Invalidate();
  proxy->DoReadDir(channel_, Path(U"a"));
  proxy->DoReadDir(channel_, Path(U"c"));
  EXPECT_THAT(Listed(), ElementsAre("a"));

  proxy->InvalidateDir(Path(U"c"));
  proxy->DoReadDir(channel_, Path(U"c"));
  EXPECT_THAT(Listed(), ElementsAre("c"));

  proxy.reset();
  for (const auto& call :
       std::vector<std::function<void()>>{[&] { invalidator->Invalidate(); }, [&] { invalidator->Check(); }}) {
    const auto caught = CatchError(call);
    EXPECT_EQ(caught.code, E_BADF);
    EXPECT_EQ(caught.text, "Object doesn't exist");
  }
  invalidator->Changed(EntryChange::Truncated(0));  // nothing left to update; does not throw
}

}  // namespace
}  // namespace OST
