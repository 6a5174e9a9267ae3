// Loading diarizers: every refusal of a malformed file with its message,
// the front end, a model without blocks, the embedded diarizer under a
// prefix, the BatchNorm fold, and what the C interface says of the model.
#include "sortformer_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace sortformer_test;
using testkit::GgufBuilder;
namespace sf = transcribe::sortformer;

// The tests share nothing but a temporary folder, and each builds its own file, so a malformed one
// cannot affect another test.
class SortformerLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::TempFolder dir;
};

TEST_F(SortformerLoading, TinyFileLoadsAsADiarizer) {
  testkit::SortformerFixture f = testkit::sortformer_fixture(2);
  // The key has to be present, as the refusal table below shows, but its text has no effect on the
  // window the front end uses.
  f.window = "anything at all";
  ModelPtr m;
  // Captures the loader's messages so that a failed load prints its reason along with the
  // assertion.
  testkit::LogCapture log;
  ASSERT_EQ(load_gguf(testkit::sortformer_gguf(f), dir, m), 0) << log.dump();
  const SortformerModel* s = as_sortformer(m);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->roles, TRANSCRIBE_ROLE_DIARIZE);
  EXPECT_TRUE(transcribe_model_supports(m.get(), 3));
  EXPECT_STREQ(transcribe_model_arch(m.get()), "sortformer");
  EXPECT_STREQ(transcribe_model_variant(m.get()), "diar_streaming_sortformer_4spk-v2.1");
  EXPECT_STREQ(transcribe_model_backend_name(m.get()), "CPU");
  EXPECT_EQ(sf::kDiarizeOps.max_speakers(m.get()), 2);
  // The fixture's single encoder block has a BatchNorm to fold, and the folded tensors live in a
  // context and buffer of their own, owned by the model.
  EXPECT_NE(s->bn_ctx, nullptr);
  EXPECT_NE(s->bn_buffer, nullptr);
  EXPECT_EQ(s->net.weights.blocks.size(), 1u);
  EXPECT_EQ(s->net.head.layers.size(), 1u);
  EXPECT_TRUE(s->net.encoder.xscaling);
  EXPECT_EQ(s->net.encoder.att_context_left, -1);
  // Support needs a model, the right slot and the exact tag. Each of the three refusals below
  // changes just one of these.
  EXPECT_TRUE(sf::supports_ext(m.get(), 2, sf::kExtTag));
  EXPECT_FALSE(sf::supports_ext(m.get(), 0, sf::kExtTag));
  EXPECT_FALSE(sf::supports_ext(m.get(), 2, sf::kExtTag + 1));
  EXPECT_FALSE(sf::supports_ext(nullptr, 2, sf::kExtTag));

  // Whatever the window key says: the symmetric Hann window, constant
  // padding and one frame per started hop.
  const transcribe::MelConfig& c = s->frontend->config;
  EXPECT_EQ(c.window, "hann_symmetric");
  EXPECT_EQ(c.pad_mode, "constant");
  EXPECT_TRUE(c.ceil_frames);
  EXPECT_EQ(c.n_mels, 16);
  EXPECT_EQ(c.hop_length, 16);
  int n_mels = 0, n = 0;
  // 1601 samples are one more than 100 hops of 16, so the last sample starts a hop of its own and
  // gives frame 101.
  features(*s, std::vector<float>(1601, 0.1f), n_mels, n);
  EXPECT_EQ(n, 101);

  // Not a recognizer: the C interface refuses a session.
  transcribe_session* session = nullptr;
  // A recognizer session on this model is refused with the same code 20 that opening a diarizer
  // session gives for a model without that role, and the output pointer stays null.
  EXPECT_EQ(transcribe_session_init(m.get(), nullptr, &session), 20);
  EXPECT_EQ(session, nullptr);

  GgufBuilder b = testkit::sortformer_gguf(f);
  // Replaces the fixture's variant, which shows that the name is taken from the file. An explicit
  // false for pre_ln is accepted next to it, while true is refused in the table below.
  b.str("stt.variant", "diar_custom");
  b.boolean("stt.sortformer.transformer.pre_ln", false);
  ASSERT_EQ(load_gguf(b, dir, m), 0) << log.dump();
  EXPECT_STREQ(transcribe_model_variant(m.get()), "diar_custom");
}

TEST_F(SortformerLoading, ZeroBlocksLoadWithoutABatchNormContext) {
  testkit::SortformerFixture f = testkit::sortformer_fixture(2);
  f.enc.layers = 0;
  ModelPtr m;
  testkit::LogCapture log;
  ASSERT_EQ(load_gguf(testkit::sortformer_gguf(f), dir, m), 0) << log.dump();
  // With no blocks there is nothing to fold. Both pointers stay null and the load still succeeds,
  // so code that uses or frees them has to accept null.
  EXPECT_EQ(as_sortformer(m)->bn_ctx, nullptr);
  EXPECT_EQ(as_sortformer(m)->bn_buffer, nullptr);
}

// Each case starts from a valid file, applies its change and expects status 4, no model and a
// certain error text. The text matters: status 4 alone would not show which check refused the
// file.
TEST_F(SortformerLoading, MalformedFilesAreRefusedWithTheirMessage) {
  struct Case {
    const char* what;
    // A std::function rather than a plain function pointer, because some of the cases capture the
    // tensor name prefix.
    std::function<void(GgufBuilder&)> mutate;
    const char* message;
  };
  // Captured by reference in the table, so it has to be declared before the cases and outlive
  // them.
  const std::string e0 = "enc.blocks.0.";
  // Some changes are chosen to get past an earlier check. With n_fft 1 the window length also
  // becomes 1, so the window check does not answer first. A layer count of 0x80000000 is one above
  // the largest signed 32-bit value, while 2^30 fits and is refused by the check on the layers
  // themselves. A pre_ln stored as integer 0 is a type error, not false. The expected texts for
  // the 2^30 counts are fragments of the full message.
  const Case cases[] = {
      {"pre_ln true", [](GgufBuilder& b) { b.boolean("stt.sortformer.transformer.pre_ln", true); },
       "sortformer: pre_ln=true transformer not supported (post-LN only)"},
      {"pre_ln of another type", [](GgufBuilder& b) { b.u32("stt.sortformer.transformer.pre_ln", 0); },
       "sortformer: KV stt.sortformer.transformer.pre_ln has wrong type"},
      {"no transformer heads", [](GgufBuilder& b) { b.u32("stt.sortformer.transformer.n_heads", 0); },
       "sortformer: tf_d_model 16 not divisible by tf_n_heads 0"},
      {"heads not dividing", [](GgufBuilder& b) { b.u32("stt.sortformer.transformer.n_heads", 3); },
       "sortformer: tf_d_model 16 not divisible by tf_n_heads 3"},
      {"block 3 without running variance", [](GgufBuilder& b) { b.drop_tensor("enc.blocks.3.conv.bn.running_var").gap(4); },
       "sortformer: missing conformer tensor enc.blocks.3.conv.bn.running_var"},
      {"speaker head [D, S]", [](GgufBuilder& b) { b.set_extent("diar.spk_head.weight", 0, 16); },
       "sortformer: tensor diar.spk_head.weight shape mismatch: have [16,2] want [32,2]"},
      {"head bias of rank 2", [](GgufBuilder& b) { b.add_dim("diar.fc1.bias", 2); },
       "sortformer: tensor diar.fc1.bias shape mismatch: have [16,2] want [16,-1]"},
      {"head matrix of an integer type", [](GgufBuilder& b) { b.set_type("diar.fc1.weight", GGML_TYPE_I8); },
       "sortformer: tensor diar.fc1.weight has unsupported type i8"},
      {"missing head tensor", [](GgufBuilder& b) { b.drop_tensor("tf.blocks.0.ff.out.bias").gap(4); },
       "sortformer: missing tensor tf.blocks.0.ff.out.bias"},
      {"absent integer key", [](GgufBuilder& b) { b.drop_key("stt.sortformer.frame_hop"); },
       "sortformer: missing KV stt.sortformer.frame_hop"},
      {"absent text key", [](GgufBuilder& b) { b.drop_key("stt.frontend.window"); },
       "sortformer: missing KV stt.frontend.window"},
      {"absent float key", [](GgufBuilder& b) { b.drop_key("stt.frontend.dither"); },
       "sortformer: missing KV stt.frontend.dither"},
      {"integer key as INT32", [](GgufBuilder& b) { b.retype_key("stt.sortformer.encoder.d_model", GGUF_TYPE_INT32); },
       "sortformer: KV stt.sortformer.encoder.d_model has wrong type"},
      {"integer key as FLOAT64",
       [](GgufBuilder& b) { b.retype_key("stt.sortformer.encoder.d_model", GGUF_TYPE_FLOAT64); },
       "sortformer: KV stt.sortformer.encoder.d_model has wrong type"},
      {"integer key as text", [](GgufBuilder& b) { b.retype_key("stt.frontend.hop_length", GGUF_TYPE_STRING); },
       "sortformer: KV stt.frontend.hop_length has wrong type"},
      {"float key as integer", [](GgufBuilder& b) { b.retype_key("stt.frontend.pre_emphasis", GGUF_TYPE_UINT32); },
       "sortformer: KV stt.frontend.pre_emphasis has wrong type"},
      {"text key as integer", [](GgufBuilder& b) { b.retype_key("stt.frontend.normalize", GGUF_TYPE_UINT32); },
       "sortformer: KV stt.frontend.normalize has wrong type"},
      {"no speakers", [](GgufBuilder& b) { b.u32("stt.sortformer.max_speakers", 0); },
       "sortformer: invalid hparams: max_speakers must be at least 1"},
      {"frame hop 0", [](GgufBuilder& b) { b.u32("stt.sortformer.frame_hop", 0); },
       "sortformer: invalid hparams: frame_hop must be at least 1"},
      {"sample rate 0", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 0); },
       "sortformer: invalid hparams: sample_rate must be at least 1"},
      {"even kernel", [](GgufBuilder& b) { b.u32("stt.sortformer.encoder.conv_kernel", 4); },
       "sortformer: invalid hparams: encoder conv_kernel must be odd"},
      {"subsampling 4", [](GgufBuilder& b) { b.u32("stt.sortformer.encoder.subsampling_factor", 4); },
       "sortformer: invalid hparams: encoder subsampling_factor must be 8"},
      {"encoder heads not dividing", [](GgufBuilder& b) { b.u32("stt.sortformer.encoder.n_heads", 3); },
       "sortformer: invalid hparams: encoder n_heads must be at least 1 and divide d_model"},
      {"window above n_fft", [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 65); },
       "sortformer: invalid hparams: win_length must be between 1 and n_fft"},
      {"n_fft 1", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 1).u32("stt.frontend.win_length", 1); },
       "sortformer: invalid hparams: n_fft must be at least 2"},
      {"no mels", [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 0); },
       "sortformer: invalid hparams: num_mels must be at least 1"},
      {"a count above 2^31 - 1", [](GgufBuilder& b) { b.u32("stt.sortformer.encoder.n_layers", 0x80000000u); },
       "sortformer: invalid hparams: stt.sortformer.encoder.n_layers=2147483648 above 2147483647"},
      {"2^30 encoder layers", [](GgufBuilder& b) { b.u32("stt.sortformer.encoder.n_layers", 1u << 30); },
       "sortformer: invalid hparams: 1073741824 encoder and 1 transformer layers need"},
      {"2^30 transformer layers", [](GgufBuilder& b) { b.u32("stt.sortformer.transformer.n_layers", 1u << 30); },
       "transformer layers need"},
      {"encoder matrix of a wrong extent", [&](GgufBuilder& b) { b.set_extent(e0 + "ff1.linear1.weight", 1, 33); },
       "sortformer: tensor \"enc.blocks.0.ff1.linear1.weight\" shape mismatch"},
      {"norm weight of a wrong type", [&](GgufBuilder& b) { b.set_type(e0 + "norm_ff1.weight", GGML_TYPE_F16); },
       "sortformer: tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch"},
      {"BatchNorm mean of rank 2", [&](GgufBuilder& b) { b.add_dim(e0 + "conv.bn.running_mean", 2); },
       "sortformer: tensor \"enc.blocks.0.conv.bn.running_mean\" has unexpected non-1 ne[1]"},
      {"BatchNorm variance in F16", [&](GgufBuilder& b) { b.set_type(e0 + "conv.bn.running_var", GGML_TYPE_F16); },
       "sortformer: tensor \"enc.blocks.0.conv.bn.running_var\" type mismatch"},
      {"pre-encode output of another width",
       [](GgufBuilder& b) { b.set_extent("enc.pre_encode.out.weight", 0, 12); },
       "sortformer: tensor \"enc.pre_encode.out.weight\" shape mismatch"},
  };
  testkit::SortformerFixture f = testkit::sortformer_fixture(2);
  // Four blocks, so that the case for block 3 removes a tensor from the last one; a check that
  // stopped after the first block would miss it.
  f.enc.layers = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case so that the changes do not add up.
    GgufBuilder b = testkit::sortformer_gguf(f);
    c.mutate(b);
    // A fresh capture per case, so a message logged by an earlier case cannot satisfy this one.
    testkit::LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_gguf(b, dir, m), 4);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

// The embedded diarizer of another model's file: unprefixed keys, tensors
// under the prefix.
class EmbeddedFile {
 public:
  // The host model's own tensors include an unprefixed enc.pre_encode.conv.0.weight, a name the
  // diarizer also uses under its prefix. A lookup that forgot the prefix would find the wrong
  // tensor instead of failing.
  EmbeddedFile(const testkit::TempFolder& dir, const testkit::SortformerFixture& f,
               const std::function<void(GgufBuilder&)>& mutate = nullptr) {
    GgufBuilder b;
    b.str("general.architecture", "parakeet");
    b.u32("stt.parakeet.encoder.n_layers", 2);
    b.tensor("enc.pre_encode.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, 4});
    b.tensor("head.ctc.weight", GGML_TYPE_F32, {1, 16, 9});
    testkit::write_sortformer_keys(b, f);
    testkit::write_sortformer_tensors(b, f, "sortformer.");
    // Runs after all keys and tensors are in the builder, so a test can drop or add any of them.
    if (mutate) mutate(b);
    // Copied after the change, so stored_values() later describes the file as it was written.
    builder_ = b;
    const auto path = b.write(dir.file("embedded.gguf"));
    gguf_init_params p{};
    // Reads names, types and extents but no values. The tensors in the context have no data until
    // place() gives them a buffer.
    p.no_alloc = true;
    p.ctx = &ctx_;
    gguf_ = gguf_init_from_file(path.c_str(), p);
  }
  // The context owns the tensors that a loaded net points to, so this object has to outlive every
  // use of that net. The buffer is null unless place() was called.
  ~EmbeddedFile() {
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    if (gguf_ != nullptr) gguf_free(gguf_);
    if (ctx_ != nullptr) ggml_free(ctx_);
  }
  gguf_context* gguf() const { return gguf_; }
  ggml_context* ctx() const { return ctx_; }
  const GgufBuilder& builder() const { return builder_; }
  // Places every tensor on the backend with the values the file stores.
  void place(ggml_backend_t backend) {
    // Allocates all tensors of the context in one buffer, which the destructor frees.
    buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
    for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t != nullptr; t = ggml_get_next_tensor(ctx_, t)) {
      // Tensors of other types get memory but no values. That is enough for the fold, whose inputs
      // are F32.
      if (t->type != GGML_TYPE_F32) continue;
      const std::vector<float> v = builder_.stored_values(ggml_get_name(t));
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
  }

 private:
  GgufBuilder builder_;
  gguf_context* gguf_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

TEST_F(SortformerLoading, EmbeddedDiarizerLoadsUnderItsPrefix) {
  testkit::SortformerFixture f = testkit::sortformer_fixture(4);
  f.enc.layers = 2;
  EmbeddedFile file(dir, f);
  ASSERT_NE(file.gguf(), nullptr);
  sf::SortformerNet net;
  // The default before any load is 4 speakers, the same number this fixture writes, so the later
  // checks look at other fields to see that the file was read.
  EXPECT_EQ(net.hparams.max_speakers, 4);
  // A missing context is a bad argument and gives 1, while a file with wrong content gives 4. The
  // same net is then loaded successfully, so these refusals leave it usable.
  EXPECT_EQ(sf::load_embedded(nullptr, file.ctx(), "sortformer.", net), 1);
  EXPECT_EQ(sf::load_embedded(file.gguf(), nullptr, "sortformer.", net), 1);
  testkit::LogCapture log;
  ASSERT_EQ(sf::load_embedded(file.gguf(), file.ctx(), "sortformer.", net), 0) << log.dump();
  EXPECT_EQ(net.hparams.enc_n_layers, 2);
  EXPECT_EQ(net.encoder.n_layers, 2);
  EXPECT_EQ(net.encoder.d_model, 16);
  ASSERT_EQ(net.weights.blocks.size(), 2u);
  // Both the second block and tensors outside the blocks are checked, because the prefix has to
  // reach the encoder, the speaker head and the transformer layers alike.
  EXPECT_STREQ(ggml_get_name(net.weights.blocks[1].conv_bn_running_var), "sortformer.enc.blocks.1.conv.bn.running_var");
  EXPECT_STREQ(ggml_get_name(net.weights.pre_encode.conv0_weight), "sortformer.enc.pre_encode.conv.0.weight");
  EXPECT_STREQ(ggml_get_name(net.head.single_spk_head_weight), "sortformer.diar.single_spk_head.weight");
  EXPECT_STREQ(ggml_get_name(net.head.layers[0].ff_out_bias), "sortformer.tf.blocks.0.ff.out.bias");
  // Loading alone does not fold: the scale stays null until fuse_net_batch_norm() runs, since the
  // tensors have no values yet.
  EXPECT_EQ(net.weights.blocks[0].conv_bn_scale, nullptr);

  // Fold: the context and buffer go to the caller; a zero variance gives
  // gamma / sqrt(1e-5).
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  // Has to come before the fold, which reads the BatchNorm tensors from the backend.
  file.place(cpu);
  const std::vector<float> zeros(16, 0.0f);
  // Overwrites the placed tensor after loading, so block 1 is folded with zero variance while
  // block 0 keeps the stored one.
  ggml_backend_tensor_set(net.weights.blocks[1].conv_bn_running_var, zeros.data(), 0, zeros.size() * sizeof(float));
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ASSERT_EQ(sf::fuse_net_batch_norm(net, cpu, &bn_ctx, &bn_buffer), 0);
  ASSERT_NE(bn_ctx, nullptr);
  ASSERT_NE(bn_buffer, nullptr);
  for (int blk = 0; blk < 2; ++blk) {
    const std::string p = "sortformer.enc.blocks." + std::to_string(blk) + ".conv.bn.";
    const std::vector<float> g = file.builder().stored_values(p + "weight"), be = file.builder().stored_values(p + "bias");
    const std::vector<float> mu = file.builder().stored_values(p + "running_mean");
    // The builder still holds the original variance of block 1, so the expected value has to use
    // the zeros written above.
    const std::vector<float> var = blk == 1 ? zeros : file.builder().stored_values(p + "running_var");
    std::vector<float> scale(16), shift(16);
    ggml_backend_tensor_get(net.weights.blocks[blk].conv_bn_scale, scale.data(), 0, 16 * sizeof(float));
    ggml_backend_tensor_get(net.weights.blocks[blk].conv_bn_shift, shift.data(), 0, 16 * sizeof(float));
    for (int c = 0; c < 16; ++c) {
      // BatchNorm computes g * (x - mu) / sqrt(var + eps) + b. With s = g / sqrt(var + eps) this
      // becomes x * s + (b - mu * s), a scale and a shift per channel. At zero variance the root
      // is about 0.00316, so s is about 316 * g and stays finite.
      const float s = g[c] / std::sqrt(var[c] + 1e-5f);
      EXPECT_FLOAT_EQ(scale[c], s) << blk << " " << c;
      EXPECT_FLOAT_EQ(shift[c], be[c] - mu[c] * s) << blk << " " << c;
    }
  }
  // The fold handed both to the caller, so the test frees them itself. The net's scale and shift
  // point into them and must not be used afterwards.
  ggml_backend_buffer_free(bn_buffer);
  ggml_free(bn_ctx);
  ggml_backend_free(cpu);
}

// Someone reading the log has to find the tensor in the combined file, so the messages must give
// its full name with the prefix.
TEST_F(SortformerLoading, EmbeddedRefusalsNameThePrefixedTensor) {
  testkit::SortformerFixture f = testkit::sortformer_fixture(2);
  f.enc.layers = 4;
  EmbeddedFile file(dir, f, [](GgufBuilder& b) {
    b.drop_tensor("sortformer.enc.blocks.3.conv.bn.running_var");
    // Without this filler the number of tensors under the prefix would be one short, and the count
    // check could refuse the file before the lookup names the missing tensor.
    b.tensor("sortformer.extra", GGML_TYPE_F32, {4});  // the count still holds
  });
  sf::SortformerNet net;
  testkit::LogCapture log;
  EXPECT_EQ(sf::load_embedded(file.gguf(), file.ctx(), "sortformer.", net), 4);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor sortformer.enc.blocks.3.conv.bn.running_var"))
      << log.dump();
  // Under another prefix the diarizer's tensors are not counted at all.
  sf::SortformerNet other;
  // The keys carry no prefix and are still found, so the load gets as far as counting tensors.
  // None starts with this prefix, hence the 0 in the message.
  EXPECT_EQ(sf::load_embedded(file.gguf(), file.ctx(), "diarizer.", other), 4);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "the file holds 0")) << log.dump();
}

}  // namespace
