// Cost of one typed emit (serialise in the caller, post to the main thread)
// through the headless backend, and of the compact write of a model list.
#include <benchmark/benchmark.h>

#include <memory>

#include "kit/desktop/running_app.hpp"
#include "lib/events/app_events.hpp"

namespace {

using namespace vocarin;

// Measures emitting a typed event through a running app and, independently of that app, writing a
// list of 100 models. The emit benchmark shares one app between its threads: function-local
// statics make the first caller build it and open the window exactly once, even when four threads
// arrive together. The setup callback registers the event types and mounts them on the app handle.
testkit::RunningApp& running_app() {
  static auto* running = new testkit::RunningApp({.config = {}, .setup = [](const desktop::AppHandle& app) {
                                                    events::EventRegistrations r;
                                                    events::register_app_events(r);
                                                    wire::TypeRegistry types;
                                                    events::mount_event_registry(app, r.collect(types));
                                                    return std::expected<void, std::string>{};
                                                  },
                                                  .invoke = {}, .on_run = {}, .on_window_event = {}, .known_folders = {}});
  static bool opened = [] {
    running->open_window("main");
    return true;
  }();
  (void)opened;
  return *running;
}

void BM_EmitModelDownloadProgress(benchmark::State& state) {
  auto& running = running_app();
  // Each benchmark thread has its own event, so the increment below needs no lock and gives every
  // emit a different number to serialise.
  ModelDownloadProgressEvent e{"whisper-large-v3", 1.5e8, 3.1e9, 4.83, 2.4e7};
  for (auto _ : state) {
    e.downloaded += 1.0;
    benchmark::DoNotOptimize(events::emit_model_download_progress(e, running.app()));
  }
  // Threads wait for each other at the end of the timed loop, so one thread can drain what all of
  // them posted, outside the measured time.
  if (state.thread_index() == 0) running.backend().drain();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitModelDownloadProgress)->Threads(1)->Threads(4)->UseRealTime();

void BM_WriteModelList(benchmark::State& state) {
  std::vector<ModelInfo> models(100);
  for (std::size_t i = 0; i < models.size(); ++i) {
    auto& m = models[i];
    m.id = "model-" + std::to_string(i);
    m.name = "Model " + std::to_string(i);
    m.description = "A speech recognition model with a fairly long description text.";
    m.family = "whisper";
    m.parameters = "244M";
    m.license = "MIT";
    m.languages = {"en", "ru", "de", "fr"};
    m.quant = "q8_0";
    m.size_bytes = 487601967.0 + static_cast<double>(i);
    // The factor gives a fractional value, 341321376.9 for the first entry, so the writer has to
    // format non-integer doubles as well.
    m.downloaded_bytes = 0.7 * m.size_bytes;
    m.status = ModelStatus::downloading;
  }
  for (auto _ : state) benchmark::DoNotOptimize(wire::write(models));
}
BENCHMARK(BM_WriteModelList);

}  // namespace

BENCHMARK_MAIN();
