// A naive double-precision realtime Voxtral, read from a fixture builder:
// the encoder (causal stem, sliding-window layers, projector), the delay
// conditioning and the decoder logits through the causal reference layer.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/voxtral_realtime_gguf.hpp"

#include <cstdint>
#include <vector>

namespace testkit {

struct VrEncoderRef {
  int T_enc = 0;
  int n_audio = 0;
  std::vector<double> embedder;  // frame-major, D per frame
  std::vector<double> enc_out;   // frame-major, D per frame
  std::vector<double> proj;      // token-major, H per token
};

// `mel` frame-major (M values per frame).
VrEncoderRef voxtral_realtime_encoder_ref(const GgufBuilder& b, const VoxtralRealtimeFixture& f,
                                          const std::vector<float>& mel, int n_frames);

// The time embedding t of the delay, and the per-layer scales (H per
// layer, layer-major): (1 + linear_2(GELU(linear_1 t))) x norm_ffn.
std::vector<double> voxtral_realtime_time_embedding(const GgufBuilder& b, const VoxtralRealtimeFixture& f, int delay);
std::vector<double> voxtral_realtime_ada_ref(const GgufBuilder& b, const VoxtralRealtimeFixture& f, int delay);

// Logits (V per position, position-major) of the decoder over ids with
// audio rows (H per position) added, with the scales of `delay`.
std::vector<double> voxtral_realtime_decoder_ref(const GgufBuilder& b, const VoxtralRealtimeFixture& f, int delay,
                                                 const std::vector<int32_t>& ids, const std::vector<float>& audio);

}  // namespace testkit
