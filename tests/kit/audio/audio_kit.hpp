// PulseAudio fixtures for audio tests: paced and unpaced virtual
// microphones, defaults, a second private daemon, and test tones made by
// sox. Devices are uniquely named by the tests and go with their objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/process.hpp"

namespace testkit::audio {

// "{name}_{pid}", so tests of concurrent runs and binaries never meet.
std::string unique_name(const std::string& base);

// Writes a sine tone WAV (16-bit) with sox; false when sox failed.
bool make_tone(const std::filesystem::path& wav, double hz, std::uint32_t rate, int channels,
               double seconds, double amplitude = 0.5);

// A microphone that runs at real time: a null sink whose monitor is
// remapped to a source with a description; `play` plays a WAV file into it.
// Silent (but still producing samples) while nothing plays.
class PacedMic {
 public:
  PacedMic(std::string name, std::string description, std::uint32_t rate, int channels,
           const std::string& server = {});
  ~PacedMic();
  PacedMic(const PacedMic&) = delete;
  PacedMic& operator=(const PacedMic&) = delete;

  bool ok() const { return sink_module_ >= 0 && source_module_ >= 0; }
  const std::string& name() const { return name_; }
  bool play(const std::filesystem::path& wav);
  void wait_played();
  // Removes the source (the feed sink stays until the object goes).
  void remove();

 private:
  std::string name_;
  std::string server_;
  int sink_module_ = -1;
  int source_module_ = -1;
  ChildProcess player_;
};

// A pipe source: it produces audio only while a writer feeds its pipe.
class UnpacedMic {
 public:
  UnpacedMic(std::string name, std::uint32_t rate, int channels);
  ~UnpacedMic();
  UnpacedMic(const UnpacedMic&) = delete;
  UnpacedMic& operator=(const UnpacedMic&) = delete;

  bool ok() const { return module_ >= 0; }
  const std::string& name() const { return name_; }
  // Writes float samples (interleaved) into the pipe.
  bool write(const std::vector<float>& samples);
  void remove();

 private:
  std::string name_;
  std::filesystem::path pipe_;
  int module_ = -1;
  int fd_ = -1;
};

// pactl, optionally against another server.
int pactl(const std::vector<std::string>& args, std::string* out = nullptr,
          const std::string& server = {});
bool set_default_source(const std::string& name, const std::string& server = {});
bool set_default_sink(const std::string& name, const std::string& server = {});
std::string default_source(const std::string& server = {});
std::string default_sink(const std::string& server = {});
// Loads a module; its index, or -1.
int load_module(const std::vector<std::string>& args, const std::string& server = {});
void unload_module(int index, const std::string& server = {});

// A second private daemon with nothing loaded but its socket; gone with
// the object.
class SecondDaemon {
 public:
  SecondDaemon();
  ~SecondDaemon();
  SecondDaemon(const SecondDaemon&) = delete;
  SecondDaemon& operator=(const SecondDaemon&) = delete;

  bool ok() const { return ok_; }
  // The server address ("unix:<socket>").
  const std::string& server() const { return server_; }

 private:
  std::filesystem::path dir_;
  std::string server_;
  ChildProcess daemon_;
  bool ok_ = false;
};

}  // namespace testkit::audio
