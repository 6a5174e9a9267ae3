/*
 * Builds a model file from one description of its shape, either whole in memory or streamed to
 * disk. write_keys puts the metadata and vocabulary into a builder, then emit_tensors walks the
 * weights in file order and hands each to a sink with a function that makes its values. The
 * in-memory sink calls that function at once; the streamed one stores it for the writing stage.
 * Seeds are given out in the order of emission, so adding or moving a seeded tensor changes the
 * values of the seeded ones after it.
 */
#include "kit/engine/voxtral_realtime_gguf.hpp"

#include "kit/engine/gguf_streamed.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

namespace testkit {
namespace {

// The salt of this kit's value sequence.
constexpr uint32_t kSalt = 777u;

// Tensors go to a sink as (name, type, shape, values-maker), so the
// streamed writer can make each tensor's values just before writing it.
using Maker = std::function<std::vector<float>()>;
using Sink = std::function<void(const std::string&, ggml_type, std::vector<int64_t>, Maker)>;

// Turns a tensor's role into a type, a shape and a maker for the sink. Makers capture numbers or a
// shared vector by value and nothing of the Writer itself, because the streamed path runs them
// after emit_tensors has returned and the Writer is gone.
class Writer {
 public:
  Writer(Sink sink, const VoxtralRealtimeFixture& f) : sink_(std::move(sink)), f_(f), seed_(f.seed) {}

  // Encoder and projector matrices take `matrix`, decoder ones `dec_matrix`.
  void matrix(const std::string& name, int64_t in, int64_t out, bool decoder = false) {
    const size_t n = static_cast<size_t>(in * out);
    // A fixture seed of 7 gives the first tensor 8. The seed is settled here rather than in the
    // maker, so the values do not depend on when the maker runs.
    const uint32_t seed = ++seed_;
    const float scale = 1.0f / std::sqrt(float(in));
    sink_(name, matrix_type(in, decoder), {in, out}, [n, seed, scale] { return scaled(n, seed, kSalt, scale); });
  }
  // Uses up no seed, so in a scripted file the seeded tensors after a fixed one get other seeds
  // than in a random file.
  void matrix_values(const std::string& name, int64_t in, int64_t out, std::vector<float> values,
                     bool decoder = false) {
    sink_(name, matrix_type(in, decoder), {in, out}, held(std::move(values)));
  }
  void vec(const std::string& name, int64_t n, float scale, float offset) {
    const uint32_t seed = ++seed_;
    sink_(name, GGML_TYPE_F32, {n},
          [n, seed, scale, offset] { return scaled(static_cast<size_t>(n), seed, kSalt, scale, offset); });
  }
  void values(const std::string& name, int64_t n, std::vector<float> v) {
    sink_(name, GGML_TYPE_F32, {n}, held(std::move(v)));
  }
  void raw(const std::string& name, std::vector<int64_t> ne, std::vector<float> v) {
    sink_(name, GGML_TYPE_F32, std::move(ne), held(std::move(v)));
  }
  // An output sums 3 * cin products, so the scale uses that count: 16 input channels give 1 /
  // sqrt(48), about 0.144.
  void conv(const std::string& name, int64_t cin, int64_t cout) {
    const size_t n = static_cast<size_t>(3 * cin * cout);
    const uint32_t seed = ++seed_;
    const float scale = 1.0f / std::sqrt(3.0f * cin);
    sink_(name, f_.conv, {3, cin, cout}, [n, seed, scale] { return scaled(n, seed, kSalt, scale); });
  }

 private:
  // Copies of a maker share one vector through the pointer, where a captured vector would be
  // copied with every std::function. A call returns a copy, so the maker can run more than once.
  static Maker held(std::vector<float> v) {
    auto p = std::make_shared<const std::vector<float>>(std::move(v));
    return [p] { return *p; };
  }
  // Rows of a block type must be a whole number of blocks. With Q8_0 and its blocks of 32, a row
  // of 32 stays Q8_0, while the default ada.linear_2 row of 8 falls back to F16.
  ggml_type matrix_type(int64_t in, bool decoder) const {
    const ggml_type want = decoder && f_.dec_matrix != GGML_TYPE_COUNT ? f_.dec_matrix : f_.matrix;
    const bool blocks = ggml_blck_size(want) > 1;
    return blocks && in % ggml_blck_size(want) != 0 ? GGML_TYPE_F16 : want;
  }

  Sink sink_;
  const VoxtralRealtimeFixture& f_;
  uint32_t seed_;
};

// A token's id is its place in the push order, which must agree with the kVr constants: 3 specials
// and 29 fillers put the pad at 32, the bytes take 33 to 288, and the two words 289 and 290. Types
// are 1 for normal, 2 for unknown and 3 for control pieces.
void vocabulary(GgufBuilder& b, int vocab) {
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  auto add = [&](std::string piece, int32_t type) {
    tokens.push_back(std::move(piece));
    types.push_back(type);
  };
  add("<unk>", 2);
  add("<s>", 3);
  add("</s>", 3);
  for (int i = 3; i < 32; ++i) add("<ctl_" + std::to_string(i) + ">", 3);
  add("[STREAMING_PAD]", 3);
  for (int c = 0; c < 256; ++c) add(byte_level(std::string(1, static_cast<char>(c))), 1);
  add("Hello", 1);
  add(byte_level(" world"), 1);
  for (int i = static_cast<int>(tokens.size()); i < vocab; ++i) add("<filler_" + std::to_string(i) + ">", 1);
  b.str("tokenizer.ggml.model", "gpt2");
  b.str("tokenizer.ggml.pre", "gpt2");
  b.arr_str("tokenizer.ggml.tokens", tokens);
  b.arr_i32("tokenizer.ggml.token_type", types);
  b.u32("tokenizer.ggml.bos_token_id", kVrBos);
  b.u32("tokenizer.ggml.eos_token_id", kVrEos);
  b.u32("tokenizer.ggml.unknown_token_id", 0);
}

}  // namespace

std::vector<std::pair<int32_t, int32_t>> voxtral_realtime_script(VrScript script) {
  switch (script) {
    case VrScript::hello: return {{kVrPad, kVrHello}, {kVrHello, kVrWorld}, {kVrWorld, kVrEos}};
    case VrScript::all_pad: return {{kVrPad, kVrPad}, {kVrBos, kVrPad}};
    case VrScript::eos_first: return {{kVrPad, kVrEos}};
    case VrScript::space: return {{kVrPad, kVrByte0 + ' '}, {kVrByte0 + ' ', kVrEos}};
    case VrScript::chain: {
      std::vector<std::pair<int32_t, int32_t>> t{{kVrPad, kVrByte0 + 'a'}};
      // Adds 'a' to 'b' up to 'y' to 'z'. With the pad's entry before and the wrap after, the
      // table has 27 pairs and no way to eos.
      for (int c = 'a'; c < 'z'; ++c) t.push_back({kVrByte0 + c, kVrByte0 + c + 1});
      t.push_back({kVrByte0 + 'z', kVrByte0 + 'a'});
      return t;
    }
    case VrScript::random: break;
  }
  return {};
}

namespace {

// V must equal the row count emit_tensors gives dec.token_embd.weight, since the token list and
// vocab_size are both written from it.
void write_keys(const VoxtralRealtimeFixture& f, int V, GgufBuilder& b) {
  b.str("general.architecture", "voxtral_realtime");
  vocabulary(b, V);

  const std::string e = "stt.voxtral_realtime.encoder.";
  const std::string p = "stt.voxtral_realtime.projector.";
  const std::string d = "stt.voxtral_realtime.decoder.";
  const std::string t = "stt.voxtral_realtime.time.";
  b.u32(e + "n_layers", f.enc_layers);
  b.u32(e + "d_model", f.enc_d_model);
  b.u32(e + "n_heads", f.enc_heads);
  b.u32(e + "n_kv_heads", f.enc_heads);
  b.u32(e + "head_dim", f.enc_head_dim);
  b.u32(e + "ffn_dim", f.enc_ffn);
  b.u32(e + "num_mel_bins", f.mel_bins);
  b.u32(e + "max_position_embeddings", f.enc_positions);
  b.u32(e + "sliding_window", f.enc_window);
  // The reference implementation repeats this base and the epsilon below as literals, so a change
  // here must be made there too.
  b.f32(e + "rope_theta", 1000000.0f);
  b.f32(e + "rms_norm_eps", 1e-5f);
  b.str(e + "hidden_act", "silu");
  b.u32(p + "downsample_factor", f.downsample);
  // The projector reads downsample encoder frames laid end to end, 2 * 32 = 64 values by default,
  // which is also the input width of proj.linear_1.weight.
  b.u32(p + "input_dim", f.enc_d_model * f.downsample);
  b.str(p + "hidden_act", "gelu");
  b.u32(p + "audio_length_per_tok", f.audio_length_per_tok);
  b.u32(d + "n_layers", f.dec_layers);
  b.u32(d + "hidden_size", f.hidden);
  b.u32(d + "intermediate_size", f.ffn);
  b.u32(d + "n_heads", f.dec_heads);
  b.u32(d + "n_kv_heads", f.kv_heads);
  b.u32(d + "head_dim", f.head_dim);
  b.str(d + "hidden_act", "silu");
  b.f32(d + "rms_norm_eps", 1e-5f);
  b.f32(d + "rope_theta", 1000000.0f);
  b.u32(d + "sliding_window", f.dec_window);
  b.u32(d + "max_position_embeddings", f.positions);
  b.boolean(d + "tie_word_embeddings", true);
  b.u32(d + "vocab_size", V);
  b.u32(t + "default_num_delay_tokens", f.default_delay);
  b.f32(t + "embed_theta", 10000.0f);
  b.u32(t + "embed_dim", f.hidden);
  b.u32(t + "ada_hidden", f.ada_hidden);
  if (f.pad_key) b.u32("stt.voxtral_realtime.streaming_pad_token_id", kVrPad);
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.num_mels", f.mel_bins);
  b.u32("stt.frontend.sample_rate", f.sample_rate);
  b.u32("stt.frontend.n_fft", f.n_fft);
  b.u32("stt.frontend.win_length", f.win_length);
  b.u32("stt.frontend.hop_length", f.hop_length);
  b.str("stt.frontend.window", "hann_periodic");
  b.str("stt.frontend.normalize", "global");
  b.f32("stt.frontend.global_log_mel_max", 1.5f);
  b.f32("stt.frontend.dither", 0.0f);
  b.f32("stt.frontend.pre_emphasis", 0.0f);
  b.f32("stt.frontend.f_min", 0.0f);
  b.f32("stt.frontend.f_max", 8000.0f);
  b.str("stt.frontend.pad_mode", "reflect");
  b.str("stt.frontend.mel_norm", "slaney");
  b.boolean("stt.frontend.center", true);

}

void emit_tensors(const VoxtralRealtimeFixture& f, int V, Sink sink) {
  Writer w(std::move(sink), f);
  const int64_t D = f.enc_d_model;
  const int64_t A = int64_t{f.enc_heads} * f.enc_head_dim;
  const int64_t H = f.hidden;
  const int64_t I = f.ffn;
  // Attention width need not equal the hidden size: the benchmark decoder has 32 * 128 = 4096
  // against 3072.
  const int64_t Q = int64_t{f.dec_heads} * f.head_dim;
  const int64_t K = int64_t{f.kv_heads} * f.head_dim;
  const int64_t R = f.ada_hidden;
  w.conv("enc.conv.0.weight", f.mel_bins, D);
  w.vec("enc.conv.0.bias", D, 0.05f, 0.0f);
  w.conv("enc.conv.1.weight", D, D);
  w.vec("enc.conv.1.bias", D, 0.05f, 0.0f);
  w.vec("enc.final_norm.weight", D, 0.1f, 1.0f);
  for (int l = 0; l < f.enc_layers; ++l) {
    w.vec(fmt("enc.blocks.%d.norm_attn.weight", l), D, 0.1f, 1.0f);
    w.matrix(fmt("enc.blocks.%d.attn.q.weight", l), D, A);
    w.vec(fmt("enc.blocks.%d.attn.q.bias", l), A, 0.05f, 0.0f);
    w.matrix(fmt("enc.blocks.%d.attn.k.weight", l), D, A);
    w.matrix(fmt("enc.blocks.%d.attn.v.weight", l), D, A);
    w.vec(fmt("enc.blocks.%d.attn.v.bias", l), A, 0.05f, 0.0f);
    w.matrix(fmt("enc.blocks.%d.attn.out.weight", l), A, D);
    w.vec(fmt("enc.blocks.%d.attn.out.bias", l), D, 0.05f, 0.0f);
    w.vec(fmt("enc.blocks.%d.norm_ffn.weight", l), D, 0.1f, 1.0f);
    w.matrix(fmt("enc.blocks.%d.ffn.gate.weight", l), D, f.enc_ffn);
    w.matrix(fmt("enc.blocks.%d.ffn.up.weight", l), D, f.enc_ffn);
    w.matrix(fmt("enc.blocks.%d.ffn.down.weight", l), f.enc_ffn, D);
    w.vec(fmt("enc.blocks.%d.ffn.down.bias", l), D, 0.05f, 0.0f);
  }

  // A script turns the decoder into a lookup table. A zero proj.linear_2 removes the audio, a zero
  // attn.o removes attention, and zero ada matrices leave the feed-forward scale at 1, so the
  // prediction depends on the current token alone.
  const bool scripted = f.script != VrScript::random;
  const auto table = voxtral_realtime_script(f.script);
  // Directions are numbered by first appearance: hello gives pad 0, "Hello" 1, " world" 2 and eos
  // 3. Their count must not exceed H, or the 1.0 written below would land in another token's row;
  // chain needs 27 of the default 32.
  std::map<int32_t, int64_t> dim;  // token -> its embedding direction
  for (const auto& [from, to] : table)
    for (int32_t id : {from, to})
      if (!dim.count(id)) {
        // The size is read before dim[id] inserts the key, so the first token gets 0.
        const int64_t next = static_cast<int64_t>(dim.size());
        dim[id] = next;
      }
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };

  w.matrix("proj.linear_1.weight", int64_t{f.enc_d_model} * f.downsample, H);
  if (scripted)
    w.matrix_values("proj.linear_2.weight", H, H, zeros(H * H));
  else
    w.matrix("proj.linear_2.weight", H, H);
  if (scripted) {
    std::vector<float> embd = scaled(static_cast<size_t>(H * V), 991, kSalt, 0.02f);
    for (const auto& [id, k] : dim) {
      // Clearing the row first makes scripted tokens orthogonal, so with the tied head a scripted
      // token's logit is just component k of the normalised state.
      std::fill_n(embd.begin() + id * H, H, 0.0f);
      embd[static_cast<size_t>(id * H + k)] = 1.0f;
    }
    w.matrix_values("dec.token_embd.weight", H, V, std::move(embd), true);
  } else {
    w.matrix("dec.token_embd.weight", H, V, true);
  }
  for (int l = 0; l < f.dec_layers; ++l) {
    w.vec(fmt("dec.blocks.%d.norm_attn.weight", l), H, 0.1f, 1.0f);
    if (scripted)
      w.values(fmt("dec.blocks.%d.norm_ffn.weight", l), H, std::vector<float>(static_cast<size_t>(H), 1.0f));
    else
      w.vec(fmt("dec.blocks.%d.norm_ffn.weight", l), H, 0.1f, 1.0f);
    w.matrix(fmt("dec.blocks.%d.attn.q.weight", l), H, Q, true);
    w.matrix(fmt("dec.blocks.%d.attn.k.weight", l), H, K, true);
    w.matrix(fmt("dec.blocks.%d.attn.v.weight", l), H, K, true);
    if (scripted) {
      w.matrix_values(fmt("dec.blocks.%d.attn.o.weight", l), Q, H, zeros(Q * H), true);
      // Layer 0's unit j fires for the j-th source token and writes its
      // successor's direction; every other feed-forward adds nothing.
      std::vector<float> gate = zeros(H * I);
      std::vector<float> up = zeros(H * I);
      std::vector<float> down = zeros(I * H);
      if (l == 0)
        for (size_t j = 0; j < table.size() && static_cast<int64_t>(j) < I; ++j) {
          // Row o of a matrix starts at o * in, so unit j reads src through row j of gate and up,
          // and writes through column j of row dst in down. With H = 32 a lone 1.0 normalises to
          // about 5.66, and silu(5.66) * 5.66 adds about 31.9 to dst. That far outweighs the 1.0
          // still in src, so the successor beats the source token.
          const int64_t src = dim[table[j].first];
          const int64_t dst = dim[table[j].second];
          gate[j * H + static_cast<size_t>(src)] = 1.0f;
          up[j * H + static_cast<size_t>(src)] = 1.0f;
          down[static_cast<size_t>(dst * I) + j] = 1.0f;
        }
      w.matrix_values(fmt("dec.blocks.%d.ffn.gate.weight", l), H, I, gate, true);
      w.matrix_values(fmt("dec.blocks.%d.ffn.up.weight", l), H, I, up, true);
      w.matrix_values(fmt("dec.blocks.%d.ffn.down.weight", l), I, H, down, true);
      w.matrix_values(fmt("dec.blocks.%d.ada.linear_1.weight", l), H, R, zeros(H * R), true);
      w.matrix_values(fmt("dec.blocks.%d.ada.linear_2.weight", l), R, H, zeros(R * H), true);
    } else {
      w.matrix(fmt("dec.blocks.%d.attn.o.weight", l), Q, H, true);
      w.matrix(fmt("dec.blocks.%d.ffn.gate.weight", l), H, I, true);
      w.matrix(fmt("dec.blocks.%d.ffn.up.weight", l), H, I, true);
      w.matrix(fmt("dec.blocks.%d.ffn.down.weight", l), I, H, true);
      w.matrix(fmt("dec.blocks.%d.ada.linear_1.weight", l), H, R, true);
      w.matrix(fmt("dec.blocks.%d.ada.linear_2.weight", l), R, H, true);
    }
  }
  if (scripted)
    w.values("dec.output_norm.weight", H, std::vector<float>(static_cast<size_t>(H), 1.0f));
  else
    w.vec("dec.output_norm.weight", H, 0.1f, 1.0f);
  std::vector<float> inv(static_cast<size_t>(H / 2));
  // Falls from 1 at i = 0 towards 1 / 10000; with H = 32, i = 8 gives 0.01. The base must match
  // the embed_theta key.
  for (int64_t i = 0; i < H / 2; ++i)
    inv[static_cast<size_t>(i)] = static_cast<float>(std::pow(10000.0, -2.0 * double(i) / double(H)));
  w.values("dec.time_embed.inv_freq", H / 2, std::move(inv));
  if (f.stored_filterbank) {
    // A real transform of n_fft points has n_fft / 2 + 1 bins, 201 for 400. The values are seeded
    // numbers, not mel triangles.
    const int64_t n = int64_t{f.n_fft / 2 + 1} * f.mel_bins;
    w.raw("frontend.mel_filterbank", {f.n_fft / 2 + 1, f.mel_bins},
          scaled(static_cast<size_t>(n), 5, kSalt, 0.01f, 0.01f));
  }
  if (f.stored_window)
    w.raw("frontend.window", {f.win_length}, std::vector<float>(f.win_length, 1.0f));
}

}  // namespace

GgufBuilder voxtral_realtime_gguf(const VoxtralRealtimeFixture& f, int vocab) {
  GgufBuilder b;
  const int V = std::max(vocab, kVrVocab);
  write_keys(f, V, b);
  emit_tensors(f, V, [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const Maker& make) {
    b.tensor_values(name, type, std::move(ne), make());
  });
  return b;
}

// The vocabulary size is not part of the fixture and is passed to the writer separately. An
// ada_hidden of 32 fills one Q8_0 block, so ada.linear_2 keeps that type.
VoxtralRealtimeFixture voxtral_realtime_bench_fixture() {
  VoxtralRealtimeFixture f;
  f.enc_layers = 32;
  f.enc_d_model = 1280;
  f.enc_heads = 20;
  f.enc_head_dim = 64;
  f.enc_ffn = 5120;
  f.mel_bins = 128;
  f.enc_window = 750;
  f.downsample = 4;
  f.audio_length_per_tok = 8;
  f.dec_layers = 26;
  f.hidden = 3072;
  f.dec_heads = 32;
  f.kv_heads = 8;
  f.head_dim = 128;
  f.ffn = 9216;
  f.ada_hidden = 32;
  f.positions = 131072;
  f.dec_window = 8192;
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  f.dec_matrix = GGML_TYPE_Q8_0;
  return f;
}

void write_voxtral_realtime_gguf_streamed(const VoxtralRealtimeFixture& f, int vocab,
                                          const std::filesystem::path& path) {
  const int V = std::max(vocab, kVrVocab);
  GgufBuilder keys;
  write_keys(f, V, keys);
  std::vector<StreamedTensor> tensors;
  // The maker is stored uncalled. For a seeded tensor it carries little more than a count, a seed
  // and a scale, so the list stays small even for the benchmark shape.
  emit_tensors(f, V, [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const Maker& make) {
    tensors.push_back({name, type, std::move(ne), make});
  });
  write_gguf_streamed(keys, tensors, path);
}

}  // namespace testkit
