// Writes a 60-second Run frame (960000 samples at 16 kHz) through the frame
// codec into a file and reads it back; reports bytes per second.
#include "engine/protocol/frame.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace vocarin::protocol;

void BM_RunFrameRoundTrip(benchmark::State& state) {
  std::vector<float> samples(960000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f);
  const int fd = ::memfd_create("protocol_bench", 0);
  if (fd < 0) {
    state.SkipWithError("memfd_create failed");
    return;
  }
  std::size_t frame_bytes = 0;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    FdWriter writer(fd);
    if (!write_request_frame(writer, request::Run{}, samples)) {
      state.SkipWithError("write failed");
      break;
    }
    frame_bytes = static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR));
    ::lseek(fd, 0, SEEK_SET);
    FdReader reader(fd);
    auto frame = read_request_frame(reader);
    if (!frame || !frame->has_value() || (*frame)->samples.size() != samples.size()) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize((*frame)->samples.data());
  }
  ::close(fd);
  // Every byte is written once and read once.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes * 2));
}
BENCHMARK(BM_RunFrameRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
