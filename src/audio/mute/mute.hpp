// Muting the default playback device while a recording runs: only a device
// that was not muted already, remembered by id, with a marker file written
// before the mute so that a run that dies mid-recording is repaired at the
// next start.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/manager/audio_manager_iface.hpp"

namespace vocarin::audio {

// The three playback-endpoint operations muting uses.
class EndpointMuteControl {
 public:
  virtual ~EndpointMuteControl() = default;
  virtual std::optional<std::string> default_render_endpoint_id() = 0;
  // Nothing when the endpoint cannot be opened or its state read.
  virtual std::optional<bool> endpoint_is_muted(const std::string& id) = 0;
  virtual void endpoint_set_muted(const std::string& id, bool muted) = 0;
};

// Over the MMDevice layer: each call enters the multithreaded apartment,
// makes its own enumerator and keeps no object past the call.
class MmdeviceMuteControl final : public EndpointMuteControl {
 public:
  std::optional<std::string> default_render_endpoint_id() override;
  std::optional<bool> endpoint_is_muted(const std::string& id) override;
  void endpoint_set_muted(const std::string& id, bool muted) override;
};

inline constexpr const char* kMuteMarkerName = "mute.marker";
// A marker with exactly this text stands for the current default device.
inline constexpr const char* kMutedByVocarin = "muted by Vocarin";

class MuteStateImpl final : public vocarin::MuteState {
 public:
  MuteStateImpl(std::unique_ptr<EndpointMuteControl> endpoints, std::filesystem::path marker_path);
  ~MuteStateImpl() override;  // unmutes

  void mute_for_recording() override;
  void unmute_after_recording() override;
  std::optional<std::string> muted() const;
  const std::filesystem::path& marker_path() const { return marker_path_; }

 private:
  std::filesystem::path marker_path_;
  std::unique_ptr<EndpointMuteControl> endpoints_;
  mutable std::mutex mutex_;
  std::optional<std::string> muted_;
};

// Undoes a mute left behind by an earlier run, then gives the state.
std::shared_ptr<MuteStateImpl> restore_mute_marker(std::unique_ptr<EndpointMuteControl> endpoints,
                                                   std::filesystem::path marker_path);

}  // namespace vocarin::audio
