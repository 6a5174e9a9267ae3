// Loading Qwen3-ASR files: the valid fixture and its variants, every
// refusal with its message, the gate/up packing, and sessions.
#include "qwen3_test_util.hpp"

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <ggml-alloc.h>

#include <functional>

namespace {

using namespace qwen3_test;
using testkit::GgufBuilder;
using testkit::Qwen3AsrFixture;

const std::string E = "stt.qwen3_asr.encoder.";
const std::string D = "stt.qwen3_asr.decoder.";

class Qwen3Loading : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  testkit::TempFolder dir;
};

TEST_F(Qwen3Loading, ValidFileLoadsWithFamilyDefaults) {
  testkit::LogCapture log;
  ModelPtr model;
  GgufBuilder b = testkit::qwen3_asr_gguf();
  b.u32("stt.frontend.sample_rate", 8000);  // the native rate stays 16000
  ASSERT_EQ(load_file(b, dir, model), 0) << log.dump();
  const QwenAsrModel* m = as_qwen(model);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "qwen3-asr");
  EXPECT_EQ(m->backend_name, "CPU");
  EXPECT_EQ(m->caps.native_sample_rate, 16000);
  EXPECT_EQ(m->caps.max_timestamp_kind, 0);
  EXPECT_EQ(m->caps.supports_translate, 0);
  EXPECT_EQ(m->caps.supports_language_detect, 1);
  EXPECT_EQ(m->features, transcribe::feature_set({transcribe::kFeatureFamilyMark, transcribe::kFeatureVocabulary,
                                                  transcribe::kFeatureContextPrompt}));
  EXPECT_EQ(m->caps.n_languages, 30);
  EXPECT_EQ(m->languages, testkit::qwen3_asr_languages());
  EXPECT_GT(m->load_us, 0);
  EXPECT_EQ(m->weights.enc_blocks.size(), 2u);
  EXPECT_EQ(m->weights.dec_layers.size(), 2u);
  EXPECT_EQ(m->hparams.eos_token_id, testkit::kChatEos);
  EXPECT_EQ(m->chat_ids, (std::array<int32_t, 6>{testkit::kChatImStart, testkit::kChatImEnd, 10, 267, 268, 269}));
  ASSERT_TRUE(m->mel_frontend);
  EXPECT_EQ(m->mel_frontend->config.n_mels, 16);
  EXPECT_EQ(m->mel_frontend->config.normalize, "global");
  EXPECT_FLOAT_EQ(m->mel_frontend->config.global_log_mel_max, 1.5f);
  EXPECT_TRUE(m->budget.present);
  EXPECT_EQ(m->budget.context_length, 512);
  EXPECT_EQ(m->budget.prompt_reserve, 48);
  EXPECT_EQ(m->budget.output_reserve, 256);
  EXPECT_EQ(m->budget.kv_values_per_token, 16 * 1 * 2 * 2);
  for (const auto& l : m->weights.dec_layers) EXPECT_NE(l.gate_up, nullptr);
}

TEST_F(Qwen3Loading, VariantsThatLoad) {
  struct Case {
    const char* what;
    std::function<void(Qwen3AsrFixture&, GgufBuilder&)> mutate;
    std::function<void(const QwenAsrModel&)> check;
  };
  const std::vector<Case> cases = {
      {"named variant", [](Qwen3AsrFixture&, GgufBuilder& b) { b.str("stt.variant", "asr-tiny"); },
       [](const QwenAsrModel& m) { EXPECT_EQ(m.variant, "asr-tiny"); }},
      {"swish", [](Qwen3AsrFixture&, GgufBuilder& b) { b.str(D + "hidden_act", "swish"); },
       [](const QwenAsrModel& m) { EXPECT_EQ(m.hparams.dec_hidden_act, "swish"); }},
      {"stored tables",
       [](Qwen3AsrFixture& f, GgufBuilder& b) {
         f.stored_filterbank = f.stored_window = true;
         b = testkit::qwen3_asr_gguf(f);
       },
       [](const QwenAsrModel& m) {
         EXPECT_EQ(m.mel_frontend->config.mel_filterbank.size(), 201u * 16u);
         EXPECT_EQ(m.mel_frontend->config.window_values.size(), 400u);
       }},
      {"Q8_0 matrices, F16 kernels",
       [](Qwen3AsrFixture& f, GgufBuilder& b) {
         f.matrix = GGML_TYPE_Q8_0;
         f.conv = GGML_TYPE_F16;
         b = testkit::qwen3_asr_gguf(f);
       },
       [](const QwenAsrModel& m) {
         EXPECT_EQ(m.weights.token_embd->type, GGML_TYPE_Q8_0);
         EXPECT_EQ(m.weights.conv_w[0]->type, GGML_TYPE_F16);
       }},
      {"304 positions", [](Qwen3AsrFixture&, GgufBuilder& b) { b.u32(D + "max_position_embeddings", 304); },
       [](const QwenAsrModel& m) {
         EXPECT_EQ(m.caps.max_audio_ms, 0);
         EXPECT_TRUE(m.budget.present);
       }},
      {"305 positions", [](Qwen3AsrFixture&, GgufBuilder& b) { b.u32(D + "max_position_embeddings", 305); },
       [](const QwenAsrModel& m) {
         EXPECT_EQ(m.caps.max_audio_ms, 80);
         EXPECT_DOUBLE_EQ(m.budget.ms_per_audio_token, 80.0);
       }},
      {"sections of a 128-wide head",
       [](Qwen3AsrFixture& f, GgufBuilder& b) {
         f.head_dim = 128;
         f.sections[0] = 16;
         f.sections[1] = 24;
         f.sections[2] = 24;
         b = testkit::qwen3_asr_gguf(f);
       },
       [](const QwenAsrModel& m) { EXPECT_EQ(m.hparams.dec_head_dim, 128); }},
      {"optional keys absent",
       [](Qwen3AsrFixture&, GgufBuilder& b) {
         for (const char* k : {"stt.frontend.chunk_length", "stt.frontend.n_samples", "stt.frontend.nb_max_frames",
                               "stt.frontend.pad_mode", "stt.frontend.center"})
           b.drop_key(k);
         b.u32("stt.frontend.nb_max_frames", 4000000000u);
       },
       [](const QwenAsrModel& m) {
         EXPECT_EQ(m.hparams.chunk_length, 0);
         EXPECT_EQ(m.hparams.pad_mode, "reflect");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Qwen3AsrFixture f;
    GgufBuilder b = testkit::qwen3_asr_gguf(f);
    c.mutate(f, b);
    ModelPtr model;
    testkit::LogCapture log;
    ASSERT_EQ(load_file(b, dir, model), 0) << log.dump();
    c.check(*as_qwen(model));
  }
}

struct Refusal {
  const char* what;
  std::function<void(GgufBuilder&)> mutate;
  std::string message;
};

GgufBuilder with_head_dim(int head_dim, int t, int h, int w) {
  Qwen3AsrFixture f;
  f.head_dim = head_dim;
  f.sections[0] = t;
  f.sections[1] = h;
  f.sections[2] = w;
  return testkit::qwen3_asr_gguf(f);
}

TEST_F(Qwen3Loading, RefusalsNameTheirCause) {
  const std::vector<Refusal> table = {
      {"encoder layers 0", [](GgufBuilder& b) { b.u32(E + "n_layers", 0); },
       "qwen3_asr: encoder hparams must be positive"},
      {"encoder heads", [](GgufBuilder& b) { b.u32(E + "n_heads", 3); },
       "qwen3_asr: encoder d_model (32) not divisible by n_heads (3)"},
      {"decoder width 0", [](GgufBuilder& b) { b.u32(D + "intermediate_size", 0); },
       "qwen3_asr: decoder hparams must be positive"},
      {"kv heads", [](GgufBuilder& b) { b.u32(D + "n_heads", 3).u32(D + "n_kv_heads", 2); },
       "qwen3_asr: n_heads (3) not divisible by n_kv_heads (2)"},
      {"gelu decoder", [](GgufBuilder& b) { b.str(D + "hidden_act", "gelu"); },
       "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"relu encoder", [](GgufBuilder& b) { b.str(E + "activation", "relu"); },
       "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
      {"front end", [](GgufBuilder& b) { b.str("stt.frontend.type", "fbank"); },
       "qwen3_asr: unsupported frontend type \"fbank\""},
      {"untied", [](GgufBuilder& b) { b.boolean(D + "tie_word_embeddings", false); },
       "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
      {"sections", [](GgufBuilder& b) { b = with_head_dim(128, 16, 24, 20); },
       "qwen3_asr: mrope_section t+h+w (60) != head_dim/2 (64); single-modality RoPE reduction no longer valid"},
      {"not interleaved", [](GgufBuilder& b) { b.boolean(D + "rope_mrope_interleaved", false); },
       "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
       "MRoPE layout"},
      {"output width", [](GgufBuilder& b) { b.u32(E + "output_dim", 64); },
       "qwen3_asr: enc_output_dim (64) != dec_hidden (32); audio injection requires matching dims"},
      {"required as INT32", [](GgufBuilder& b) { b.retype_key(E + "n_layers", GGUF_TYPE_INT32); },
       "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_layers\" missing or wrong type"},
      {"unused required key missing", [](GgufBuilder& b) { b.drop_key(E + "conv_chunksize"); },
       "qwen3_asr: required KV \"stt.qwen3_asr.encoder.conv_chunksize\" missing or wrong type"},
      {"float as u32", [](GgufBuilder& b) { b.retype_key(D + "rope_theta", GGUF_TYPE_UINT32); },
       "qwen3_asr: required KV \"stt.qwen3_asr.decoder.rope_theta\" missing or wrong type"},
      {"optional u32 as INT32", [](GgufBuilder& b) { b.retype_key("stt.frontend.chunk_length", GGUF_TYPE_INT32); },
       "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
      {"optional bool as u32", [](GgufBuilder& b) { b.retype_key("stt.frontend.center", GGUF_TYPE_UINT32); },
       "qwen3_asr: optional KV \"stt.frontend.center\" has wrong type"},
      {"optional string as u32", [](GgufBuilder& b) { b.retype_key("stt.frontend.pad_mode", GGUF_TYPE_UINT32); },
       "qwen3_asr: optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"no newline piece, before any key",
       [](GgufBuilder& b) {
         std::vector<std::string> tokens = b.key_strings("tokenizer.ggml.tokens");
         tokens[10] = "<gap>";
         b.arr_str("tokenizer.ggml.tokens", tokens);
         b.drop_key(E + "n_layers");
       },
       "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"vocabulary one off", [](GgufBuilder& b) { b.u32(D + "vocab_size", 278); },
       "qwen3_asr: tokenizer vocab (277) != decoder vocab_size (278)"},
      {"no eos", [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.eos_token_id"); },
       "qwen3_asr: GGUF tokenizer has no eos_token_id"},
      {"stored window of 100",
       [](GgufBuilder& b) { b.tensor_values("frontend.window", GGML_TYPE_F32, {100}, std::vector<float>(100, 1.0f)); },
       "qwen3_asr: tensor \"frontend.window\" has 100 elements, expected 400"},
      {"missing tensor", [](GgufBuilder& b) { b.drop_tensor("enc.blocks.1.attn.k.weight").gap(32); },
       "qwen3_asr: missing tensor \"enc.blocks.1.attn.k.weight\""},
      {"norm type", [](GgufBuilder& b) { b.set_type("enc.conv.1.bias", GGML_TYPE_F16); },
       "qwen3_asr: tensor \"enc.conv.1.bias\" type mismatch: expected one of {f32}, got f16"},
      {"kernel type", [](GgufBuilder& b) { b.set_type("enc.conv.0.weight", GGML_TYPE_BF16); },
       "qwen3_asr: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"extent", [](GgufBuilder& b) { b.set_extent("dec.output_norm.weight", 0, 31); },
       "qwen3_asr: tensor \"dec.output_norm.weight\" shape mismatch: expected ne[0]=32, got 31"},
      {"gate/up types", [](GgufBuilder& b) { b.set_type("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16); },
       "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
      {"token table width", [](GgufBuilder& b) { b.set_extent("dec.token_embd.weight", 0, 64); },
       "qwen3_asr: dec.token_embd.weight ne[0]=64, expected 32"},
      {"token table rows", [](GgufBuilder& b) { b.set_extent("dec.token_embd.weight", 1, 300); },
       "qwen3_asr: dec.token_embd.weight ne[1]=300, expected 277"},
      {"token table missing", [](GgufBuilder& b) { b.drop_tensor("dec.token_embd.weight").gap(32); },
       "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
      {"token table of three dimensions", [](GgufBuilder& b) { b.add_dim("dec.token_embd.weight", 2); },
       "qwen3_asr: dec.token_embd.weight has type f32 or more than two dimensions"},
      // Values the loader refuses so that the run can never misread them.
      {"mel counts differ", [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 20); },
       "qwen3_asr: frontend num_mels (20) != encoder num_mel_bins (16)"},
      {"placeholder outside", [](GgufBuilder& b) { b.u32("stt.qwen3_asr.audio_token_id", 277); },
       "qwen3_asr: audio_token_id 277 is outside the vocabulary (277)"},
      {"audio end outside", [](GgufBuilder& b) { b.u32("stt.qwen3_asr.audio_end_token_id", 4000000000u); },
       "qwen3_asr: audio_end_token_id -294967296 is outside the vocabulary (277)"},
      {"eos outside", [](GgufBuilder& b) { b.u32("tokenizer.ggml.eos_token_id", 277); },
       "qwen3_asr: eos_token_id 277 is outside the vocabulary (277)"},
      {"odd FFT", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 401); },
       "qwen3_asr: frontend geometry invalid (n_fft 401, win_length 400, hop_length 160, sample_rate 16000)"},
      {"window longer than the FFT", [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 512); },
       "qwen3_asr: frontend geometry invalid (n_fft 400, win_length 512, hop_length 160, sample_rate 16000)"},
      {"hop 0", [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
       "qwen3_asr: frontend geometry invalid (n_fft 400, win_length 400, hop_length 0, sample_rate 16000)"},
      {"rate 0", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 0); },
       "qwen3_asr: frontend geometry invalid (n_fft 400, win_length 400, hop_length 160, sample_rate 0)"},
      {"huge FFT", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 1u << 30); },
       "qwen3_asr: frontend geometry invalid (n_fft 1073741824"},
      {"window 0", [](GgufBuilder& b) { b.u32(E + "n_window", 0); }, "qwen3_asr: frontend geometry invalid"},
      {"odd head", [](GgufBuilder& b) { b = with_head_dim(15, 4, 2, 1); }, "qwen3_asr: decoder head_dim 15 must be even"},
      {"layers beyond the file", [](GgufBuilder& b) { b.u32(E + "n_layers", 100000000); },
       "qwen3_asr: 100000000 encoder and 2 decoder layers need more tensors than the file holds"},
  };
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.what);
    GgufBuilder b = testkit::qwen3_asr_gguf();
    r.mutate(b);
    testkit::LogCapture log;
    ModelPtr model;
    EXPECT_EQ(load_file(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD) << log.dump();
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, r.message)) << log.dump();
  }
}

TEST_F(Qwen3Loading, GateAndUpAliasWhenAdjacentAndAreCopiedWhenApart) {
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "apart" : "adjacent");
    Qwen3AsrFixture f;
    f.gate_up_apart = apart;
    testkit::LogCapture log;
    ModelPtr model;
    ASSERT_EQ(load_file(testkit::qwen3_asr_gguf(f), dir, model), 0);
    const QwenAsrModel* m = as_qwen(model);
    for (const auto& l : m->weights.dec_layers) {
      ASSERT_NE(l.gate_up, nullptr);
      EXPECT_EQ(l.gate_up->ne[1], 2 * f.ffn);
      EXPECT_EQ(l.gate_up->data == l.ffn_gate->data, !apart);
    }
    if (apart) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "up does not follow gate")) << log.dump();
    }
    EXPECT_EQ(m->gate_up.buffer != nullptr, apart);

    // The packed product is the two products one after the other.
    SessionPtr session = open_session(model.get());
    QwenAsrSession& s = *as_qwen(session);
    ggml_context* ctx = fresh_ctx(s);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, f.hidden, 3);
    ggml_set_input(x);
    const auto& l = m->weights.dec_layers[1];
    ggml_tensor* packed = ggml_mul_mat(ctx, l.gate_up, x);
    ggml_tensor* both = ggml_concat(ctx, ggml_mul_mat(ctx, l.ffn_gate, x), ggml_mul_mat(ctx, l.ffn_up, x), 0);
    ggml_set_output(packed);
    ggml_set_output(both);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, packed);
    ggml_build_forward_expand(g, both);
    ASSERT_TRUE(alloc(s, *m, g));
    const std::vector<float> in = testkit::random_values(static_cast<size_t>(f.hidden) * 3, 5);
    ggml_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
    ASSERT_TRUE(compute(s, g));
    EXPECT_EQ(read(packed), read(both));
  }
}

TEST_F(Qwen3Loading, SessionsKeepTheirOwnCaches) {
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::qwen3_asr_gguf(), dir, model), 0);
  SessionPtr a = open_session(model.get());
  SessionPtr b = open_session(model.get(), 1);
  ASSERT_NE(as_qwen(a)->kv.k, nullptr);
  ASSERT_NE(as_qwen(b)->kv.k, nullptr);
  EXPECT_NE(as_qwen(a)->kv.buffer, as_qwen(b)->kv.buffer);
  EXPECT_EQ(as_qwen(a)->kv.n_ctx, 2048);
  EXPECT_EQ(as_qwen(a)->kv.k->type, GGML_TYPE_F16);
  EXPECT_EQ(as_qwen(b)->kv.k->type, GGML_TYPE_F32);
  EXPECT_EQ(as_qwen(a)->kv_batched.k, nullptr);
  EXPECT_EQ(as_qwen(a)->kv_batched_n_seq, 0);
  EXPECT_TRUE(as_qwen(a)->encoder_use_flash);
  EXPECT_TRUE(as_qwen(a)->decoder_use_flash);

  transcribe_model foreign;
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::qwen3_asr::init_context(&foreign, &sp, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
