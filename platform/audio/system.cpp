/*
 * Holds the process-wide audio system behind one mutex: the first audio_system() call makes the
 * PulseAudio one unless another was installed before it.
 */
#include <cerrno>
#include <mutex>

#include "platform/audio/mmdevice.hpp"
#include "platform/audio/pulse/pulse_system.hpp"

namespace platform::audio {
namespace {

std::mutex g_mutex;
std::shared_ptr<AudioSystem> g_system;

}  // namespace

std::shared_ptr<Event> AudioSystem::create_event(HRESULT* error) {
  auto event = Event::create();
  // Running out of descriptors gives Win32 code 4, other failures 8.
  if (!event && error) *error = hresult_from_win32(errno == EMFILE || errno == ENFILE ? 4 : 8);
  return event;
}

AudioSystem& audio_system() {
  std::lock_guard lock(g_mutex);
  if (!g_system) g_system = pulse::make_pulse_system();
  // The reference outlives the lock because a set g_system is not replaced.
  return *g_system;
}

bool install_audio_system(std::shared_ptr<AudioSystem> system) {
  std::lock_guard lock(g_mutex);
  if (g_system) return false;
  g_system = std::move(system);
  return true;
}

}  // namespace platform::audio
