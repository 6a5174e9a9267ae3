// Live text through the service and the fake worker: what one feed of a
// 100 ms block costs in framing, pipes and the engine lock (the fake worker
// answers at once, so the whole round trip is overhead), and what the finish
// of a two-minute stream adds on top of its exchange: the conversion of 200
// segments and the pause markers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <format>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "fake_worker/fake_worker_report.hpp"
#include "text/format/pause_markers.hpp"
#include "transcription/live_stream.hpp"
#include "transcription/recognize.hpp"
#include "transcription/service.hpp"
#include "transcription/tests/script_models.hpp"

namespace {

using namespace vocarin;

constexpr std::size_t kBlockSamples = 1600;  // 100 ms at 16 kHz
constexpr int kSegments = 200;
constexpr int kSegmentMs = 600;  // 200 x 600 ms = 2 minutes

// A two-minute transcript: in every ten segments a spoken line command
// ("новая" and "строка", a segment each) follows a pause of 0.7 s; the
// other segments follow each other closely.
nlohmann::json two_minute_transcript() {
  nlohmann::json segments = nlohmann::json::array();
  std::string text;
  for (int i = 0; i < kSegments; ++i) {
    std::string words = std::format("слово{} и ещё", i);
    int t0 = i * kSegmentMs + 50;
    int t1 = (i + 1) * kSegmentMs;
    if (i % 10 == 4) {
      t1 = i * kSegmentMs + 200;  // the pause before the command begins here
    } else if (i % 10 == 5) {
      words = "новая";
      t0 = i * kSegmentMs + 300;
    } else if (i % 10 == 6) {
      words = "строка";
      t0 = i * kSegmentMs;
    }
    segments.push_back({{"t0_ms", t0}, {"t1_ms", t1}, {"text", words}});
    if (!text.empty()) text += ' ';
    text += words;
  }
  return {{"text", text}, {"language", "ru"}, {"segments", segments}};
}

struct Rig {
  explicit Rig(nlohmann::json stream)
      : script({{"load", nlohmann::json::object()}, {"runs", nlohmann::json::array()}, {"stream", std::move(stream)}}) {
    settings.selected_model = "m";
    settings.compute_device = "cpu";
    settings.model_unload_timeout = settings::ModelUnloadTimeout::never;
    models->files["m"] = script.path();
    service = std::make_shared<transcription::TranscriptionServiceImpl>(
        testkit::fake_worker_path(), models, [s = settings] { return s; }, nullptr);
    ok = service->preload_selected_model().has_value();
  }
  ~Rig() { (void)service->unload_engine_checked(); }

  testkit::FakeWorkerScript script;
  settings::Settings settings;
  std::shared_ptr<transcription::testing::ScriptModels> models =
      std::make_shared<transcription::testing::ScriptModels>();
  std::shared_ptr<transcription::TranscriptionServiceImpl> service;
  bool ok = false;
};

void BM_FeedRoundTrip(benchmark::State& state) {
  Rig rig({{"feed_default", {{"committed", "сказанное до сих пор"}, {"tentative", "и ещё"}}}});
  if (!rig.ok || !rig.service->live_stream_begin(std::nullopt)) {
    state.SkipWithError("no stream");
    return;
  }
  const std::vector<float> block(kBlockSamples, 0.1f);
  for (auto _ : state) {
    auto text = rig.service->live_stream_feed(block);
    if (!text) {
      state.SkipWithError("feed failed");
      break;
    }
    benchmark::DoNotOptimize(text->committed.data());
  }
  rig.service->live_stream_abort();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

audio::LiveWorkerHandle finished_live_worker() {
  std::promise<bool> promise;
  std::future<bool> result = promise.get_future();
  std::thread thread([promise = std::move(promise)]() mutable { promise.set_value(true); });
  return audio::LiveWorkerHandle(std::move(thread), std::move(result));
}

void BM_FinishTwoMinuteStream(benchmark::State& state) {
  Rig rig({{"finish", two_minute_transcript()}});
  if (!rig.ok) {
    state.SkipWithError("no model");
    return;
  }
  std::size_t markers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool begun = rig.service->live_stream_begin(std::nullopt).has_value();
    auto live_worker = finished_live_worker();
    state.ResumeTiming();
    if (!begun) {
      state.SkipWithError("no stream");
      break;
    }
    auto transcript = transcription::finish_live_transcript(*rig.service, std::move(live_worker), 120.0f);
    if (!transcript) {
      state.SkipWithError("no transcript");
      break;
    }
    std::size_t at = 0;
    markers = 0;
    while ((at = transcript->text.find("\xEE\x80\x81", at)) != std::string::npos) ++markers, ++at;
  }
  state.counters["segments"] = kSegments;
  state.counters["pause_markers"] = static_cast<double>(markers);
}
BENCHMARK(BM_FinishTwoMinuteStream)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The finish's own work without the exchange: converting the segments and
// placing the pause markers.
void BM_ConvertTwoMinuteTranscript(benchmark::State& state) {
  const nlohmann::json t = two_minute_transcript();
  std::vector<protocol::Segment> segments;
  for (const auto& s : t["segments"]) {
    protocol::Segment seg;
    seg.t0_ms = s["t0_ms"].get<std::int64_t>();
    seg.t1_ms = s["t1_ms"].get<std::int64_t>();
    seg.text = s["text"].get<std::string>();
    segments.push_back(std::move(seg));
  }
  const std::string text = t["text"].get<std::string>();
  for (auto _ : state) {
    auto pieces = transcription::segment_texts(segments);
    auto assembled = text::assemble_segment_text(text, pieces, 0.0f);
    benchmark::DoNotOptimize(assembled.data());
  }
}
BENCHMARK(BM_ConvertTwoMinuteTranscript)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
