// Live audio: while a streaming model is selected, the kept blocks of a
// recording go to a worker thread that feeds them to the recognition
// worker's stream and publishes the live text.
#pragma once

#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "audio/capture/capture_sink.hpp"
#include "audio/manager/audio_manager_iface.hpp"
#include "desktop/app.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::audio {

// The join handle of a live worker; dropping it detaches the thread.
class LiveWorkerHandle {
 public:
  LiveWorkerHandle(std::thread thread, std::future<bool> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}
  LiveWorkerHandle(LiveWorkerHandle&&) noexcept = default;
  LiveWorkerHandle& operator=(LiveWorkerHandle&& other) noexcept {
    if (this != &other) {
      if (thread_.joinable()) thread_.detach();
      thread_ = std::move(other.thread_);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  ~LiveWorkerHandle() {
    if (thread_.joinable()) thread_.detach();
  }
  // Waits for the worker: whether its stream can be finished, or the text
  // of what it threw.
  std::expected<bool, std::string> join();

 private:
  std::thread thread_;
  std::future<bool> result_;
};

class LiveSlotImpl final : public vocarin::LiveSlot {
 public:
  bool occupied() const override;
  // A handle already there is dropped, which detaches its thread.
  void store(LiveWorkerHandle handle);
  std::optional<LiveWorkerHandle> take();

 private:
  mutable std::mutex mutex_;
  std::optional<LiveWorkerHandle> handle_;
};

// The log target of the live worker: a stream start the worker refuses is
// a warning there, once per recording, with the worker's text.
inline constexpr std::string_view kLiveLogTarget = "vocarin_app_lib::audio::live";

// A channel and a worker when the selected model streams; nothing else.
LiveSender start_live_worker(const desktop::AppHandle& app, std::optional<std::string> window_title);
std::optional<LiveWorkerHandle> live_slot_take(const desktop::AppHandle& app);
bool live_worker_thread(LiveReceiver blocks, desktop::AppHandle app, std::optional<std::string> window_title,
                        std::shared_ptr<TranscriptionService> service);
std::expected<void, std::string> emit_live_text(const desktop::AppHandle& app, std::string committed,
                                                std::string tentative);

}  // namespace vocarin::audio
