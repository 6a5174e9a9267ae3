#include "transcription/live_stream.hpp"

#include <string_view>
#include <utility>

#include "engine/supervisor/supervisor.hpp"
#include "text/format/pause_markers.hpp"
#include "text/unicode/unicode.hpp"
#include "transcription/recognize.hpp"
#include "transcription/service.hpp"

namespace vocarin::transcription {

// ---------------------------------------------------------------- the stream requests
//
// Each request holds the engine lock for its exchange with the worker, so
// streams, loads and recognitions never interleave. None of them loads a
// model, counts a use or changes the engine status: the recording's own use
// covers the stream, and the live worker loads the model before it begins.

std::string TranscriptionServiceImpl::stream_failure(EngineGuard& guard, const supervisor::WorkerError& error) {
  // A worker that died or missed its limit is already killed; keeping it as
  // the loaded engine would fail the next recognition on it once (and make
  // that failure look like the GPU's), so it goes now, as after a failed
  // run. An engine error leaves the worker as it was.
  if (!error.engine()) drop_engine(guard, engine_);
  return supervisor::fmt_worker_error(error);
}

std::expected<void, std::string> TranscriptionServiceImpl::live_stream_begin(std::optional<std::string> window_title) {
  const settings::Settings settings = settings_();
  auto guard = lock_engine();
  if (!engine_) return std::unexpected(std::string(kModelNotLoaded));
  const auto options = build_run_options(settings, engine_->info, PromptContext{std::move(window_title), std::nullopt});
  auto begun = supervisor::worker_stream_begin(engine_->worker, options);
  if (!begun) return std::unexpected(stream_failure(guard, begun.error()));
  stream_translated_ = options.task == protocol::Task::Translate;
  stamp_last_use();
  return {};
}

std::expected<TranscriptionService::LiveText, std::string> TranscriptionServiceImpl::live_stream_feed(
    std::vector<float> samples) {
  auto guard = lock_engine();
  if (!engine_) return std::unexpected(std::string(kModelNotLoaded));
  auto text = supervisor::worker_stream_feed(engine_->worker, samples);
  if (!text) return std::unexpected(stream_failure(guard, text.error()));
  stamp_last_use();
  return LiveText{std::move(text->committed), std::move(text->tentative)};
}

std::expected<RecordingTranscript, std::string> TranscriptionServiceImpl::live_stream_finish(float audio_seconds) {
  const platform::clock::Instant started = clock_.now();
  protocol::Transcript final_transcript;
  bool translated = false;
  {
    auto guard = lock_engine();
    if (!engine_) return std::unexpected(std::string(kModelNotLoaded));
    auto finished = supervisor::worker_stream_finish(engine_->worker);
    if (!finished) return std::unexpected(stream_failure(guard, finished.error()));
    final_transcript = std::move(*finished);
    translated = stream_translated_;
  }
  stamp_last_use();

  RecordingTranscript out;
  out.segments = segment_texts(final_transcript.segments);
  // The stream's time origin is the recording's start: no lead-in.
  out.text = text::assemble_segment_text(settings::trim_white_space(final_transcript.text), out.segments, 0.0f);
  out.language = std::move(final_transcript.language);
  out.elapsed = clock_.now().saturating_since(started);
  out.audio_seconds = audio_seconds;
  out.translated = translated;
  return out;
}

void TranscriptionServiceImpl::live_stream_abort() {
  auto guard = lock_engine();
  if (!engine_) return;
  // Nothing waits for the answer; only a dead worker needs seeing to.
  if (auto aborted = supervisor::worker_stream_abort(engine_->worker); !aborted)
    (void)stream_failure(guard, aborted.error());
}

// ---------------------------------------------------------------- the ends of a stream

void live_stream_close_thread(std::optional<audio::LiveWorkerHandle> live_worker,
                              std::shared_ptr<TranscriptionService> service) {
  if (live_worker) {
    // A live worker that threw has nothing to say here: its stream is
    // aborted all the same.
    (void)live_worker->join();
    if (service) {
      // The use below must end whatever the abort did.
      try {
        service->live_stream_abort();
      } catch (...) {
      }
    }
  }
  if (service) service->end_engine_use();
}

void spawn_live_stream_close(const desktop::AppHandle& app) {
  std::optional<audio::LiveWorkerHandle> live_worker = audio::live_slot_take(app);
  std::shared_ptr<TranscriptionService> service = app.find_state<TranscriptionService>();
  spawn_detached([live_worker = std::move(live_worker), service = std::move(service)]() mutable {
    live_stream_close_thread(std::move(live_worker), std::move(service));
  });
}

std::optional<RecordingTranscript> finish_live_transcript(TranscriptionService& service,
                                                          audio::LiveWorkerHandle live_worker, float seconds) {
  const std::expected<bool, std::string> usable = live_worker.join();
  if (!usable || !*usable) {
    service.live_stream_abort();
    return std::nullopt;
  }
  auto transcript = service.live_stream_finish(seconds);
  if (!transcript || transcript->text.empty()) return std::nullopt;
  return std::move(*transcript);
}

}  // namespace vocarin::transcription
