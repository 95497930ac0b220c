#include "core/link.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace OST {
namespace {

// What happened, in order, across threads.
class Events {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A file whose ReadAt blocks until released, so revocation can be observed
// waiting for a call in flight; it notes when a read returns.
class GatedFile : public NonCopyable, public virtual File {
 public:
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Events events;

  int64_t Seek(int64_t, Origin) override { return 0; }
  int64_t ReadAt(int64_t, Origin, void*, int64_t size) override {
    entered.set_value();
    released.wait();
    events.Add("read returns");
    return size;
  }
  void WritevAt(int64_t, Origin, const Iovec*, int) override {}
  void SetTimes(AccessTime, ModifyTime) override {}
  void Trunc(int64_t) override {}
  void WillRead(int64_t offset, int64_t size) override {
    events.Add("hint " + std::to_string(offset) + " " + std::to_string(size));
  }
  void Flush() override {}
  void Stop() override {}
};

TEST(FileLink, ReadHintReachesTheTargetUntilTheLinkIsCut) {
  GatedFile file;
  FileLink link(&file);
  link.WillRead(131072, 262144);
  link.Revoke();
  link.WillRead(0, 1);  // a hint is never an error, not even on a cut link
  EXPECT_EQ(file.events.Get(), std::vector<std::string>{"hint 131072 262144"});
}

TEST(FileLink, RevokedLinkFailsWithObjectDoesntExist) {
  GatedFile file;
  FileLink link(&file);
  link.Revoke();
  char buffer[4];
  try {
    link.ReadAt(0, File::ORIGIN_SET, buffer, 4);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Code(), E_BADF);
    EXPECT_EQ(e.Text(), "Object doesn't exist");
  }
  EXPECT_THROW(link.Trunc(0), Error);
}

TEST(FileLink, RevokeWaitsForCallInFlight) {
  GatedFile file;
  FileLink link(&file);
  char buffer[4];
  auto reader = std::async(std::launch::async, [&] { return link.ReadAt(0, File::ORIGIN_SET, buffer, 4); });
  file.entered.get_future().wait();
  std::promise<void> revoking;
  std::thread revoker([&] {
    revoking.set_value();
    link.Revoke();
    file.events.Add("revoked");
  });
  // The read is let go only once the revoker is on its way: Revoke must not
  // return before the read has.
  revoking.get_future().wait();
  file.release.set_value();
  EXPECT_EQ(reader.get(), 4);
  revoker.join();
  EXPECT_EQ(file.events.Get(), (std::vector<std::string>{"read returns", "revoked"}));
  EXPECT_TRUE(link.Revoked());
}

}  // namespace
}  // namespace OST
