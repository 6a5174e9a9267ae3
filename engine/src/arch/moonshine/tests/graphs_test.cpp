// The Moonshine graphs against the double-precision reference: the encoder
// with its taps, the frame count, head padding, the whole-utterance
// GroupNorm; the prompt, step, batched step and cross K/V graphs of the
// decoder with their cache layouts; the builders' refusals.
#include "moonshine_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/moonshine_reference.hpp"

#include <functional>

namespace {

using namespace moonshine_test;
using namespace transcribe::moonshine;
using testkit::MoonshineFixture;
using testkit::RefRows;

// A loaded fixture, a session on it and the reference over the same file.
struct Rig {
  // Non-fatal checks stand here because gtest's ASSERT macros return from the function, which a
  // constructor does not allow; a file that fails to load is therefore reported but does not stop
  // the construction. The flash argument sets both the encoder and the decoder switch, so a test
  // picks one attention path for the whole rig.
  explicit Rig(const MoonshineFixture& f, bool flash = true) : fixture(f), file(testkit::moonshine_gguf(f)) {
    EXPECT_EQ(load_file(file, dir, model), 0);
    session = open_session(model.get());
    s = as_moonshine(session);
    m = as_moonshine(model);
    s->flash_enc = s->flash_dec = flash;
    // The reference gets the same builder object that was loaded into the engine, so both sides
    // work from one set of tensors and a difference points at the computation.
    reference = std::make_unique<testkit::MoonshineReference>(file, f);
  }
  // The destructor body runs before the members are destroyed, so the cache is released while the
  // session that holds it and the model still exist.
  ~Rig() { kv_cache_free(s->cache); }

  // Encoder frames of the engine for the samples, with every tap kept.
  EncoderGraph encode(const std::vector<float>& pcm) {
    // Builds, allocates, uploads and computes in that order: the input tensors have no memory to
    // upload into until alloc has run. The sample count is fixed at build time, so another length
    // needs another graph. The tests download what they need from the result before they build
    // again on the same session.
    EncoderGraph g = build_encoder_graph(fresh_ctx(*s), m->weights, m->hparams, static_cast<int>(pcm.size()),
                                         s->flash_enc);
    EXPECT_NE(g.graph, nullptr);
    // The function returns a value, so a fatal assertion cannot be used; the early return hands
    // the empty record to the caller, which has to check it before it reads the taps.
    if (g.graph == nullptr) return g;
    // Marking a tensor as output keeps the graph allocator from giving its memory to a later node.
    // Without the mark an intermediate result could be overwritten before the test downloads it,
    // and the mark has to be set before alloc plans the memory.
    for (ggml_tensor* t : {g.conv1_out, g.groupnorm_out, g.conv2_out, g.conv3_out}) ggml_set_output(t);
    for (ggml_tensor* t : g.block_outs) ggml_set_output(t);
    EXPECT_TRUE(alloc(*s, *m, g.graph));
    upload(g.audio_in, pcm);
    std::vector<int32_t> pos(static_cast<size_t>(g.T));
    for (int i = 0; i < g.T; ++i) pos[static_cast<size_t>(i)] = i;
    upload(g.pos_ids, pos);
    EXPECT_TRUE(compute(*s, g.graph));
    return g;
  }

  // A plain cache with the cross keys and values of `frames` (T x d).
  void fill_cross(const std::vector<float>& frames, int T, int n_ctx = 64) {
    // The ASSERT macros leave just this helper, not the calling test, which goes on after a
    // failure here. T sets the cross extent of the cache and must match the rows in frames; n_ctx
    // sets how many decoder positions fit.
    ASSERT_TRUE(kv_cache_init(s->cache, m->devices.primary, n_ctx, T, fixture.d_model, fixture.dec_layers,
                              GGML_TYPE_F32));
    CrossKvGraph g = build_cross_kv_graph(fresh_ctx(*s), m->weights, m->hparams, s->cache, T);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(alloc(*s, *m, g.graph));
    upload(g.encoder_out, frames);
    ASSERT_TRUE(compute(*s, g.graph));
  }

  // Prompt graph over tokens at n_past..; returns its output graph record.
  DecoderGraph prompt(const std::vector<int32_t>& tokens, int n_past, int T, bool argmax) {
    const int n = static_cast<int>(tokens.size());
    // The graph covers n new tokens behind n_past cached ones, so it needs n_past + n slots in the
    // self cache. fill_cross has to run first, since the cache is created there and the decoder
    // reads the cross keys and values from it.
    DecoderGraph g = build_decoder_graph_kv(fresh_ctx(*s), m->weights, m->hparams, s->cache, n, n_past, T, argmax,
                                            s->flash_dec);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return g;
    EXPECT_TRUE(alloc(*s, *m, g.graph));
    upload(g.token_ids, tokens);
    std::vector<int32_t> pos(tokens.size());
    // Positions continue after the cached tokens: three tokens at n_past = 2 get 2, 3 and 4.
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
    upload(g.pos_ids, pos);
    // A single token has no later token to be hidden from, so its graph carries no mask tensor and
    // there is nothing to upload.
    if (g.causal_mask != nullptr) upload(g.causal_mask, causal_mask(n_past, n));
    EXPECT_TRUE(compute(*s, g.graph));
    return g;
  }

  // Members are destroyed in reverse order, so the session goes before the model and the model
  // before the folder its file was written to. The raw pointers s and m borrow from session and
  // model and own nothing.
  MoonshineFixture fixture;
  testkit::GgufBuilder file;
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
  MoonshineSession* s = nullptr;
  MoonshineModel* m = nullptr;
  std::unique_ptr<testkit::MoonshineReference> reference;
};

// Writes row after row, so the feature index runs fastest. This matches ggml's layout with the
// feature width in ne[0] and the frames in ne[1].
std::vector<float> flat(const RefRows& rows) {
  std::vector<float> v;
  for (const auto& r : rows)
    for (double x : r) v.push_back(static_cast<float>(x));
  return v;
}

// A linear congruential generator makes the frames repeatable for a seed; the unsigned overflow
// wraps by definition.
RefRows random_frames(int T, int d, uint32_t seed) {
  RefRows rows(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(d)));
  for (auto& r : rows)
    for (double& x : r) {
      // The upper 24 bits become a value in [-1, 1): 0 gives -1 and 8388608 gives 0. The results
      // are multiples of 2^-23, which a float holds exactly, so flat() loses nothing and the
      // engine sees the same numbers as the reference.
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<double>(seed >> 8) / 16777216.0 * 2.0 - 1.0;
    }
  return rows;
}

// The strict comparison keeps the lowest index on a tie, and an empty row gives 0.
int argmax(const std::vector<double>& row) {
  int best = 0;
  for (size_t i = 1; i < row.size(); ++i)
    if (row[i] > row[static_cast<size_t>(best)]) best = static_cast<int>(i);
  return best;
}

// Comparing stage by stage shows where a deviation starts, since an error in the first convolution
// would otherwise surface just as a wrong final output.
TEST(MoonshineEncoder, MatchesTheReferenceTapByTap) {
  struct Case {
    const char* what;
    ggml_type matrix;
    bool flash;
    double tol;
  };
  // The half-precision case gets a wider bound, 6e-2 against 2e-3. The blocks and the final output
  // are allowed four times the bound of the convolution stages, thus 8e-3 and 0.24, because
  // rounding errors add up along the layers.
  for (const Case& c : {Case{"f32 flash", GGML_TYPE_F32, true, 2e-3}, Case{"f32 softmax", GGML_TYPE_F32, false, 2e-3},
                        Case{"f16 flash", GGML_TYPE_F16, true, 6e-2}}) {
    SCOPED_TRACE(c.what);
    MoonshineFixture f;
    f.matrix = c.matrix;
    f.conv = c.matrix == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    f.enc_layers = 2;
    Rig rig(f, c.flash);
    const std::vector<float> pcm = audio(1200);
    EncoderGraph g = rig.encode(pcm);
    ASSERT_NE(g.graph, nullptr);
    const testkit::MoonshineRefEncoder ref = rig.reference->encode(pcm);
    // The frame count is fatal because the comparisons below need both sides to have the same
    // number of rows.
    ASSERT_EQ(g.T, static_cast<int>(ref.final_out.size()));
    // The channels lie in ne[0], so a download yields one row of channels per frame, the order in
    // which the reference keeps its rows.
    EXPECT_EQ(g.conv1_out->ne[0], f.channels[0]);
    EXPECT_EQ(g.conv2_out->ne[0], f.channels[1]);
    EXPECT_LT(max_diff(download(g.conv1_out), ref.conv1), c.tol);
    EXPECT_LT(max_diff(download(g.groupnorm_out), ref.groupnorm), c.tol);
    EXPECT_LT(max_diff(download(g.conv2_out), ref.conv2), c.tol);
    EXPECT_LT(max_diff(download(g.conv3_out), ref.conv3), c.tol);
    ASSERT_EQ(g.block_outs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_LT(max_diff(download(g.block_outs[i]), ref.blocks[i]), c.tol * 4) << i;
    EXPECT_LT(max_diff(download(g.final_out), ref.final_out), c.tol * 4);
    EXPECT_STREQ(ggml_get_name(g.final_out), "enc.final");
    EXPECT_STREQ(ggml_get_name(g.block_outs[1]), "enc.block.1.out");
  }
}

// Each stage yields (n - kernel) / stride + 1 frames in integer division, or none when the input
// is shorter than the kernel. For 16000 samples that gives 499, then 248, then 123.
TEST(MoonshineEncoder, FrameCount) {
  Hparams hp;
  hp.conv_kernel_sizes = {64, 5, 3};
  hp.conv_strides = {32, 2, 2};
  EXPECT_EQ(encoder_frames(hp, 16000), 123);
  EXPECT_EQ(encoder_frames(hp, 160000), 1248);
  EXPECT_EQ(encoder_frames(hp, 63), 0);
  EXPECT_EQ(encoder_frames(hp, 64), 0);  // L1 = 1, below k1
  hp.conv_kernel_sizes = {64, 1, 1};
  EXPECT_EQ(encoder_frames(hp, 64), 1);
  // The largest int checks that the arithmetic does not overflow. The first stage gives 67108862
  // frames, the second 33554431 and the third 16777216, which is what the expression on the right
  // evaluates to.
  EXPECT_EQ(encoder_frames(hp, 2147483647), 1 + (((2147483647 - 64) / 32 + 1) - 1) / 2 / 2);

  testkit::LogCapture log;
  Rig rig(MoonshineFixture{});
  // Seven samples are a valid argument that yields no frame, so the message names the length; zero
  // samples, further down, are refused as an invalid argument. In both cases the record comes back
  // with a null graph.
  EXPECT_EQ(build_encoder_graph(fresh_ctx(*rig.s), rig.m->weights, rig.m->hparams, 7, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=7 produces T_enc<=0)"));
  EncoderGraph g = build_encoder_graph(fresh_ctx(*rig.s), rig.m->weights, rig.m->hparams, 8, true);
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_EQ(g.T, 0);
  EXPECT_EQ(build_encoder_graph(fresh_ctx(*rig.s), rig.m->weights, rig.m->hparams, 0, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg"));
}

TEST(MoonshineEncoder, HeadPaddingLeavesTheResult) {
  const std::vector<float> pcm = audio(900);
  std::vector<float> want;
  // A multiple of 0 switches the padding off, and 16 leaves a head of 16 as it is; 32 and 48
  // really enlarge it. Padding may change the tensor layout but not the numbers, so the output of
  // the first pass serves as the expected value for the others.
  for (int pad : {0, 16, 32, 48}) {  // head size 16
    SCOPED_TRACE(pad);
    MoonshineFixture f;
    f.pad_multiple = pad;
    Rig rig(f);
    EncoderGraph g = rig.encode(pcm);
    ASSERT_NE(g.graph, nullptr);
    const std::vector<float> got = download(g.final_out);
    if (want.empty()) want = got;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;
  }
}

TEST(MoonshineEncoder, GroupNormSpansTheWholeUtterance) {
  Rig rig(MoonshineFixture{});
  const std::vector<float> shorter = audio(800);
  std::vector<float> longer = shorter;
  // The longer signal starts with the same 800 samples, so a change in its first frame can come
  // just from the samples appended after them. An utterance encoded in pieces would therefore not
  // give the frames of the whole.
  for (int i = 0; i < 800; ++i) longer.push_back(2.0f * std::sin(0.5f * i));
  const std::vector<float> a = download(rig.encode(shorter).final_out);
  const std::vector<float> b = download(rig.encode(longer).final_out);
  double diff = 0;
  // The two outputs differ in length, so the loop compares frame 0, the first d_model values of
  // each. One component that differs by more than 1e-2 is enough.
  for (size_t i = 0; i < static_cast<size_t>(rig.fixture.d_model); ++i) diff = std::max(diff, std::fabs(double(a[i]) - b[i]));
  EXPECT_GT(diff, 1e-2);
}

// The three passes share one cache. Each starts at n_past = 0 and rewrites the self entries from
// slot 0, so an earlier pass does not influence a later one, while the cross entries from
// fill_cross stay in use.
TEST(MoonshineDecoder, PromptGraphMatchesTheReference) {
  MoonshineFixture f;
  f.dec_layers = 2;
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    Rig rig(f, flash);
    const int T = 7;
    const RefRows frames = random_frames(T, f.d_model, 3);
    rig.fill_cross(flat(frames), T);
    const std::vector<int32_t> tokens{testkit::kMoonshineStart, 72, 101, 108};
    const RefRows ref = rig.reference->decode({tokens.begin(), tokens.end()}, frames);

    DecoderGraph one = rig.prompt({tokens[0]}, 0, T, false);
    EXPECT_EQ(one.causal_mask, nullptr);
    EXPECT_LT(max_diff(download(one.logits), {ref[0]}), 2e-3);

    DecoderGraph all = rig.prompt(tokens, 0, T, false);
    ASSERT_NE(all.causal_mask, nullptr);
    EXPECT_EQ(all.logits->ne[1], 4);
    EXPECT_LT(max_diff(download(all.logits), ref), 2e-3);

    // With argmax set the graph returns one index for the last token instead of a row of logits
    // per token, so it is compared with row 3 of the reference.
    DecoderGraph last = rig.prompt(tokens, 0, T, true);
    ASSERT_NE(last.argmax, nullptr);
    EXPECT_EQ(ggml_nelements(last.argmax), 1);
    EXPECT_EQ(download_i32(last.argmax)[0], argmax(ref[3]));
  }
}

TEST(MoonshineDecoder, StepGraphContinuesAPromptPass) {
  MoonshineFixture f;
  f.dec_layers = 2;
  Rig rig(f);
  const int T = 5;
  const RefRows frames = random_frames(T, f.d_model, 11);
  rig.fill_cross(flat(frames), T);
  const std::vector<int32_t> tokens{testkit::kMoonshineStart, 40, 41, 42, 43, 44};
  std::vector<RefRows> keys;
  const RefRows ref = rig.reference->decode({tokens.begin(), tokens.end()}, frames, &keys);

  // This pass is run for its effect on the cache: it fills slots 0 and 1, and its own argmax is
  // not looked at.
  rig.prompt({tokens[0], tokens[1]}, 0, T, true);
  const int max_n_kv = 64;
  // The step graph is built and allocated once and then computed for positions 2 to 5. This works
  // because its window has a fixed width of 64 slots and the position, the slot and the mask are
  // inputs rather than part of the graph.
  StepGraph g = build_step_graph(fresh_ctx(*rig.s), rig.m->weights, rig.m->hparams, rig.s->cache, max_n_kv, T, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(alloc(*rig.s, *rig.m, g.graph));
  // Slots not yet written are hidden with minus infinity; with a mask value of 0 they would take a
  // share of the attention weight. The first two are opened for the tokens of the prompt pass.
  std::vector<ggml_fp16_t> mask(max_n_kv, ggml_fp32_to_fp16(-INFINITY));
  mask[0] = mask[1] = ggml_fp32_to_fp16(0.0f);
  for (int p = 2; p < static_cast<int>(tokens.size()); ++p) {
    // The slot is opened before the compute, since the token also attends to its own key, which is
    // stored in this same step.
    mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    upload(g.token_id, std::vector<int32_t>{tokens[static_cast<size_t>(p)]});
    upload(g.pos_id, std::vector<int32_t>{p});
    upload(g.kv_idx, std::vector<int64_t>{p});
    upload(g.mask, mask);
    ASSERT_TRUE(compute(*rig.s, g.graph));
    EXPECT_EQ(download_i32(g.argmax)[0], argmax(ref[static_cast<size_t>(p)])) << p;
  }
  // Keys are stored rotated at (l * n_ctx + p) * d.
  const std::vector<float> cache = download(rig.s->cache.self_k);
  // The check covers slots 0 and 1 from the prompt graph and 2 to 5 from the step graph, so both
  // have to agree on the layout and the rotation. With n_ctx = 64 and d = 32, layer 1 at position
  // 2 starts at (64 + 2) * 32 = 2112.
  for (int l = 0; l < f.dec_layers; ++l)
    for (size_t p = 0; p < tokens.size(); ++p) {
      const size_t at = (static_cast<size_t>(l) * rig.s->cache.n_ctx + p) * f.d_model;
      const std::vector<float> row(cache.begin() + static_cast<ptrdiff_t>(at),
                                   cache.begin() + static_cast<ptrdiff_t>(at + f.d_model));
      EXPECT_LT(max_diff(row, {keys[static_cast<size_t>(l)][p]}), 1e-3) << l << " " << p;
    }
}

TEST(MoonshineDecoder, CrossKvGraphFillsEveryLayer) {
  MoonshineFixture f;
  f.dec_layers = 3;
  Rig rig(f);
  const int T = 6;
  const RefRows frames = random_frames(T, f.d_model, 5);
  rig.fill_cross(flat(frames), T);
  const std::vector<float> k = download(rig.s->cache.cross_k);
  const std::vector<float> v = download(rig.s->cache.cross_v);
  for (int l = 0; l < f.dec_layers; ++l) {
    // One graph run fills the layers back to back, each with T * d values. For T = 6 and d = 32 a
    // layer takes 192 floats, so layer 2 starts at 384.
    const size_t at = static_cast<size_t>(l) * T * f.d_model;
    const std::vector<float> kl(k.begin() + static_cast<ptrdiff_t>(at), k.begin() + static_cast<ptrdiff_t>(at + T * f.d_model));
    const std::vector<float> vl(v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + T * f.d_model));
    EXPECT_LT(max_diff(kl, rig.reference->cross_k(l, frames)), 1e-4) << l;
    EXPECT_LT(max_diff(vl, rig.reference->cross_v(l, frames)), 1e-4) << l;
  }
}

// The rotated part is the head size times the factor, cut to an integer and then down to an even
// number, because rotation works on pairs: 64 * 0.9 = 57.6 gives 57 and then 56. The padded head
// size rounds up to the multiple, so 16 with 24 becomes 24.
TEST(MoonshineDecoder, PaddingAndRotaryRules) {
  EXPECT_EQ(rotary_dims(64, 0.9f), 56);
  EXPECT_EQ(rotary_dims(16, 1.0f), 16);
  EXPECT_EQ(rotary_dims(16, 0.95f), 14);  // 15.2 -> 15 -> 14
  EXPECT_EQ(padded_head_size(16, 0), 16);
  EXPECT_EQ(padded_head_size(16, 16), 16);
  EXPECT_EQ(padded_head_size(16, 24), 24);
  const int T = 4;
  const RefRows frames = random_frames(T, 32, 9);
  const std::vector<int32_t> tokens{testkit::kMoonshineStart, 33, 34};
  struct Case {
    float factor;
    int pad;
  };
  // The logits have to match the reference for full and partial rotation and for padded heads, so
  // neither rule is tested just as a formula.
  for (const Case& c : {Case{1.0f, 0}, Case{0.95f, 0}, Case{0.9f, 16}, Case{0.9f, 40}}) {
    SCOPED_TRACE(testing::Message() << c.factor << " pad " << c.pad);
    MoonshineFixture f;
    f.partial_rotary = c.factor;
    f.pad_multiple = c.pad;
    Rig rig(f);
    rig.fill_cross(flat(frames), T);
    const RefRows ref = rig.reference->decode({tokens.begin(), tokens.end()}, frames);
    EXPECT_LT(max_diff(download(rig.prompt(tokens, 0, T, false).logits), ref), 2e-3);
  }
}

TEST(MoonshineDecoder, BatchedStepRowsEqualTheirSingleSteps) {
  MoonshineFixture f;
  f.dec_layers = 2;
  const std::vector<int> lengths{7, 4};
  const int T_max = 7;
  const int B = 2;
  // The utterances differ in length, 7 and 4 frames, so the second row of the batch needs padding.
  // Both rows get the same tokens, which leaves the encoder frames as the source of any difference
  // between them.
  std::vector<RefRows> frames{random_frames(7, f.d_model, 21), random_frames(4, f.d_model, 22)};
  const std::vector<int32_t> tokens{testkit::kMoonshineStart, 50, 51, 52, 53};

  // Alone: the prompt graph's argmax with each utterance's own length.
  std::vector<std::vector<int32_t>> want(B);
  for (int b = 0; b < B; ++b) {
    Rig rig(f);
    rig.fill_cross(flat(frames[static_cast<size_t>(b)]), lengths[static_cast<size_t>(b)]);
    // The tokens go in one at a time with n_past = p, so each pass builds on the keys that the
    // earlier ones left in the cache, just as the batched steps do.
    for (size_t p = 0; p < tokens.size(); ++p)
      want[static_cast<size_t>(b)].push_back(
          download_i32(rig.prompt({tokens[p]}, static_cast<int>(p), lengths[static_cast<size_t>(b)], true).argmax)[0]);
  }

  Rig rig(f);
  const int max_n_kv = 64;
  ASSERT_TRUE(kv_cache_init_batched(rig.s->cache, rig.m->devices.primary, max_n_kv, T_max, f.d_model, f.dec_layers, B,
                                    GGML_TYPE_F32));
  EXPECT_EQ(rig.s->cache.n_batch, B);
  CrossKvGraph cg = build_cross_kv_graph_batched(fresh_ctx(*rig.s), rig.m->weights, rig.m->hparams, rig.s->cache,
                                                 T_max, B);
  ASSERT_NE(cg.graph, nullptr);
  ASSERT_TRUE(alloc(*rig.s, *rig.m, cg.graph));
  // Row b starts at b * T_max * d, which is 224 for b = 1 with d = 32. The second utterance fills
  // 128 of its 224 floats and the rest stays zero.
  std::vector<float> host(static_cast<size_t>(B) * T_max * f.d_model, 0.0f);
  for (int b = 0; b < B; ++b) {
    const std::vector<float> fb = flat(frames[static_cast<size_t>(b)]);
    std::copy(fb.begin(), fb.end(), host.begin() + static_cast<ptrdiff_t>(b) * T_max * f.d_model);
  }
  upload(cg.encoder_out, host);
  ASSERT_TRUE(compute(*rig.s, cg.graph));

  BatchedStepGraph g = build_step_graph_batched(fresh_ctx(*rig.s), rig.m->weights, rig.m->hparams, rig.s->cache,
                                                max_n_kv, T_max, B, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(alloc(*rig.s, *rig.m, g.graph));
  // Zeroed frames are not ignored by themselves, as a score of 0 still gets weight in the softmax.
  // The mask opens the real frames alone: for b = 1 entries 7 to 10 are open and 11 to 13 stay at
  // minus infinity.
  std::vector<ggml_fp16_t> cross(static_cast<size_t>(B) * T_max, ggml_fp32_to_fp16(-INFINITY));
  for (int b = 0; b < B; ++b)
    for (int t = 0; t < lengths[static_cast<size_t>(b)]; ++t)
      cross[static_cast<size_t>(b * T_max + t)] = ggml_fp32_to_fp16(0.0f);
  upload(g.cross_mask, cross);
  // The mask lives outside the loop and accumulates: step p opens column p in both rows and keeps
  // the earlier ones open. There is no prompt pass here, so the steps start at slot 0.
  std::vector<ggml_fp16_t> self(static_cast<size_t>(B) * max_n_kv, ggml_fp32_to_fp16(-INFINITY));
  for (size_t p = 0; p < tokens.size(); ++p) {
    for (int b = 0; b < B; ++b) self[static_cast<size_t>(b) * max_n_kv + p] = ggml_fp32_to_fp16(0.0f);
    upload(g.token_ids, std::vector<int32_t>(B, tokens[p]));
    upload(g.pos_ids, std::vector<int32_t>(B, static_cast<int32_t>(p)));
    upload(g.kv_idx, std::vector<int64_t>(B, static_cast<int64_t>(p)));
    upload(g.self_mask, self);
    ASSERT_TRUE(compute(*rig.s, g.graph));
    const std::vector<int32_t> got = download_i32(g.argmax);
    for (int b = 0; b < B; ++b) EXPECT_EQ(got[static_cast<size_t>(b)], want[static_cast<size_t>(b)][p]) << b << " " << p;
  }

  testkit::LogCapture log;
  // The batched step exists for the flash path alone, so the same arguments that built a graph
  // above are refused once the flag is false.
  EXPECT_EQ(build_step_graph_batched(fresh_ctx(*rig.s), rig.m->weights, rig.m->hparams, rig.s->cache, max_n_kv, T_max,
                                     B, false)
                .graph,
            nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine step(batched): requires flash path"));
}

TEST(MoonshineDecoder, BuildersRefuseBadSizes) {
  Rig rig(MoonshineFixture{});
  const int T = 5;
  // The cache gets 64 decoder slots and 5 encoder frames; the limits in the table are measured
  // against these two numbers.
  rig.fill_cross(flat(random_frames(T, 32, 1)), T, 64);
  const Weights& w = rig.m->weights;
  const Hparams& hp = rig.m->hparams;
  const SelfCrossKvCache& c = rig.s->cache;
  struct Case {
    const char* what;
    // Builds the graph and reports whether one came back; nothing is allocated or computed. The
    // lambdas capture by reference and run in the loop below, while the rig and the other locals
    // are still alive.
    std::function<bool()> builds;
    const char* message;  // null: builds
  };
  // Limits are tested on both sides: 60 cached plus 4 new tokens fill the 64 slots exactly and
  // build, 61 plus 4 make 65 and are refused. A step window of 64 builds and 128 does not, and 6
  // frames do not fit the cross cache of 5.
  const std::vector<Case> table = {
      {"prompt filling n_ctx", [&] { return build_decoder_graph_kv(fresh_ctx(*rig.s), w, hp, c, 4, 60, T, true, true).graph != nullptr; },
       nullptr},
      {"prompt past n_ctx", [&] { return build_decoder_graph_kv(fresh_ctx(*rig.s), w, hp, c, 4, 61, T, true, true).graph != nullptr; },
       "moonshine decoder_kv: n_kv=65 exceeds n_ctx=64"},
      {"no tokens", [&] { return build_decoder_graph_kv(fresh_ctx(*rig.s), w, hp, c, 0, 0, T, true, true).graph != nullptr; },
       "moonshine decoder_kv: invalid arg"},
      {"no frames", [&] { return build_decoder_graph_kv(fresh_ctx(*rig.s), w, hp, c, 1, 0, 0, true, true).graph != nullptr; },
       "moonshine decoder_kv: invalid arg"},
      {"step at n_ctx", [&] { return build_step_graph(fresh_ctx(*rig.s), w, hp, c, 64, T, true).graph != nullptr; }, nullptr},
      {"step past n_ctx", [&] { return build_step_graph(fresh_ctx(*rig.s), w, hp, c, 128, T, true).graph != nullptr; },
       "moonshine step: max_n_kv=128 exceeds kv_cache.n_ctx=64"},
      {"step without window", [&] { return build_step_graph(fresh_ctx(*rig.s), w, hp, c, 0, T, true).graph != nullptr; },
       "moonshine step: invalid arg (max_n_kv=0, T_enc=5)"},
      {"cross without frames", [&] { return build_cross_kv_graph(fresh_ctx(*rig.s), w, hp, c, 0).graph != nullptr; },
       "moonshine cross_kv: invalid arg"},
      {"cross past the cache", [&] { return build_cross_kv_graph(fresh_ctx(*rig.s), w, hp, c, 6).graph != nullptr; },
       "moonshine cross_kv: T_enc=6 exceeds the cross cache (5)"},
  };
  for (const Case& k : table) {
    SCOPED_TRACE(k.what);
    // A new capture for each case keeps a message from an earlier case from satisfying this one.
    testkit::LogCapture log;
    EXPECT_EQ(k.builds(), k.message == nullptr);
    if (k.message != nullptr) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, k.message)) << log.dump();
    }
  }
  // A batch of zero rows and a missing context also have to give a null graph; no particular
  // message is required for them.
  EXPECT_EQ(build_cross_kv_graph_batched(fresh_ctx(*rig.s), w, hp, c, T, 0).graph, nullptr);
  EXPECT_EQ(build_step_graph_batched(nullptr, w, hp, c, 64, T, 1, true).graph, nullptr);
}

}  // namespace
