// A recognition service that does nothing: no model, no worker, nothing in
// progress, and no stream. Test fakes derive from it and override only what
// they record or script.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transcription/transcription_service_iface.hpp"

namespace testkit {

class IdleTranscription : public vocarin::TranscriptionService {
 public:
  vocarin::EngineStatus engine_status() const override { return {}; }
  std::optional<vocarin::LoadedModelInfo> loaded_model_capabilities() const override { return std::nullopt; }
  bool gpu_blocked_for_setting() const override { return false; }
  std::uint32_t worker_pid() const override { return 0; }
  bool busy() const override { return false; }
  void spawn_engine_setup_thread() override {}
  void spawn_unload_guard_thread() override {}
  void reload_on_model_change() override {}
  void unload_engine(const desktop::AppHandle&,
                     std::function<void(std::expected<void, std::string>)> done) override {
    if (done) done({});
  }
  std::expected<void, std::string> unload_engine_checked() override { return {}; }
  void begin_engine_use() override {}
  void end_engine_use() override {}
  void set_abort() override {}
  void kill_worker() override {}
  void spawn_model_preload_thread() override {}
  // With no model there is nothing to recognise with.
  vocarin::transcription::RecognitionOutcome transcribe_recording(std::vector<float>,
                                                                  std::vector<vocarin::audio::PauseMarker>,
                                                                  std::optional<std::string>) override {
    return vocarin::transcription::RecognitionOutcome::failed("Модель не загружена");
  }
  bool selected_model_streams() override { return false; }
  std::expected<void, std::string> preload_selected_model() override { return {}; }
  std::expected<void, std::string> live_stream_begin(std::optional<std::string>) override { return {}; }
  std::expected<LiveText, std::string> live_stream_feed(std::vector<float>) override { return LiveText{}; }
  // With no stream open, finishing one fails as the real service does
  // without a model.
  std::expected<vocarin::transcription::RecordingTranscript, std::string> live_stream_finish(float) override {
    return std::unexpected(std::string("Модель не загружена"));
  }
  void live_stream_abort() override {}
};

}  // namespace testkit
