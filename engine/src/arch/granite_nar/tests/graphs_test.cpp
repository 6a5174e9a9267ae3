// The encoder, projector and decoder graphs on the tiny file's weights
// (CPU): the BPE head's windows, masses and pooled ids against the graph's
// own final frames, the captures, refusals, and the decoder against a
// double-precision reference with grouped and ungrouped heads, flash and
// soft-max paths, chunked argmax and full logits.
#include "arch/granite_nar/tests/nar_test_util.hpp"

#include "arch/granite/conformer.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/log_capture.hpp"

#include <ggml-alloc.h>

#include <cmath>
#include <random>

namespace {

using namespace nar_test;
using namespace transcribe::granite_nar;
using testkit::GraniteNarFixture;

// The const_cast lets weights of a const model pass to a helper that takes a mutable tensor.
std::vector<float> floats(const ggml_tensor* t) { return testkit::get_floats(const_cast<ggml_tensor*>(t)); }

// For I32 tensors only, such as the argmax outputs: the bytes are copied without conversion.
std::vector<int32_t> ints(const ggml_tensor* t) {
  std::vector<int32_t> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
  return out;
}

// The fixed seed makes a failing case repeatable. Values are uniform between -scale and scale.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// A graph context and allocator on the model's backend.
class GraphRun {
 public:
  // The last init field is no_alloc, so the context holds only tensor descriptions; their data
  // comes from alloc. The backend is borrowed and must outlive this object.
  explicit GraphRun(ggml_backend_t backend) : backend_(backend) {
    ggml_init_params p{size_t{64} << 20, nullptr, true};
    ctx = ggml_init(p);
  }
  ~GraphRun() {
    // There is no allocator when the builder refused the graph and alloc was never called.
    if (alloc_ != nullptr) ggml_gallocr_free(alloc_);
    ggml_free(ctx);
  }
  // Call it once per object, after marking with ggml_set_output each intermediate tensor that will
  // be read; unmarked ones may have their memory reused during the compute.
  bool alloc(ggml_cgraph* g) {
    alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    return ggml_gallocr_alloc_graph(alloc_, g);
  }
  // A failed ASSERT leaves only this function, which is also why it has to return void.
  void compute(ggml_cgraph* g) { ASSERT_EQ(ggml_backend_graph_compute(backend_, g), GGML_STATUS_SUCCESS); }
  ggml_context* ctx = nullptr;

 private:
  ggml_backend_t backend_;
  ggml_gallocr_t alloc_ = nullptr;
};

// Each test loads a tiny model, builds one graph on that model's weights and runs it through
// GraphRun. The model owns both the weights and the backend, so it has to stay loaded while a
// graph uses them.
class NarGraphs : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  // model_ keeps ownership, so the returned pointer must not be used after the next load.
  GraniteNarModel* load(const GraniteNarFixture& f = {}) {
    EXPECT_EQ(load_file(testkit::granite_nar_gguf(f), dir_, model_), 0);
    return as_nar(model_);
  }
  // Valid only after a successful load.
  ggml_backend_t backend() const { return as_nar(model_)->devices.primary; }

  // Fills the encoder inputs of a built, allocated graph with random features.
  void encoder_inputs(const GraniteNarEncoderGraph& g, const GraniteNarHparams& hp, int32_t T) {
    const std::vector<float> mel = random_values(static_cast<size_t>(T) * hp.enc_input_dim, 5, 2.0f);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    const std::vector<int32_t> rows = transcribe::granite::position_rows(hp.enc_context_size, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, ggml_nbytes(g.pos_rows));
    // One call makes the masks of all blocks, where run.cpp fills the same tensor with zeros and
    // then writes the last block.
    const std::vector<float> mask = transcribe::granite::block_mask(hp.enc_context_size, g.n_blocks, T, 1);
    ggml_backend_tensor_set(g.last_block_mask, mask.data(), 0, ggml_nbytes(g.last_block_mask));
    if (g.zero_pad != nullptr) {
      const std::vector<float> z(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
      ggml_backend_tensor_set(g.zero_pad, z.data(), 0, ggml_nbytes(g.zero_pad));
    }
  }

  testkit::TempFolder dir_;
  ModelPtr model_;
};

// Recomputes mass, pooled frame and best class of each window from the graph's own blank
// probabilities and last-layer frames. An error in the conformer layers therefore doesn't show
// here; only the head is judged.
TEST_F(NarGraphs, BpeHeadPoolsTheFinalFramesByTheirNonBlankMass) {
  GraniteNarModel* m = load();
  ASSERT_NE(m, nullptr);
  const GraniteNarHparams& hp = m->hparams;
  // Seven frames with a pooling window of 4 give two windows, the second of them incomplete.
  const int32_t T = 7, D = hp.enc_hidden, Wp = hp.bpe_pool_window;
  GraphRun r(backend());
  GraniteNarEncoderGraph g = build_encoder_graph(r.ctx, m->weights.enc, hp, T);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_EQ(g.n_windows, 2);
  ASSERT_EQ(g.window_ids.size(), 1u);
  ASSERT_EQ(g.window_ids[0]->ne[0], 2);
  // Has to happen before alloc, or the blank probabilities and block outputs read below could
  // already be overwritten.
  for (ggml_tensor* t : g.taps()) ggml_set_output(t);
  ASSERT_TRUE(r.alloc(g.graph));
  encoder_inputs(g, hp, T);
  r.compute(g.graph);

  const std::vector<float> blank = floats(g.blank_probs);
  const std::vector<float> last = floats(g.block_last_out);
  const std::vector<float> mass = floats(g.window_mass);
  ASSERT_EQ(mass.size(), 2u);
  const std::vector<float> W = floats(m->weights.enc.bpe_w), b = floats(m->weights.enc.bpe_b);
  const int32_t C = hp.bpe_output_dim;
  const std::vector<int32_t> ids = ints(g.window_ids[0]);
  for (int w = 0; w < 2; ++w) {
    // The second window holds frames 4..6 and one zero-mass pad frame.
    double s = 0;
    // The upper bound stops at the real frames, so for the second window the sum covers frames 4,
    // 5 and 6 only.
    for (int f = w * Wp; f < std::min(T, (w + 1) * Wp); ++f) s += 1.0 - blank[static_cast<size_t>(f)];
    EXPECT_NEAR(mass[static_cast<size_t>(w)], s, 1e-5);
    std::vector<double> pooled(static_cast<size_t>(D), 0.0);
    // Each frame weighs in with its share of the window's mass, so the weights add up to one.
    // Non-blank values of 0.2, 0.3 and 0.5 sum to 1 and are used as they are; halving all three
    // would give the same pooled frame.
    for (int f = w * Wp; f < std::min(T, (w + 1) * Wp); ++f)
      for (int i = 0; i < D; ++i)
        pooled[static_cast<size_t>(i)] += (1.0 - blank[static_cast<size_t>(f)]) / s * last[static_cast<size_t>(f) * D + i];
    int best = 0;
    double best_v = -1e300, second = -1e300;
    for (int c = 0; c < C; ++c) {
      double v = b[static_cast<size_t>(c)];
      // The input width is the fastest dimension, so class c reads its weights from c * D onwards.
      for (int i = 0; i < D; ++i) v += W[static_cast<size_t>(c) * D + i] * pooled[static_cast<size_t>(i)];
      if (v > best_v) {
        second = best_v;
        best_v = v;
        best = c;
      } else {
        second = std::max(second, v);
      }
    }
    // The graph works in single precision and this loop in double, so a near tie may fall either
    // way. The ids are compared only when the winner leads by more than 1e-4.
    if (best_v - second > 1e-4) { EXPECT_EQ(ids[static_cast<size_t>(w)], best) << w; }
  }
  // Captures: entry 2 is layer 2 after the feedback, -1 the last layer.
  const std::vector<float> cat = floats(g.cat_out);
  // Each row of the concatenation is two captures wide: values 0 to D - 1 come from entry 2,
  // values D to 2D - 1 from the last layer.
  ASSERT_EQ(g.cat_out->ne[0], 2 * D);
  const std::vector<float> before = floats(g.block_before_mid_out);
  double moved = 0;
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < D; ++i) {
      // Exact equality is right here, as the capture is a copy with no arithmetic in between.
      EXPECT_EQ(cat[static_cast<size_t>(t) * 2 * D + D + i], last[static_cast<size_t>(t) * D + i]);
      // Adds up how far the first capture lies from the layer's output before the feedback. A
      // capture taken too early would leave the sum at zero.
      moved += std::fabs(cat[static_cast<size_t>(t) * 2 * D + i] - before[static_cast<size_t>(t) * D + i]);
    }
  EXPECT_GT(moved, 1e-3);  // the CTC feedback was added before the capture
}

// Checks how configured layer indices choose the captures: negative ones count from the end, the
// same layer may be named twice, and an index without a capture refuses the whole graph.
TEST_F(NarGraphs, CaptureSelectionAndRefusals) {
  struct Case {
    std::vector<int32_t> indices;
    int64_t width;  // 0: refused
  };
  // With a hidden size of 16, one index gives a width of 16 and two give 32. In the case 1, 5 the
  // first index is valid, so one bad entry is enough to refuse.
  for (const Case& c : {Case{{-1}, 16}, Case{{4, 4}, 32}, Case{{1, 5}, 0}, Case{{-5}, 0}}) {
    GraniteNarFixture f;
    f.layer_indices = c.indices;
    GraniteNarModel* m = load(f);
    ASSERT_NE(m, nullptr);
    testkit::LogCapture log;
    GraphRun r(backend());
    GraniteNarEncoderGraph g = build_encoder_graph(r.ctx, m->weights.enc, m->hparams, 9);
    if (c.width == 0) {
      EXPECT_EQ(g.graph, nullptr);
      // The message names the offending index, and the test expects it at the end of the list; a
      // new refusal case has to put it there too.
      const int32_t bad = c.indices.back();
      EXPECT_TRUE(log.has(3, "granite_nar encoder: missing capture for layer index " + std::to_string(bad)))
          << log.dump();
      continue;
    }
    ASSERT_NE(g.graph, nullptr);
    ASSERT_EQ(g.cat_out->ne[0], c.width);
    // The last block's output is compared below, so its memory must survive until after the
    // compute.
    ggml_set_output(g.block_last_out);
    ASSERT_TRUE(r.alloc(g.graph));
    encoder_inputs(g, m->hparams, 9);
    r.compute(g.graph);
    // Every slot is a copy of the last layer (layer 4 counted from 1).
    const std::vector<float> cat = floats(g.cat_out), last = floats(g.block_last_out);
    const int64_t D = 16;
    // The remainder k % D folds both captures onto the same layer: at width 32, column 20 is
    // compared with column 4.
    for (int64_t t = 0; t < 9; ++t)
      for (int64_t k = 0; k < c.width; ++k)
        ASSERT_EQ(cat[static_cast<size_t>(t * c.width + k)], last[static_cast<size_t>(t * D + k % D)]);
  }
}

TEST_F(NarGraphs, WindowChunksAndASingleLayer) {
  {
    // This part checks shapes alone, so the graph is built but neither allocated nor computed.
    GraniteNarModel* m = load();
    GraphRun r(backend());
    // 1200 frames: 300 windows in chunks of 256 and 44.
    GraniteNarEncoderGraph g = build_encoder_graph(r.ctx, m->weights.enc, m->hparams, 1200);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_EQ(g.window_ids.size(), 2u);
    EXPECT_EQ(g.window_ids[0]->ne[0], 256);
    EXPECT_EQ(g.window_ids[1]->ne[0], 44);
  }
  GraniteNarFixture f;
  f.enc_layers = 1;
  // The default captures ask for entry 2, which a one-layer encoder doesn't have, so the list is
  // replaced too.
  f.layer_indices = std::vector<int32_t>{1};
  GraniteNarModel* m = load(f);
  ASSERT_NE(m, nullptr);
  GraphRun r(backend());
  GraniteNarEncoderGraph g = build_encoder_graph(r.ctx, m->weights.enc, m->hparams, 9);
  ASSERT_NE(g.graph, nullptr);
  // With a single layer there is no intermediate CTC feedback, hence no blank probabilities, and
  // the BPE head has nothing to weight its pooling with. All its outputs are absent together, the
  // case in which run.cpp returns an empty transcript.
  EXPECT_EQ(g.ctc_logits, nullptr);
  EXPECT_EQ(g.blank_probs, nullptr);
  EXPECT_EQ(g.window_mass, nullptr);
  EXPECT_TRUE(g.window_ids.empty());
}

// ---- projector reference ----------------------------------------------------

std::vector<double> layer_norm(const std::vector<double>& x, const std::vector<float>& w, const std::vector<float>& b,
                               double eps) {
  // The variance divides by n, not n - 1, and eps is added inside the square root, as ggml_norm
  // does.
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
  return y;
}

// Weight rows are stored per output with ne[0] inputs each: with two inputs, output 1 uses W[2]
// and W[3]. A bias is required; apply further down is the form without one.
std::vector<double> linear(const ggml_tensor* w, const ggml_tensor* b, const std::vector<double>& x) {
  std::vector<double> y = [&] {
    const std::vector<float> W = floats(w);
    std::vector<double> out(static_cast<size_t>(w->ne[1]), 0.0);
    for (int64_t o = 0; o < w->ne[1]; ++o)
      for (int64_t i = 0; i < w->ne[0]; ++i) out[static_cast<size_t>(o)] += W[static_cast<size_t>(o * w->ne[0] + i)] * x[static_cast<size_t>(i)];
    return out;
  }();
  const std::vector<float> B = floats(b);
  for (size_t i = 0; i < y.size(); ++i) y[i] += B[i];
  return y;
}

// "proj.out" columns for T frames of the encoder output.
std::vector<std::vector<double>> ref_projector(const GraniteNarModel& m, const std::vector<float>& enc, int T) {
  const GraniteNarHparams& hp = m.hparams;
  const NarProjectorWeights& w = m.weights.proj;
  // There is one layer norm per captured encoder layer, so their number tells how many slices a
  // frame has.
  const int64_t Ce = hp.prj_encoder_dim, L = static_cast<int64_t>(w.layer_norm_w.size()), Pd = hp.prj_hidden;
  // With blocks of 15 frames and a rate of 5 there are q = 3 queries per block. T = 40 needs (40 +
  // 14) / 15 = 3 blocks.
  const int64_t S = hp.prj_block_size, rd = hp.prj_downsample_rate, q = S / rd, nB = (T + S - 1) / S;
  const int64_t nh = hp.prj_n_heads, hdp = Pd / nh;
  const double eps = hp.prj_layernorm_eps;
  // Rows beyond T stay zero, at T = 40 rows 40 to 44. The padding is thus applied after the input
  // projection; sending zero frames through it would yield non-zero values because of the norm and
  // bias terms.
  std::vector<std::vector<double>> X(static_cast<size_t>(nB * S), std::vector<double>(static_cast<size_t>(Pd), 0.0));
  for (int t = 0; t < T; ++t) {
    std::vector<double> mixed;
    // Each slice is normalised by itself before they are joined again, so a layer with large
    // values can't drown the others.
    for (int64_t i = 0; i < L; ++i) {
      std::vector<double> slice(enc.begin() + t * L * Ce + i * Ce, enc.begin() + t * L * Ce + (i + 1) * Ce);
      const std::vector<double> y = layer_norm(slice, floats(w.layer_norm_w[static_cast<size_t>(i)]),
                                               floats(w.layer_norm_b[static_cast<size_t>(i)]), eps);
      mixed.insert(mixed.end(), y.begin(), y.end());
    }
    std::vector<double> x = linear(w.layer_projector_w, w.layer_projector_b, mixed);
    // The tanh approximation of GELU, which differs slightly from the exact form.
    for (double& v : x) v = 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / 3.14159265358979) * (v + 0.044715 * v * v * v)));
    X[static_cast<size_t>(t)] = x;
  }
  const std::vector<float> pos = floats(w.window_positions), query = floats(w.query);
  std::vector<std::vector<double>> out;
  for (int64_t blk = 0; blk < nB; ++blk) {
    // A query's state is split in two: u starts as the mean of its frame group and v as the
    // learned query. Wherever the state is needed, the two are added.
    std::vector<std::vector<double>> kv(static_cast<size_t>(S)), u(static_cast<size_t>(q)), v(static_cast<size_t>(q));
    for (int64_t s = 0; s < S; ++s) {
      kv[s] = X[static_cast<size_t>(blk * S + s)];
      // Positions go into the keys and values only; the group means below are taken from X without
      // them.
      for (int64_t i = 0; i < Pd; ++i) kv[s][i] += pos[static_cast<size_t>(s * Pd + i)];
    }
    for (int64_t j = 0; j < q; ++j) {
      u[j].assign(static_cast<size_t>(Pd), 0.0);
      v[j].assign(query.begin() + j * Pd, query.begin() + (j + 1) * Pd);
      for (int64_t r = 0; r < rd; ++r)
        for (int64_t i = 0; i < Pd; ++i) u[j][i] += X[static_cast<size_t>(blk * S + j * rd + r)][i] / static_cast<double>(rd);
    }
    // Every layer attends to the same kv, which is never updated; only u and v change from layer
    // to layer.
    for (const NarProjectorLayer& Ly : w.layers) {
      std::vector<std::vector<double>> K(static_cast<size_t>(S)), V(static_cast<size_t>(S));
      for (int64_t s = 0; s < S; ++s) {
        K[s] = linear(Ly.k_w, Ly.k_b, kv[s]);
        V[s] = linear(Ly.v_w, Ly.v_b, kv[s]);
      }
      // The queries don't attend to one another, so updating u[j] and v[j] in place can't disturb
      // the other queries.
      for (int64_t j = 0; j < q; ++j) {
        std::vector<double> wq(static_cast<size_t>(Pd));
        for (int64_t i = 0; i < Pd; ++i) wq[i] = u[j][i] + v[j][i];
        const std::vector<double> Q = linear(Ly.q_w, Ly.q_b, layer_norm(wq, floats(Ly.norm_attn_w), floats(Ly.norm_attn_b), eps));
        std::vector<double> a(static_cast<size_t>(Pd), 0.0);
        for (int64_t h = 0; h < nh; ++h) {
          std::vector<double> sc(static_cast<size_t>(S));
          double mx = -1e300, z = 0;
          // All S positions take part, padded ones included. A padded frame still offers its
          // position vector as key and value, and the graph has to agree on that.
          for (int64_t s = 0; s < S; ++s) {
            double d = 0;
            for (int64_t i = 0; i < hdp; ++i) d += Q[h * hdp + i] * K[s][h * hdp + i];
            sc[s] = d / std::sqrt(static_cast<double>(hdp));
            mx = std::max(mx, sc[s]);
          }
          // Replaces each score by its exponential while adding it to z. Taking off the maximum
          // first keeps every exponential at or below 1.
          for (double& e : sc) z += (e = std::exp(e - mx));
          for (int64_t s = 0; s < S; ++s)
            for (int64_t i = 0; i < hdp; ++i) a[h * hdp + i] += sc[s] / z * V[s][h * hdp + i];
        }
        const std::vector<double> o = linear(Ly.o_w, Ly.o_b, a);
        // u now carries the state after attention, while the feed-forward result is left in v
        // without being added. The next layer, or the output step, makes that sum.
        for (int64_t i = 0; i < Pd; ++i) u[j][i] = wq[i] + o[i];
        std::vector<double> f1 = linear(Ly.fc1_w, Ly.fc1_b, layer_norm(u[j], floats(Ly.norm_ffn_w), floats(Ly.norm_ffn_b), eps));
        // SiLU, x / (1 + exp(-x)): an input of 1 gives about 0.731.
        for (double& e : f1) e = e / (1.0 + std::exp(-e));
        v[j] = linear(Ly.fc2_w, Ly.fc2_b, f1);
      }
    }
    for (int64_t j = 0; j < q; ++j) {
      std::vector<double> wq(static_cast<size_t>(Pd));
      // Adds the last feed-forward result. Without any layers this is simply the group mean plus
      // the learned query, which the zero-layer case tests.
      for (int64_t i = 0; i < Pd; ++i) wq[i] = u[j][i] + v[j][i];
      out.push_back(linear(w.out_linear_w, w.out_linear_b,
                           layer_norm(wq, floats(w.out_norm_w), floats(w.out_norm_b), eps)));
    }
  }
  return out;
}

// Compares the projector graph column by column with ref_projector, padded columns included;
// cutting those off is left to run.cpp.
TEST_F(NarGraphs, ProjectorMatchesTheReference) {
  struct Case {
    int layers;
    int T;
  };
  // A padded last block (40 of 45 frames), a whole one, and no layers.
  for (const Case& c : {Case{1, 40}, Case{2, 30}, Case{0, 40}}) {
    SCOPED_TRACE(c.layers);
    GraniteNarFixture f;
    f.prj_layers = c.layers;
    GraniteNarModel* m = load(f);
    ASSERT_NE(m, nullptr);
    const GraniteNarHparams& hp = m->hparams;
    GraphRun r(backend());
    GraniteNarProjectorGraph g = build_projector_graph(r.ctx, m->weights.proj, hp, c.T);
    ASSERT_NE(g.graph, nullptr);
    // 40 frames give 3 * 3 = 9 columns and 30 frames give 3 * 2 = 6.
    EXPECT_EQ(g.n_audio, 3 * ((c.T + 14) / 15));
    EXPECT_EQ(g.t_pad_zero != nullptr, c.T % 15 != 0);
    ASSERT_TRUE(r.alloc(g.graph));
    // Two slices of different scales: the per-slice norms see them apart.
    std::vector<float> enc = random_values(static_cast<size_t>(c.T) * 32, 9, 1.0f);
    for (int t = 0; t < c.T; ++t)
      for (int i = 16; i < 32; ++i) enc[static_cast<size_t>(t) * 32 + i] = 5.0f * enc[static_cast<size_t>(t) * 32 + i] + 2.0f;
    ggml_backend_tensor_set(g.enc_in, enc.data(), 0, ggml_nbytes(g.enc_in));
    if (g.t_pad_zero != nullptr) {
      const std::vector<float> z(static_cast<size_t>(ggml_nelements(g.t_pad_zero)), 0.0f);
      ggml_backend_tensor_set(g.t_pad_zero, z.data(), 0, ggml_nbytes(g.t_pad_zero));
    }
    r.compute(g.graph);
    const std::vector<float> got = floats(g.out);
    const auto want = ref_projector(*m, enc, c.T);
    // Each column holds 64 values, and the sizes must agree before the loop below indexes both.
    ASSERT_EQ(got.size(), want.size() * 64);
    double err = 0;
    for (size_t col = 0; col < want.size(); ++col)
      for (size_t i = 0; i < 64; ++i) err = std::max(err, std::fabs(got[col * 64 + i] - want[col][i]));
    EXPECT_LT(err, 1e-3);
  }
}

// ---- decoder reference ------------------------------------------------------

using Mat = std::vector<std::vector<double>>;  // columns of values

// Matrix times vector with the weights read once by the caller, so they aren't fetched again for
// every column.
std::vector<double> apply(const std::vector<float>& W, int64_t in, int64_t out, const std::vector<double>& x) {
  std::vector<double> y(static_cast<size_t>(out), 0.0);
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < in; ++i) y[static_cast<size_t>(o)] += W[static_cast<size_t>(o * in + i)] * x[static_cast<size_t>(i)];
  return y;
}

// Scales by the root mean square without subtracting a mean or adding a bias. With unit weights
// and a negligible eps, 3 and 4 have a mean square of 12.5 and become about 0.849 and 1.131.
std::vector<double> rms(const std::vector<double>& x, const std::vector<float>& w, double eps) {
  double s = 0;
  for (double v : x) s += v * v;
  const double k = 1.0 / std::sqrt(s / static_cast<double>(x.size()) + eps);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * k * w[i];
  return y;
}

// Rotates value i of a head together with value i + hd / 2, not with its neighbour: for hd = 4 the
// pairs are 0, 2 and 1, 3. Position 0 changes nothing.
void rope(std::vector<double>& v, int64_t heads, int64_t hd, int64_t pos, double base) {
  for (int64_t h = 0; h < heads; ++h)
    for (int64_t i = 0; i < hd / 2; ++i) {
      const double theta = static_cast<double>(pos) * std::pow(base, -2.0 * static_cast<double>(i) / static_cast<double>(hd));
      double& a = v[static_cast<size_t>(h * hd + i)];
      double& b = v[static_cast<size_t>(h * hd + i + hd / 2)];
      // Copies are needed because a and b refer into v, and the second line must still see the old
      // value of a.
      const double x0 = a, x1 = b;
      a = x0 * std::cos(theta) - x1 * std::sin(theta);
      b = x0 * std::sin(theta) + x1 * std::cos(theta);
    }
}

// Logits of the text slots: columns of V.
Mat ref_decoder(const GraniteNarModel& m, const Mat& audio, const std::vector<int32_t>& ids) {
  const GraniteNarHparams& hp = m.hparams;
  const int64_t Dt = hp.dec_hidden, hd = hp.dec_head_dim, Hq = hp.dec_n_heads, Hkv = hp.dec_n_kv_heads;
  const int64_t Ft = hp.dec_intermediate, V = hp.vocab_size, group = Hq / Hkv;
  const std::vector<float> E = floats(m.weights.dec.token_embd);
  // Audio columns come first and the embedded slots follow, so the column index is also the
  // position.
  Mat x = audio;
  for (int32_t id : ids) x.emplace_back(E.begin() + id * Dt, E.begin() + (id + 1) * Dt);
  const int64_t N = static_cast<int64_t>(x.size());
  // The multiplier hits the audio columns as well, which is why run.cpp divides them by it
  // beforehand. The tests pass their audio undivided to both sides.
  for (auto& col : x)
    for (double& v : col) v *= hp.embedding_multiplier;
  for (const NarDecoderLayer& L : m.weights.dec.layers) {
    const std::vector<float> na = floats(L.norm_attn), nf = floats(L.norm_ffn), wq = floats(L.q), wk = floats(L.k),
                             wv = floats(L.v), wo = floats(L.o), wg = floats(L.gate), wu = floats(L.up),
                             wd = floats(L.down);
    Mat q(N), k(N), v(N);
    for (int64_t n = 0; n < N; ++n) {
      const std::vector<double> h = rms(x[n], na, hp.dec_rms_norm_eps);
      q[n] = apply(wq, Dt, Hq * hd, h);
      k[n] = apply(wk, Dt, Hkv * hd, h);
      v[n] = apply(wv, Dt, Hkv * hd, h);
      // Only queries and keys are rotated, after projection and with their own head counts; values
      // stay as they are.
      rope(q[n], Hq, hd, n, hp.dec_rope_theta);
      rope(k[n], Hkv, hd, n, hp.dec_rope_theta);
    }
    // All columns of a layer read q, k and v computed from the old x, so results collect in a copy
    // and replace x only at the end.
    Mat out = x;
    for (int64_t n = 0; n < N; ++n) {
      std::vector<double> a(static_cast<size_t>(Hq * hd), 0.0);
      for (int64_t h = 0; h < Hq; ++h) {
        // Neighbouring query heads share a key and value head. With 4 query heads and 2 key heads,
        // group is 2 and heads 0 and 1 use 0, heads 2 and 3 use 1. With equal counts each head has
        // its own.
        const int64_t kh = h / group;
        std::vector<double> s(static_cast<size_t>(N));
        double mx = -1e300;
        // Runs over all N columns, later ones included: there is no causal mask, since all slots
        // are predicted in one pass.
        for (int64_t j = 0; j < N; ++j) {
          double d = 0;
          for (int64_t i = 0; i < hd; ++i) d += q[n][h * hd + i] * k[j][kh * hd + i];
          // The configured multiplier stands where the usual 1 / sqrt(head size) would be.
          s[j] = d * hp.attention_multiplier;
          mx = std::max(mx, s[j]);
        }
        double z = 0;
        for (double& e : s) z += (e = std::exp(e - mx));
        for (int64_t j = 0; j < N; ++j)
          for (int64_t i = 0; i < hd; ++i) a[h * hd + i] += s[j] / z * v[j][kh * hd + i];
      }
      const std::vector<double> o = apply(wo, Hq * hd, Dt, a);
      for (int64_t i = 0; i < Dt; ++i) out[n][i] += o[i] * hp.residual_multiplier;
      const std::vector<double> h2 = rms(out[n], nf, hp.dec_rms_norm_eps);
      std::vector<double> g = apply(wg, Dt, Ft, h2), u = apply(wu, Dt, Ft, h2);
      // The gate branch passes through SiLU and then multiplies the up branch value by value.
      for (int64_t i = 0; i < Ft; ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
      const std::vector<double> f = apply(wd, Ft, Dt, g);
      for (int64_t i = 0; i < Dt; ++i) out[n][i] += f[i] * hp.residual_multiplier;
    }
    x = std::move(out);
  }
  const std::vector<float> onorm = floats(m.weights.dec.output_norm);
  Mat logits;
  // Audio columns serve only as context, so logits start at the first text slot.
  for (int64_t n = static_cast<int64_t>(audio.size()); n < N; ++n) {
    // The token embedding doubles as the output matrix: each logit is the product of the final
    // state with one token's embedding row.
    std::vector<double> l = apply(E, Dt, V, rms(x[n], onorm, hp.dec_rms_norm_eps));
    for (double& e : l) e /= hp.logits_scaling;
    logits.push_back(std::move(l));
  }
  return logits;
}

// run_decoder fills just one of the two, depending on `full`; after a failed build or allocation
// both are empty.
struct DecoderOut {
  std::vector<float> logits;
  std::vector<int32_t> ids;
};

// Builds and runs the decoder once with the same input order as decode in run.cpp. Each call has
// its own GraphRun, so results are copied out before the graph is freed.
DecoderOut run_decoder(const GraniteNarModel& m, ggml_backend_t backend, const Mat& audio,
                       const std::vector<int32_t>& slots, bool flash, bool full) {
  GraphRun r(backend);
  const int32_t n_audio = static_cast<int32_t>(audio.size()), n_text = static_cast<int32_t>(slots.size());
  GraniteNarDecoderGraph g = build_decoder_graph(r.ctx, m.weights.dec, m.hparams, n_audio, n_text, flash, full);
  EXPECT_NE(g.graph, nullptr);
  // The empty result makes the callers' size assertions stop the test before they index into it.
  if (g.graph == nullptr || !r.alloc(g.graph)) return {};
  std::vector<float> a;
  for (const auto& col : audio)
    for (double v : col) a.push_back(static_cast<float>(v));
  ggml_backend_tensor_set(g.audio_in, a.data(), 0, ggml_nbytes(g.audio_in));
  ggml_backend_tensor_set(g.text_ids, slots.data(), 0, ggml_nbytes(g.text_ids));
  std::vector<int32_t> pos(static_cast<size_t>(g.N));
  for (int32_t i = 0; i < g.N; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
  r.compute(g.graph);
  DecoderOut out;
  if (full) {
    out.logits = floats(g.text_logits);
  } else {
    size_t expected = 0;
    for (ggml_tensor* t : g.argmax) {
      // Every chunk holds 256 slots except perhaps the last: for 300 slots the sizes are 256 and
      // then min(256, 300 - 256) = 44.
      EXPECT_EQ(t->ne[0], std::min<int64_t>(256, n_text - static_cast<int64_t>(expected)));
      expected += static_cast<size_t>(t->ne[0]);
      const std::vector<int32_t> part = ints(t);
      out.ids.insert(out.ids.end(), part.begin(), part.end());
    }
  }
  return out;
}

// Covers shared and separate key heads, both attention paths and both output forms against one
// reference per model. The logits are held to a tolerance, while the ids must match exactly.
TEST_F(NarGraphs, DecoderMatchesTheReference) {
  for (int kv_heads : {2, 4}) {
    SCOPED_TRACE(kv_heads);
    GraniteNarFixture f;
    f.dec_kv_heads = kv_heads;
    GraniteNarModel* m = load(f);
    ASSERT_NE(m, nullptr);
    Mat audio(5);
    for (size_t i = 0; i < audio.size(); ++i) {
      const std::vector<float> v = random_values(64, 40 + static_cast<uint32_t>(i), 0.5f);
      audio[i].assign(v.begin(), v.end());
    }
    // The layout text_slots makes of the tokens 40 and 200: five interleaved slots, filled up with
    // EOS to the minimum of eight.
    const std::vector<int32_t> slots = {testkit::kNarEos, 40, testkit::kNarEos, 200, testkit::kNarEos,
                                        testkit::kNarEos, testkit::kNarEos, testkit::kNarEos};
    const Mat ref = ref_decoder(*m, audio, slots);
    for (bool flash : {false, true}) {
      SCOPED_TRACE(flash);
      const DecoderOut full = run_decoder(*m, backend(), audio, slots, flash, true);
      const DecoderOut ids = run_decoder(*m, backend(), audio, slots, flash, false);
      ASSERT_EQ(full.logits.size(), slots.size() * 278u);
      ASSERT_EQ(ids.ids.size(), slots.size());
      for (size_t s = 0; s < slots.size(); ++s) {
        double err = 0;
        size_t best = 0;
        for (size_t c = 0; c < 278; ++c) {
          err = std::max(err, std::fabs(full.logits[s * 278 + c] - ref[s][c]));
          // The strict comparison keeps the lowest id on a tie.
          if (ref[s][c] > ref[s][best]) best = c;
        }
        // The flash path is allowed twenty times the error of the soft-max path, yet both must
        // choose the same ids.
        EXPECT_LT(err, flash ? 2e-2 : 1e-3) << s;
        EXPECT_EQ(ids.ids[s], static_cast<int32_t>(best)) << s;
      }
    }
  }
}

// Uses more slots than one argmax chunk holds, so ids have to be joined across a chunk border, and
// then checks the sizes the builder refuses.
TEST_F(NarGraphs, DecoderChunksSlotsAndRefusesEmptyParts) {
  GraniteNarModel* m = load();
  ASSERT_NE(m, nullptr);
  Mat audio(2, std::vector<double>(64, 0.1));
  std::vector<int32_t> slots(300);
  // The remainder keeps every id inside the vocabulary of 278; slot 278 starts again at id 0.
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<int32_t>(i % 278);
  const DecoderOut ids = run_decoder(*m, backend(), audio, slots, true, false);
  const DecoderOut full = run_decoder(*m, backend(), audio, slots, true, true);
  ASSERT_EQ(ids.ids.size(), 300u);
  std::vector<int32_t> from_ids, from_logits;
  collapse_ids(ids.ids, testkit::kNarEos, from_ids);
  collapse_logits(full.logits.data(), 278, 300, testkit::kNarEos, from_logits);
  // These are the two ways decode in run.cpp reaches its tokens, so a dumping run and a normal one
  // should give the same transcript.
  EXPECT_EQ(from_ids, from_logits);

  testkit::LogCapture log;
  GraphRun r(backend());
  // run.cpp doesn't reach either refusal: it returns early when there are too few frames, and
  // text_slots yields at least 8 slots.
  EXPECT_EQ(build_decoder_graph(r.ctx, m->weights.dec, m->hparams, 0, 8, true, false).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite_nar decoder: invalid (n_audio=0, n_text=8)"));
  EXPECT_EQ(build_decoder_graph(r.ctx, m->weights.dec, m->hparams, 3, 0, true, false).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite_nar decoder: invalid (n_audio=3, n_text=0)"));
}

}  // namespace
