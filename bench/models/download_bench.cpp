// Model downloads: a 256 MiB body over loopback HTTPS through
// `download_attempt` into a temporary folder (transfer MB/s up to the
// digest check, progress events per second), and `verify_download` of a
// 256 MiB file (SHA-256 MB/s, what the largest catalog files cost).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kit/https_server/file_routes.hpp"
#include "kit/https_server/https_server.hpp"
#include "models/download/attempt.hpp"
#include "models/download/verify.hpp"
#include "platform/http/fake_http.hpp"

namespace {

namespace fs = std::filesystem;
using vocarin::models::DownloadPhase;

// The shift is done on unsigned int and gives 268,435,456 bytes, so the MB figures below, with 1
// MB = 1e6 bytes, count 268.4 MB per file.
constexpr std::size_t kBody = 256u << 20;

// Generated on the first call and then shared, so the server and the digest work on the same
// bytes.
const std::shared_ptr<const std::string>& body() {
  static const auto bytes = std::make_shared<const std::string>(vocarin::testing::seeded_body(kBody, 256));
  return bytes;
}
// Hashes the served body itself, so a correct download or file must match it.
const std::string& digest() {
  static const std::string hex = vocarin::testing::sha256_hex(*body());
  return hex;
}

// Both benchmarks put their files in this one folder, created on first use, under different names,
// and each removes its own.
fs::path scratch() {
  static const fs::path dir = *platform::files::create_private_folder();
  return dir;
}

void BM_DownloadAttempt(benchmark::State& state) {
  vocarin::testing::HttpsServer server;
  server.handle("/model.gguf", vocarin::testing::file_handler(vocarin::testing::whole_file(body())));
  platform::http::FakeClientFactory factory(server.ca_pem());
  vocarin::models::AttemptServices services{factory, platform::clock::boot_clock(), platform::files::real_files(), {}};
  const vocarin::models::AttemptTarget target{server.url("/model.gguf"), scratch() / "model.gguf.partial", kBody,
                                              digest(), "bench"};
  double transfer_seconds = 0;
  std::size_t progress = 0;
  for (auto _ : state) {
    // Clears the partial file of the previous iteration, so that its bytes cannot count towards
    // this one. Removing a missing file is no error, which covers the first pass.
    fs::remove(target.partial);
    const auto start = std::chrono::steady_clock::now();
    // Starting at `start` makes an attempt that never reports Verifying add zero transfer time
    // instead of an undefined one.
    auto verifying_at = start;
    vocarin::models::CancelToken token;
    auto result = vocarin::models::download_attempt(services, target, token, [&](const DownloadPhase& phase) {
      if (phase.kind == DownloadPhase::Kind::Progress) ++progress;
      if (phase.kind == DownloadPhase::Kind::Verifying) verifying_at = std::chrono::steady_clock::now();
    });
    // An attempt can also end without an error and still not be complete, so both cases stop the
    // benchmark.
    if (!result || *result != vocarin::models::AttemptEnd::completed) {
      state.SkipWithError(result ? "not completed" : result.error().c_str());
      break;
    }
    transfer_seconds += std::chrono::duration<double>(verifying_at - start).count();
  }
  fs::remove(scratch() / "model.gguf.partial");
  const double bytes = static_cast<double>(kBody) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Uses the time up to the Verifying event, while the bytes-processed rate above covers whole
  // iterations, hashing included. Three iterations are 805.3 MB, so 1.5 s of transfer gives about
  // 537 MB/s. The zero test covers a first attempt that failed.
  state.counters["transfer_MB/s"] = transfer_seconds > 0 ? bytes / 1e6 / transfer_seconds : 0;
  state.counters["progress_events/s"] = transfer_seconds > 0 ? static_cast<double>(progress) / transfer_seconds : 0;
}
BENCHMARK(BM_DownloadAttempt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_VerifyDownload(benchmark::State& state) {
  const fs::path file = scratch() / "verify.gguf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first verification reads it.
  std::ofstream(file, std::ios::binary) << *body();
  for (auto _ : state) {
    auto verified = vocarin::models::verify_download(platform::files::real_files(), file, digest(), "bench");
    if (!verified) {
      state.SkipWithError(verified.error().c_str());
      break;
    }
  }
  fs::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(kBody) * state.iterations());
  // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time: five passes
  // are 1342.2 MB, so 2 s gives about 671 MB/s.
  state.counters["SHA256_MB/s"] =
      benchmark::Counter(static_cast<double>(kBody) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
