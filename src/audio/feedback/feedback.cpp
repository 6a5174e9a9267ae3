/*
 * Synthesizes short cue sounds, plays them through miniaudio and builds the list of output
 * devices. Playing a cue opens a context, picks the device, starts it and then waits while the
 * device's thread pulls samples through on_data. The two threads share one Playback on the
 * caller's stack, so the device has to be shut down before that function returns. The wrappers
 * around it turn a playback failure into a line on stderr, while the preview runs the same path on
 * a detached thread.
 */
#include "audio/feedback/feedback.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <format>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/feedback/miniaudio_config.hpp"

namespace vocarin::audio {

// Start rises and Stop falls through the same two pitches. Error is one low tone played twice,
// with a 50 ms rest written as 0 Hz.
std::vector<Tone> cue_tones(FeedbackCue cue) {
  switch (cue) {
    case FeedbackCue::Start: return {{660.0f, 70}, {880.0f, 90}};
    case FeedbackCue::Stop: return {{880.0f, 70}, {660.0f, 90}};
    case FeedbackCue::Cancel: return {{440.0f, 110}};
    case FeedbackCue::Error: return {{330.0f, 90}, {0.0f, 50}, {330.0f, 90}};
  }
  // Reached only by a value outside the enumerators; without tones the cue has no samples.
  return {};
}

std::vector<float> synthesize_cue(FeedbackCue cue) {
  std::vector<float> out;
  for (const Tone& t : cue_tones(cue)) {
    // Widened before multiplying so that a long tone cannot overflow 32 bits. 70 ms gives 3087
    // samples and 90 ms gives 3969, so Start is 7056 samples long.
    const std::uint64_t n = std::uint64_t(t.ms) * kCueRate / 1000;
    const float w = 6.2831855f * t.hz;
    for (std::uint64_t j = 0; j < n; ++j) {
      if (t.hz == 0.0f) {
        out.push_back(0.0f);
        continue;
      }
      // Linear fade over 352 samples (about 8 ms) at both ends, zero on the first and last sample.
      // The phase restarts with each tone, so without the fade the joins and ends would click. n -
      // 1 - j cannot wrap because j stays below n.
      const float edge = static_cast<float>(std::min(j, n - 1 - j)) / 352.0f;
      out.push_back(std::sin(static_cast<float>(j) * w / static_cast<float>(kCueRate)) * std::min(edge, 1.0f) * 0.5f);
    }
  }
  return out;
}

// A saved device that is no longer listed falls back to the system default instead of failing.
// Among devices of the same name the first one wins.
std::optional<std::size_t> choose_output_device(const std::string& saved, const std::vector<std::string>& names) {
  if (saved == "default") return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty() && names[i] == saved) return i;
  return std::nullopt;
}

namespace {

std::string describe(ma_result r) { return ma_result_description(r); }

// A playback context on the platform's sound server, closed with the object.
class Context {
 public:
  Context() = default;
  // The destructor closes the library's context, so a copy would close it a second time.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (open_) ma_context_uninit(&context_);
  }

  // Answers the error text; an empty optional means success. open_ is set only after that, so the
  // destructor never closes a context that failed to open.
  std::optional<std::string> open() {
    ma_context_config config = ma_context_config_init();
    const ma_result r = ma_context_init(nullptr, 0, &config, &context_);
    if (r != MA_SUCCESS) return describe(r);
    open_ = true;
    return std::nullopt;
  }
  // Playback devices in the library's order.
  std::expected<std::vector<ma_device_info>, std::string> playback_devices() {
    // The library owns this array, so the entries are copied out instead of handing on the
    // pointer.
    ma_device_info* infos = nullptr;
    ma_uint32 count = 0;
    const ma_result r = ma_context_get_devices(&context_, &infos, &count, nullptr, nullptr);
    if (r != MA_SUCCESS) return std::unexpected(describe(r));
    // The library may report one device more than once (the default also
    // on its own); each device counts once, where it first appears, with
    // the default flag of any of its entries.
    std::vector<ma_device_info> out;
    // Entries are compared by device id, so two different devices that share a name both stay in
    // the list.
    for (ma_uint32 i = 0; i < count; ++i) {
      auto same = std::find_if(out.begin(), out.end(),
                               [&](const ma_device_info& d) { return ma_device_id_equal(&d.id, &infos[i].id); });
      if (same == out.end())
        out.push_back(infos[i]);
      else if (infos[i].isDefault)
        same->isDefault = MA_TRUE;
    }
    return out;
  }
  ma_context* get() { return &context_; }

 private:
  ma_context context_{};
  bool open_ = false;
};

// Shared between the playing function and the device's thread. samples is only borrowed and must
// outlive the device; done is read and written under the mutex.
struct Playback {
  const float* samples = nullptr;
  float volume = 1.0f;
  std::size_t total = 0;
  std::size_t consumed = 0;  // touched only by the device's thread until `done`
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// Runs on the device's thread. With 7056 samples and 1000 frames a call, the eighth call copies
// the last 56 and fills 944 with silence. done therefore means that the samples were handed over,
// not that they were heard. Later calls write silence only and do not notify again.
void on_data(ma_device* device, void* output, const void*, ma_uint32 frames) {
  auto* p = static_cast<Playback*>(device->pUserData);
  auto* out = static_cast<float*>(output);
  const std::size_t take = std::min<std::size_t>(frames, p->total - p->consumed);
  for (std::size_t i = 0; i < take; ++i) out[i] = p->samples[p->consumed + i] * p->volume;
  std::fill(out + take, out + frames, 0.0f);
  p->consumed += take;
  if (p->consumed == p->total) {
    std::lock_guard lock(p->mutex);
    if (!p->done) {
      p->done = true;
      p->cv.notify_all();
    }
  }
}

}  // namespace

std::expected<void, std::string> play_feedback_cue(const settings::Settings& settings, FeedbackCue cue) {
  Context context;
  if (auto e = context.open()) return std::unexpected(*e);

  std::optional<ma_device_id> id;
  // If the devices cannot be listed, playback still goes ahead on the system default; only a list
  // that succeeds and is empty ends here.
  auto devices = context.playback_devices();
  if (devices) {
    if (devices->empty()) return std::unexpected(describe(MA_NO_DEVICE));
    std::vector<std::string> names;
    for (const auto& d : *devices) names.emplace_back(d.name);
    if (auto chosen = choose_output_device(settings.selected_output_device, names)) id = (*devices)[*chosen].id;
  }

  ma_device_config config = ma_device_config_init(ma_device_type_playback);
  // Points into the local id, which has to stay alive until ma_device_init has run. A null pointer
  // selects the system default.
  config.playback.pDeviceID = id ? &*id : nullptr;
  // The cue is mono f32 at 44100 Hz; the library converts it to the
  // device's own channels and rate.
  config.playback.format = ma_format_f32;
  config.playback.channels = 1;
  config.sampleRate = kCueRate;
  config.dataCallback = on_data;
  Playback playback;
  config.pUserData = &playback;
  ma_device device;
  if (ma_result r = ma_device_init(context.get(), &config, &device); r != MA_SUCCESS) return std::unexpected(describe(r));

  // The callback does not run before ma_device_start, so playback can still be filled in here
  // without the lock, but no later than that.
  const std::vector<float> samples = synthesize_cue(cue);
  playback.samples = samples.data();
  playback.total = samples.size();
  // The sink's gain, applied as the samples are handed over.
  playback.volume = settings.audio_feedback_volume;
  if (ma_result r = ma_device_start(&device); r != MA_SUCCESS) {
    ma_device_uninit(&device);
    return std::unexpected(describe(r));
  }
  using namespace std::chrono;
  // 7056 samples give 160 ms, so the wait for Start ends after 5.16 s at the latest.
  const auto cue_length = milliseconds(samples.size() * 1000 / kCueRate);
  bool played;
  {
    // A device that stops pulling audio must not hold the recording up.
    std::unique_lock lock(playback.mutex);
    // The predicate is tested before sleeping too, so a cue that finished before this point is not
    // missed.
    played = playback.cv.wait_for(lock, cue_length + seconds(5), [&] { return playback.done; });
  }
  // Buffer size and rate are both the device's own, not the cue's: 3 periods of 480 frames at
  // 48000 Hz mean 30 ms more. Closing the device without this wait could cut off the end of the
  // cue.
  if (played) {
    // What the device has buffered still has to come out.
    const double buffered = double(device.playback.internalPeriodSizeInFrames) * device.playback.internalPeriods /
                            double(std::max<ma_uint32>(device.playback.internalSampleRate, 1));
    std::this_thread::sleep_for(duration<double>(buffered));
  }
  // Stops the callback before samples and playback go out of scope, which is why it comes ahead of
  // the timeout's return.
  ma_device_uninit(&device);
  if (!played) return std::unexpected(std::string("the output device did not play the cue"));
  return {};
}

void play_cue_if_enabled(const settings::Settings& settings, FeedbackCue cue) {
  if (!settings.audio_feedback) return;
  if (auto r = play_feedback_cue(settings, cue); !r)
    std::fputs(std::format("audio cue failed: {}\n", r.error()).c_str(), stderr);
}

void preview_cue_thread(settings::Settings settings) {
  if (auto r = play_feedback_cue(settings, FeedbackCue::Start); !r)
    std::fputs(std::format("audio cue preview failed: {}\n", r.error()).c_str(), stderr);
}

std::expected<void, std::string> start_preview_cue(settings::Settings settings) {
  try {
    // The thread gets its own settings, since it can outlive the caller. Only a failure to start
    // the thread is returned; a playback failure is printed by the thread itself.
    std::thread(preview_cue_thread, std::move(settings)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<std::vector<OutputDevice>, std::string> list_output_devices() {
  Context context;
  if (auto e = context.open()) return std::unexpected(*e);
  auto devices = context.playback_devices();
  if (!devices) return std::unexpected(devices.error());
  std::vector<std::pair<std::string, bool>> listed;
  for (const auto& d : *devices) listed.emplace_back(d.name, d.isDefault != 0);
  return output_devices_of(listed);
}

// Two passes, because a device may come before the entry that names the default. From (A, false),
// (B, false), (A, true) both A entries are marked; without a named default nothing is.
std::vector<OutputDevice> output_devices_of(const std::vector<std::pair<std::string, bool>>& listed) {
  // A device whose name cannot be read (empty) neither is listed nor names
  // the default.
  std::optional<std::string> default_name;
  for (const auto& [name, is_default] : listed)
    if (is_default && !name.empty()) {
      default_name = name;
      break;
    }
  std::vector<OutputDevice> out;
  for (const auto& [name, is_default] : listed) {
    if (name.empty()) continue;
    out.push_back(OutputDevice{name, default_name && *default_name == name});
  }
  return out;
}

}  // namespace vocarin::audio
