// The encoder, delay-conditioning and decoder graphs against the
// double-precision reference, and the decoder graphs against each other.
#include "vr_test_util.hpp"

#include "batch.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/voxtral_realtime_reference.hpp"

#include <algorithm>

namespace {

using namespace vr_test;
using testkit::VoxtralRealtimeFixture;

// Measures error as the largest absolute difference over the largest reference magnitude, so
// reference entries near zero cannot inflate the result. For a = {2, -3.9} and b = {2, -4} the
// difference is 0.1 and the scale 4, giving 0.025. An all-zero reference falls back to the plain
// difference. Unequal sizes record a failure, and the loop then covers only the common prefix.
double relative_error(const std::vector<float>& a, const std::vector<double>& b) {
  double diff = 0.0;
  double scale = 0.0;
  EXPECT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff = std::max(diff, std::fabs(a[i] - b[i]));
    scale = std::max(scale, std::fabs(b[i]));
  }
  return scale > 0.0 ? diff / scale : diff;
}

// Member order matters here: the file builder is made from the fixture, so the fixture is declared
// first. Destruction runs in reverse, which releases the session before the model it was opened
// from and the model before the folder its file was written to.
struct Rig {
  explicit Rig(const VoxtralRealtimeFixture& fixture = {}) : f(fixture), b(testkit::voxtral_realtime_gguf(f)) {
    init_cpu_backends();
    // This is EXPECT because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_EQ(load_file(b, dir, model), 0);
    session = open_session(model.get());
    m = as_vr(model);
    s = as_vr(session);
  }
  // The graphs in these tests are each built in a context obtained here, and each test finishes
  // with one graph's tensors before asking for the next context. The budget passes 64 MiB as its
  // second argument.
  ggml_context* ctx() {
    EXPECT_EQ(transcribe::new_compute_ctx(*s, transcribe::fixed_graph_budget(16384, size_t{64} << 20)), 0);
    return s->compute_ctx;
  }
  // Prepares a graph without running it: the scheduler is reset to drop the previous graph's
  // allocation, then gives this graph's tensors their memory. Inputs can only be written after
  // this returns true, and go() then does the calculation.
  bool compute(ggml_cgraph* g) {
    if (vr::ensure_sched(*s, *m) != 0) return false;
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, g)) return false;
    return true;
  }
  // Runs the graph that compute() allocated. It can be called again on the same allocation once
  // new inputs are written, as the decoder step loop does.
  bool go(ggml_cgraph* g) { return ggml_backend_sched_graph_compute(s->sched, g) == GGML_STATUS_SUCCESS; }

  VoxtralRealtimeFixture f;
  testkit::GgufBuilder b;
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
  vr::Model* m = nullptr;
  vr::Session* s = nullptr;
};

// Gives a repeatable signal between -0.9 and 0.7, laid out frame by frame: bin m of frame t is at
// t * M + m. The chunk test relies on that layout when it slices whole frames out of the vector.
std::vector<float> mel_frames(int n, int M) {
  std::vector<float> v(static_cast<size_t>(n) * M);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.8f * std::sin(0.37f * static_cast<float>(i)) - 0.1f;
  return v;
}

TEST(VrEncoder, WholeClipAgainstTheReference) {
  // T_enc is half the frame count rounded down, and n_audio is T_enc over the downsample factor,
  // rounded down again. With factor 4, 20 frames give 10 encoder frames and 2 tokens, leaving 2
  // encoder frames over; 9 and 7 frames cover the odd counts.
  struct Case {
    int ds;
    int frames;
    int T_enc;
    int n_audio;
  } cases[] = {{2, 40, 20, 10}, {2, 9, 4, 2}, {4, 20, 10, 2}, {1, 7, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ds " << c.ds << " frames " << c.frames);
    VoxtralRealtimeFixture f;
    f.downsample = c.ds;
    Rig r(f);
    ASSERT_NE(r.m, nullptr);
    const std::vector<float> mel = mel_frames(c.frames, f.mel_bins);
    const testkit::VrEncoderRef ref = testkit::voxtral_realtime_encoder_ref(r.b, f, mel, c.frames);
    ASSERT_EQ(ref.T_enc, c.T_enc);
    ASSERT_EQ(ref.n_audio, c.n_audio);
    std::vector<float> first;
    // Both settings are held to the reference, and the second projection must also match the first
    // within an absolute 1e-4.
    for (bool flash : {true, false}) {
      SCOPED_TRACE(flash);
      vr::EncoderGraph g = vr::build_encoder_graph(r.ctx(), r.m->weights, r.m->hparams, c.frames, flash);
      ASSERT_NE(g.graph, nullptr);
      EXPECT_EQ(g.T_enc, c.T_enc);
      EXPECT_EQ(g.n_audio, c.n_audio);
      // The debug taps stay readable only as outputs.
      ggml_set_output(g.embedder_out);
      ggml_set_output(g.enc_out);
      // The output flags have to be set before this call, because ggml decides during allocation
      // which intermediate buffers it may reuse.
      ASSERT_TRUE(r.compute(g.graph));
      ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
      std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
      for (int i = 0; i < g.T_enc; ++i) pos[i] = i;
      ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
      const auto mask = vr::sliding_mask(g.T_enc, f.enc_window);
      // The mask is uploaded as half-precision floats, hence the element size here.
      ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      ASSERT_TRUE(r.go(g.graph));
      EXPECT_LT(relative_error(read(g.embedder_out), ref.embedder), 1e-4);
      EXPECT_LT(relative_error(read(g.enc_out), ref.enc_out), 1e-3);
      const std::vector<float> proj = read(g.proj_out);
      EXPECT_LT(relative_error(proj, ref.proj), 1e-3);
      if (first.empty()) {
        first = proj;
      } else {
        for (size_t i = 0; i < proj.size(); ++i) EXPECT_NEAR(proj[i], first[i], 1e-4);
      }
    }
  }
}

// With a factor of 4, 5 frames halve to T_enc = 2, too few for a single token. 4 frames are
// refused with a different message, about the mel count itself.
TEST(VrEncoder, TooFewFramesAreRefused) {
  VoxtralRealtimeFixture f;
  f.downsample = 4;
  Rig r(f);
  testkit::LogCapture log;
  EXPECT_EQ(vr::build_encoder_graph(r.ctx(), r.m->weights, r.m->hparams, 5, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=2 too small")) << log.dump();
  EXPECT_EQ(vr::build_encoder_graph(r.ctx(), r.m->weights, r.m->hparams, 4, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=4")) << log.dump();
}

// Consecutive stem chunks from zero caches, then encoder chunks over a
// small cache that compacts, reproduce the whole-clip encoder.
TEST(VrEncoder, ChunksReproduceTheWholeClip) {
  // A window of 5 and chunks of 4 need at most 9 slots after compaction, so the 12-slot cache is
  // large enough but still overflows several times in 24 frames.
  VoxtralRealtimeFixture f;
  f.enc_window = 5;
  Rig r(f);
  const vr::HParams& hp = r.m->hparams;
  const int frames = 48;
  const int M = f.mel_bins;
  const int D = f.enc_d_model;
  const int H = f.hidden;
  const std::vector<float> mel = mel_frames(frames, M);
  const testkit::VrEncoderRef ref = testkit::voxtral_realtime_encoder_ref(r.b, f, mel, frames);
  testkit::LogCapture log;
  // An empty chunk and odd chunks are refused; the accepted sizes below are even and yield n / 2
  // stem frames.
  for (int bad : {0, 1, 7}) EXPECT_EQ(vr::build_conv_chunk_graph(r.ctx(), r.m->weights, hp, bad).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=7"));

  // Stem: chunks of 2, 6 and 16 frames, twice.
  std::vector<float> c0(static_cast<size_t>(2 * M), 0.0f);
  // The two caches carry left context between chunks: two mel frames for the first and one vector
  // of D values for the second.
  std::vector<float> c1(static_cast<size_t>(D), 0.0f);
  std::vector<float> stem;
  int at = 0;
  // The sizes add up to 24 mel frames a round, so two rounds consume all 48 and give 24 stem
  // frames.
  for (int n : {2, 6, 16, 2, 6, 16}) {
    vr::ConvChunkGraph g = vr::build_conv_chunk_graph(r.ctx(), r.m->weights, hp, n);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_out, n / 2);
    ASSERT_TRUE(r.compute(g.graph));
    ggml_backend_tensor_set(g.mel_in, &mel[static_cast<size_t>(at) * M], 0, static_cast<size_t>(n) * M * 4);
    ggml_backend_tensor_set(g.conv0_cache, c0.data(), 0, c0.size() * 4);
    ggml_backend_tensor_set(g.conv1_cache, c1.data(), 0, c1.size() * 4);
    ASSERT_TRUE(r.go(g.graph));
    const std::vector<float> out = read(g.out);
    stem.insert(stem.end(), out.begin(), out.end());
    // The second cache comes out of the graph, so it is read back before the next iteration builds
    // another graph.
    c1 = read(g.conv1_next);
    // The first cache is refilled on the host from the last two mel frames of this chunk. The
    // smallest chunk, 2 frames, replaces it exactly, so no older frame has to be kept.
    std::copy_n(&mel[static_cast<size_t>(at + n - 2) * M], 2 * M, c0.begin());
    at += n;
  }
  ASSERT_EQ(static_cast<int>(stem.size()), ref.T_enc * D);
  EXPECT_LT(relative_error(stem, ref.embedder), 1e-4);

  // Encoder: chunks of 4 frames (2 tokens) over a 12-slot cache.
  transcribe::KvCache cache;
  ASSERT_TRUE(transcribe::kv_cache_init(cache, r.m->devices.primary, 12, f.enc_head_dim, f.enc_heads, f.enc_layers,
                                        GGML_TYPE_F32));
  ggml_backend_buffer_clear(cache.buffer, 0);
  EXPECT_EQ(vr::build_encoder_chunk_graph(r.ctx(), r.m->weights, hp, cache, 3, 0, 0, 3, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: invalid arg (n_new=3"));
  std::vector<float> proj;
  int fill = 0;
  int base = 0;
  for (int frame = 0; frame < ref.T_enc; frame += 4) {
    // Makes room before the chunk is written. At frame 12 the cache is full with fill = 12, so 5
    // rows are kept, base becomes 7 and fill 5. Frames 16 and 20 start with fill = 9 and compact
    // again, moving base to 11 and 15. At each chunk base + fill equals frame.
    if (fill + 4 > cache.n_ctx) {
      const int keep = std::min(f.enc_window, fill);
      vr::Session& s = *r.s;
      // The compaction works on the session's encoder cache, so the local one is lent to it by
      // copying the struct. Nothing is copied back, so the rows must move within the same buffers.
      // Emptying the session's copy afterwards leaves the local variable as the only owner, which
      // frees it at the end.
      s.enc_kv = cache;
      vr::enc_kv_compact(s, *r.m, keep, fill);
      s.enc_kv = transcribe::KvCache{};
      base += fill - keep;
      fill = keep;
    }
    // The oldest new query sits in slot fill and sees back to fill - window + 1, so earlier slots
    // need not be read. With fill = 8 and window 5, reading starts at slot 4 and spans 8 slots,
    // the last 4 being the new ones.
    const int read_start = std::max(fill - f.enc_window + 1, 0);
    const int read_len = fill + 4 - read_start;
    vr::EncoderChunkGraph g =
        vr::build_encoder_chunk_graph(r.ctx(), r.m->weights, hp, cache, 4, fill, read_start, read_len, frame % 8 == 0);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_audio, 2);
    ASSERT_TRUE(r.compute(g.graph));
    std::vector<int32_t> pos(4);
    // Everything starts blocked, and the loop opens the keys each query may see.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(4) * read_len, ggml_fp32_to_fp16(-INFINITY));
    for (int q = 0; q < 4; ++q) {
      // Positions are absolute frame numbers, not slots, so compaction does not change them.
      pos[q] = frame + q;
      for (int m = 0; m < read_len; ++m) {
        // Turns a slot back into its absolute frame. At frame 12, base 7 and read_start 1 make the
        // keys 8 to 15; query 12 opens 8 to 12, and query 15 opens 11 to 15.
        const int key = base + read_start + m;
        if (key <= frame + q && frame + q - key < f.enc_window) mask[q * read_len + m] = ggml_fp32_to_fp16(0.0f);
      }
    }
    ggml_backend_tensor_set(g.embed_in, &stem[static_cast<size_t>(frame) * D], 0, static_cast<size_t>(4) * D * 4);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, 16);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
    ASSERT_TRUE(r.go(g.graph));
    const std::vector<float> out = read(g.proj_out);
    proj.insert(proj.end(), out.begin(), out.end());
    fill += 4;
  }
  transcribe::kv_cache_free(cache);
  ASSERT_EQ(proj.size(), static_cast<size_t>(ref.n_audio) * H);
  EXPECT_LT(relative_error(proj, ref.proj), 1e-3);
}

// The trace counts real computations: three different delays raise it to 3, and asking for 30
// again must leave it there because the session already holds those scales.
TEST(VrDelay, ScalesAgainstTheReferenceAndReuse) {
  Rig r;
  vr::Trace trace;
  r.s->trace = &trace;
  for (int delay : {0, 6, 30}) {
    SCOPED_TRACE(delay);
    ASSERT_EQ(vr::ada_scale(*r.s, *r.m, delay), 0);
    ASSERT_NE(r.s->ada_scales, nullptr);
    EXPECT_EQ(r.s->ada_delay, delay);
    EXPECT_EQ(std::string(ggml_get_name(r.s->ada_scales)), "ada.scale_all");
    EXPECT_LT(relative_error(read(r.s->ada_scales), testkit::voxtral_realtime_ada_ref(r.b, r.f, delay)), 1e-5);
  }
  EXPECT_EQ(trace.ada_computations, 3);
  ASSERT_EQ(vr::ada_scale(*r.s, *r.m, 30), 0);
  EXPECT_EQ(trace.ada_computations, 3);
  // Checks the reference itself: at delay 0 the first half is exactly 1 and the second exactly 0,
  // as cosines and sines of zero are.
  const std::vector<double> zero = testkit::voxtral_realtime_time_embedding(r.b, r.f, 0);
  for (int i = 0; i < r.f.hidden; ++i) EXPECT_EQ(zero[i], i < r.f.hidden / 2 ? 1.0 : 0.0);
  // The trace was declared after the rig and is destroyed first, so the session must not keep
  // pointing at it.
  r.s->trace = nullptr;
}

// Prompt-like ids and audio rows for the decoder graphs.
struct DecoderInput {
  std::vector<int32_t> ids;
  std::vector<float> audio;
};

// The first id is the start token and the rest are wrapped into the vocabulary by the modulo.
// Values depend only on their index, so a shorter prefix of the same input is itself a valid
// prompt.
DecoderInput decoder_input(int T, int H) {
  DecoderInput in;
  for (int t = 0; t < T; ++t) in.ids.push_back(t == 0 ? testkit::kVrBos : (t * 37) % testkit::kVrVocab);
  in.audio.resize(static_cast<size_t>(T) * H);
  for (size_t i = 0; i < in.audio.size(); ++i) in.audio[i] = 0.3f * std::cos(0.11f * static_cast<float>(i));
  return in;
}

// A window as long as the sequence never cuts off old keys, so only the causal limit remains.
std::vector<ggml_fp16_t> causal(int T) { return vr::sliding_mask(T, T); }

TEST(VrDecoder, PrefillAgainstTheReference) {
  Rig r;
  // The scales must exist before a decoder graph is built, since the builder takes their tensor.
  // The delay has to match the one given to the reference.
  ASSERT_EQ(vr::ada_scale(*r.s, *r.m, 30), 0);
  const int T = 63;
  const int V = testkit::kVrVocab;
  const DecoderInput in = decoder_input(T, r.f.hidden);
  const std::vector<double> ref = testkit::voxtral_realtime_decoder_ref(r.b, r.f, 30, in.ids, in.audio);
  // The last builder flag selects logits for all 63 positions or for the last one only, and the
  // expected values are cut to fit.
  for (bool all : {false, true}) {
    SCOPED_TRACE(all);
    vr::PrefillGraph g =
        vr::build_prefill_graph(r.ctx(), r.m->weights, r.m->hparams, r.s->kv, r.s->ada_scales, T, true, all);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.logits->ne[0], V);
    EXPECT_EQ(g.logits->ne[1], all ? T : 1);
    ASSERT_TRUE(r.compute(g.graph));
    std::vector<int32_t> pos(T);
    for (int i = 0; i < T; ++i) pos[i] = i;
    const auto mask = causal(T);
    ggml_backend_tensor_set(g.input_ids, in.ids.data(), 0, in.ids.size() * 4);
    ggml_backend_tensor_set(g.audio_in, in.audio.data(), 0, in.audio.size() * 4);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    ASSERT_TRUE(r.go(g.graph));
    const std::vector<float> got = read(g.logits);
    const std::vector<double> want =
        all ? ref : std::vector<double>(ref.end() - V, ref.end());  // position 62 only
    EXPECT_LT(relative_error(got, want), 2e-3);
  }
}

TEST(VrDecoder, StepsAndVerifyContinueThePrefill) {
  Rig r;
  ASSERT_EQ(vr::ada_scale(*r.s, *r.m, 6), 0);
  const int P = 20;
  const int extra = 3;
  const int T = P + extra;
  const int V = testkit::kVrVocab;
  const int H = r.f.hidden;
  const DecoderInput in = decoder_input(T, H);
  const std::vector<double> ref = testkit::voxtral_realtime_decoder_ref(r.b, r.f, 6, in.ids, in.audio);
  // Feeds the first n ids and audio rows so the session cache holds that prefix. The logits are
  // not read, as only the cache contents matter to what follows.
  auto prefill = [&](int n) {
    vr::PrefillGraph g =
        vr::build_prefill_graph(r.ctx(), r.m->weights, r.m->hparams, r.s->kv, r.s->ada_scales, n, true, false);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(r.compute(g.graph));
    std::vector<int32_t> pos(n);
    for (int i = 0; i < n; ++i) pos[i] = i;
    const auto mask = causal(n);
    ggml_backend_tensor_set(g.input_ids, in.ids.data(), 0, n * 4);
    ggml_backend_tensor_set(g.audio_in, in.audio.data(), 0, static_cast<size_t>(n) * H * 4);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    ASSERT_TRUE(r.go(g.graph));
  };
  // The step and verify graphs attend over a fixed 32 slots, more than the 23 positions used; the
  // masks hide the unused ones.
  const int max_n_kv = 32;
  // Steps after a prefill of P.
  ggml_backend_buffer_clear(r.s->kv.buffer, 0);
  prefill(P);
  std::vector<int32_t> step_argmax;
  {
    // One graph is built and allocated, then run once per position with its inputs rewritten each
    // time.
    vr::StepGraph g =
        vr::build_step_graph(r.ctx(), r.m->weights, r.m->hparams, r.s->kv, r.s->ada_scales, max_n_kv, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(r.compute(g.graph));
    std::vector<ggml_fp16_t> mask(max_n_kv, ggml_fp32_to_fp16(-INFINITY));
    for (int p = P; p < T; ++p) {
      // Opens slots 0 to p, including the row this step writes. At p = 20 that is 21 open slots
      // and 11 still blocked.
      std::fill(mask.begin(), mask.begin() + p + 1, ggml_fp32_to_fp16(0.0f));
      const int32_t position = p;
      // The cache row index is a 64-bit input, unlike the 32-bit position, so 8 bytes are uploaded
      // for it.
      const int64_t row = p;
      ggml_backend_tensor_set(g.input_id, &in.ids[p], 0, 4);
      ggml_backend_tensor_set(g.audio_in, &in.audio[static_cast<size_t>(p) * H], 0, H * 4);
      ggml_backend_tensor_set(g.position, &position, 0, 4);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, 8);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
      ASSERT_TRUE(r.go(g.graph));
      const std::vector<float> logits = read(g.logits);
      const std::vector<double> want(ref.begin() + static_cast<ptrdiff_t>(p) * V,
                                     ref.begin() + static_cast<ptrdiff_t>(p + 1) * V);
      EXPECT_LT(relative_error(logits, want), 2e-3) << p;
      int32_t a = 0;
      ggml_backend_tensor_get(g.argmax, &a, 0, 4);
      EXPECT_EQ(a, std::max_element(want.begin(), want.end()) - want.begin());
      step_argmax.push_back(a);
    }
  }
  // One verify pass over the same positions after a fresh prefill.
  ggml_backend_buffer_clear(r.s->kv.buffer, 0);
  prefill(P);
  const int64_t row_values = int64_t{r.f.kv_heads} * r.f.head_dim;
  // Reads one slot's keys from the start of the K tensor, row_values half floats per slot. It
  // depends on the session cache being F16.
  auto row_nonzero = [&](int row) {
    std::vector<ggml_fp16_t> v(static_cast<size_t>(row_values));
    ggml_backend_tensor_get(r.s->kv.k, v.data(), static_cast<size_t>(row * row_values) * 2, v.size() * 2);
    return std::any_of(v.begin(), v.end(), [](ggml_fp16_t h) { return ggml_fp16_to_fp32(h) != 0.0f; });
  };
  // A prefill of 20 fills rows 0 to 19 and must leave row 20 untouched.
  EXPECT_FALSE(row_nonzero(P));
  vr::VerifyGraph g = vr::build_verify_graph(r.ctx(), r.m->weights, r.m->hparams, r.s->kv, r.s->ada_scales, extra,
                                             max_n_kv, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(r.compute(g.graph));
  std::vector<int32_t> pos(extra);
  std::vector<int64_t> rows(extra);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv) * extra, ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i < extra; ++i) {
    pos[i] = P + i;
    rows[i] = P + i;
    // Row i opens P + i + 1 slots: 21, 22 and 23. Each token is thus hidden from the earlier ones
    // in the same pass, which is what makes the pass comparable with single steps.
    std::fill_n(mask.begin() + i * max_n_kv, P + i + 1, ggml_fp32_to_fp16(0.0f));
  }
  ggml_backend_tensor_set(g.input_ids, &in.ids[P], 0, extra * 4);
  ggml_backend_tensor_set(g.audio, &in.audio[static_cast<size_t>(P) * H], 0, static_cast<size_t>(extra) * H * 4);
  ggml_backend_tensor_set(g.positions, pos.data(), 0, extra * 4);
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, extra * 8);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
  ASSERT_TRUE(r.go(g.graph));
  std::vector<int32_t> verify_argmax(extra);
  ggml_backend_tensor_get(g.argmax, verify_argmax.data(), 0, extra * 4);
  // The step results were already matched to the reference, so equality here ties the verify pass
  // to it too.
  EXPECT_EQ(verify_argmax, step_argmax);
  for (int i = 0; i < extra; ++i) EXPECT_TRUE(row_nonzero(P + i)) << i;
  // The pass may write only its own rows, 20 to 22.
  EXPECT_FALSE(row_nonzero(P + extra));
}

// The session cache has 2048 slots, so 4096 positions cannot fit, and a width of 0 leaves nothing
// to attend to. Builders report refusal through a null graph and an error log.
TEST(VrDecoder, BuildersRefuseBadGeometry) {
  Rig r;
  testkit::LogCapture log;
  const vr::HParams& hp = r.m->hparams;
  EXPECT_EQ(vr::build_prefill_graph(r.ctx(), r.m->weights, hp, r.s->kv, nullptr, 4096, true, false).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=4096)"));
  EXPECT_EQ(vr::build_step_graph(r.ctx(), r.m->weights, hp, r.s->kv, nullptr, 0, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=0)"));
  EXPECT_EQ(vr::build_verify_graph(r.ctx(), r.m->weights, hp, r.s->kv, nullptr, 3, 4096, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=3 max_n_kv=4096)"));
}

}  // namespace
