/*
 * Builds Parakeet models in memory as GGUF builders, from a plain description of their shape. The
 * preset functions fill in a ParakeetFixture; the cache-aware and buffered ones start from the
 * base preset and override its streaming fields. parakeet_gguf then writes the description as
 * metadata keys, adds the tokenizer and last the tensors. Keys and tensor extents come from the
 * same fields, so they must change together. The weights outside the encoder draw on one running
 * seed, so the order of the tensor calls decides their values.
 */
#include "kit/engine/parakeet_gguf.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {

namespace {

// The UTF-8 bytes of U+2581, the mark SentencePiece puts before a piece that begins a word.
const std::string kMark = "\xE2\x96\x81";

}  // namespace

ParakeetFixture parakeet_fixture(const std::string& head, ggml_type matrix) {
  ParakeetFixture f;
  f.head = head;
  f.enc.matrix = matrix;
  // Q8_0 packs rows in blocks of 32 values. The default predictor and joint width of 24 does not
  // divide into them, so the widths move to 32 and those matrices can be stored quantised.
  if (matrix == GGML_TYPE_Q8_0) {
    f.enc.d_model = 32;
    f.enc.d_ff = 64;
    f.predictor_hidden = 32;
    f.joint_hidden = 32;
  }
  return f;
}

ParakeetFixture parakeet_bench_fixture(const std::string& head) {
  ParakeetFixture f;
  f.head = head;
  f.enc.layers = 24;
  f.enc.d_model = 1024;
  f.enc.heads = 8;
  f.enc.d_ff = 4096;
  f.enc.kernel = 9;
  f.enc.mels = 128;
  f.enc.channels = 256;
  f.enc.matrix = GGML_TYPE_Q8_0;
  f.vocab = 1024;
  // 640 is 20 blocks of 32, so the predictor and joint matrices stay Q8_0 in parakeet_gguf instead
  // of falling back to F32.
  f.predictor_hidden = 640;
  f.joint_hidden = 640;
  return f;
}

ParakeetFixture parakeet_cache_aware_fixture(const std::string& head, ggml_type matrix) {
  ParakeetFixture f = parakeet_fixture(head, matrix);
  f.style = "chunked_limited";
  f.enc.causal = true;
  f.att_left = 4;
  f.att_right = 1;
  f.context_menu = std::vector<int32_t>{4, 1, 4, 0};
  // Left plus right context equals the kernel minus one (2 + 0 = 3 - 1), so the convolution keeps
  // the frame count and looks at no later frame. Change these together with the kernel.
  f.conv_left = 2;
  f.conv_right = 0;
  f.enc.kernel = 3;
  f.normalize = "none";
  f.sampling_frames_first = 1;
  return f;
}

ParakeetFixture parakeet_buffered_fixture(const std::string& head) {
  ParakeetFixture f = parakeet_fixture(head);
  f.style = "chunked_limited_with_rc";
  // Non-empty lists make parakeet_gguf write the three chunk keys. att_left and att_right stay
  // unset here, so their keys are left out.
  f.chunk_left = {10, 0};
  f.chunk_chunk = {2};
  f.chunk_right = {3};
  return f;
}

std::vector<std::string> parakeet_fixture_pieces(int vocab) {
  // The order must match the kPk token id constants, which index this list.
  std::vector<std::string> p = {"<unk>", "<en-US>", kMark + "hello", kMark + "world", kMark};
  // Letters fill the ids from 5 on, then numbered words. With 17 pieces the list ends at "l"; with
  // 1024 the letters end at id 30 and the words run from w31 to w1023, each named by its own id
  // and so distinct.
  for (char c = 'a'; static_cast<int>(p.size()) < vocab && c <= 'z'; ++c) p.emplace_back(1, c);
  while (static_cast<int>(p.size()) < vocab) p.push_back(kMark + "w" + std::to_string(p.size()));
  // Matters when vocab is below five: the fixed pieces are then cut to size. parakeet_gguf needs
  // at least two, since it sets the types of ids 0 and 1.
  p.resize(static_cast<size_t>(vocab));
  return p;
}

GgufBuilder parakeet_gguf(const ParakeetFixture& f) {
  GgufBuilder b;
  const int64_t D = f.enc.d_model;
  b.str("general.architecture", "parakeet");
  b.arr_str("general.languages", {"en"});
  b.u32("stt.parakeet.encoder.n_layers", static_cast<uint32_t>(f.enc.layers));
  b.u32("stt.parakeet.encoder.d_model", static_cast<uint32_t>(D));
  b.u32("stt.parakeet.encoder.n_heads", static_cast<uint32_t>(f.enc.heads));
  b.u32("stt.parakeet.encoder.d_ff", static_cast<uint32_t>(f.enc.d_ff));
  b.u32("stt.parakeet.encoder.conv_kernel", static_cast<uint32_t>(f.enc.kernel));
  b.u32("stt.parakeet.encoder.subsampling_factor", 8);
  b.u32("stt.parakeet.encoder.subsampling_channels", static_cast<uint32_t>(f.enc.channels));
  b.u32("stt.parakeet.encoder.pos_emb_max_len", 5000);
  b.boolean("stt.parakeet.encoder.use_bias", f.enc.biases);
  b.boolean("stt.parakeet.encoder.xscaling", f.xscaling);
  // An unset optional or an empty list writes no key at all, which a reader can tell apart from a
  // stored 0.
  if (f.att_left) b.i32("stt.parakeet.encoder.att_context_left", *f.att_left);
  if (f.att_right) b.i32("stt.parakeet.encoder.att_context_right", *f.att_right);
  if (f.context_menu) b.arr_i32("stt.parakeet.encoder.att_context_size_choices", *f.context_menu);
  if (!f.chunk_left.empty()) b.arr_i32("stt.parakeet.encoder.att_chunk_left_choices", f.chunk_left);
  if (!f.chunk_chunk.empty()) b.arr_i32("stt.parakeet.encoder.att_chunk_chunk_choices", f.chunk_chunk);
  if (!f.chunk_right.empty()) b.arr_i32("stt.parakeet.encoder.att_chunk_right_choices", f.chunk_right);
  if (!f.style.empty()) b.str("stt.parakeet.encoder.att_context_style", f.style);
  if (f.conv_left) b.i32("stt.parakeet.encoder.conv_context_left", *f.conv_left);
  if (f.conv_right) b.i32("stt.parakeet.encoder.conv_context_right", *f.conv_right);
  if (f.pre_encode_cache) b.i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", *f.pre_encode_cache);
  if (f.drop_extra_pre_encoded)
    b.i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", *f.drop_extra_pre_encoded);
  if (f.sampling_frames_first)
    b.i32("stt.parakeet.encoder.streaming.sampling_frames_first", *f.sampling_frames_first);
  b.str("stt.parakeet.encoder.conv_norm_type", f.enc.batch_norm ? "batch_norm" : "layer_norm");
  b.str("stt.parakeet.head_kind", f.head);
  // Any head name other than "ctc" takes the transducer path, so a misspelt one still gets
  // predictor and joint tensors.
  const bool transducer = f.head != "ctc";
  // One class more than the tokenizer has pieces, for the blank: 17 pieces give 18 classes.
  const int32_t V = f.vocab + 1;
  // Duration outputs belong to the TDT head alone. With the five default durations its joint has
  // 18 + 5 = 23 outputs; an RNN-T joint has 18.
  const int32_t E = f.head == "tdt" ? static_cast<int32_t>(f.durations.size()) : 0;
  if (transducer) {
    b.u32("stt.parakeet.predictor.hidden", static_cast<uint32_t>(f.predictor_hidden));
    b.u32("stt.parakeet.predictor.n_layers", static_cast<uint32_t>(f.predictor_layers));
    b.u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(V));
    b.u32("stt.parakeet.joint.hidden", static_cast<uint32_t>(f.joint_hidden));
    b.u32("stt.parakeet.joint.num_extra_outputs", static_cast<uint32_t>(E));
    b.str("stt.parakeet.joint.activation", f.joint_activation);
  }
  if (f.head == "tdt") {
    b.arr_i32("stt.parakeet.tdt.durations", f.durations);
    if (f.max_symbols) b.u32("stt.parakeet.tdt.max_symbols", *f.max_symbols);
  }
  if (!f.length_masking.empty()) b.str("stt.parakeet.encoder.length_masking", f.length_masking);
  if (!f.symbol_budget.empty()) b.str("stt.parakeet.tdt.symbol_budget", f.symbol_budget);
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.num_mels", static_cast<uint32_t>(f.enc.mels));
  // The rate follows the fixture, but the window, hop and upper frequency below are fixed. They
  // suit 16000 Hz, where they are 25 ms, 10 ms and half the rate; another rate does not rescale
  // them.
  b.u32("stt.frontend.sample_rate", f.sample_rate);
  b.u32("stt.frontend.n_fft", 512);
  b.u32("stt.frontend.win_length", 400);
  b.u32("stt.frontend.hop_length", 160);
  b.str("stt.frontend.window", "hann");
  b.str("stt.frontend.normalize", f.normalize);
  b.f32("stt.frontend.dither", 0.0f);
  b.f32("stt.frontend.pre_emphasis", 0.97f);
  b.f32("stt.frontend.f_min", 0.0f);
  b.f32("stt.frontend.f_max", 8000.0f);
  if (f.num_prompts > 0) {
    b.u32("stt.parakeet.prompt.num_prompts", static_cast<uint32_t>(f.num_prompts));
    b.u32("stt.parakeet.prompt.hidden", static_cast<uint32_t>(f.prompt_hidden));
    b.str("stt.parakeet.prompt.field", "target_lang");
    b.str("stt.parakeet.prompt.activation", "relu");
    // The locales map to one-hot positions 0 and 1 whatever num_prompts is, so both lie inside the
    // prompt input from num_prompts = 2 on.
    b.arr_str("stt.parakeet.prompt.dictionary.locales", {"en-US", "de-DE"});
    b.arr_i32("stt.parakeet.prompt.dictionary.indices", {0, 1});
  }
  if (f.vad_head) {
    b.u32("stt.parakeet.vad.hidden", static_cast<uint32_t>(f.vad_hidden));
    b.u32("stt.parakeet.vad.context_kernel", static_cast<uint32_t>(f.vad_kernel));
    b.str("stt.parakeet.vad.activation", "silu");
    b.f32("stt.parakeet.vad.speech_threshold", 0.5f);
    b.f32("stt.parakeet.vad.min_speech_seconds", 0.1f);
    b.f32("stt.parakeet.vad.min_gap_seconds", 0.1f);
    b.f32("stt.parakeet.segmenter.max_segment_seconds", f.max_segment_seconds);
    b.f32("stt.parakeet.segmenter.min_segment_seconds", f.min_segment_seconds);
    b.f32("stt.parakeet.segmenter.min_pause_seconds", f.min_pause_seconds);
    b.f32("stt.parakeet.segmenter.scan_block_seconds", f.scan_block_seconds);
  }
  if (f.speaker_kernels) {
    // Names layer 0 alone, in step with the ".0." in the kernel tensor names written further down.
    b.arr_i32("stt.parakeet.encoder.spk_kernel_layers", {0});
    b.str("stt.parakeet.encoder.spk_kernel_type", "ff");
    b.boolean("stt.parakeet.encoder.add_bg_spk_kernel", f.bg_kernel);
  }
  // Tokenizer.
  const std::vector<std::string> pieces = parakeet_fixture_pieces(f.vocab);
  // GGUF token types: 1 is a normal piece, 2 the unknown piece and 3 a control token.
  std::vector<int32_t> types(pieces.size(), 1);
  types[kPkUnk] = 2;
  types[kPkEnUs] = 3;
  std::vector<float> scores(pieces.size());
  // Scores fall with the id (piece 3 gets -3), so no two pieces tie and the lower id has the
  // higher score.
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = -static_cast<float>(i);
  b.str("tokenizer.ggml.model", "unigram");
  b.arr_str("tokenizer.ggml.tokens", pieces);
  b.arr_i32("tokenizer.ggml.token_type", types);
  b.arr_f32("tokenizer.ggml.scores", scores);
  b.u32("tokenizer.ggml.unknown_token_id", kPkUnk);

  write_fastconformer(b, f.enc, "enc.");
  // The factor spaces fixtures apart: seed 7 starts at 55433 and seed 8 starts 7919 later, so
  // their per-tensor seeds do not meet in files of this size.
  uint32_t seed = f.seed * 7919u;
  // Writes one tensor with its own seed, taken by incrementing the shared one. Inserting or
  // skipping a call therefore changes the values of the tensors after it.
  auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    b.tensor_values(name, type, std::move(ne), fastconformer_values(n, ++seed, scale, center));
  };
  const ggml_type m = f.enc.matrix, v = GGML_TYPE_F32;
  const float ws = 1.0f / std::sqrt(static_cast<float>(D));
  if (transducer) {
    const int64_t P = f.predictor_hidden, J = f.joint_hidden;
    // A predictor width that is no multiple of 32 cannot fill Q8_0 blocks, so those matrices
    // become F32 while the encoder stays quantised.
    const ggml_type pm = m == GGML_TYPE_Q8_0 && P % 32 != 0 ? GGML_TYPE_F32 : m;
    t("pred.embed.weight", pm, {P, V}, 0.5f);
    for (int l = 0; l < f.predictor_layers; ++l) {
      const std::string p = "pred.lstm." + std::to_string(l) + ".";
      // Four gates stacked in one matrix, P rows each, in the order parakeet_ref_lstm_step reads
      // them. Both matrices share the single bias below.
      t(p + "Wx", pm, {P, 4 * P}, 1.0f / std::sqrt(static_cast<float>(P)));
      t(p + "Wh", pm, {P, 4 * P}, 1.0f / std::sqrt(static_cast<float>(P)));
      t(p + "bias", v, {4 * P}, 0.1f);
    }
    t("joint.enc.weight", m, {D, J}, ws);
    t("joint.enc.bias", v, {J}, 0.1f);
    t("joint.pred.weight", pm, {P, J}, 1.0f / std::sqrt(static_cast<float>(P)));
    t("joint.pred.bias", v, {J}, 0.1f);
    // The row length here is J, so the block test is on the joint width and not on the
    // predictor's.
    t("joint.out.weight", J % 32 == 0 ? m : GGML_TYPE_F32, {J, V + E}, 1.0f / std::sqrt(static_cast<float>(J)));
    t("joint.out.bias", v, {V + E}, 0.1f);
  } else {
    // Stored as a convolution of kernel 1, so a row holds a single value and can never fill a Q8_0
    // block; hence F32 for that type.
    t("head.ctc.weight", m == GGML_TYPE_Q8_0 ? GGML_TYPE_F32 : m, {1, D, V}, ws);
    t("head.ctc.bias", v, {V}, 0.1f);
  }
  if (f.num_prompts > 0) {
    const int64_t N = f.num_prompts, Q = f.prompt_hidden;
    // The input is an encoder frame followed by a one-hot prompt, D + N values. That is rarely a
    // whole number of blocks, so the prompt weights stay F32.
    t("prompt.mlp.0.weight", GGML_TYPE_F32, {D + N, Q}, 0.3f);
    t("prompt.mlp.0.bias", v, {Q}, 0.1f);
    t("prompt.mlp.2.weight", GGML_TYPE_F32, {Q, D}, 0.3f);
    t("prompt.mlp.2.bias", v, {D}, 0.1f);
  }
  if (f.speaker_kernels) {
    for (const char* k : {"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}) {
      // Without the background kernel its four tensors are skipped and take no seeds.
      if (std::string(k).find("bg") != std::string::npos && !f.bg_kernel) continue;
      t(std::string(k) + "0.weight", m, {D, D}, ws);
      t(std::string(k) + "0.bias", v, {D}, 0.1f);
      t(std::string(k) + "3.weight", m, {D, D}, ws);
      t(std::string(k) + "3.bias", v, {D}, 0.1f);
    }
  }
  if (f.vad_head) {
    const int64_t A = f.vad_hidden, W = f.vad_kernel;
    t("vad.proj.weight", v, {1, D, A}, ws);
    t("vad.proj.bias", v, {A}, 0.1f);
    // Extents run fastest first: kernel tap, input channel, output channel. parakeet_ref_vad
    // computes its weight index from this order.
    t("vad.ctx.weight", v, {W, A, A}, 0.3f);
    t("vad.ctx.bias", v, {A}, 0.1f);
    t("vad.out.weight", v, {1, A, 1}, 0.3f);
    t("vad.out.bias", v, {1}, 0.1f);
  }
  return b;
}

}  // namespace testkit
