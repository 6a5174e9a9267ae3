// An installer download as the install flow makes it: 100 MB over
// loopback HTTPS with one "update-progress-event" per received chunk
// through the headless backend (the cost of unthrottled events), the same
// download without events for comparison, and the installer signature
// check (BLAKE2b-512 prehash and Ed25519) over 100 MB.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kit/desktop/running_app.hpp"
#include "kit/https_server/https_server.hpp"
#include "kit/update_signer/update_signer.hpp"
#include "lib/events/app_events.hpp"
#include "platform/http/fake_http.hpp"
#include "policy/build_facts.hpp"
#include "policy/signature.hpp"
#include "updater/component/updater.hpp"

namespace {

using namespace vocarin;

// Decimal megabytes: 100 MB is 100,000,000 bytes here, not 100 MiB.
constexpr std::size_t kInstallerBytes = 100'000'000;

// Members are built in the order of declaration, and the client factory takes the server's CA
// certificate, so the server must stay declared before it.
struct Fixture {
  testing::UpdateSigner signer;
  std::string installer;
  std::string signature;
  testing::HttpsServer server;
  platform::http::FakeClientFactory factory{server.ca_pem()};
  std::unique_ptr<testkit::RunningApp> running;
  Fixture() {
    installer.resize(kInstallerBytes);
    // Keeps bits 13 to 20 of the product as the byte, a cheap varied pattern that is the same on
    // every run: index 0 gives 0x00 and index 1 gives 0xBB.
    for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>((i * 2654435761u) >> 13);
    signature = signer.sign(installer);
    server.route("/installer", testing::Route::ok(installer));
    // The setup callback mounts the event registry on the app, so that download() can emit its
    // typed progress events through it.
    running = std::make_unique<testkit::RunningApp>(testkit::RunningApp::Options{
        .config = testkit::small_config(),
        .setup = [](const desktop::AppHandle& app) {
          events::EventRegistrations r;
          events::register_app_events(r);
          wire::TypeRegistry types;
          events::mount_event_registry(app, r.collect(types));
          return std::expected<void, std::string>{};
        },
        .invoke = {}, .on_run = {}, .on_window_event = {}, .known_folders = {}});
    running->open_window("main");
  }
};

Fixture& fixture() {
  // Allocated once and not deleted, so neither the app nor the server is torn down during static
  // destruction at exit.
  static auto* f = new Fixture();
  return *f;
}

void download(benchmark::State& state, bool with_events) {
  auto& f = fixture();
  const nlohmann::json entry{{"endpoints", {f.server.url("/releases/latest.json")}}, {"pubkey", f.signer.key_text()}};
  auto updater = updater::Updater::build(&entry, policy::this_build("1.0.0"), f.factory);
  if (!updater) return state.SkipWithError(updater.error().c_str());
  // Filled in by hand in place of an update check, so an iteration starts directly with the
  // request for the installer.
  updater::FoundUpdate found{"2.0.0", {}, {}, f.server.url("/installer"), f.signature, {}, false};
  std::uint64_t events_sent = 0;
  for (auto _ : state) {
    std::uint64_t downloaded = 0;
    auto bytes = updater->download(found, [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      // Summed in both variants, so that they differ only in building, sending and draining the
      // events.
      downloaded += chunk;
      if (!with_events) return;
      UpdateProgressEvent e;
      e.downloaded = static_cast<double>(downloaded);
      // The total is optional; without one the event's field keeps its default.
      if (total) e.total = static_cast<double>(*total);
      (void)events::emit_update_progress(e, f.running->app());
      ++events_sent;
    });
    if (!bytes) return state.SkipWithError(bytes.error().c_str());
    // Draining inside the timed loop charges each download with the delivery of its own events;
    // otherwise they could pile up and slow a later iteration.
    if (with_events) f.running->backend().drain();  // every event delivered
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
  if (with_events) {
    // kIsRate divides the count by the elapsed time, which is wall-clock time because these
    // benchmarks are registered with UseRealTime.
    state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events_sent), benchmark::Counter::kIsRate);
    state.counters["events_per_download"] =
        static_cast<double>(events_sent) / static_cast<double>(state.iterations());
  }
}

void BM_Download100MBWithProgressEvents(benchmark::State& state) { download(state, true); }
// Wall-clock time, because CPU time would leave out the waiting for the network and the work of
// other threads.
BENCHMARK(BM_Download100MBWithProgressEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Download100MBWithoutEvents(benchmark::State& state) { download(state, false); }
BENCHMARK(BM_Download100MBWithoutEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Checks the installer in memory, with no transfer involved. The key is passed as text, so
// decoding it is part of each iteration.
void BM_InstallerSignature100MB(benchmark::State& state) {
  auto& f = fixture();
  const std::string key = f.signer.key_text();
  for (auto _ : state) {
    auto ok = policy::check_installer_signature(f.installer, f.signature, key);
    if (!ok) return state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_InstallerSignature100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
