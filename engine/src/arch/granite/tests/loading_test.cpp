// Loading Granite files: every refusal with its status and message, the
// capabilities the file's keys give, the derived budget values and the
// variant, tied heads and gate/up packing.
#include "arch/granite/tests/granite_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace granite_test;
using testkit::GgufBuilder;
using testkit::GraniteFixture;

// Loads generated Granite files and checks what the loader makes of them: a status and a logged
// message for a broken file, model fields for a good one. Refusals are table-driven, each starting
// from a fresh fixture that is changed before the file is built, or from a built file that is
// edited afterwards. The remaining tests follow capability keys, budget figures, tied heads and
// weight types from the file into the model. The last one compares tensors loaded from two
// different writers. The backends have to be initialised before any load, which SetUp does.
class GraniteLoading : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

// Renames one vocabulary piece so the tokenizer lacks it.
void drop_piece(GgufBuilder& b, const std::string& piece) {
  // The piece is overwritten rather than removed, so the list keeps its length and the ids of the
  // other pieces stay put. The vocabulary size check still passes, and the missing piece is what
  // gets reported.
  std::vector<std::string> tokens = b.key_strings("tokenizer.ggml.tokens");
  for (std::string& t : tokens)
    if (t == piece) t = "<gone>";
  b.arr_str("tokenizer.ggml.tokens", tokens);
}

// One broken file. fixture changes the description before the file is built, so keys and tensors
// follow it; mutate edits the finished file, so the edited part disagrees with the rest. message
// is what the loader must log.
struct Refusal {
  const char* name;
  std::function<void(GraniteFixture&)> fixture;
  std::function<void(GgufBuilder&)> mutate;
  std::string message;
};

TEST_F(GraniteLoading, RefusalsCarryTheirMessage) {
  // The lambdas below capture these prefixes by reference, so they have to live as long as the
  // table.
  const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
  // Fillers that do nothing, for cases that need only one of the two hooks.
  auto none = [](GraniteFixture&) {};
  auto keep = [](GgufBuilder&) {};
  // Each case breaks one thing, so the check it names is the one to fire. Some figures: 3 heads of
  // size 8 make 24, not 16; one captured layer needs a projector width of 16 * (1 + 1) = 32; a
  // rate of 7 gives 15 / 7 = 2 queries, which is no multiple of 3; 1u << 30 is the layer count
  // 1073741824. The bad capture entries go through the fixture, because changing the list alone
  // would bring up the projector width message instead.
  const std::vector<Refusal> cases = {
      {"missing key", none, [&](GgufBuilder& b) { b.drop_key(e + "hidden"); },
       "granite: required KV \"stt.granite.encoder.hidden\" missing or wrong type"},
      {"zero encoder value", none, [&](GgufBuilder& b) { b.u32(e + "conv_expansion", 0); },
       "granite: encoder hparams must be positive"},
      {"heads times size", none, [&](GgufBuilder& b) { b.u32(e + "n_heads", 3); },
       "granite: encoder n_heads * head_dim (3 * 8) != hidden (16)"},
      {"context over table", none, [&](GgufBuilder& b) { b.u32(e + "context_size", 7); },
       "granite: context_size (7) > max_pos_emb (6)"},
      {"projector width", none, [&](GgufBuilder& b) { b.arr_i32(e + "cat_hidden_layers", {2}); },
       "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32"},
      {"capture 0", [](GraniteFixture& f) { f.cat_hidden_layers = {0}; }, keep,
       "granite: cat_hidden_layers entry 0 out of range [1, 2]"},
      {"capture past the stack", [](GraniteFixture& f) { f.cat_hidden_layers = {3}; }, keep,
       "granite: cat_hidden_layers entry 3 out of range [1, 2]"},
      {"capture twice", [](GraniteFixture& f) { f.cat_hidden_layers = {1, 1}; }, keep,
       "granite: cat_hidden_layers entry 1 is listed twice"},
      {"capture list type", none, [&](GgufBuilder& b) { b.str(e + "cat_hidden_layers", "1"); },
       "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"projector zero", none, [&](GgufBuilder& b) { b.u32(p + "n_layers", 0); },
       "granite: projector hparams must be positive"},
      {"projector heads", none, [&](GgufBuilder& b) { b.u32(p + "n_heads", 3); },
       "granite: projector hidden (16) not divisible by n_heads (3)"},
      {"projector act", none, [&](GgufBuilder& b) { b.str(p + "hidden_act", "relu"); },
       "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"projector positions", none, [&](GgufBuilder& b) { b.str(p + "position_embedding_type", "rotary"); },
       "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
      {"decoder zero", none, [&](GgufBuilder& b) { b.u32(d + "intermediate_size", 0); },
       "granite: decoder hparams must be positive"},
      {"kv grouping", none, [&](GgufBuilder& b) { b.u32(d + "n_kv_heads", 3); },
       "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder width", none, [&](GgufBuilder& b) { b.u32(d + "head_dim", 8); },
       "granite: dec n_heads * head_dim (4 * 8) != hidden (64)"},
      {"decoder act", none, [&](GgufBuilder& b) { b.str(d + "hidden_act", "gelu"); },
       "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"multiplier", none, [&](GgufBuilder& b) { b.f32(d + "residual_multiplier", 0.0f); },
       "granite: decoder multipliers must be > 0 (emb=2, logits=4, attn=0.2, residual=0)"},
      {"frontend type", none, [](GgufBuilder& b) { b.str("stt.frontend.type", "stft"); },
       "granite: unsupported frontend type \"stft\""},
      {"normalize", none, [](GgufBuilder& b) { b.str("stt.frontend.normalize", "per_feature"); },
       "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"mel norm", none, [](GgufBuilder& b) { b.str("stt.frontend.mel_norm", "slaney"); },
       "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"rate 0", none, [](GgufBuilder& b) { b.u32("stt.granite.downsample_rate", 0); },
       "granite: window_size (15) / downsample_rate (0) must give a positive multiple of 3 queries per window"},
      {"two queries", none, [](GgufBuilder& b) { b.u32("stt.granite.downsample_rate", 7); },
       "granite: window_size (15) / downsample_rate (7) must give a positive multiple of 3 queries per window"},
      {"even kernel", none, [&](GgufBuilder& b) { b.u32(e + "conv_kernel_size", 4); },
       "granite: encoder conv_kernel_size (4) must be odd"},
      {"input width", none, [&](GgufBuilder& b) { b.u32(e + "input_dim", 10); },
       "granite: encoder input_dim (10) != 2 * frontend num_mels (8)"},
      {"hop 0", none, [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
       "granite: frontend geometry does not fit (sample_rate 16000, n_fft 64, win_length 64, hop_length 0, num_mels 8)"},
      {"layer count", none, [&](GgufBuilder& b) { b.u32(e + "n_layers", 1u << 30); },
       "granite: 1073741824 encoder, 1 projector and 2 decoder layers need more tensors than the file holds"},
      {"missing pad piece", none, [](GgufBuilder& b) { drop_piece(b, "<|pad|>"); },
       "granite: tokenizer missing required piece \"<|pad|>\""},
      {"missing audio piece", none, [](GgufBuilder& b) { drop_piece(b, "<|audio|>"); },
       "granite: tokenizer missing required piece \"<|audio|>\""},
      {"missing end piece", none, [](GgufBuilder& b) { drop_piece(b, "<|end_of_text|>"); },
       "granite: tokenizer missing required piece \"<|end_of_text|>\""},
      {"vocabulary size", none, [&](GgufBuilder& b) { b.u32(d + "vocab_size", 300); },
       "granite: tokenizer vocab (289) != decoder vocab_size (300)"},
      {"no eos", none, [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.eos_token_id"); },
       "granite: tokenizer has no eos_token_id"},
      {"no filter bank", none, [](GgufBuilder& b) { b.drop_tensor("frontend.mel_filterbank"); },
       "granite: frontend.mel_filterbank is required"},
      {"long window", none,
       [](GgufBuilder& b) {
         // Dropped first so that the file holds a single tensor of this name. The new one has 65
         // values, one more than the window length of 64.
         b.drop_tensor("frontend.window");
         b.tensor_values("frontend.window", GGML_TYPE_F32, {65}, std::vector<float>(65, 0.5f));
       },
       "granite: tensor \"frontend.window\" has 65 elements, expected 64"},
      {"missing tensor", none, [](GgufBuilder& b) { b.drop_tensor("proj.query"); },
       "granite: missing tensor \"proj.query\""},
      {"wrong extent", none, [](GgufBuilder& b) { b.set_extent("enc.blocks.1.attn.kv.weight", 1, 31); },
       "granite: tensor \"enc.blocks.1.attn.kv.weight\" shape mismatch"},
      {"mixed gate and up", none, [](GgufBuilder& b) { b.set_type("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16); },
       "granite: ffn gate/up dtype mismatch at dec layer 1"},
      {"untied without head", none, [](GgufBuilder& b) { b.drop_tensor("dec.output.weight"); },
       "granite: missing tensor \"dec.output.weight\""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteFixture f;
    // The order matters: the fixture must be changed before the builder reads it, and the mutation
    // needs the finished builder.
    c.fixture(f);
    GgufBuilder b = testkit::granite_gguf(f);
    c.mutate(b);
    testkit::TempFolder dir;
    // A new capture for each case, so that a message logged by an earlier case cannot satisfy this
    // one.
    testkit::LogCapture log;
    ModelPtr m;
    // All cases share this status; only the message tells which check refused the file.
    EXPECT_EQ(load_file(b, dir, m), TRANSCRIBE_ERR_GGUF_LOAD) << log.dump();
    // A refused load must not hand out a half-built model.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(3, c.message)) << log.dump();
  }
}

TEST_F(GraniteLoading, EosOutsideTheVocabulary) {
  GgufBuilder b = testkit::granite_gguf();
  // Ids count from 0, so an id equal to the number of pieces is the first one outside the
  // vocabulary.
  b.u32("tokenizer.ggml.eos_token_id", testkit::kGraniteTokens);
  testkit::TempFolder dir;
  testkit::LogCapture log;
  ModelPtr m;
  EXPECT_EQ(load_file(b, dir, m), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(m, nullptr);
}

TEST_F(GraniteLoading, CapabilitiesFromTheKeys) {
  testkit::TempFolder dir;
  {
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::granite_gguf(), dir, m), 0);
    const GraniteModel* g = as_granite(m);
    // What the builder's plain file gives before this test sets any capability key: translation
    // on, no timestamps, and only the family's own features.
    EXPECT_EQ(g->caps.supports_translate, 1);
    EXPECT_EQ(g->caps.max_timestamp_kind, 0);
    EXPECT_EQ(g->caps.native_sample_rate, 16000);
    EXPECT_EQ(g->features, transcribe::kFamilyFeatures);
    EXPECT_EQ(g->variant, "granite-speech");
    EXPECT_EQ(g->hparams.eos_id, testkit::kGraniteEndOfText);
    EXPECT_EQ(g->chat.pad_id, testkit::kGranitePad);
    EXPECT_EQ(g->chat.start_of_role_id, testkit::kGraniteStartOfRole);
    EXPECT_TRUE(g->mel_present);
  }
  // Keys that each switch on one feature bit. Word timestamps are not among them, because that key
  // shows up in caps.max_timestamp_kind instead.
  const struct {
    const char* key;
    uint64_t bit;
  } bits[] = {{"stt.capability.speaker_diarization", transcribe::feature_bit(TRANSCRIBE_FEATURE_DIARIZATION)},
              {"stt.capability.vocabulary", transcribe::feature_bit(TRANSCRIBE_FEATURE_VOCABULARY)},
              {"stt.capability.transcript_prefix", transcribe::feature_bit(TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)}};
  for (const auto& k : bits) {
    SCOPED_TRACE(k.key);
    // A fresh builder for every key, so bits cannot add up from one round to the next.
    GgufBuilder b = testkit::granite_gguf();
    b.boolean(k.key, true);
    ModelPtr m;
    ASSERT_EQ(load_file(b, dir, m), 0);
    // Equality rather than a bit test: the key must add its own bit and no other.
    EXPECT_EQ(m->features, transcribe::kFamilyFeatures | k.bit);
  }
  GgufBuilder b = testkit::granite_gguf();
  b.boolean("stt.capability.word_timestamps", true);
  // Asking for language detection does not stop the load. The capability stays 0 and a message
  // naming the key is logged.
  b.boolean("stt.capability.lang_detect", true);
  // An explicit false has to override the translation support that the plain file shows above.
  b.boolean("stt.capability.translate", false);
  b.str("stt.variant", "granite-speech-4.1-2b");
  testkit::LogCapture log;
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  EXPECT_EQ(m->caps.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
  EXPECT_EQ(m->caps.supports_language_detect, 0);
  EXPECT_EQ(m->caps.supports_translate, 0);
  EXPECT_EQ(m->variant, "granite-speech-4.1-2b");
  EXPECT_TRUE(log.has(2, "lang_detect")) << log.dump();
  // An optional key may be absent, but if it is there it must have the right type: a string in
  // place of a boolean refuses the whole file.
  b.str("stt.capability.vocabulary", "yes");
  ModelPtr bad;
  EXPECT_EQ(load_file(b, dir, bad), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "granite: optional KV \"stt.capability.vocabulary\" has wrong type")) << log.dump();
}

TEST_F(GraniteLoading, BudgetValues) {
  transcribe::granite::GraniteHparams hp;
  hp.window_size = 15;
  hp.downsample_rate = 5;
  hp.hop_length = 160;
  hp.sample_rate = 16000;
  hp.dec_max_position_embeddings = 4096;
  // Of 4096 positions, 64 are kept for the prompt and 256 for the output, leaving 3776. A window
  // gives 15 / 5 = 3 audio tokens, so 1258 whole windows, or 3774 tokens, fit. At 100 ms per token
  // that is 377400 ms.
  EXPECT_EQ(transcribe::granite::max_audio_ms(hp), 377400);
  // 320 is exactly 64 + 256, so both reserves use up the context and no audio fits. The result
  // must be 0.
  hp.dec_max_position_embeddings = 320;
  EXPECT_EQ(transcribe::granite::max_audio_ms(hp), 0);

  GraniteFixture f;
  // The same context length, this time read from a file, has to lead to the same limit in the
  // model's capabilities.
  f.positions = 4096;
  testkit::TempFolder dir;
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::granite_gguf(f), dir, m), 0);
  EXPECT_EQ(m->caps.max_audio_ms, 377400);
  EXPECT_TRUE(m->budget.present);
  // A mel frame lasts 160 / 16000 s = 10 ms, and the encoder input stacks two of them, so one
  // encoder frame is 20 ms. At a downsampling rate of 5, one audio token covers 100 ms.
  EXPECT_DOUBLE_EQ(m->budget.ms_per_audio_token, 100.0);
  EXPECT_EQ(m->budget.prompt_reserve, 64);
  EXPECT_EQ(m->budget.output_reserve, 256);
  // Two decoder layers, keys and values, two KV heads and a head size of 16: 128 numbers per
  // token.
  EXPECT_EQ(m->budget.kv_values_per_token, 2 * 2 * 2 * 16);
}

TEST_F(GraniteLoading, TiedHeadAndWeightTypes) {
  for (ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(t));
    GraniteFixture f;
    f.matrix = t;
    f.tied = true;
    // F16 runs with gate and up next to each other and Q8_0 with them apart, so the two rounds
    // cover both ways of packing as well as both types.
    f.gate_up_apart = t == GGML_TYPE_Q8_0;
    testkit::TempFolder dir;
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::granite_gguf(f), dir, m), 0);
    const GraniteModel* g = as_granite(m);
    // A tied file leaves this null. The decoder then uses the token embedding as its head, so code
    // that reads output must allow for null.
    EXPECT_EQ(g->weights.dec.output, nullptr);
    // gate_up must be set in every layer, whether it was packed by aliasing or by copying.
    for (const auto& l : g->weights.dec.layers) EXPECT_NE(l.gate_up, nullptr);
    for (const auto& l : g->weights.enc.layers) EXPECT_NE(l[transcribe::kGcBnScale], nullptr);
  }
}

}  // namespace

namespace {

// The streamed writer (the benchmark's) gives the same model as the
// builder.
TEST_F(GraniteLoading, StreamedFileEqualsTheBuilderFile) {
  testkit::GraniteFixture f;
  // Two different matrix types, so a writer that mixed up the encoder's and the decoder's would
  // show in the type comparison below.
  f.matrix = GGML_TYPE_F16;
  f.dec_matrix = GGML_TYPE_Q8_0;
  // Separate folders keep the two files from overwriting each other.
  testkit::TempFolder dir, streamed_dir;
  ModelPtr a, b;
  ASSERT_EQ(load_file(testkit::granite_gguf(f), dir, a), 0);
  const std::filesystem::path path = streamed_dir.file("streamed.gguf");
  testkit::write_granite_gguf_streamed(f, path);
  // This file is already on disk, so load_file(), which writes a builder first, does not fit; the
  // open and load steps are called directly.
  transcribe::LoadContext ctx;
  ASSERT_EQ(transcribe::open_model_gguf(ctx, path.string().c_str()), 0);
  transcribe_load_params cpu{};
  cpu.struct_size = sizeof cpu;
  // Asks for the CPU, like the other load, so both models hold their weights on the same kind of
  // backend.
  cpu.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* raw = nullptr;
  ASSERT_EQ(transcribe::granite::load(&ctx, &cpu, &raw), 0);
  // Ownership passes to b here, which frees the model at the end of the test.
  b.reset(raw);
  for (const char* name : {"dec.blocks.1.ffn.up.weight", "enc.blocks.0.attn.kv.weight", "frontend.window"}) {
    SCOPED_TRACE(name);
    // Looked up by name in the model's weight context; a tensor that is not there comes back as
    // null and is caught by the asserts.
    const ggml_tensor* x = ggml_get_tensor(as_granite(a)->weights_ctx, name);
    const ggml_tensor* y = ggml_get_tensor(as_granite(b)->weights_ctx, name);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    // For the window, only its presence in both models is checked; the type and byte comparison
    // below covers the two weight matrices.
    if (std::string(name) == "frontend.window") continue;
    ASSERT_EQ(x->type, y->type);
    // Raw bytes are compared, so quantised blocks must match exactly and not just to within
    // rounding. Each buffer takes its size from its own tensor, so a difference in size also makes
    // the vectors unequal.
    std::vector<uint8_t> bx(ggml_nbytes(x)), by(ggml_nbytes(y));
    ggml_backend_tensor_get(x, bx.data(), 0, bx.size());
    ggml_backend_tensor_get(y, by.data(), 0, by.size());
    EXPECT_EQ(bx, by);
  }
}

}  // namespace
