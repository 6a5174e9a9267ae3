/*
 * Builds a small synthetic speech model file from a fixture: metadata keys first, then the
 * front-end tables, encoder, projector and decoder tensors. One build routine serves two outputs.
 * Without a deferred list, the values are made at once and stored in the builder; with one, only
 * their recipes are recorded, and the streamed writer makes the values later. Values depend on a
 * seed that a writer object raises with each generated tensor, so the order of the calls is part
 * of the result. The conformer layer writer takes its tensor names from a table, which lets other
 * kits reuse it with their own spelling.
 */
#include "kit/engine/granite_gguf.hpp"

#include "kit/engine/gguf_streamed.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gguf.h>

namespace testkit {
namespace {

// The salt of this kit's value sequence.
constexpr uint32_t kSalt = 12345u;

// Turns tensor requests into builder entries or, when a deferred list is given, into recipes on
// that list. It holds a reference and a pointer without owning either, so both must outlive it.
// The seed goes up in both modes, which keeps direct and streamed values the same.
class Writer {
 public:
  Writer(GgufBuilder& b, ggml_type matrix, uint32_t seed, std::vector<GraniteDeferredTensor>* deferred = nullptr)
      : b_(b), matrix_(matrix), seed_(seed), deferred_(deferred) {}
  void matrix(const std::string& name, std::vector<int64_t> ne) {
    // The row length is read before ne is moved away, as it decides both the type and the scale.
    // With Q8_0, whose blocks hold 32 values, a row of 64 stays quantized while a row of 16
    // becomes F16. A row of 16 gets the scale 1.2 / 4 = 0.3.
    const int64_t in = ne[0];
    const bool blocks = ggml_blck_size(matrix_) > 1;
    const ggml_type type = blocks && in % ggml_blck_size(matrix_) != 0 ? GGML_TYPE_F16 : matrix_;
    put(name, type, std::move(ne), 1.2f / std::sqrt(static_cast<float>(in)), 0.0f);
  }
  // Convolution kernels are never quantized: they stay F32 when the matrices are F32 and are F16
  // for any other matrix type. The caller gives the scale because ne[0] is the kernel width here,
  // not the number of inputs.
  void kernel(const std::string& name, std::vector<int64_t> ne, float scale) {
    put(name, matrix_ == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16, std::move(ne), scale, 0.0f);
  }
  void vec(const std::string& name, int64_t n, float scale, float offset) {
    put(name, GGML_TYPE_F32, {n}, scale, offset);
  }
  void norm(const std::string& name, int64_t n) { vec(name, n, 0.1f, 1.0f); }
  void bias(const std::string& name, int64_t n) { vec(name, n, 0.05f, 0.0f); }
  // Explicit values (small tables).
  void values(const std::string& name, std::vector<int64_t> ne, std::vector<float> v) {
    // Explicit values leave the seed counter alone, so adding such a table does not change the
    // generated tensors after it. The recipe carries seed 0, which is not used as long as the
    // value list is not empty.
    if (deferred_ != nullptr) {
      deferred_->push_back({name, GGML_TYPE_F32, std::move(ne), 0, 0.0f, 0.0f, std::move(v)});
      return;
    }
    b_.tensor_values(name, GGML_TYPE_F32, std::move(ne), std::move(v));
  }
  // Acts only in direct mode; a deferred build records nothing for it, so the streamed file has no
  // such gap.
  void gap() {
    if (deferred_ == nullptr) b_.gap(64);
  }

 private:
  void put(const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float offset) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    // The increment comes before the use, so a writer's first generated tensor gets seed + 1.
    // Inserting, removing or moving a call changes the values of the later tensors of the same
    // writer.
    const uint32_t seed = ++seed_;
    if (deferred_ != nullptr) {
      deferred_->push_back({name, type, std::move(ne), seed, scale, offset, {}});
      return;
    }
    b_.tensor_values(name, type, std::move(ne), scaled(static_cast<size_t>(n), seed, kSalt, scale, offset));
  }
  GgufBuilder& b_;
  ggml_type matrix_;
  uint32_t seed_;
  std::vector<GraniteDeferredTensor>* deferred_;
};

// Declared ahead of its body because granite_gguf calls it first; the later unnamed namespace is
// the same one in this translation unit.
GgufBuilder build(const GraniteFixture& f, std::vector<GraniteDeferredTensor>* deferred);

}  // namespace

// The position in the table is the slot number that the layer writer uses to choose shape and
// scale, so entries can be respelled but not reordered. Each name needs one %d for the layer, and
// the null entries keep slots 24 and 25 free for derived values.
const ConformerNameTable& granite_conformer_names() {
  static const ConformerNameTable names = {
      "enc.blocks.%d.norm_ff1.weight",      "enc.blocks.%d.norm_ff1.bias",
      "enc.blocks.%d.ff1.up.weight",        "enc.blocks.%d.ff1.up.bias",
      "enc.blocks.%d.ff1.down.weight",      "enc.blocks.%d.ff1.down.bias",
      "enc.blocks.%d.norm_attn.weight",     "enc.blocks.%d.norm_attn.bias",
      "enc.blocks.%d.attn.q.weight",        "enc.blocks.%d.attn.kv.weight",
      "enc.blocks.%d.attn.out.weight",      "enc.blocks.%d.attn.out.bias",
      "enc.blocks.%d.attn.rel_pos_emb.weight", "enc.blocks.%d.norm_conv.weight",
      "enc.blocks.%d.norm_conv.bias",       "enc.blocks.%d.conv.pointwise1.weight",
      "enc.blocks.%d.conv.pointwise1.bias", "enc.blocks.%d.conv.depthwise.weight",
      "enc.blocks.%d.conv.bn.weight",       "enc.blocks.%d.conv.bn.bias",
      "enc.blocks.%d.conv.bn.running_mean", "enc.blocks.%d.conv.bn.running_var",
      "enc.blocks.%d.conv.pointwise2.weight", "enc.blocks.%d.conv.pointwise2.bias",
      nullptr,                              nullptr,
      "enc.blocks.%d.norm_ff2.weight",      "enc.blocks.%d.norm_ff2.bias",
      "enc.blocks.%d.ff2.up.weight",        "enc.blocks.%d.ff2.up.bias",
      "enc.blocks.%d.ff2.down.weight",      "enc.blocks.%d.ff2.down.bias",
      "enc.blocks.%d.norm_post.weight",     "enc.blocks.%d.norm_post.bias",
  };
  return names;
}

// Uses a writer of its own, so its seeds depend only on the seed argument and not on what the
// caller has emitted. Each layer takes 32 of them: layer 0 uses seed + 1 to seed + 32, and layer 1
// starts at seed + 33.
void write_granite_conformer_layers(GgufBuilder& b, const ConformerNameTable& names, int n_layers, int D, int heads,
                                    int head_dim, int ff_mult, int expansion, int K, int m, ggml_type matrix,
                                    uint32_t seed, std::vector<GraniteDeferredTensor>* deferred) {
  Writer w(b, matrix, seed, deferred);
  // Widening to 64 bits comes before each product. The default fixture gives A = 2 * 8 = 16, F =
  // 16 * 4 = 64 and I = 16 * 2 = 32.
  const int64_t A = int64_t{heads} * head_dim, F = int64_t{D} * ff_mult, I = int64_t{D} * expansion;
  for (int l = 0; l < n_layers; ++l) {
    // Slots 24 and 25 must not be asked for, as their table entries are null.
    auto n = [&](int slot) { return fmt(names[static_cast<size_t>(slot)], l); };
    w.norm(n(0), D);
    w.bias(n(1), D);
    w.matrix(n(2), {D, F});
    w.bias(n(3), F);
    w.matrix(n(4), {F, D});
    w.bias(n(5), D);
    w.norm(n(6), D);
    w.bias(n(7), D);
    w.matrix(n(8), {D, A});
    w.matrix(n(9), {D, 2 * A});
    w.matrix(n(10), {A, D});
    w.bias(n(11), D);
    // One row for each relative offset from -m to m: the default m of 6 gives 13 rows.
    w.matrix(n(12), {head_dim, 2 * m + 1});
    w.norm(n(13), D);
    w.bias(n(14), D);
    w.kernel(n(15), {1, D, 2 * I}, 1.2f / std::sqrt(static_cast<float>(D)));
    w.bias(n(16), 2 * I);
    w.kernel(n(17), {K, 1, I}, 0.5f);
    w.vec(n(18), I, 0.2f, 1.0f);
    w.bias(n(19), I);
    w.bias(n(20), I);
    // The running variance is made around 1 and not around 0, since the folding of the batch norm
    // divides by its square root.
    w.vec(n(21), I, 0.3f, 1.0f);
    w.kernel(n(22), {1, I, D}, 1.2f / std::sqrt(static_cast<float>(I)));
    w.bias(n(23), D);
    // Slots 26 to 31 repeat the shapes of slots 0 to 5 for the second feed-forward, and 32 and 33
    // are the closing norm. Slot 29 is the one bias here of length F, as it follows the widening
    // matrix.
    for (int s = 26; s < 34; ++s) {
      if (s == 28 || s == 30) w.matrix(n(s), s == 28 ? std::vector<int64_t>{D, F} : std::vector<int64_t>{F, D});
      else if (s == 26 || s == 32) w.norm(n(s), D);
      else w.bias(n(s), s == 29 ? F : D);
    }
  }
}

// Fields not set here keep their defaults, among them the projector window, the downsample rate,
// the hop length and the seed. Decoder row lengths of 2048 and 8192 are multiples of 32, so its
// Q8_0 matrices do not fall back to F16.
GraniteFixture granite_bench_fixture() {
  GraniteFixture f;
  f.enc_layers = 16;
  f.enc_hidden = 1024;
  f.enc_heads = 8;
  f.enc_head_dim = 128;
  f.ff_mult = 4;
  f.kernel = 15;
  f.expansion = 2;
  f.context = 200;
  f.max_pos_emb = 512;
  f.output_dim = 348;
  f.mels = 80;
  f.prj_layers = 2;
  f.prj_hidden = 1024;
  f.prj_heads = 16;
  f.prj_intermediate = 4096;
  f.dec_layers = 24;
  f.dec_hidden = 2048;
  f.dec_heads = 32;
  f.dec_kv_heads = 8;
  f.dec_head_dim = 64;
  f.dec_ffn = 8192;
  f.positions = 4096;
  f.tied = true;
  f.n_fft = 512;
  f.win_length = 400;
  f.matrix = GGML_TYPE_F16;
  f.dec_matrix = GGML_TYPE_Q8_0;
  f.vocab = 49152;
  return f;
}

// Every tensor's values are in memory when this returns, which suits small fixtures; large ones go
// through write_granite_gguf_streamed.
GgufBuilder granite_gguf(const GraniteFixture& f) { return build(f, nullptr); }

namespace {

// Writes the keys into the returned builder in either mode. With a deferred list, the tensors go
// there instead, and the builder comes back with keys alone. Sizes appear both in keys and in
// tensor shapes, so a change to one has to be made in the other.
GgufBuilder build(const GraniteFixture& f, std::vector<GraniteDeferredTensor>* deferred) {
  GgufBuilder b;
  b.str("general.architecture", "granite_speech");
  if (!f.variant.empty()) b.str("stt.variant", f.variant);

  ChatVocabOptions vo;
  vo.extra = {byte_level("Hello"), "[T:45]", byte_level(" [T:82]"), byte_level("[Speaker 1]:"),
              byte_level(" [Speaker 2]:"), byte_level(" yes"), byte_level("Bonjour")};
  // Pads from the first free id up to f.vocab: 49152 adds 48863 fillers, while a size of 289 or
  // less adds none.
  for (int i = kGraniteTokens; i < f.vocab; ++i) vo.extra_control.push_back("<filler:" + std::to_string(i) + ">");
  // The chat pieces come first among the controls so that padding the
  // vocabulary keeps their ids.
  std::vector<std::string> chat = {"<|end_of_text|>", "<|start_of_role|>", "<|end_of_role|>", "<|audio|>", "<|pad|>"};
  vo.extra_control.insert(vo.extra_control.begin(), chat.begin(), chat.end());
  GgufPtr tok = chat_vocab(vo);
  copy_tokenizer_keys(tok.get(), b);
  b.str("tokenizer.ggml.pre", "granite");
  b.u32("tokenizer.ggml.eos_token_id", kGraniteEndOfText);
  if (!f.chat_template.empty()) b.str("tokenizer.chat_template", f.chat_template);
  // A requested size below the built-in pieces is raised to 289, so the embedding has a row for
  // every token of the unpadded vocabulary.
  const int n_vocab = std::max(f.vocab, kGraniteTokens);

  const std::string e = "stt.granite.encoder.";
  b.u32(e + "n_layers", f.enc_layers);
  b.u32(e + "hidden", f.enc_hidden);
  b.u32(e + "n_heads", f.enc_heads);
  b.u32(e + "head_dim", f.enc_head_dim);
  b.u32(e + "input_dim", 2 * f.mels);
  b.u32(e + "output_dim", f.output_dim);
  b.u32(e + "feedforward_mult", f.ff_mult);
  b.u32(e + "conv_kernel_size", f.kernel);
  b.u32(e + "conv_expansion", f.expansion);
  b.u32(e + "max_pos_emb", f.max_pos_emb);
  b.u32(e + "context_size", f.context);
  if (!f.cat_hidden_layers.empty()) b.arr_i32(e + "cat_hidden_layers", f.cat_hidden_layers);
  const std::string p = "stt.granite.projector.";
  b.u32(p + "n_layers", f.prj_layers);
  b.u32(p + "hidden", f.prj_hidden);
  b.u32(p + "intermediate", f.prj_intermediate);
  b.u32(p + "n_heads", f.prj_heads);
  // The projector sees the final hidden state joined with one more per listed layer: 16 hidden
  // values and two listed layers give 48. The cross-attention key and value matrices below take
  // rows of this length.
  const int E = f.enc_hidden * (1 + static_cast<int>(f.cat_hidden_layers.size()));
  b.u32(p + "encoder_hidden_size", E);
  // A frequency of 1 agrees with the tensor loop below, which writes cross-attention weights for
  // every projector layer.
  b.u32(p + "cross_attn_frequency", 1);
  b.str(p + "hidden_act", "gelu");
  b.f32(p + "layer_norm_eps", 1e-5f);
  b.u32(p + "max_pos_emb", 2048);
  b.str(p + "position_embedding_type", "absolute");
  const std::string d = "stt.granite.decoder.";
  b.u32(d + "n_layers", f.dec_layers);
  b.u32(d + "hidden_size", f.dec_hidden);
  b.u32(d + "intermediate_size", f.dec_ffn);
  b.u32(d + "n_heads", f.dec_heads);
  b.u32(d + "n_kv_heads", f.dec_kv_heads);
  b.u32(d + "head_dim", f.dec_head_dim);
  b.str(d + "hidden_act", "silu");
  b.f32(d + "rms_norm_eps", 1e-5f);
  b.f32(d + "rope_theta", 10000.0f);
  b.u32(d + "max_position_embeddings", f.positions);
  b.boolean(d + "tie_word_embeddings", f.tied);
  b.u32(d + "vocab_size", n_vocab);
  b.f32(d + "embedding_multiplier", f.embedding_multiplier);
  b.f32(d + "logits_scaling", f.logits_scaling);
  b.f32(d + "attention_multiplier", f.attention_multiplier);
  b.f32(d + "residual_multiplier", f.residual_multiplier);
  b.u32("stt.granite.audio_token_id", kGraniteAudio);
  b.u32("stt.granite.downsample_rate", f.downsample);
  b.u32("stt.granite.window_size", f.window);
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.num_mels", f.mels);
  b.u32("stt.frontend.sample_rate", f.sample_rate);
  b.u32("stt.frontend.n_fft", f.n_fft);
  b.u32("stt.frontend.win_length", f.win_length);
  b.u32("stt.frontend.hop_length", f.hop_length);
  b.str("stt.frontend.window", "hann_periodic");
  b.str("stt.frontend.normalize", "per_utterance");
  b.f32("stt.frontend.dither", 0.0f);
  b.f32("stt.frontend.pre_emphasis", 0.0f);
  b.f32("stt.frontend.f_min", 0.0f);
  b.f32("stt.frontend.f_max", static_cast<float>(f.sample_rate) / 2.0f);
  b.str("stt.frontend.pad_mode", "reflect");
  b.str("stt.frontend.mel_norm", "htk");
  b.boolean("stt.frontend.center", true);
  Writer w(b, f.matrix, f.seed, deferred);
  const int bins = f.n_fft / 2 + 1;
  // The filter bank has a fixed seed of 3, so changing the fixture's seed leaves the front end as
  // it was. The bins of one band lie next to each other, with one row per band.
  w.values("frontend.mel_filterbank", {bins, f.mels},
           scaled(static_cast<size_t>(bins) * f.mels, 3, kSalt, 0.01f, 0.011f));
  std::vector<float> win(static_cast<size_t>(f.win_length));
  // Dividing by the full length, not by the length less one, makes the window periodic. With 64
  // samples, sample 0 is 0 and sample 32 is the peak of 1, but sample 63 is not back at 0.
  for (int i = 0; i < f.win_length; ++i)
    win[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * i / f.win_length);
  w.values("frontend.window", {f.win_length}, win);

  const int D = f.enc_hidden;
  w.matrix("enc.input_linear.weight", {2 * f.mels, D});
  w.bias("enc.input_linear.bias", D);
  w.matrix("enc.ctc_proj.weight", {D, f.output_dim});
  w.bias("enc.ctc_proj.bias", f.output_dim);
  w.matrix("enc.ctc_bypass.weight", {f.output_dim, D});
  w.bias("enc.ctc_bypass.bias", D);
  // A separate seed base means that changing the number of encoder layers leaves the projector's
  // and decoder's values unchanged.
  write_granite_conformer_layers(b, granite_conformer_names(), f.enc_layers, D, f.enc_heads, f.enc_head_dim, f.ff_mult,
                                 f.expansion, f.kernel, f.max_pos_emb, f.matrix, f.seed + 500, deferred);
  const int P = f.prj_hidden, Dd = f.dec_hidden;
  // Three query rows match the default window of 15 over a downsample rate of 5. The count is a
  // literal and does not follow those two fields.
  w.matrix("proj.query", {P, 3, 1});
  w.matrix("proj.linear.weight", {P, Dd});
  w.bias("proj.linear.bias", Dd);
  w.norm("proj.qformer.final_norm.weight", P);
  w.bias("proj.qformer.final_norm.bias", P);
  for (int l = 0; l < f.prj_layers; ++l) {
    const std::string pre = fmt("proj.qformer.blocks.%d.", l);
    for (const char* part : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out"}) {
      w.matrix(pre + part + ".weight", {P, P});
      w.bias(pre + part + ".bias", P);
    }
    w.norm(pre + "norm_self_attn.weight", P);
    w.bias(pre + "norm_self_attn.bias", P);
    w.matrix(pre + "cross_attn.q.weight", {P, P});
    w.bias(pre + "cross_attn.q.bias", P);
    w.matrix(pre + "cross_attn.k.weight", {E, P});
    w.bias(pre + "cross_attn.k.bias", P);
    w.matrix(pre + "cross_attn.v.weight", {E, P});
    w.bias(pre + "cross_attn.v.bias", P);
    w.matrix(pre + "cross_attn.out.weight", {P, P});
    w.bias(pre + "cross_attn.out.bias", P);
    w.norm(pre + "norm_cross_attn.weight", P);
    w.bias(pre + "norm_cross_attn.bias", P);
    w.matrix(pre + "ffn.up.weight", {P, f.prj_intermediate});
    w.bias(pre + "ffn.up.bias", f.prj_intermediate);
    w.matrix(pre + "ffn.down.weight", {f.prj_intermediate, P});
    w.bias(pre + "ffn.down.bias", P);
    w.norm(pre + "norm_ffn.weight", P);
    w.bias(pre + "norm_ffn.bias", P);
  }
  // GGML_TYPE_COUNT is not a storable type; it marks that the decoder shares the encoder's matrix
  // type.
  Writer wd(b, f.dec_matrix == GGML_TYPE_COUNT ? f.matrix : f.dec_matrix, f.seed + 900, deferred);
  wd.matrix("dec.token_embd.weight", {Dd, n_vocab});
  // Keys and values may have fewer heads than queries: the defaults give 4 * 16 = 64 against 2 *
  // 16 = 32.
  const int64_t Aq = int64_t{f.dec_heads} * f.dec_head_dim, Akv = int64_t{f.dec_kv_heads} * f.dec_head_dim;
  for (int l = 0; l < f.dec_layers; ++l) {
    const std::string pre = fmt("dec.blocks.%d.", l);
    wd.norm(pre + "norm_attn.weight", Dd);
    wd.norm(pre + "norm_ffn.weight", Dd);
    wd.matrix(pre + "attn.q.weight", {Dd, Aq});
    wd.matrix(pre + "attn.k.weight", {Dd, Akv});
    wd.matrix(pre + "attn.v.weight", {Dd, Akv});
    wd.matrix(pre + "attn.o.weight", {Aq, Dd});
    wd.matrix(pre + "ffn.gate.weight", {Dd, f.dec_ffn});
    // Keeps the gate and up matrices from lying back to back in the file, so both layouts can be
    // built from one fixture.
    if (f.gate_up_apart) wd.gap();
    wd.matrix(pre + "ffn.up.weight", {Dd, f.dec_ffn});
    wd.matrix(pre + "ffn.down.weight", {f.dec_ffn, Dd});
  }
  wd.norm("dec.output_norm.weight", Dd);
  // A tied decoder has no output matrix of its own, in agreement with the tie_word_embeddings key.
  if (!f.tied) wd.matrix("dec.output.weight", {Dd, n_vocab});
  return b;
}

}  // namespace

// Runs the build with a deferred list, then wraps each recipe in a function that makes the values
// on demand. Names, types, shapes and order come from the same code as the in-memory file.
void write_granite_gguf_streamed(const GraniteFixture& f, const std::filesystem::path& path) {
  std::vector<GraniteDeferredTensor> deferred;
  const GgufBuilder keys = build(f, &deferred);
  std::vector<StreamedTensor> tensors;
  for (GraniteDeferredTensor& t : deferred) {
    int64_t n = 1;
    for (int64_t e : t.ne) n *= e;
    // The lambda copies the recipe, so it stays valid without the deferred list. An empty value
    // list means the values come from the seed.
    tensors.push_back({t.name, t.type, t.ne, [t, n] {
                         return t.values.empty() ? scaled(static_cast<size_t>(n), t.seed, kSalt, t.scale, t.offset)
                                                 : t.values;
                       }});
  }
  write_gguf_streamed(keys, tensors, path);
}

}  // namespace testkit
