// The private PulseAudio daemon of a test run (started by tools/test.sh):
// virtual microphones that tests create and feed from WAV files.
#pragma once

#include <filesystem>
#include <string>

#include "process.hpp"

namespace testkit {

// Empty when the test run's PulseAudio daemon is reachable, else a text
// naming what is missing.
std::string pulse_unavailable_reason();

// A capture source named `name` that behaves like a microphone (it is not a
// monitor). It is silent until `play` feeds it a WAV file, and goes away
// with the object.
class VirtualSource {
 public:
  explicit VirtualSource(std::string name);
  ~VirtualSource();
  VirtualSource(const VirtualSource&) = delete;
  VirtualSource& operator=(const VirtualSource&) = delete;

  // False when the daemon refused to create the source.
  bool ok() const { return sink_module_ >= 0 && source_module_ >= 0; }
  const std::string& name() const { return name_; }
  // Plays the file into the source once, in the background.
  bool play(const std::filesystem::path& wav);
  // Waits until the playing file has been fed completely.
  void wait_played();

 private:
  std::string name_;
  int sink_module_ = -1;
  int source_module_ = -1;
  ChildProcess player_;
};

}  // namespace testkit
