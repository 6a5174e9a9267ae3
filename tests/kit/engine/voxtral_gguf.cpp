/*
 * Builds Voxtral model files with seeded weights. voxtral_keys writes the vocabulary and settings,
 * voxtral_tensors lists names, types, shapes and fill kinds, and voxtral_values turns one list
 * entry into numbers; voxtral_gguf runs them in that order and adds the tensors. The keys and the
 * list both raise the vocabulary size to at least kVoxtralTokens, and that rule has to stay the
 * same in both, or the embedding rows would no longer match the tokenizer.
 */
#include "kit/engine/voxtral_gguf.hpp"

#include "kit/engine/chat_audio_gguf.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace testkit {
namespace {

// The salt of this kit's value sequence.
constexpr uint32_t kSalt = 911u;

}  // namespace

// The numbers depend on each other: 480000 samples in 3000 frames is 160 samples a frame, there
// are half as many positions as frames, and grouping 1500 positions by 4 leaves 375.
VoxtralFixture voxtral_standard_fixture() {
  VoxtralFixture f;
  f.source_positions = 1500;
  f.downsample = 4;
  f.positions = 4096;
  f.window_samples = 480000;
  f.window_frames = 3000;
  return f;
}

// Starts from the standard window and replaces the decoder's position limit. The 32 decoder heads
// of 128 make 4096, not the hidden size of 3072, so head_dim cannot be derived from the other two.
VoxtralFixture voxtral_bench_fixture() {
  VoxtralFixture f = voxtral_standard_fixture();
  f.enc_layers = 32;
  f.enc_d_model = 1280;
  f.enc_heads = 20;
  f.enc_ffn = 5120;
  f.mel_bins = 128;
  f.dec_layers = 30;
  f.hidden = 3072;
  f.dec_heads = 32;
  f.kv_heads = 8;
  f.head_dim = 128;
  f.ffn = 8192;
  f.positions = 32768;
  f.matrix = GGML_TYPE_F16;
  f.decoder_matrix = GGML_TYPE_Q8_0;
  f.conv = GGML_TYPE_F16;
  f.vocab = 131072;
  return f;
}

std::vector<VoxtralTensor> voxtral_tensors(const VoxtralFixture& f) {
  std::vector<VoxtralTensor> t;
  const int64_t E = f.enc_d_model;
  const int64_t h = f.hidden;
  const int64_t V = std::max(f.vocab, kVoxtralTokens);
  const ggml_type em = f.matrix;
  // GGML_TYPE_COUNT stands for "not set"; the decoder then shares the encoder's matrix type.
  const ggml_type dm = f.decoder_matrix == GGML_TYPE_COUNT ? f.matrix : f.decoder_matrix;
  // A block-quantised type needs rows of whole blocks; narrower rows are F16.
  auto matrix = [&](const std::string& name, ggml_type type, int64_t in, int64_t out) {
    // Q8_0 has blocks of 32, so a row of 16 is written as F16 while a row of 64 stays Q8_0.
    const bool blocks = ggml_blck_size(type) > 1;
    t.push_back({name, blocks && in % ggml_blck_size(type) != 0 ? GGML_TYPE_F16 : type, {in, out}, VoxtralFill::kMatrix});
  };
  auto vec = [&](const std::string& name, int64_t n, VoxtralFill fill) {
    t.push_back({name, GGML_TYPE_F32, {n}, fill});
  };
  auto layer = [&](ggml_type type) {
    // Adapts the shared layer lists to this kit's tensor entries. type is captured by value
    // because it is a parameter of the outer lambda and is gone once that returns; the references
    // point to locals that last until the list is finished.
    return [&t, &matrix, &vec, type](ChatAudioFill fill, const std::string& name, std::vector<int64_t> ne) {
      switch (fill) {
        case ChatAudioFill::kMatrix: matrix(name, type, ne[0], ne[1]); break;
        case ChatAudioFill::kNorm: vec(name, ne[0], VoxtralFill::kNorm); break;
        case ChatAudioFill::kBias: vec(name, ne[0], VoxtralFill::kBias); break;
        // A gap has no name, and its first dimension is the size that voxtral_gguf passes on.
        case ChatAudioFill::kGap: t.push_back({"", GGML_TYPE_I8, std::move(ne), VoxtralFill::kGap}); break;
      }
    };
  };
  t.push_back({"enc.conv.0.weight", f.conv, {3, f.mel_bins, E}, VoxtralFill::kConv});
  vec("enc.conv.0.bias", E, VoxtralFill::kBias);
  t.push_back({"enc.conv.1.weight", f.conv, {3, E, E}, VoxtralFill::kConv});
  vec("enc.conv.1.bias", E, VoxtralFill::kBias);
  t.push_back({"enc.pos_emb.weight", GGML_TYPE_F32, {E, f.source_positions}, VoxtralFill::kTable});
  vec("enc.ln_post.weight", E, VoxtralFill::kNorm);
  vec("enc.ln_post.bias", E, VoxtralFill::kBias);
  for (int i = 0; i < f.enc_layers; ++i) audio_encoder_layer(i, E, f.enc_ffn, layer(em));
  // The input is downsample encoder frames side by side, hence the width E * downsample.
  matrix("proj.linear_1.weight", em, E * f.downsample, h);
  matrix("proj.linear_2.weight", em, h, h);
  t.push_back({"dec.token_embd.weight", dm, {h, V}, VoxtralFill::kEmbedding});
  t.push_back({"dec.output.weight", dm, {h, V}, VoxtralFill::kHead});
  for (int i = 0; i < f.dec_layers; ++i)
    chat_decoder_layer(i, {h, f.dec_heads, f.kv_heads, f.head_dim, f.ffn, false, f.gate_up_apart}, layer(dm));
  vec("dec.output_norm.weight", h, VoxtralFill::kNorm);
  return t;
}

std::vector<float> voxtral_values(const VoxtralTensor& t, uint32_t seed) {
  size_t n = 1;
  for (int64_t e : t.ne) n *= static_cast<size_t>(e);
  // ggml puts the row length first, so ne[0] is a matrix's input width. Dividing by its root keeps
  // sums over wide rows from growing: width 64 gives a factor of 0.125.
  const float in = static_cast<float>(t.ne[0]);
  switch (t.fill) {
    case VoxtralFill::kMatrix: return scaled(n, seed, kSalt, 1.0f / std::sqrt(in));
    case VoxtralFill::kNorm: return scaled(n, seed, kSalt, 0.1f, 1.0f);
    case VoxtralFill::kBias: return scaled(n, seed, kSalt, 0.05f);
    // For a convolution ne[0] is just the kernel of 3, so the fan-in is 3 times the input
    // channels: 48 channels give 1/12.
    case VoxtralFill::kConv: return scaled(n, seed, kSalt, 1.0f / std::sqrt(3.0f * static_cast<float>(t.ne[1])));
    case VoxtralFill::kTable: return scaled(n, seed, kSalt, 0.2f);
    case VoxtralFill::kEmbedding: return scaled(n, seed, kSalt, 0.5f);
    case VoxtralFill::kHead: return scaled(n, seed, kSalt, 0.5f / std::sqrt(in));
    case VoxtralFill::kGap: return {};
  }
  return {};
}

GgufBuilder voxtral_keys(const VoxtralFixture& f) {
  GgufBuilder b;
  b.str("general.architecture", "voxtral");

  ChatVocabOptions vo;
  // Pads the vocabulary up to f.vocab; a smaller f.vocab adds nothing.
  for (int i = kVoxtralTokens; i < f.vocab; ++i) vo.extra.push_back("<filler:" + std::to_string(i) + ">");
  // Control pieces go after the filler; the fixed ids hold without filler.
  vo.extra_control = {"<s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", "[AUDIO]"};
  GgufPtr tok = chat_vocab(vo);
  copy_tokenizer_keys(tok.get(), b);
  const int n_vocab = std::max(f.vocab, kVoxtralTokens);
  const int filler = n_vocab - kVoxtralTokens;
  // Set after the copy, because the copied vocabulary brings "qwen2" under this key.
  b.str("tokenizer.ggml.pre", "tekken");
  // The control pieces follow the filler, so their ids move up by its count: 100 filler pieces
  // shift BOS and the audio token by 100.
  b.u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(kVoxtralBos + filler));

  const std::string e = "stt.voxtral.encoder.";
  const std::string d = "stt.voxtral.decoder.";
  b.u32(e + "n_layers", f.enc_layers);
  b.u32(e + "d_model", f.enc_d_model);
  b.u32(e + "n_heads", f.enc_heads);
  // Integer division, so enc_heads should divide enc_d_model.
  b.u32(e + "head_dim", f.enc_d_model / f.enc_heads);
  b.u32(e + "ffn_dim", f.enc_ffn);
  b.u32(e + "num_mel_bins", f.mel_bins);
  b.u32(e + "max_source_positions", f.source_positions);
  b.str(e + "activation", "gelu");
  b.u32("stt.voxtral.projector.downsample_factor", f.downsample);
  b.u32("stt.voxtral.projector.input_dim", f.enc_d_model * f.downsample);
  b.str("stt.voxtral.projector.hidden_act", "gelu");
  chat_decoder_keys(b, d,
                    {f.dec_layers, f.hidden, f.ffn, f.dec_heads, f.kv_heads, f.head_dim, f.rms_eps, f.rope_theta,
                     f.positions, false, n_vocab});
  b.u32("stt.voxtral.audio_token_id", kVoxtralAudio + filler);
  audio_mel_keys(b, {f.mel_bins, f.sample_rate, f.n_fft, f.win_length, f.hop_length, "global"});
  if (f.window_keys) {
    // Whole seconds, at least 1: 480000 samples at 16000 Hz give 30, and 8000 samples would give 0
    // and are raised to 1.
    b.u32("stt.frontend.chunk_length", static_cast<uint32_t>(std::max(1, f.window_samples / f.sample_rate)));
    b.u32("stt.frontend.n_samples", f.window_samples);
    b.u32("stt.frontend.nb_max_frames", f.window_frames);
  }

  // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, 33 for 64. The filterbank uses a
  // fixed seed, so changing f.seed leaves it as it is.
  const int bins = f.n_fft / 2 + 1;
  if (f.stored_filterbank)
    b.tensor_values("frontend.mel_filterbank", GGML_TYPE_F32, {bins, f.mel_bins},
                    scaled(static_cast<size_t>(bins * f.mel_bins), 3, kSalt, 0.01f, 0.01f));
  if (f.stored_window)
    b.tensor_values("frontend.window", GGML_TYPE_F32, {f.win_length}, stored_hann_window(f.win_length));

  return b;
}

GgufBuilder voxtral_gguf(const VoxtralFixture& f) {
  GgufBuilder b = voxtral_keys(f);
  uint32_t seed = f.seed;
  for (const VoxtralTensor& t : voxtral_tensors(f)) {
    // A gap takes no seed, so adding or removing one does not change the values of the tensors
    // after it.
    if (t.fill == VoxtralFill::kGap) {
      b.gap(t.ne[0]);
      continue;
    }
    // Each tensor has its own seed, starting at f.seed + 1 in list order. Inserting or moving a
    // tensor in voxtral_tensors therefore changes the weights of those behind it, and with them
    // any expected numbers that rest on them.
    b.tensor_values(t.name, t.type, t.ne, voxtral_values(t, ++seed));
  }
  return b;
}

}  // namespace testkit
