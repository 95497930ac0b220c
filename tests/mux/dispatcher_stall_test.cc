// A dispatcher whose peer stalls inside a frame: a raw peer on a real
// 127.0.0.1 connection sends a frame header and then trickles the payload a
// byte at a time, stopping half-way until the test lets it go on. Meanwhile
// streams are created, opened and deleted on the dispatcher; none of that
// may wait for the payload. Waits are bounded; ordering comes from futures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "io/job.h"
#include "mux/dispatcher.h"
#include "mux/mux_test_util.h"

namespace OST {
namespace {

using testutil::FrameBytes;
using testutil::RandomBytes;
using namespace std::chrono_literals;

TEST(DispatcherStall, StreamsComeAndGoWhileAPeerTricklesAPayload) {
  testutil::LogWatch log;  // first: outlives every thread that logs
  auto [local, peer] = testutil::MakeConnectionPair(false);
  // Long waits, so that only the trickling decides when the frame is done.
  const DispatcherLimits limits{TimeoutMs(60000), TimeoutMs(60000), TimeoutMs(60000), int64_t{1} << 20};
  auto owned = std::make_unique<Dispatcher>(std::move(local), "T", true, limits);
  const std::shared_ptr<Link<Dispatcher>> dispatcher = owned->GetLink();
  SimpleJobRunner runner;
  runner.Run(std::move(owned));

  SlotId slot0;
  Dispatcher::Stream2 server0 = dispatcher->Call([&](Dispatcher& d) { return d.CreateStream(slot0); });
  ASSERT_EQ(slot0.value, 0);

  const std::string payload = RandomBytes(static_cast<uint32_t>(testing::UnitTest::GetInstance()->random_seed()), 48);
  std::promise<void> halfway;
  std::promise<void> goOn;
  std::shared_future<void> goOnSignal = goOn.get_future().share();
  std::thread trickler([&, goOnSignal] {
    const std::string header = FrameBytes(0, payload).substr(0, 5);  // addressed to our slot 0
    peer->Write(header.data(), static_cast<int64_t>(header.size()));
    peer->Flush();
    for (size_t i = 0; i < payload.size(); ++i) {
      if (i == payload.size() / 2) {
        halfway.set_value();
        // Bounded: should the streams hang, the frame still ends.
        goOnSignal.wait_for(20s);
      }
      peer->Write(&payload[i], 1);
      peer->Flush();
      std::this_thread::sleep_for(5ms);  // the trickle itself, not an ordering
    }
  });
  // Over a hundred milliseconds have passed since the header: the reading
  // thread is well inside the payload.
  halfway.get_future().wait();

  auto streams = std::async(std::launch::async, [&] {
    SlotId slot;
    std::optional<Dispatcher::Stream2> created(dispatcher->Call([&](Dispatcher& d) { return d.CreateStream(slot); }));
    std::optional<Dispatcher::Stream2> opened(dispatcher->Call([](Dispatcher& d) { return d.OpenStream(SlotId(1)); }));
    created.reset();  // DeleteStream: the slot's reset goes out
    opened.reset();
    return slot.value;
  });
  const bool prompt = streams.wait_for(10s) == std::future_status::ready;
  goOn.set_value();
  EXPECT_TRUE(prompt) << "creating, opening and deleting streams waited for the payload";
  EXPECT_EQ(streams.get(), 2);
  trickler.join();

  EXPECT_TRUE(testutil::ReadExactly(server0, payload.size()) == payload) << "the trickled frame arrived whole";
  EXPECT_EQ(log.Count("Server slot=2 remote cleanup request"), 1);
  EXPECT_EQ(log.CountContaining("Error: "), 0) << testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace OST
