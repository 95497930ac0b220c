// Two small costs paid on every request, measured apart from the work
// around them:
//
//   FuseAnswer   the wrapper every FUSE callback runs its work in, with a
//                work item that captures as much as the read callback's
//   SocketWritev frames as the multiplexer sends them (a 16-byte header and
//                a 48-byte body, two elements per call) and 128 KiB writes
//                in 64 elements, over a 127.0.0.1 connection drained by a
//                reader thread
//
// The figures are wall-clock times per call and bytes per second; the
// socket cases include the kernel's copy, so they show what the per-call
// overhead is worth beside it.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "front/ostrelfs.h"
#include "io/socket.h"

namespace OST {
namespace {

void FuseAnswerCall(benchmark::State& state) {
  char buffer[64] = {};
  int64_t offset = 0;
  const int64_t size = sizeof buffer;
  uint64_t handle = 7;
  for (auto _ : state) {
    const int result = FuseAnswer("bench", [&] {
      benchmark::DoNotOptimize(buffer);
      return static_cast<int>(size + offset + static_cast<int64_t>(handle));
    });
    benchmark::DoNotOptimize(result);
    ++offset;
  }
}

// A connected pair; the reader thread drains `b` until it ends.
struct DrainedPair {
  DrainedPair() {
    ServerSocket server(IpPort(0), 4);
    ConnectSocket connector;
    a = connector.Connect(IpAddr(0x7F000001), server.BoundPort(), TimeoutMs(5000));
    b = server.Accept();
    b->SetTimeout(TimeoutMs(30000));
    reader = std::thread([this] {
      std::vector<char> sink(1 << 20);
      while (b->ReadAny(sink.data(), static_cast<int64_t>(sink.size())) > 0) {
      }
    });
  }
  ~DrainedPair() {
    a.reset();  // the reader sees the end and returns
    reader.join();
  }
  std::unique_ptr<DataSocket> a;
  std::unique_ptr<DataSocket> b;
  std::thread reader;
};

void SocketWritev(benchmark::State& state) {
  const int elements = static_cast<int>(state.range(0));
  const int64_t elementSize = state.range(1);
  std::vector<char> data(static_cast<size_t>(elements * elementSize), 'x');
  std::vector<Iovec> iov;
  for (int i = 0; i < elements; ++i) iov.push_back({data.data() + i * elementSize, elementSize});
  if (elements == 2) iov = {{data.data(), 16}, {data.data() + 16, 48}};  // header and body
  int64_t perCall = 0;
  for (const Iovec& v : iov) perCall += v.length;
  DrainedPair pair;
  for (auto _ : state) pair.a->Writev(iov.data(), static_cast<int>(iov.size()));
  state.SetBytesProcessed(state.iterations() * perCall);
}

BENCHMARK(FuseAnswerCall);
BENCHMARK(SocketWritev)->Args({2, 32})->Args({64, 2048})->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace OST

BENCHMARK_MAIN();
