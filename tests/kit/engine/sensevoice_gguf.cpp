/*
 * Builds a complete speech model file in memory from a fixture, and reads its weights back. Random
 * weights are drawn first, then the builder receives metadata, vocabulary and tensors in that
 * order, and the read-back returns the values after storage rounding, ready for a reference to
 * compute with. Block names and the wider input of the first block must agree between drawing,
 * writing and reading.
 */
#include "kit/engine/sensevoice_gguf.hpp"

#include "kit/engine/sanm_gguf.hpp"

#include <cmath>

namespace testkit {
namespace {

// A xorshift generator reduced to 20000 even steps: remainder 0 gives center - scale, 10000 gives
// center, and center + scale is never drawn. The state must not be zero, since shifts and xors
// would leave it zero forever.
std::vector<float> uniform(size_t n, uint32_t& state, float scale, float center = 0.0f) {
  std::vector<float> v(n);
  for (float& x : v) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    x = center + scale * (static_cast<float>(state % 20000u) / 10000.0f - 1.0f);
  }
  return v;
}

// The first block has a name of its own, so the numbering of the others starts again at zero:
// index 1 becomes "enc.encoders.0".
std::string block_prefix(int index) {
  return index == 0 ? "enc.encoders0.0" : "enc.encoders." + std::to_string(index - 1);
}

}  // namespace

std::vector<std::string> sensevoice_pieces(int vocab) {
  std::vector<std::string> p = {"<blank>",    "<unk>",     "<s>",       "</s>",        "<|zh|>",      "<|en|>",
                                "<|yue|>",    "<|ja|>",    "<|ko|>",    "<|nospeech|>", "<|Speech|>", "<|BGM|>",
                                "<|HAPPY|>",  "<|NEUTRAL|>", "<|withitn|>", "<|woitn|>", "\u2581hello", "\u2581world",
                                "\u2581",     "h",         "e",         "l",           "o",           "w",
                                "r",          "d"};
  // The list above holds 26 pieces and filler continues from there, starting with "[p26]". A
  // smaller vocab does not shorten the list, so it only matches the head's width from 26 upwards.
  for (int i = static_cast<int>(p.size()); i < vocab; ++i) p.push_back("[p" + std::to_string(i) + "]");
  return p;
}

SenseVoiceFixture sensevoice_bench_fixture() {
  SenseVoiceFixture f;
  f.num_mels = 80;
  f.lfr_m = 7;
  f.lfr_n = 6;
  f.d_model = 512;
  f.n_heads = 4;
  f.d_ff = 2048;
  f.kernel = 11;
  f.n_blocks = 50;
  f.tp_blocks = 20;
  f.vocab = 25000;
  // F16 has no block size to respect, so every matrix keeps this type whatever its row length.
  // Fields not set here keep the fixture's defaults.
  f.matrix = GGML_TYPE_F16;
  f.kernel_type = GGML_TYPE_F16;
  return f;
}

SenseVoiceKitWeights sensevoice_random_weights(const SenseVoiceFixture& f) {
  SenseVoiceKitWeights w;
  const int D = f.input_width(), d = f.d_model;
  // The added 3 keeps seed 0 from producing a zero state, which the generator could not leave.
  uint32_t state = f.seed * 2654435761u + 3u;
  w.cmvn_shift = uniform(static_cast<size_t>(D), state, 2.0f, 8.0f);
  w.cmvn_scale = uniform(static_cast<size_t>(D), state, 0.05f, 0.2f);
  w.embed = uniform(static_cast<size_t>(D) * 16, state, 0.5f);
  // Block 0 maps the input width D to d, the rest go from d to d. Each block has its own seed and
  // does not draw from state, so changing the number of blocks leaves the other tensors as they
  // were. With seed 2 these blocks use 262, 263 and so on, the second stack 1954, 1955 and so on.
  for (int i = 0; i < f.n_blocks; ++i)
    w.blocks.push_back(sanm_random_weights(i == 0 ? D : d, d, f.d_ff, f.n_heads, f.kernel, f.seed * 131u + i));
  for (int i = 0; i < f.tp_blocks; ++i)
    w.tp_blocks.push_back(sanm_random_weights(d, d, f.d_ff, f.n_heads, f.kernel, f.seed * 977u + i));
  w.after_norm_w = uniform(static_cast<size_t>(d), state, 0.2f, 1.0f);
  w.after_norm_b = uniform(static_cast<size_t>(d), state, 0.1f);
  w.tp_norm_w = uniform(static_cast<size_t>(d), state, 0.2f, 1.0f);
  w.tp_norm_b = uniform(static_cast<size_t>(d), state, 0.1f);
  w.head_w = uniform(static_cast<size_t>(d) * static_cast<size_t>(f.vocab), state, 2.0f / std::sqrt(float(d)));
  w.head_b = uniform(static_cast<size_t>(f.vocab), state, 0.5f);
  return w;
}

// Sizes and block counts in the metadata come from f, but the block tensors are written by looping
// over w. The two must describe the same shape, or the file contradicts itself.
GgufBuilder sensevoice_gguf(const SenseVoiceFixture& f, const SenseVoiceKitWeights& w) {
  GgufBuilder b;
  const std::string e = "stt.sensevoice.encoder.";
  const std::string s = "stt.sensevoice.special.";
  const int64_t D = f.input_width(), d = f.d_model, V = f.vocab;
  b.str("general.architecture", "sensevoice");
  // When unset, the key is left out entirely rather than written with an empty value.
  if (f.variant) b.str("stt.variant", *f.variant);
  b.u32(e + "n_blocks", static_cast<uint32_t>(f.n_blocks));
  b.u32(e + "tp_blocks", static_cast<uint32_t>(f.tp_blocks));
  b.u32(e + "d_model", static_cast<uint32_t>(d));
  b.u32(e + "d_input", static_cast<uint32_t>(D));
  b.u32(e + "n_heads", static_cast<uint32_t>(f.n_heads));
  b.u32(e + "d_ff", static_cast<uint32_t>(f.d_ff));
  b.u32(e + "kernel_size", static_cast<uint32_t>(f.kernel));
  b.u32(e + "sanm_shift", 0);
  b.str(e + "attention_type", "sanm");
  b.boolean(e + "normalize_before", true);
  // The order of these names is the index into f.rows, so both must be reordered together.
  const char* rows[] = {"lang_auto", "lang_zh", "lang_en", "lang_yue", "lang_ja",
                        "lang_ko",   "lang_nospeech", "withitn", "woitn"};
  for (size_t i = 0; i < 9; ++i) b.u32(s + rows[i], f.rows.at(i));
  b.str("stt.frontend.type", "kaldi_fbank_lfr");
  b.u32("stt.frontend.num_mels", static_cast<uint32_t>(f.num_mels));
  b.u32("stt.frontend.sample_rate", static_cast<uint32_t>(f.sample_rate));
  // Fixed while the window length follows the fixture, so a window of more than 512 samples would
  // not fit the transform.
  b.u32("stt.frontend.n_fft", 512);
  b.u32("stt.frontend.win_length", static_cast<uint32_t>(f.win_length));
  b.u32("stt.frontend.hop_length", static_cast<uint32_t>(f.hop_length));
  b.str("stt.frontend.window", "hamming");
  b.str("stt.frontend.normalize", "per_feature");
  b.str("stt.frontend.fbank_style", "kaldi_htk");
  b.f32("stt.frontend.dither", 0.0f);
  b.boolean("stt.frontend.upscale_samples", true);
  b.boolean("stt.frontend.snip_edges", true);
  b.u32("stt.frontend.lfr_m", static_cast<uint32_t>(f.lfr_m));
  b.u32("stt.frontend.lfr_n", static_cast<uint32_t>(f.lfr_n));

  const std::vector<std::string> pieces = sensevoice_pieces(f.vocab);
  std::vector<int32_t> types(pieces.size(), 1);
  // Token types are 1 for normal, 2 for unknown and 3 for control. Ids 0 to 15 are the markers,
  // and 16 is the first ordinary word. The unknown piece is set afterwards because it lies in that
  // range and would be overwritten.
  for (int id = 0; id < 16 && id < static_cast<int>(types.size()); ++id) types[static_cast<size_t>(id)] = 3;
  types[kSvUnk] = 2;
  std::vector<float> scores(pieces.size());
  // Scores fall with the id, and a unigram tokenizer prefers the highest sum. The whole piece for
  // "hello" at id 16 scores -16, while spelling it from the space mark and single letters costs
  // -121, so the whole word wins.
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = -static_cast<float>(i);
  b.str("tokenizer.ggml.model", "unigram");
  b.arr_str("tokenizer.ggml.tokens", pieces);
  b.arr_i32("tokenizer.ggml.token_type", types);
  b.arr_f32("tokenizer.ggml.scores", scores);
  b.u32("tokenizer.ggml.unknown_token_id", kSvUnk);

  const ggml_type v = GGML_TYPE_F32;
  b.tensor_values("frontend.cmvn.shift", v, {D}, w.cmvn_shift);
  b.tensor_values("frontend.cmvn.scale", v, {D}, w.cmvn_scale);
  // Sixteen rows of the input width, stored as F32 whatever matrix type the fixture asks for.
  b.tensor_values("enc.embed.weight", v, {D, 16}, w.embed);
  for (size_t i = 0; i < w.blocks.size(); ++i)
    write_sanm_block(b, block_prefix(static_cast<int>(i)), w.blocks[i], f.matrix, f.kernel_type);
  b.tensor_values("enc.after_norm.weight", v, {d}, w.after_norm_w);
  b.tensor_values("enc.after_norm.bias", v, {d}, w.after_norm_b);
  for (size_t i = 0; i < w.tp_blocks.size(); ++i)
    write_sanm_block(b, "enc.tp_encoders." + std::to_string(i), w.tp_blocks[i], f.matrix, f.kernel_type);
  b.tensor_values("enc.tp_norm.weight", v, {d}, w.tp_norm_w);
  b.tensor_values("enc.tp_norm.bias", v, {d}, w.tp_norm_b);
  // The row here is d, not the vocabulary size, so the fallback to F32 depends on the model width
  // alone.
  b.tensor_values("ctc.head.weight", sanm_matrix_type(f.matrix, d), {d, V}, w.head_w);
  b.tensor_values("ctc.head.bias", v, {V}, w.head_b);
  return b;
}

// The drawn weights are dropped after writing; a caller who needs them can read them back from the
// builder.
GgufBuilder sensevoice_gguf(const SenseVoiceFixture& f) { return sensevoice_gguf(f, sensevoice_random_weights(f)); }

// f must be the fixture the file was built from: it supplies the block counts and shapes, while
// the numbers come from the builder. Comparing against these instead of the drawn weights keeps
// storage rounding out of the difference.
SenseVoiceKitWeights sensevoice_stored_weights(const GgufBuilder& b, const SenseVoiceFixture& f) {
  SenseVoiceKitWeights w;
  const int D = f.input_width(), d = f.d_model;
  w.cmvn_shift = b.stored_values("frontend.cmvn.shift");
  w.cmvn_scale = b.stored_values("frontend.cmvn.scale");
  w.embed = b.stored_values("enc.embed.weight");
  for (int i = 0; i < f.n_blocks; ++i) {
    SanmReferenceWeights shape;
    // Repeats the width rule used when the weights were drawn: only block 0 takes the input width.
    shape.W = i == 0 ? D : d, shape.d = d, shape.d_ff = f.d_ff, shape.heads = f.n_heads, shape.kernel = f.kernel;
    w.blocks.push_back(stored_sanm_block(b, block_prefix(i), shape));
  }
  for (int i = 0; i < f.tp_blocks; ++i) {
    SanmReferenceWeights shape;
    shape.W = d, shape.d = d, shape.d_ff = f.d_ff, shape.heads = f.n_heads, shape.kernel = f.kernel;
    w.tp_blocks.push_back(stored_sanm_block(b, "enc.tp_encoders." + std::to_string(i), shape));
  }
  w.after_norm_w = b.stored_values("enc.after_norm.weight");
  w.after_norm_b = b.stored_values("enc.after_norm.bias");
  w.tp_norm_w = b.stored_values("enc.tp_norm.weight");
  w.tp_norm_b = b.stored_values("enc.tp_norm.bias");
  w.head_w = b.stored_values("ctc.head.weight");
  w.head_b = b.stored_values("ctc.head.bias");
  return w;
}

}  // namespace testkit
