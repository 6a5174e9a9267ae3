/*
 * Supplies the pieces from which a model writer assembles an audio encoder and chat decoder file.
 * The key functions write straight into a builder. The layer functions write nothing themselves:
 * they hand each tensor's fill kind, name and shape to a sink, which decides on type and values.
 * The order of the sink calls is therefore the order in which the caller sees the tensors.
 */
#include "kit/engine/chat_audio_gguf.hpp"

#include <cmath>

namespace testkit {

// The prefix is joined to the key as it is, so it must end with its own dot.
void chat_decoder_keys(GgufBuilder& b, const std::string& d, const ChatDecoderKeys& k) {
  b.u32(d + "n_layers", k.layers);
  b.u32(d + "hidden_size", k.hidden);
  b.u32(d + "intermediate_size", k.ffn);
  b.u32(d + "n_heads", k.heads);
  b.u32(d + "n_kv_heads", k.kv_heads);
  b.u32(d + "head_dim", k.head_dim);
  b.str(d + "hidden_act", "silu");
  b.f32(d + "rms_norm_eps", k.rms_eps);
  b.f32(d + "rope_theta", k.rope_theta);
  b.u32(d + "max_position_embeddings", k.positions);
  b.boolean(d + "tie_word_embeddings", k.tie_embeddings);
  b.u32(d + "vocab_size", k.vocab);
}

void audio_mel_keys(GgufBuilder& b, const AudioMelKeys& k) {
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.num_mels", k.mel_bins);
  b.u32("stt.frontend.sample_rate", k.sample_rate);
  b.u32("stt.frontend.n_fft", k.n_fft);
  b.u32("stt.frontend.win_length", k.win_length);
  b.u32("stt.frontend.hop_length", k.hop_length);
  b.str("stt.frontend.window", "hann_periodic");
  b.str("stt.frontend.normalize", k.normalize);
  b.f32("stt.frontend.dither", 0.0f);
  b.f32("stt.frontend.pre_emphasis", 0.0f);
  b.f32("stt.frontend.f_min", 0.0f);
  // The top mel edge is the Nyquist frequency: 8000 for a rate of 16000.
  b.f32("stt.frontend.f_max", static_cast<float>(k.sample_rate) / 2.0f);
  b.str("stt.frontend.pad_mode", "reflect");
  b.str("stt.frontend.mel_norm", "slaney");
  b.boolean("stt.frontend.center", true);
}

std::vector<float> stored_hann_window(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  // Dividing by n, not n - 1, makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5, without a
  // closing zero.
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * i / n);
  return w;
}

void audio_encoder_layer(int i, int64_t d, int64_t ffn, const ChatAudioSink& sink) {
  using F = ChatAudioFill;
  sink(F::kNorm, fmt("enc.blocks.%d.norm_attn.weight", i), {d});
  sink(F::kBias, fmt("enc.blocks.%d.norm_attn.bias", i), {d});
  sink(F::kMatrix, fmt("enc.blocks.%d.attn.q.weight", i), {d, d});
  sink(F::kBias, fmt("enc.blocks.%d.attn.q.bias", i), {d});
  sink(F::kMatrix, fmt("enc.blocks.%d.attn.k.weight", i), {d, d});
  sink(F::kMatrix, fmt("enc.blocks.%d.attn.v.weight", i), {d, d});
  sink(F::kBias, fmt("enc.blocks.%d.attn.v.bias", i), {d});
  sink(F::kMatrix, fmt("enc.blocks.%d.attn.out.weight", i), {d, d});
  sink(F::kBias, fmt("enc.blocks.%d.attn.out.bias", i), {d});
  sink(F::kNorm, fmt("enc.blocks.%d.norm_ffn.weight", i), {d});
  sink(F::kBias, fmt("enc.blocks.%d.norm_ffn.bias", i), {d});
  // Shapes are {in, out}, so each bias has the length of its matrix's second dimension: ffn for
  // fc1, d for fc2.
  sink(F::kMatrix, fmt("enc.blocks.%d.ffn.fc1.weight", i), {d, ffn});
  sink(F::kBias, fmt("enc.blocks.%d.ffn.fc1.bias", i), {ffn});
  sink(F::kMatrix, fmt("enc.blocks.%d.ffn.fc2.weight", i), {ffn, d});
  sink(F::kBias, fmt("enc.blocks.%d.ffn.fc2.bias", i), {d});
}

void chat_decoder_layer(int i, const ChatDecoderLayer& l, const ChatAudioSink& sink) {
  using F = ChatAudioFill;
  const int64_t h = l.hidden;
  sink(F::kNorm, fmt("dec.blocks.%d.norm_attn.weight", i), {h});
  sink(F::kNorm, fmt("dec.blocks.%d.norm_ffn.weight", i), {h});
  // Attention width is heads * head_dim and may differ from hidden; the output matrix maps it
  // back.
  sink(F::kMatrix, fmt("dec.blocks.%d.attn.q.weight", i), {h, l.heads * l.head_dim});
  sink(F::kMatrix, fmt("dec.blocks.%d.attn.k.weight", i), {h, l.kv_heads * l.head_dim});
  sink(F::kMatrix, fmt("dec.blocks.%d.attn.v.weight", i), {h, l.kv_heads * l.head_dim});
  sink(F::kMatrix, fmt("dec.blocks.%d.attn.o.weight", i), {l.heads * l.head_dim, h});
  // One gain vector of head_dim values serves all heads, hence no factor of heads.
  if (l.head_norms) {
    sink(F::kNorm, fmt("dec.blocks.%d.attn.q_norm.weight", i), {l.head_dim});
    sink(F::kNorm, fmt("dec.blocks.%d.attn.k_norm.weight", i), {l.head_dim});
  }
  sink(F::kMatrix, fmt("dec.blocks.%d.ffn.gate.weight", i), {h, l.ffn});
  // A gap comes with an empty name and a size in place of a shape, so a sink must check the fill
  // kind before it creates a tensor.
  if (l.gate_up_apart) sink(F::kGap, "", {64});
  sink(F::kMatrix, fmt("dec.blocks.%d.ffn.up.weight", i), {h, l.ffn});
  sink(F::kMatrix, fmt("dec.blocks.%d.ffn.down.weight", i), {l.ffn, h});
}

}  // namespace testkit
