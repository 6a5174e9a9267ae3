/*
 * Silences the default playback device for a recording and gives the sound back afterwards, at
 * destruction or at the next start. The steps run in a fixed order: write the marker, mute,
 * unmute, delete the marker, so a kill at any point between them leaves a file naming the device
 * to repair. What passes between the steps is the endpoint's id alone; the MMDevice control opens
 * the endpoint anew from it on each call.
 */
#include "audio/mute/mute.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/audio/apartment.hpp"
#include "platform/audio/mmdevice.hpp"
#include "platform/audio/pulse/utf16.hpp"

namespace vocarin::audio {

namespace pa = platform::audio;

namespace {

std::shared_ptr<pa::DeviceEnumerator> fresh_enumerator() {
  // The thread may already be in another apartment; that is fine here.
  (void)pa::co_initialize_ex(pa::ApartmentModel::MultiThreaded);
  std::shared_ptr<pa::DeviceEnumerator> e;
  if (pa::failed(pa::audio_system().create_enumerator(&e))) return nullptr;
  return e;
}

std::shared_ptr<pa::EndpointVolume> open_endpoint(const std::string& id) {
  auto e = fresh_enumerator();
  if (!e) return nullptr;
  std::shared_ptr<pa::Device> device;
  // An endpoint that has gone since its id was noted ends here; callers then read no state and set
  // nothing.
  if (pa::failed(e->get_device(pa::pulse::to_utf16(id), &device)) || !device) return nullptr;
  std::shared_ptr<pa::EndpointVolume> volume;
  if (pa::failed(device->activate_endpoint_volume(&volume))) return nullptr;
  return volume;
}

// UTF-16 to UTF-8, or nothing when the id is not valid UTF-16.
std::optional<std::string> utf8_of(const std::u16string& wide) {
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one after it: D83D DE00 passes as one pair, D83D 0041 gives
      // nothing. The id must come back from the marker unchanged to find the same endpoint.
      if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return pa::pulse::to_utf8(wide);
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xD0 >> 5 is 6, so two bytes; 0xFF fits no pattern and gives
    // 0, which is refused.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is checked before the following bytes are read, so a sequence cut off at the end
    // is not read past it.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += len;
  }
  return true;
}

bool write_marker(const std::filesystem::path& path, const std::string& id) {
  // Written in place: created or truncated, then written.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(id.data(), std::streamsize(id.size()));
  // A write may get no further than the buffer; flushing first lets the result below include a
  // failure to write the file.
  out.flush();
  return bool(out);
}

void delete_marker(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code overload does not throw for a file system error, which matters because the
  // destructor of MuteStateImpl gets here.
  std::filesystem::remove(path, ec);
}

}  // namespace

std::optional<std::string> MmdeviceMuteControl::default_render_endpoint_id() {
  auto e = fresh_enumerator();
  if (!e) return std::nullopt;
  std::shared_ptr<pa::Device> device;
  if (pa::failed(e->get_default_audio_endpoint(pa::DataFlow::eRender, pa::Role::eMultimedia, &device)) || !device)
    return std::nullopt;
  std::u16string id;
  if (pa::failed(device->get_id(&id))) return std::nullopt;
  return utf8_of(id);
}

std::optional<bool> MmdeviceMuteControl::endpoint_is_muted(const std::string& id) {
  auto volume = open_endpoint(id);
  if (!volume) return std::nullopt;
  bool muted = false;
  if (pa::failed(volume->get_mute(&muted))) return std::nullopt;
  return muted;
}

void MmdeviceMuteControl::endpoint_set_muted(const std::string& id, bool muted) {
  if (auto volume = open_endpoint(id)) (void)volume->set_mute(muted);
}

MuteStateImpl::MuteStateImpl(std::unique_ptr<EndpointMuteControl> endpoints, std::filesystem::path marker_path)
    : marker_path_(std::move(marker_path)), endpoints_(std::move(endpoints)) {}

MuteStateImpl::~MuteStateImpl() { unmute_after_recording(); }

void MuteStateImpl::mute_for_recording() {
  std::lock_guard lock(mutex_);
  // Without this, a second call after the default device changed could overwrite the marker and
  // forget the first endpoint.
  if (muted_) return;
  auto id = endpoints_->default_render_endpoint_id();
  if (!id) return;
  // Only an endpoint that is audibly on: one the user muted stays theirs.
  if (endpoints_->endpoint_is_muted(*id) != std::optional<bool>(false)) return;
  // A kill right after this line leaves a marker for an endpoint that is not muted, and the repair
  // then just deletes it. Muting first could leave a silent device with no record of it.
  if (!write_marker(marker_path_, *id)) return;
  endpoints_->endpoint_set_muted(*id, true);
  // Remembered even if the mute failed, since the call reports nothing; the unmute asks for the
  // real state.
  muted_ = std::move(id);
}

void MuteStateImpl::unmute_after_recording() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> id = std::move(muted_);
  // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
  muted_.reset();
  if (!id) return;
  // The user may have unmuted the device meanwhile, in which case nothing is set. The marker goes
  // last, so a kill before its deletion still leads to a repair.
  if (endpoints_->endpoint_is_muted(*id) == std::optional<bool>(true)) endpoints_->endpoint_set_muted(*id, false);
  delete_marker(marker_path_);
}

std::optional<std::string> MuteStateImpl::muted() const {
  std::lock_guard lock(mutex_);
  return muted_;
}

std::shared_ptr<MuteStateImpl> restore_mute_marker(std::unique_ptr<EndpointMuteControl> endpoints,
                                                   std::filesystem::path marker_path) {
  std::error_code ec;
  (void)std::filesystem::status(marker_path, ec);
  if (!ec && std::filesystem::exists(marker_path, ec)) {
    std::ifstream in(marker_path, std::ios::binary);
    std::optional<std::string> target;
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && valid_utf8(text)) {
        if (text == kMutedByVocarin)
          target = endpoints->default_render_endpoint_id();
        else
          target = std::move(text);
      }
    }
    // Closed before the deletion, which Windows can refuse for an open file.
    in.close();
    if (target && endpoints->endpoint_is_muted(*target) == std::optional<bool>(true))
      endpoints->endpoint_set_muted(*target, false);
    // Deleted whatever it held, so an unusable marker is not met again at the next start.
    delete_marker(marker_path);
  }
  return std::make_shared<MuteStateImpl>(std::move(endpoints), std::move(marker_path));
}

}  // namespace vocarin::audio
