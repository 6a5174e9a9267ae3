// The streaming Moonshine graphs against the double-precision reference:
// every embedder tap and the window-masked encoder, the adapter with and
// without its projection, projection plus commit against the whole cross
// K/V graph, the decoder through this family's entry points with its
// separate head; and the host tables (frame counts, window masks, the dump
// block rule, the commit refusal).
#include "ms_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/moonshine_streaming_reference.hpp"

namespace {

using namespace ms_test;
using namespace transcribe::moonshine_streaming;
using testkit::MoonshineStreamingFixture;
using testkit::RefRows;

// init_context hands out a raw session; this lets a unique_ptr delete it when the rig goes away.
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};

// One small model built from a fixture, loaded through the real loader, with an open session and a
// reference computed from the same file. The attention path is set straight on the session, so a
// test can pick either one.
struct Rig {
  explicit Rig(const MoonshineStreamingFixture& f, bool flash = true)
      : fixture(f), file(testkit::moonshine_streaming_gguf(f)), reference(file, f) {
    EXPECT_EQ(load_file(file, dir, model), 0);
    m = dynamic_cast<MoonshineStreamingModel*>(model.get());
    transcribe_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 2;
    transcribe_session* raw = nullptr;
    EXPECT_EQ(init_context(model.get(), &sp, &raw), 0);
    session.reset(raw);
    s = dynamic_cast<MoonshineStreamingSession*>(raw);
    s->flash_enc = s->flash_dec = flash;
  }

  ggml_context* ctx(size_t mib = 16) {
    EXPECT_EQ(transcribe::new_compute_ctx(*s, transcribe::fixed_graph_budget(8192, mib << 20)), 0);
    return s->compute_ctx;
  }
  // Must run before any input is set, because graph tensors have no memory until the scheduler
  // allocates them. The reset drops what the scheduler held for the previous graph, so one rig can
  // run several in turn.
  bool alloc(ggml_cgraph* g) {
    if (ensure_sched(*s, *m) != 0) return false;
    ggml_backend_sched_reset(s->sched);
    return ggml_backend_sched_alloc_graph(s->sched, g);
  }
  bool compute(ggml_cgraph* g) { return ggml_backend_sched_graph_compute(s->sched, g) == GGML_STATUS_SUCCESS; }

  // Declaration order matters. The reference is built from file and fixture, so it follows them;
  // the session comes after the model and is therefore destroyed first, while the model still
  // exists.
  MoonshineStreamingFixture fixture;
  testkit::GgufBuilder file;
  testkit::MoonshineStreamingReference reference;
  testkit::TempFolder dir;
  ModelPtr model;
  MoonshineStreamingModel* m = nullptr;
  std::unique_ptr<transcribe_session, SessionFree> session;
  MoonshineStreamingSession* s = nullptr;
};

TEST(MoonshineStreamingGraphs, EncoderTapsMatchTheReference) {
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    MoonshineStreamingFixture f;
    // Different windows per layer, so a mask given to the wrong layer would change the result.
    f.windows = {{2, 1}, {3, 2}};
    Rig rig(f, flash);
    const std::vector<float> pcm = audio(80 * 37);  // 37 input frames -> 19 -> 10 encoder frames
    EncoderGraph g = build_encoder_graph(rig.ctx(), rig.m->weights, rig.m->hparams, static_cast<int>(pcm.size()), flash);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_EQ(g.T, 10);
    // Marking the taps as outputs before allocation keeps the allocator from reusing their memory
    // for later nodes; otherwise the downloads below could read overwritten values.
    for (ggml_tensor* t : {g.cmvn_out, g.comp_out, g.linear_out, g.conv1_out, g.conv2_out}) ggml_set_output(t);
    for (ggml_tensor* t : g.block_outs) ggml_set_output(t);
    ASSERT_TRUE(rig.alloc(g.graph));
    ggml_backend_tensor_set(g.audio_in, pcm.data(), 0, pcm.size() * sizeof(float));
    std::vector<float> mask(static_cast<size_t>(g.T * g.T));
    // Each layer has its own T x T mask input, filled from that layer's left and right window. T
    // is 10 here, so the one host buffer of 100 floats serves both in turn.
    for (size_t l = 0; l < g.masks.size(); ++l) {
      fill_window_mask(g.T, f.windows[l].first, f.windows[l].second, mask.data());
      ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
    }
    ASSERT_TRUE(rig.compute(g.graph));
    const auto ref = rig.reference.encode(pcm);
    EXPECT_LT(max_diff(download(g.cmvn_out), ref.cmvn), 1e-4);
    EXPECT_LT(max_diff(download(g.comp_out), ref.comp), 1e-4);
    EXPECT_LT(max_diff(download(g.linear_out), ref.linear), 1e-4);
    EXPECT_LT(max_diff(download(g.conv1_out), ref.conv1), 1e-4);
    EXPECT_LT(max_diff(download(g.conv2_out), ref.conv2), 1e-4);
    ASSERT_EQ(g.block_outs.size(), 2u);
    // The second block takes the first one's output, so comparing it covers both. The tolerance is
    // wider than for the embedder taps because rounding differences build up through the attention
    // layers.
    EXPECT_LT(max_diff(download(g.block_outs[1]), ref.blocks[1]), 2e-3);
    EXPECT_LT(max_diff(download(g.final_out), ref.final_out), 2e-3);
  }
}

TEST(MoonshineStreamingGraphs, AdapterWithAndWithoutProjection) {
  for (bool proj : {false, true}) {
    SCOPED_TRACE(proj ? "projection" : "positions only");
    MoonshineStreamingFixture f;
    f.adapter_proj = proj;
    // Only the projection case changes the encoder width: 48 over 3 heads is 16 per head, and the
    // input frames below become 48 wide as well.
    if (proj) {
      f.enc_d_model = 48;
      f.enc_heads = 3;
    }
    Rig rig(f);
    const int T = 5;
    // A start other than 0 shows that positions are counted from the stream and not from the
    // piece: the five frames must get entries 7 to 11.
    const int first = 7;
    std::vector<float> frames = audio(T * f.enc_d_model, 0.13f);
    RefRows rows(T, std::vector<double>(static_cast<size_t>(f.enc_d_model)));
    // The same values in the reference's row form: frame t, element e sits at t x enc_d_model + e
    // in the flat buffer.
    for (int t = 0; t < T; ++t)
      for (int e = 0; e < f.enc_d_model; ++e)
        rows[static_cast<size_t>(t)][static_cast<size_t>(e)] = frames[static_cast<size_t>(t * f.enc_d_model + e)];
    std::vector<float> out;
    ASSERT_EQ(run_adapter(*rig.s, *rig.m, frames, T, first, false, out), 0);
    EXPECT_LT(max_diff(out, rig.reference.adapt(rows, first)), 1e-4);
    testkit::LogCapture log;
    // Five frames from 254 would need entries up to 258 in a table that ends at 255. The last
    // start that fits five frames is 251.
    EXPECT_EQ(run_adapter(*rig.s, *rig.m, frames, T, f.positions - 2, false, out), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: frames [254, 259) exceed the 256-entry "
                                              "position table"))
        << log.dump();
  }
}

TEST(MoonshineStreamingGraphs, ProjectionThenCommitEqualsTheWholeCrossGraph) {
  MoonshineStreamingFixture f;
  f.dec_layers = 2;
  Rig rig(f);
  const int T = 6;
  const int d = f.d_model;
  const std::vector<float> adapted = audio(T * d, 0.21f);
  // One list per decoder layer; cross_kv_proj appends to each, so they start empty.
  std::vector<std::vector<float>> keys(2), values(2);
  // Two pieces, as a stream commits them.
  ASSERT_EQ(cross_kv_proj(*rig.s, *rig.m, adapted.data(), 4, keys, values), 0);
  // Continues at frame 4 of the flat buffer and adds 2 frames, so each layer ends with the T x d
  // values that the commit expects.
  ASSERT_EQ(cross_kv_proj(*rig.s, *rig.m, adapted.data() + 4 * d, 2, keys, values), 0);
  // The cache has to have room for T frames before the commit can write into it.
  ASSERT_EQ(ensure_kv_cache(*rig.s, *rig.m, T), 0);
  ASSERT_EQ(cross_kv_commit(*rig.s, *rig.m, T, keys, values), 0);
  EXPECT_TRUE(rig.s->cache.cross_ready);
  // Downloaded now because the whole graph below writes into the same cache tensors and would
  // replace the values to compare.
  const std::vector<float> committed_k = download(rig.s->cache.cross_k);
  const std::vector<float> committed_v = download(rig.s->cache.cross_v);

  // The second route to the same result: all six frames projected and written in one graph,
  // without passing through host lists.
  CrossKvGraph g = build_cross_kv_graph(rig.ctx(4), rig.m->weights, rig.m->hparams, rig.s->cache, T);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(g.encoder_out), "dec.encoder_in_adapted");
  ASSERT_TRUE(rig.alloc(g.graph));
  ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
  ASSERT_TRUE(rig.compute(g.graph));
  const std::vector<float> whole_k = download(rig.s->cache.cross_k);
  const std::vector<float> whole_v = download(rig.s->cache.cross_v);
  ASSERT_EQ(committed_k.size(), whole_k.size());
  // Both routes apply the same weights to the same frames, so they must agree value by value, much
  // closer than either is held to the reference.
  for (size_t i = 0; i < whole_k.size(); ++i) {
    ASSERT_NEAR(committed_k[i], whole_k[i], 1e-5) << i;
    ASSERT_NEAR(committed_v[i], whole_v[i], 1e-5) << i;
  }
  // Layer 1's keys sit at offset d x T against the reference projection.
  RefRows rows(T, std::vector<double>(static_cast<size_t>(d)));
  for (int t = 0; t < T; ++t)
    for (int e = 0; e < d; ++e) rows[static_cast<size_t>(t)][static_cast<size_t>(e)] = adapted[static_cast<size_t>(t * d + e)];
  const RefRows ref_k = rig.reference.decoder().cross_k(1, rows);
  const std::vector<float> layer1(whole_k.begin() + T * d, whole_k.begin() + 2 * T * d);
  EXPECT_LT(max_diff(layer1, ref_k), 1e-4);

  testkit::LogCapture log;
  std::vector<std::vector<float>> short_keys = keys;
  // Layer 1 is cut to a single frame while layer 0 stays whole, so the refusal has to come from
  // checking every layer, and its message must name layer 1.
  short_keys[1].resize(static_cast<size_t>(d));
  EXPECT_EQ(cross_kv_commit(*rig.s, *rig.m, T, short_keys, values), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: layer 1 size mismatch")) << log.dump();
  // One list where the model has two decoder layers: refused for the outer size, whatever the
  // lists hold.
  std::vector<std::vector<float>> one(1);
  EXPECT_EQ(cross_kv_proj(*rig.s, *rig.m, adapted.data(), 1, one, one), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "per-layer buffer size mismatch (got K=1 V=1, expected 2)")) << log.dump();
  // The cache is valid here, so the zero frame count alone must make the builder return no graph.
  CrossKvCommitGraph none = build_cross_kv_commit_graph(rig.ctx(4), rig.m->hparams, rig.s->cache, 0);
  EXPECT_EQ(none.graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "T_enc=0, cache=ok)")) << log.dump();
}

TEST(MoonshineStreamingGraphs, DecoderUsesTheSeparateHead) {
  MoonshineStreamingFixture f;
  f.partial_rotary = 0.7f;
  Rig rig(f);
  const int T = 4;
  const int d = f.d_model;
  const std::vector<float> adapted = audio(T * d, 0.17f);
  RefRows rows(T, std::vector<double>(static_cast<size_t>(d)));
  for (int t = 0; t < T; ++t)
    for (int e = 0; e < d; ++e) rows[static_cast<size_t>(t)][static_cast<size_t>(e)] = adapted[static_cast<size_t>(t * d + e)];
  // The decoder reads its cross keys and values from the cache, so the cache is sized and filled
  // before the decoder graph is built and run.
  ASSERT_EQ(ensure_kv_cache(*rig.s, *rig.m, T), 0);
  CrossKvGraph cg = build_cross_kv_graph(rig.ctx(4), rig.m->weights, rig.m->hparams, rig.s->cache, T);
  ASSERT_TRUE(rig.alloc(cg.graph));
  ggml_backend_tensor_set(cg.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
  ASSERT_TRUE(rig.compute(cg.graph));

  const std::vector<int32_t> tokens{testkit::kMoonshineStart, 72, 101};
  // Three tokens with nothing in the past, which is why the positions below are 0, 1, 2 and the
  // causal mask is built for (0, 3).
  DecoderGraph g = build_decoder_graph_kv(rig.ctx(), rig.m->weights, rig.m->hparams, rig.s->cache, 3, 0, T, false,
                                          true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(rig.alloc(g.graph));
  ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  const std::vector<int32_t> pos{0, 1, 2};
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  const std::vector<float> mask = transcribe::moonshine::causal_mask(0, 3);
  ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  ASSERT_TRUE(rig.compute(g.graph));
  const RefRows ref = rig.reference.decoder().decode({tokens.begin(), tokens.end()}, rows);
  EXPECT_LT(max_diff(download(g.logits), ref), 2e-3);
  // The separate head matters: the tied embedding would give other logits.
  testkit::MoonshineReference tied(rig.file, testkit::moonshine_streaming_decoder_fixture(f));
  // A lower bound on purpose. If the tied embedding gave nearly the same logits, the match above
  // would not tell the two heads apart.
  EXPECT_GT(max_diff(download(g.logits), tied.decode({tokens.begin(), tokens.end()}, rows)), 0.1);

  testkit::LogCapture log;
  // The last argument turns flash attention off. The batched step has no other path, so it must
  // refuse with a message and an empty graph.
  BatchedStepGraph b = build_step_graph_batched(rig.ctx(), rig.m->weights, rig.m->hparams, rig.s->cache, 8, T, 1, false);
  EXPECT_EQ(b.graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine_streaming step(batched): requires flash path")) << log.dump();
}

TEST(MoonshineStreamingGraphs, HostTables) {
  mss::Hparams hp;
  hp.frame_len = 320;
  // Two halvings, each rounding up, follow the division by frame_len. 1280 / 320 = 4 goes to 2 and
  // then 1; 1600 / 320 = 5 goes to 3 and then 2. 319 samples do not fill one input frame, so the
  // count is 0.
  EXPECT_EQ(encoder_frames(hp, 1280), 1);
  EXPECT_EQ(encoder_frames(hp, 1600), 2);
  EXPECT_EQ(encoder_frames(hp, 319), 0);
  hp.frame_len = 80;
  EXPECT_EQ(encoder_frames(hp, 80 * 37), 10);
  {
    testkit::TempFolder dir;
    ModelPtr model;
    ASSERT_EQ(load_file(testkit::moonshine_streaming_gguf(), dir, model), 0);
    auto* m = dynamic_cast<MoonshineStreamingModel*>(model.get());
    // A copy, so the changed frame length does not touch the loaded model.
    mss::Hparams h = m->hparams;
    h.frame_len = 320;
    // The last field is no_alloc: the context holds only tensor descriptions, enough for builders
    // that are expected to refuse.
    ggml_init_params p{16 << 20, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    testkit::LogCapture log;
    // 1000 is three frames of 320 plus 40 samples.
    EXPECT_EQ(build_encoder_graph(ctx, m->weights, h, 1000, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "n_samples=1000 not a multiple of frame_len=320")) << log.dump();
    // 300 is not a multiple of 320 either, yet the message must be the one about short input, so
    // that check has to come first.
    EXPECT_EQ(build_encoder_graph(ctx, m->weights, h, 300, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=300 → T_enc=0)"))
        << log.dump();
    ggml_free(ctx);
  }
  // Negative infinity, despite the name: added to an attention score, it leaves that column no
  // weight after the soft-max.
  const float inf = -std::numeric_limits<float>::infinity();
  std::vector<float> mask(16);
  fill_window_mask(4, 2, 2, mask.data());
  // Row i may see columns i - left + 1 to i + right - 1, cut at the edges. With 2 and 2, row 0
  // sees columns 0 and 1, row 1 sees 0 to 2, and row 3 sees 2 and 3.
  EXPECT_EQ(mask, (std::vector<float>{0, 0, inf, inf, 0, 0, 0, inf, inf, 0, 0, 0, inf, inf, 0, 0}));
  // Windows of 1 and 1 leave each frame only itself, so just the diagonal is open.
  fill_window_mask(4, 1, 1, mask.data());
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(mask[static_cast<size_t>(i * 4 + c)], i == c ? 0.0f : inf);
  std::vector<float> right0(16), right1(16);
  fill_window_mask(4, 3, 0, right0.data());
  fill_window_mask(4, 3, 1, right1.data());
  // A right window of 0 still includes the frame itself. stream_begin relies on the same rule when
  // it floors each layer's reach at zero.
  EXPECT_EQ(right0, right1);
  std::vector<int> picked;
  for (int i = 0; i < 12; ++i)
    if (dump_block_selected(i, 12)) picked.push_back(i);
  // With 12 blocks a spread of five is dumped, the first and last among them.
  EXPECT_EQ(picked, (std::vector<int>{0, 3, 6, 8, 11}));
  // At 8 blocks nothing is thinned out.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(dump_block_selected(i, 8));
}

}  // namespace
