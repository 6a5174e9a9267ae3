// Loading Voxtral files: the valid fixture, its announced limits, every
// refusal with its message, and sessions.
#include "voxtral_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <functional>

namespace {

using namespace voxtral_test;
using testkit::GgufBuilder;
using testkit::VoxtralFixture;

const std::string E = "stt.voxtral.encoder.";
const std::string D = "stt.voxtral.decoder.";

class VoxtralLoading : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  testkit::TempFolder dir;
};

TEST_F(VoxtralLoading, ValidFileLoadsWithTheFamilyCapabilities) {
  testkit::LogCapture log;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::voxtral_gguf(), dir, model), 0) << log.dump();
  const VoxtralModel* m = as_voxtral(model);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "voxtral-mini-3b-2507");
  EXPECT_EQ(m->caps.native_sample_rate, 16000);
  EXPECT_EQ(m->caps.supports_translate, 1);
  EXPECT_EQ(m->caps.supports_language_detect, 0);
  const uint64_t expected = transcribe::feature_set({transcribe::kFeatureFamilyMark, transcribe::kFeatureInstruct});
  EXPECT_EQ(m->features & expected, expected);
  EXPECT_EQ(m->control.bos_id, testkit::kVoxtralBos);
  EXPECT_EQ(m->control.inst_id, testkit::kVoxtralInst);
  EXPECT_EQ(m->control.begin_audio_id, testkit::kVoxtralBeginAudio);
  EXPECT_EQ(m->control.inst_end_id, testkit::kVoxtralInstEnd);
  EXPECT_EQ(m->control.transcribe_id, testkit::kVoxtralTranscribe);
  EXPECT_EQ(m->control.eos_id, testkit::kChatEos);
  EXPECT_EQ(m->tokenizer_.pre, "tekken");
  ASSERT_TRUE(m->mel_frontend);
  EXPECT_EQ(m->mel_frontend->config.n_mels, 16);
  // 16 frames of 160 samples (160 ms) per 4 audio tokens; 1024 - 464 tokens.
  EXPECT_EQ(m->caps.max_audio_ms, 160 * (1024 - 464) / 4);
  EXPECT_TRUE(m->budget.present);
  EXPECT_EQ(m->budget.context_length, 1024);
  EXPECT_EQ(m->budget.prompt_reserve, 16);
  EXPECT_EQ(m->budget.output_reserve, 448);
  EXPECT_DOUBLE_EQ(m->budget.ms_per_audio_token, 40.0);
  EXPECT_EQ(m->budget.kv_values_per_token, 16 * 2 * 2 * 2);
  for (const auto& l : m->weights.dec_layers) EXPECT_NE(l.gate_up, nullptr);
}

TEST_F(VoxtralLoading, VariantsThatLoad) {
  struct Case {
    const char* what;
    std::function<GgufBuilder()> make;
    std::function<void(const VoxtralModel&)> check;
  };
  const std::vector<Case> cases = {
      {"standard geometry", [] { return testkit::voxtral_gguf(testkit::voxtral_standard_fixture()); },
       [](const VoxtralModel& m) {
         EXPECT_EQ(transcribe::voxtral::tokens_per_window(m.hparams), 375);
         EXPECT_EQ(m.caps.max_audio_ms, int64_t{30000} * (4096 - 464) / 375);
         EXPECT_DOUBLE_EQ(m.budget.ms_per_audio_token, 80.0);
       }},
      {"swish",
       [] {
         GgufBuilder b = testkit::voxtral_gguf();
         b.str(D + "hidden_act", "swish");
         return b;
       },
       [](const VoxtralModel& m) { EXPECT_EQ(m.hparams.dec_hidden_act, "swish"); }},
      {"464 positions",
       [] {
         GgufBuilder b = testkit::voxtral_gguf();
         b.u32(D + "max_position_embeddings", 464);
         return b;
       },
       [](const VoxtralModel& m) {
         EXPECT_EQ(m.caps.max_audio_ms, 0);
         EXPECT_TRUE(m.budget.present);
         EXPECT_EQ(m.budget.context_length, 464);
       }},
      {"no frame count",
       [] {
         GgufBuilder b = testkit::voxtral_gguf();
         b.drop_key("stt.frontend.nb_max_frames");
         return b;
       },
       [](const VoxtralModel& m) {
         EXPECT_EQ(m.caps.max_audio_ms, 0);
         EXPECT_FALSE(m.budget.present);
         EXPECT_EQ(transcribe::voxtral::frames_per_window(m.hparams), 16);
       }},
      {"stored tables, Q8_0 decoder, gate and up apart",
       [] {
         VoxtralFixture f;
         f.stored_filterbank = f.stored_window = true;
         f.decoder_matrix = GGML_TYPE_Q8_0;
         f.conv = GGML_TYPE_F16;
         f.gate_up_apart = true;
         return testkit::voxtral_gguf(f);
       },
       [](const VoxtralModel& m) {
         EXPECT_EQ(m.mel_frontend->config.mel_filterbank.size(), 201u * 16u);
         EXPECT_EQ(m.mel_frontend->config.window_values.size(), 400u);
         EXPECT_EQ(m.weights.dec_layers[0].gate_up->type, GGML_TYPE_Q8_0);
       }},
      {"language detection announced",
       [] {
         GgufBuilder b = testkit::voxtral_gguf();
         b.boolean("stt.capability.lang_detect", true);
         b.boolean("stt.capability.translate", false);
         return b;
       },
       [](const VoxtralModel& m) {
         EXPECT_EQ(m.caps.supports_language_detect, 0);
         EXPECT_EQ(m.caps.supports_translate, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LogCapture log;
    ModelPtr model;
    ASSERT_EQ(load_file(c.make(), dir, model), 0) << log.dump();
    c.check(*as_voxtral(model));
  }
}

TEST_F(VoxtralLoading, RefusalsNameTheFault) {
  struct Case {
    const char* message;
    std::function<void(GgufBuilder&)> mutate;
    std::function<GgufBuilder()> make = nullptr;
  };
  auto fixture = [](std::function<void(VoxtralFixture&)> edit) {
    return [edit] {
      VoxtralFixture f;
      edit(f);
      return testkit::voxtral_gguf(f);
    };
  };
  const std::vector<Case> cases = {
      {"voxtral: required KV \"stt.voxtral.encoder.d_model\" missing or wrong type",
       [](GgufBuilder& b) { b.retype_key(E + "d_model", GGUF_TYPE_INT32); }},
      {"voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type",
       [](GgufBuilder& b) { b.drop_key(D + "rope_theta"); }},
      {"voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type",
       [](GgufBuilder& b) { b.retype_key(D + "tie_word_embeddings", GGUF_TYPE_UINT32); }},
      {"voxtral: optional KV \"stt.frontend.mel_norm\" has wrong type",
       [](GgufBuilder& b) { b.retype_key("stt.frontend.mel_norm", GGUF_TYPE_UINT32); }},
      {"voxtral: \"stt.frontend.nb_max_frames\" has wrong type",
       [](GgufBuilder& b) { b.retype_key("stt.frontend.nb_max_frames", GGUF_TYPE_STRING); }},
      {"voxtral: encoder hparams must be positive", [](GgufBuilder& b) { b.u32(E + "n_layers", 0); }},
      {"voxtral: encoder d_model (32) not divisible by n_heads (3)", [](GgufBuilder& b) { b.u32(E + "n_heads", 3); }},
      {"voxtral: encoder head_dim (8) != d_model/n_heads (16)", [](GgufBuilder& b) { b.u32(E + "head_dim", 8); }},
      {"voxtral: projector hparams must be positive",
       [](GgufBuilder& b) { b.u32("stt.voxtral.projector.downsample_factor", 0); }},
      {"voxtral: projector input_dim (48) != enc_d_model*downsample (64)",
       [](GgufBuilder& b) { b.u32("stt.voxtral.projector.input_dim", 48); }},
      {"voxtral: max_source_positions (1500) not divisible by downsample (7)",
       [](GgufBuilder& b) {
         b.u32(E + "max_source_positions", 1500);
         b.u32("stt.voxtral.projector.downsample_factor", 7);
         b.u32("stt.voxtral.projector.input_dim", 32 * 7);
       }},
      {"voxtral: decoder hparams must be positive", [](GgufBuilder& b) { b.u32(D + "head_dim", 0); }},
      {"voxtral: n_heads (4) not divisible by n_kv_heads (3)", [](GgufBuilder& b) { b.u32(D + "n_kv_heads", 3); }},
      {"voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)",
       [](GgufBuilder& b) { b.str(D + "hidden_act", "gelu"); }},
      {"voxtral: unsupported encoder activation \"relu\" (only gelu)",
       [](GgufBuilder& b) { b.str(E + "activation", "relu"); }},
      {"voxtral: unsupported projector hidden_act \"silu\" (only gelu)",
       [](GgufBuilder& b) { b.str("stt.voxtral.projector.hidden_act", "silu"); }},
      {"voxtral: unsupported frontend type \"fbank\"", [](GgufBuilder& b) { b.str("stt.frontend.type", "fbank"); }},
      {"voxtral: audio_token_id 283 is outside the vocabulary (283)",
       [](GgufBuilder& b) { b.u32("stt.voxtral.audio_token_id", 283); }},
      {"voxtral: frontend geometry invalid", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 401); }},
      {"voxtral: frontend geometry invalid", [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); }},
      {"voxtral: frontend geometry invalid", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 0); }},
      {"voxtral: frontend num_mels (20) != encoder num_mel_bins (16)",
       [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 20); }},
      {"voxtral: window geometry does not fit (window samples 2560, hop 160, frames 18, max_source_positions 8)",
       [](GgufBuilder& b) { b.u32("stt.frontend.nb_max_frames", 18); }},
      {"voxtral: window geometry does not fit (window samples 2400, hop 160, frames 16, max_source_positions 8)",
       [](GgufBuilder& b) { b.u32("stt.frontend.n_samples", 2400); }},
      {"voxtral: max_position_embeddings must be positive",
       [](GgufBuilder& b) { b.u32(D + "max_position_embeddings", 0); }},
      {"voxtral: 2 encoder and 100000 decoder layers need more tensors than the file holds",
       [](GgufBuilder& b) { b.u32(D + "n_layers", 100000); }},
      {"voxtral: tokenizer vocab (284) != decoder vocab_size (283)", nullptr,
       [] {
         // One piece more than the decoder's table.
         testkit::ChatVocabOptions vo;
         vo.extra = {"extra"};
         vo.extra_control = {"<s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", "[AUDIO]"};
         GgufBuilder b = testkit::voxtral_gguf();
         testkit::copy_tokenizer_keys(testkit::chat_vocab(vo).get(), b);
         b.str("tokenizer.ggml.pre", "tekken");
         return b;
       }},
      {"voxtral: GGUF tokenizer has no eos_token_id",
       [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.eos_token_id"); }},
      {"voxtral: tokenizer missing bos/eos id", [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.bos_token_id"); }},
      {"voxtral: bos_token_id 300 is outside the vocabulary (283)",
       [](GgufBuilder& b) { b.u32("tokenizer.ggml.bos_token_id", 300); }},
      {"voxtral: control token \"[TRANSCRIBE]\" not in tokenizer", nullptr,
       [] {
         testkit::ChatVocabOptions vo;
         vo.extra_control = {"<s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBEX]", "[AUDIO]"};
         GgufBuilder b = testkit::voxtral_gguf();
         testkit::copy_tokenizer_keys(testkit::chat_vocab(vo).get(), b);
         b.str("tokenizer.ggml.pre", "tekken");
         return b;
       }},
      {"voxtral: missing tensor \"dec.output.weight\"",
       [](GgufBuilder& b) {
         b.boolean(D + "tie_word_embeddings", true);
         b.drop_tensor("dec.output.weight");
       }},
      {"voxtral: missing tensor \"enc.blocks.1.attn.v.bias\"",
       [](GgufBuilder& b) { b.drop_tensor("enc.blocks.1.attn.v.bias"); }},
      {"voxtral: tensor \"enc.pos_emb.weight\" shape mismatch",
       [](GgufBuilder& b) {
         b.drop_tensor("enc.pos_emb.weight");
         b.tensor_values("enc.pos_emb.weight", GGML_TYPE_F32, {32, 9}, std::vector<float>(32 * 9, 0.1f));
       }},
      {"voxtral: tensor \"enc.conv.0.weight\" type mismatch",
       [](GgufBuilder& b) { b.set_type("enc.conv.0.weight", GGML_TYPE_BF16); }},
      {"voxtral: ffn gate/up dtype mismatch at layer 1 (1 vs 8)", nullptr,
       [] {
         VoxtralFixture f;
         f.decoder_matrix = GGML_TYPE_F16;
         GgufBuilder b = testkit::voxtral_gguf(f);
         b.set_type("dec.blocks.1.ffn.up.weight", GGML_TYPE_Q8_0);
         return b;
       }},
      {"voxtral: frontend.mel_filterbank", nullptr,
       fixture([](VoxtralFixture& f) { f.stored_filterbank = true; })},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.message);
    GgufBuilder b = c.make ? c.make() : testkit::voxtral_gguf();
    if (c.mutate) c.mutate(b);
    if (std::string(c.message) == "voxtral: frontend.mel_filterbank") {
      // A filterbank of the wrong length.
      b.drop_tensor("frontend.mel_filterbank");
      b.tensor_values("frontend.mel_filterbank", GGML_TYPE_F32, {200, 16}, std::vector<float>(3200, 0.01f));
    }
    testkit::LogCapture log;
    ModelPtr model;
    EXPECT_EQ(load_file(b, dir, model, ("bad" + std::to_string(i) + ".gguf").c_str()), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    if (std::string(c.message) != "voxtral: frontend.mel_filterbank") {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
    }
  }
}

TEST_F(VoxtralLoading, SessionStartsWithAFourThousandPositionCache) {
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::voxtral_gguf(), dir, model), 0);
  SessionPtr s = open_session(model.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(as_voxtral(s)->kv.n_ctx, 4096);
  EXPECT_EQ(as_voxtral(s)->kv.n_seq, 1);
  transcribe_session* other = nullptr;
  transcribe_model foreign;
  EXPECT_EQ(transcribe::voxtral::init_context(&foreign, nullptr, &other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
