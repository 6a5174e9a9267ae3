/*
 * Produces Sortformer model files for tests, from a tiny shape up to a full-size one. A fixture
 * describes the shape, and the keys and tensors are both written from it so that they agree. The
 * encoder is delegated to the FastConformer writer, while the projection, transformer blocks and
 * speaker heads are filled here with seeded values. The tensor writer takes a name prefix; the
 * standalone file uses an empty one.
 */
#include "kit/engine/sortformer_gguf.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {

// Sets the encoder shape, the speaker count and the matrix types; the other fields keep the
// defaults of the struct. The width must stay divisible by the head count, here 16 / 2 = 8 per
// head.
SortformerFixture sortformer_fixture(int speakers, ggml_type matrix) {
  SortformerFixture f;
  f.speakers = speakers;
  f.enc.layers = 1;
  f.enc.d_model = 16;
  f.enc.heads = 2;
  f.enc.d_ff = 32;
  f.enc.kernel = 3;
  f.enc.channels = 4;
  f.enc.mels = 16;
  f.enc.matrix = matrix;
  f.head_matrix = matrix;
  return f;
}

// Starts from the small fixture, so a field not overridden here keeps its small value. Four
// speakers and F16 matrices come from that call.
SortformerFixture sortformer_bench_fixture() {
  SortformerFixture f = sortformer_fixture(4, GGML_TYPE_F16);
  f.enc.layers = 17;
  f.enc.d_model = 512;
  f.enc.heads = 8;
  f.enc.d_ff = 2048;
  f.enc.kernel = 9;
  f.enc.channels = 256;
  f.enc.mels = 128;
  // Set separately because the small fixture applies its matrix type to the matrices but not to
  // the convolution kernels.
  f.enc.kernel_type = GGML_TYPE_F16;
  f.tf_layers = 18;
  f.tf_d_model = 192;
  f.tf_heads = 8;
  f.tf_d_ff = 768;
  f.frame_hop = 1280;
  f.n_fft = 512;
  f.win_length = 400;
  f.hop_length = 160;
  f.chunk_len = 188;
  f.fifo_len = 188;
  f.spkcache_len = 188;
  f.update_period = 188;
  return f;
}

void write_sortformer_keys(GgufBuilder& b, const SortformerFixture& f) {
  // The cast wraps negative numbers, so a field set to -1 is stored as 4294967295.
  auto u = [&](const char* key, int v) { b.u32(key, static_cast<uint32_t>(v)); };
  u("stt.sortformer.max_speakers", f.speakers);
  u("stt.sortformer.frame_hop", f.frame_hop);
  u("stt.sortformer.encoder.n_layers", f.enc.layers);
  u("stt.sortformer.encoder.d_model", f.enc.d_model);
  u("stt.sortformer.encoder.n_heads", f.enc.heads);
  u("stt.sortformer.encoder.d_ff", f.enc.d_ff);
  u("stt.sortformer.encoder.conv_kernel", f.enc.kernel);
  u("stt.sortformer.encoder.subsampling_factor", 8);
  u("stt.sortformer.encoder.subsampling_channels", f.enc.channels);
  u("stt.sortformer.encoder.feat_in", f.enc.mels);
  u("stt.sortformer.encoder.pos_emb_max_len", 5000);
  b.str("stt.sortformer.encoder.conv_norm_type", "batch_norm");
  u("stt.sortformer.transformer.n_layers", f.tf_layers);
  u("stt.sortformer.transformer.d_model", f.tf_d_model);
  u("stt.sortformer.transformer.n_heads", f.tf_heads);
  u("stt.sortformer.transformer.d_ff", f.tf_d_ff);
  b.str("stt.sortformer.transformer.activation", "relu");
  // Written only when the fixture sets it, which lets a test cover a file without the key.
  if (f.pre_ln) b.boolean("stt.sortformer.transformer.pre_ln", *f.pre_ln);
  // Comes from the same field as feat_in above, so the front end and the encoder agree on the mel
  // count.
  u("stt.frontend.num_mels", f.enc.mels);
  u("stt.frontend.sample_rate", f.sample_rate);
  u("stt.frontend.n_fft", f.n_fft);
  u("stt.frontend.win_length", f.win_length);
  u("stt.frontend.hop_length", f.hop_length);
  b.str("stt.frontend.window", f.window);
  b.str("stt.frontend.normalize", f.normalize);
  b.f32("stt.frontend.dither", 0.0f);
  b.f32("stt.frontend.pre_emphasis", f.pre_emphasis);
  u("stt.sortformer.stream.chunk_len", f.chunk_len);
  u("stt.sortformer.stream.spkcache_len", f.spkcache_len);
  u("stt.sortformer.stream.fifo_len", f.fifo_len);
  u("stt.sortformer.stream.spkcache_update_period", f.update_period);
}

void write_sortformer_tensors(GgufBuilder& b, const SortformerFixture& f, const std::string& prefix) {
  // Works on a copy, so the three settings forced below hold for whatever the caller chose and
  // leave the fixture unchanged.
  FastConformerFixture enc = f.enc;
  enc.biases = true;
  enc.batch_norm = true;
  enc.causal = false;
  write_fastconformer(b, enc, prefix + "enc.");
  uint32_t seed = f.seed * 7919u;
  const ggml_type m = f.head_matrix, v = GGML_TYPE_F32;
  // Every call advances the seed, so each tensor gets its own values and they depend on the order
  // of calls. Inserting a tensor changes all those written after it through this helper.
  auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    b.tensor_values(prefix + name, type, std::move(ne), fastconformer_values(n, ++seed, scale, center));
  };
  const int64_t E = f.enc.d_model, D = f.tf_d_model, F = f.tf_d_ff, S = f.speakers;
  // Scales shrink with the square root of the input width, so sums over a row keep a similar size
  // at any width. A width of 16 gives 0.25.
  const float es = 1.0f / std::sqrt(static_cast<float>(E)), ds = 1.0f / std::sqrt(static_cast<float>(D));
  const float fs = 1.0f / std::sqrt(static_cast<float>(F));
  t("diar.encoder_proj.weight", m, {E, D}, es);
  t("diar.encoder_proj.bias", v, {D}, 0.1f);
  char name[96];
  for (int l = 0; l < f.tf_layers; ++l) {
    auto layer = [&](const char* suffix, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
      std::snprintf(name, sizeof name, "tf.blocks.%d.%s", l, suffix);
      t(name, type, std::move(ne), scale, center);
    };
    // Norm weights are centred on 1 and biases on 0, which keeps each norm close to an identity
    // scaling.
    layer("norm_1.weight", v, {D}, 0.2f, 1.0f);
    layer("norm_1.bias", v, {D}, 0.1f);
    layer("attn.q.weight", m, {D, D}, ds);
    layer("attn.q.bias", v, {D}, 0.1f);
    layer("attn.k.weight", m, {D, D}, ds);
    layer("attn.k.bias", v, {D}, 0.1f);
    layer("attn.v.weight", m, {D, D}, ds);
    layer("attn.v.bias", v, {D}, 0.1f);
    layer("attn.out.weight", m, {D, D}, ds);
    layer("attn.out.bias", v, {D}, 0.1f);
    layer("norm_2.weight", v, {D}, 0.2f, 1.0f);
    layer("norm_2.bias", v, {D}, 0.1f);
    layer("ff.in.weight", m, {D, F}, ds);
    layer("ff.in.bias", v, {F}, 0.1f);
    layer("ff.out.weight", m, {F, D}, fs);
    layer("ff.out.bias", v, {D}, 0.1f);
  }
  t("diar.fc1.weight", m, {D, D}, ds);
  t("diar.fc1.bias", v, {D}, 0.1f);
  if (f.scripted.empty()) {
    t("diar.single_spk_head.weight", m, {D, S}, 2.0f * ds);
    t("diar.single_spk_head.bias", v, {S}, 0.3f);
  } else {
    // With zero weights the head's output is its bias whatever the audio. Four speakers with {0,
    // 2} scripted get 12, -12, 12, -12, and a sigmoid turns 12 into about 0.999994. Indices
    // outside the speaker range are ignored.
    std::vector<float> bias(static_cast<size_t>(S), -12.0f);
    for (int s : f.scripted)
      if (s >= 0 && s < S) bias[static_cast<size_t>(s)] = 12.0f;
    // These two writes bypass the helper and leave the seed alone, so spk_head below gets other
    // values than in an unscripted file, while the tensors before this branch stay the same.
    b.tensor_values(prefix + "diar.single_spk_head.weight", m, {D, S}, std::vector<float>(static_cast<size_t>(D * S), 0.0f));
    b.tensor_values(prefix + "diar.single_spk_head.bias", v, {S}, bias);
  }
  // Takes an input of twice the transformer width, unlike the single-speaker head, and is written
  // whether or not speakers are scripted.
  t("diar.spk_head.weight", m, {2 * D, S}, ds);
  t("diar.spk_head.bias", v, {S}, 0.1f);
}

GgufBuilder sortformer_gguf(const SortformerFixture& f) {
  GgufBuilder b;
  b.str("general.architecture", "sortformer");
  write_sortformer_keys(b, f);
  write_sortformer_tensors(b, f, "");
  return b;
}

}  // namespace testkit
