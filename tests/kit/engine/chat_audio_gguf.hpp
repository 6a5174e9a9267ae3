// Writer parts of the families that put a Whisper-like audio encoder before
// a chat-model decoder (MOSS, Voxtral): the decoder's keys, the mel front
// end's keys, the stored periodic Hann window, and the encoder and decoder
// layers in table order. Each family names its own prefixes, values and
// types; the parts only fix names, order and shapes.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

// How a layer tensor is filled; `kGap` is a filler that keeps gate and up
// apart.
enum class ChatAudioFill { kMatrix, kNorm, kBias, kGap };
// Receives the layer tensors in table order (matrices as {in, out}).
using ChatAudioSink = std::function<void(ChatAudioFill, const std::string& name, std::vector<int64_t> ne)>;

struct ChatDecoderKeys {
  int layers = 0;
  int hidden = 0;
  int ffn = 0;
  int heads = 0;
  int kv_heads = 0;
  int head_dim = 0;
  float rms_eps = 0.0f;
  float rope_theta = 0.0f;
  int positions = 0;
  bool tie_embeddings = false;
  int vocab = 0;
};
// "<prefix>n_layers" .. "<prefix>vocab_size".
void chat_decoder_keys(GgufBuilder& b, const std::string& prefix, const ChatDecoderKeys& k);

struct AudioMelKeys {
  int mel_bins = 0;
  int sample_rate = 0;
  int n_fft = 0;
  int win_length = 0;
  int hop_length = 0;
  std::string normalize;
};
// "stt.frontend.type" .. "stt.frontend.center" of a Whisper-like front end.
void audio_mel_keys(GgufBuilder& b, const AudioMelKeys& k);

// The periodic Hann window of n samples, as the kits store it.
std::vector<float> stored_hann_window(int n);

// Encoder layer i of width d with biased attention (no key bias) and a
// biased ffn.
void audio_encoder_layer(int i, int64_t d, int64_t ffn, const ChatAudioSink& sink);

// Chat decoder layer i; `head_norms` adds the per-head q/k norms after the
// output projection.
struct ChatDecoderLayer {
  int64_t hidden = 0;
  int64_t heads = 0;
  int64_t kv_heads = 0;
  int64_t head_dim = 0;
  int64_t ffn = 0;
  bool head_norms = false;
  bool gate_up_apart = false;
};
void chat_decoder_layer(int i, const ChatDecoderLayer& l, const ChatAudioSink& sink);

}  // namespace testkit
