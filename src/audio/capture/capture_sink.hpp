// The sink of one recording: level meter, peak, the no-sound check, the
// speech gate that drops silence, pause markers where audio was removed,
// and the copy of every kept block for live text.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/channel/channel.hpp"
#include "tolvo_recorder/types.hpp"

namespace vocarin::audio {

// One 32-bit cell holding the bits of the latest level (a float 0..1).
using LevelCell = std::atomic<std::uint32_t>;
using LevelSlot = std::shared_ptr<LevelCell>;

inline LevelSlot make_level_slot() { return std::make_shared<LevelCell>(std::bit_cast<std::uint32_t>(0.0f)); }
inline void level_store(LevelCell& cell, float v) { cell.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }
inline float level_load(const LevelCell& cell) { return std::bit_cast<float>(cell.load(std::memory_order_relaxed)); }

// Blocks of 16 kHz mono samples for the live-text worker.
using LiveBlock = std::vector<float>;
using LiveSender = platform::channel::Sender<LiveBlock>;
using LiveReceiver = platform::channel::Receiver<LiveBlock>;

inline constexpr std::size_t kBlockSamples = 256;

struct PauseMarker {
  std::uint64_t position = 0;  // index in the kept samples where removed audio lay
  float seconds = 0;           // withheld frames / 16000 + 0.45
  bool operator==(const PauseMarker&) const = default;
};

struct CapturedAudio {
  std::vector<float> samples;
  std::vector<PauseMarker> pauses;
  std::uint64_t frames = 0;  // the whole recording, withheld audio included
  float peak = 0;
  bool silent = false;  // audio arrived and every valid sample was exactly zero
};

// The decision for one block: an error text, no speech (nothing), or
// speech with the block to keep.
using Classification = std::expected<std::optional<std::span<const float>>, std::string>;

class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  virtual Classification classify(std::span<const float> block) = 0;
};

struct GateBlock {
  std::vector<float> samples;
  bool emitted = false;
};

struct VadGate {
  std::deque<GateBlock> blocks;
  std::vector<float> burst;
  std::unique_ptr<SpeechDetector> detector;
  std::size_t preroll_blocks = 29;
  std::size_t hangover_blocks = 29;
  std::size_t open_after_blocks = 4;
  std::size_t hangover_left = 0;
  std::size_t speech_run = 0;
  bool open = false;
};

// A gate with a fresh in-house detector, or with the detector given.
VadGate vad_gate_new();
VadGate vad_gate_new(std::unique_ptr<SpeechDetector> detector);

// Error, nothing to keep, or the block to keep (the pushed block itself or
// the gate's burst; valid until the next push).
Classification vad_gate_push(VadGate& gate, std::span<const float> block);

class AppCaptureSink final : public tolvo_recorder::RecordingSink {
 public:
  AppCaptureSink(LevelSlot level, std::optional<VadGate> gate, LiveSender live)
      : live(std::move(live)), gate(std::move(gate)), level(std::move(level)) {}
  void on_chunk(const tolvo_recorder::ChunkView& chunk) override;

  LiveSender live;
  std::vector<float> samples;
  std::vector<PauseMarker> pauses;
  std::optional<VadGate> gate;
  std::uint64_t frames = 0;
  std::uint64_t skipped = 0;
  LevelSlot level;
  float peak = 0;
  bool got_audio = false;
  bool heard_nonzero = false;
};

void sink_process_chunk(AppCaptureSink& sink, const tolvo_recorder::ChunkView& chunk);
void sink_append(AppCaptureSink& sink, std::span<const float> block);
// Takes the recording out; the live sender goes with the rest, which
// closes the live-audio channel.
CapturedAudio sink_finish(AppCaptureSink&& sink);

}  // namespace vocarin::audio
