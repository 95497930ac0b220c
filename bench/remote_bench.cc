// The remote filesystem as a node uses a peer's share: a
// FastRemoteFilesystemProxy3 over two dispatchers on a real 127.0.0.1
// connection with the established cipher, against a ShareFilesystemJob
// serving a temporary directory, called the way the FUSE bridge calls it.
//
//  - sequential read of a 256 MiB file in 131072-byte reads (MB/s);
//  - sequential write of 256 MiB in 131072-byte writes (MB/s);
//  - listing and stat of a 100 x 100 tree: every directory listed and every
//    name stat-ed, with a cold directory cache (s);
//  - creating 2,000 files of 4 KiB in one directory, each as FUSE does it:
//    a lookup that misses, the create, a stat of the new file, one write,
//    the close (s).
//  - 255 files open at once (the most a volume allows), each read in
//    131072-byte reads by 8 threads taking turns over their files: the
//    peak of the node's page budget and the process's peak resident memory
//    while they are read, with its rise (MiB), against the 255 x 64 pages (2 GiB) that the
//    files' caches could hold without the budget.
// The baseline, measured in the same run: 256 MiB through one slot of two
// dispatchers over the same kind of connection (MB/s). Each figure is the
// median of several repetitions, since the machine may be busy.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "core/error.h"
#include "core/text.h"
#include "io/job.h"
#include "mux/dispatcher.h"
#include "remote/fs_proxy.h"
#include "remote/messages.h"
#include "remote/page_budget.h"
#include "remote/share_job.h"

namespace OST {
namespace {

constexpr int64_t kBigFile = 256 << 20;
constexpr int64_t kChunk = 131072;
constexpr int kTreeDirs = 100;
constexpr int kTreeFiles = 100;
constexpr int kCreatedFiles = 2000;
constexpr int64_t kCreatedSize = 4096;

const std::vector<char>& Chunk() {
  static const std::vector<char>* const data = [] {
    auto* bytes = new std::vector<char>(kChunk);
    std::mt19937 random(42);
    for (char& c : *bytes) c = static_cast<char>(random());
    return bytes;
  }();
  return *data;
}

// Added to the wall clock of the proxy's caches: moving it on by 17 s
// empties them without waiting.
std::atomic<int64_t> clockOffset{0};

// The share on disk, the two dispatchers, the serving jobs and the proxy,
// made once for the whole run.
class Setup {
 public:
  Setup() {
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/big");
    {
      std::ofstream out(dir_ + "/big/file", std::ios::binary);
      for (int64_t at = 0; at < kBigFile; at += kChunk) out.write(Chunk().data(), kChunk);
    }
    for (int d = 0; d < kTreeDirs; ++d) {
      const std::string sub = dir_ + "/tree/d" + std::to_string(d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < kTreeFiles; ++f) std::ofstream(sub + "/f" + std::to_string(f)) << "x";
    }
    auto [a, b] = bench::ConnectedPair(true);
    auto server = std::make_unique<Dispatcher>(std::move(a), "server", true);
    auto requester = std::make_unique<Dispatcher>(std::move(b), "requester", false);
    server_ = server->GetLink();
    requester_ = requester->GetLink();
    dispatchers_.Run(std::move(server));
    dispatchers_.Run(std::move(requester));
    SlotId slot;
    Dispatcher::Stream2 serving = server_->Call([&](Dispatcher& d) { return d.CreateStream(slot); });
    Dispatcher::Stream2 requesting =
        requester_->Call([&](Dispatcher& d) { return d.OpenStream(Dispatcher::OppositeSlot(slot)); });
    const std::vector<ShareCfg> shares = {{Path(U"data"), Path::FromUtf8(dir_), true}};
    serverJobs_.Run(std::make_unique<ShareFilesystemJob>(shares, server_, std::move(serving), serverJobs_));
    proxy_ = std::make_unique<FastRemoteFilesystemProxy3>(
        requester_, std::move(requesting), [] { return UnixTime(CurrentTime().value + clockOffset.load()); });
  }
  ~Setup() {
    proxy_.reset();
    serverJobs_.Stop();
    serverJobs_.WaitEmpty();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Filesystem& Fs() { return *proxy_; }

 private:
  std::string dir_;
  SimpleJobRunner dispatchers_;  // first: stopped and emptied last
  std::shared_ptr<Link<Dispatcher>> server_;
  std::shared_ptr<Link<Dispatcher>> requester_;
  SimpleJobRunner serverJobs_;
  std::unique_ptr<FastRemoteFilesystemProxy3> proxy_;
};

// Made by the first benchmark that needs it, ended by main.
std::unique_ptr<Setup> shared;

Setup& Shared() {
  if (!shared) shared = std::make_unique<Setup>();
  return *shared;
}

// Reads `length` bytes at `offset` as the FUSE bridge does: short reads go
// on at the next offset until the end of the file.
int64_t ReadLikeTheBridge(File& file, char* to, int64_t offset, int64_t length) {
  int64_t total = 0;
  while (total < length) {
    const int64_t n = file.ReadAt(offset + total, File::ORIGIN_SET, to + total, length - total);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

void ProxySequentialRead(benchmark::State& state) {
  Filesystem& fs = Shared().Fs();
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    std::unique_ptr<File> file = fs.Open(Path(U"data/big/file"), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0);
    int64_t total = 0;
    for (int64_t n; (n = ReadLikeTheBridge(*file, buffer.data(), total, kChunk)) > 0;) total += n;
    if (total != kBigFile) state.SkipWithError("the file read short");
  }
  state.SetBytesProcessed(state.iterations() * kBigFile);
}

void ProxySequentialWrite(benchmark::State& state) {
  Filesystem& fs = Shared().Fs();
  for (auto _ : state) {
    std::unique_ptr<File> file =
        fs.Open(Path(U"data/big/written"), File::MODE_CREATE_ALWAYS, File::ACCESS_WO, FLAG_WRITE);
    for (int64_t at = 0; at < kBigFile; at += kChunk) file->WriteAt(at, File::ORIGIN_SET, Chunk().data(), kChunk);
    file.reset();
    state.PauseTiming();
    fs.Delete(Path(U"data/big/written"));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBigFile);
}

void ProxyListAndStatTree(benchmark::State& state) {
  Filesystem& fs = Shared().Fs();
  for (auto _ : state) {
    state.PauseTiming();
    clockOffset += 17;  // a cold directory cache
    state.ResumeTiming();
    int64_t stats = 0;
    const Path tree(U"data/tree");
    for (const Entry& dir : fs.ReadDir(tree)) {
      const Path sub = tree.Join(dir.name);
      fs.GetStat(sub);
      for (const Entry& file : fs.ReadDir(sub)) {
        fs.GetStat(sub.Join(file.name));
        ++stats;
      }
    }
    if (stats != kTreeDirs * kTreeFiles) state.SkipWithError("the tree is incomplete");
  }
}

void ProxyCreateFiles(benchmark::State& state) {
  Filesystem& fs = Shared().Fs();
  const std::vector<char> content(kCreatedSize, 'c');
  static int round = 0;  // every repetition in a directory of its own
  for (auto _ : state) {
    state.PauseTiming();
    const Path dir = Path(U"data").Join(Path::FromUtf8("created" + std::to_string(round++)));
    fs.MakeDir(dir);
    state.ResumeTiming();
    for (int i = 0; i < kCreatedFiles; ++i) {
      const Path path = dir.Join(Path::FromUtf8("file" + std::to_string(i)));
      try {
        fs.GetStat(path);
        state.SkipWithError("a new name exists");
      } catch (const Error& e) {
        if (e.Code() != E_NOENT) throw;
      }
      std::unique_ptr<File> file = fs.Open(path, File::MODE_CREATE_ALWAYS, File::ACCESS_WO, FLAG_WRITE);
      if (fs.GetStat(path).size != 0) state.SkipWithError("a new file is not empty");
      file->WriteAt(0, File::ORIGIN_SET, content.data(), kCreatedSize);
    }
    if (fs.GetStat(dir.Join(Path(U"file0"))).size != kCreatedSize) state.SkipWithError("a write is not seen");
  }
}

constexpr int kOpenFiles = 255;
constexpr int kReaderThreads = 8;
constexpr int64_t kReadPerFile = 4 << 20;

// Peak resident memory of this process in KiB (VmHWM), and its reset to the
// present resident memory.
int64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}
void ResetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void ProxyManyFilesReadAtOnce(benchmark::State& state) {
  Filesystem& fs = Shared().Fs();
  const std::shared_ptr<PageBudget> budget = PageBudget::NodeWide();
  for (auto _ : state) {
    state.PauseTiming();
    clockOffset += 17;  // nothing cached from before
    std::vector<std::unique_ptr<File>> files;
    for (int i = 0; i < kOpenFiles; ++i)
      files.push_back(fs.Open(Path(U"data/big/file"), File::MODE_OPEN_EXISTING, File::ACCESS_RO, 0));
    ResetPeakResident();
    const int64_t before = PeakResidentKiB();
    const int64_t pagesBefore = budget->Peak();
    state.ResumeTiming();
    std::atomic<bool> ok{true};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaderThreads; ++t) {
      readers.emplace_back([&, t] {
        std::vector<char> buffer(kChunk);
        for (int64_t at = 0; at < kReadPerFile; at += kChunk)
          for (int i = t; i < kOpenFiles; i += kReaderThreads)
            if (ReadLikeTheBridge(*files[i], buffer.data(), at, kChunk) != kChunk) ok = false;
      });
    }
    for (std::thread& r : readers) r.join();
    state.PauseTiming();
    if (!ok) state.SkipWithError("a file read short");
    state.counters["budget_peak_MiB"] =
        static_cast<double>(std::max(budget->Peak(), pagesBefore) * kPageSize) / (1 << 20);
    state.counters["rss_peak_MiB"] = static_cast<double>(PeakResidentKiB()) / 1024;
    state.counters["rss_rise_MiB"] = static_cast<double>(PeakResidentKiB() - before) / 1024;
    files.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kOpenFiles * kReadPerFile);
}

// 256 MiB from a writer thread to a reader thread through one slot of two
// dispatchers over a cipher pair: what the proxy's reads are measured
// against.
void MultiplexerOneSlot(benchmark::State& state) {
  auto [a, b] = bench::ConnectedPair(true);
  auto dispatcherA = std::make_unique<Dispatcher>(std::move(a), "A", true);
  auto dispatcherB = std::make_unique<Dispatcher>(std::move(b), "B", false);
  SlotId slot;
  Dispatcher::Stream2 writer = dispatcherA->CreateStream(slot);
  Dispatcher::Stream2 reader = dispatcherB->OpenStream(Dispatcher::OppositeSlot(slot));
  SimpleJobRunner runnerA, runnerB;
  runnerA.Run(std::move(dispatcherA));
  runnerB.Run(std::move(dispatcherB));
  for (auto _ : state) {
    std::thread writing([&] {
      for (int64_t at = 0; at < kBigFile; at += kChunk) writer.Write(Chunk().data(), kChunk);
      writer.Flush();
    });
    std::vector<char> buffer(kChunk);
    for (int64_t got = 0; got < kBigFile;) got += reader.ReadAny(buffer.data(), kChunk);
    writing.join();
  }
  state.SetBytesProcessed(state.iterations() * kBigFile);
}

constexpr int kRepetitions = 5;

BENCHMARK(MultiplexerOneSlot)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ProxySequentialRead)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ProxySequentialWrite)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ProxyListAndStatTree)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ProxyManyFilesReadAtOnce)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ProxyCreateFiles)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints as usual and keeps the median of each benchmark: its rate and its
// wall-clock seconds per iteration.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double bytesPerSecond = 0;
    double seconds = 0;
    std::map<std::string, double> counters;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.aggregate_name != "median") continue;
      Figure& figure = medians[run.run_name.function_name];
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) figure.bytesPerSecond = rate->second.value;
      figure.seconds = run.GetAdjustedRealTime() / 1000.0;  // reported in milliseconds
      for (const auto& [name, counter] : run.counters) figure.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Figure> medians;
};

}  // namespace
}  // namespace OST

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  OST::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  OST::shared.reset();  // the temporary share goes
  auto& m = reporter.medians;
  const double mb = 1e6;
  const double mux = m["MultiplexerOneSlot"].bytesPerSecond;
  const auto share = [&](double rate) { return mux > 0 ? rate / mux : 0.0; };
  std::printf("\nmedians of the repetitions\n");
  std::printf("multiplexer, 1 slot (baseline):      %8.0f MB/s\n", mux / mb);
  std::printf("proxy sequential read:               %8.0f MB/s  %.2f of the multiplexer\n",
              m["ProxySequentialRead"].bytesPerSecond / mb, share(m["ProxySequentialRead"].bytesPerSecond));
  std::printf("proxy sequential write:              %8.0f MB/s  %.2f of the multiplexer\n",
              m["ProxySequentialWrite"].bytesPerSecond / mb, share(m["ProxySequentialWrite"].bytesPerSecond));
  std::printf("proxy listing + stat, 100 x 100:     %8.3f s\n", m["ProxyListAndStatTree"].seconds);
  std::printf("proxy create 2,000 files of 4 KiB:   %8.3f s\n", m["ProxyCreateFiles"].seconds);
  auto& many = m["ProxyManyFilesReadAtOnce"];
  std::printf(
      "proxy %d files read at once:        %8.0f MB/s  page budget peak %.0f MiB (limit %lld MiB), "
      "peak RSS %.0f MiB (rise %.0f MiB)\n",
      OST::kOpenFiles, many.bytesPerSecond / mb, many.counters["budget_peak_MiB"],
      static_cast<long long>(OST::kNodePageBudget * OST::kPageSize >> 20), many.counters["rss_peak_MiB"],
      many.counters["rss_rise_MiB"]);
  return 0;
}
