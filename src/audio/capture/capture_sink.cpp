/*
 * Turns recorder chunks into the kept samples of one recording. Each chunk first updates the
 * level, the peak and the zero check, then passes through the gate if there is one. What the gate
 * returns goes to sink_append(), which marks the pause before it, stores it and sends a copy to
 * live text. Blocks must arrive in order, because the gate may hand back earlier ones together
 * with the current one.
 */
#include "audio/capture/capture_sink.hpp"

#include <algorithm>
#include <cmath>

#include "audio/capture/speech_detector.hpp"

namespace vocarin::audio {

VadGate vad_gate_new() { return vad_gate_new(std::make_unique<VadSpeechDetector>()); }

VadGate vad_gate_new(std::unique_ptr<SpeechDetector> detector) {
  VadGate gate;
  gate.detector = std::move(detector);
  return gate;
}

Classification vad_gate_push(VadGate& gate, std::span<const float> block) {
  // The history includes the current block: with 29 preroll blocks it holds 30, or 7680 samples
  // (0.48 s).
  gate.blocks.push_back(GateBlock{std::vector<float>(block.begin(), block.end()), false});
  while (gate.blocks.size() > gate.preroll_blocks + 1) gate.blocks.pop_front();

  auto decision = gate.detector->classify(block);
  if (!decision) return decision;
  const bool speech = decision->has_value();

  if (gate.open) {
    if (speech) {
      // Speech refills the count. With 29, the next 29 blocks without speech are still kept and
      // the 30th closes the gate and is withheld.
      gate.hangover_left = gate.hangover_blocks;
    } else if (gate.hangover_left == 0) {
      gate.open = false;
      return std::optional<std::span<const float>>{};
    } else {
      --gate.hangover_left;
    }
    gate.blocks.back().emitted = true;
    return std::optional<std::span<const float>>{block};
  }

  if (!speech) {
    // The run must be unbroken: with 4 needed, three speech blocks and a pause start again from
    // zero.
    gate.speech_run = 0;
    return std::optional<std::span<const float>>{};
  }
  if (++gate.speech_run < gate.open_after_blocks) return std::optional<std::span<const float>>{};
  gate.open = true;
  gate.hangover_left = gate.hangover_blocks;
  gate.speech_run = 0;
  gate.burst.clear();
  for (GateBlock& b : gate.blocks) {
    // Blocks already handed out while the gate was last open may still be in the history; skipping
    // them keeps their audio from appearing twice.
    if (b.emitted) continue;
    gate.burst.insert(gate.burst.end(), b.samples.begin(), b.samples.end());
    b.emitted = true;
  }
  return std::optional<std::span<const float>>{std::span<const float>(gate.burst)};
}

void AppCaptureSink::on_chunk(const tolvo_recorder::ChunkView& chunk) { sink_process_chunk(*this, chunk); }

void sink_process_chunk(AppCaptureSink& sink, const tolvo_recorder::ChunkView& chunk) {
  sink.got_audio = true;
  const std::span<const float> b = chunk.samples;
  // A channel count of 0 is taken as 1, as it divides below.
  const std::size_t c = std::max<std::size_t>(chunk.channels, 1);
  // The recorder never hands more valid frames than the buffer holds; keep
  // to the buffer all the same.
  const std::size_t n = std::min<std::size_t>(chunk.valid_frames, b.size() / c);
  sink.frames += n;

  if (n > 0) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += b[i] * b[i];
    // An RMS of 0.1 shows as 0.6, and anything from about 0.167 up is capped at 1.
    const float level = std::sqrt(sum / static_cast<float>(n)) * 6.0f;
    level_store(*sink.level, std::isfinite(level) ? std::min(level, 1.0f) : 1.0f);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(b[i]);
    if (a > sink.peak) sink.peak = a;  // false for NaN
  }
  if (!sink.heard_nonzero) {
    for (std::size_t i = 0; i < n * c; ++i) {
      if (b[i] != 0.0f) {
        sink.heard_nonzero = true;
        break;
      }
    }
  }

  const std::span<const float> valid = b.first(n);
  if (!sink.gate) {
    sink_append(sink, valid);
    return;
  }
  // Gets the whole buffer, because the in-house detector refuses a block that is not exactly 256
  // samples long.
  auto decision = vad_gate_push(*sink.gate, b);
  if (!decision) {
    // A detector error keeps the audio, so a failing detector does not cost speech.
    sink_append(sink, valid);
  } else if (!decision->has_value()) {
    sink.skipped += n;
  } else {
    sink_append(sink, **decision);
  }
}

void sink_append(AppCaptureSink& sink, std::span<const float> block) {
  // Withheld audio before the first kept sample leaves no marker. Otherwise the marker points at
  // the first sample added below: 16000 skipped frames give 1.45 seconds.
  if (sink.skipped > 0 && !sink.samples.empty()) {
    sink.pauses.push_back(PauseMarker{sink.samples.size(), static_cast<float>(sink.skipped) / 16000.0f + 0.45f});
  }
  sink.skipped = 0;
  sink.samples.insert(sink.samples.end(), block.begin(), block.end());
  // The result is ignored, so the recording goes on whether or not the live text takes the block.
  if (sink.live) (void)sink.live.send(LiveBlock(block.begin(), block.end()));
}

CapturedAudio sink_finish(AppCaptureSink&& sink) {
  CapturedAudio out;
  out.samples = std::move(sink.samples);
  out.pauses = std::move(sink.pauses);
  out.frames = sink.frames;
  out.peak = sink.peak;
  // A recording that received no chunk at all is not reported as silent.
  out.silent = sink.got_audio && !sink.heard_nonzero;
  sink.live.reset();
  sink.gate.reset();
  sink.level.reset();
  return out;
}

}  // namespace vocarin::audio
