// The host pieces of GigaAM: the front end against a double-precision
// reference with a direct DFT, its worker split and clamps, and both
// decoders on small synthetic heads.
#include "gigaam_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "threads.hpp"

#include <complex>

namespace {

using namespace gigaam_test;
namespace g = transcribe::gigaam;

// Checks the host-side arithmetic: the FFT and mel front end, both greedy decoders, and the step
// from tokens to text. The front-end tests recompute values in double through dft, with the window
// and filter bank that small_config takes from a loaded fixture. ctc_case builds weights and rows
// that dictate the winning class of each frame, while RnntRig loads a scripted file whose head
// dictates the tokens and the trace counts the work done. The last test puts a ctc_case head into
// a loaded model and follows decode through to the text.
std::vector<std::complex<double>> dft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k)
    for (size_t j = 0; j < n; ++j)
      out[k] += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * M_PI * static_cast<double>(j * k) / n);
  return out;
}

TEST(GigaamFrontend, FftAgreesWithDirectTransform) {
  // An odd length, a small even one, the front end's own 400 and a power of two, so that both odd
  // and even splits are met.
  for (int n : {3, 6, 400, 512}) {
    SCOPED_TRACE(n);
    std::vector<float> in = tone(n);
    const std::vector<float> x = in;
    // The buffers are larger than the data: 2n floats where n are samples, and 8n where the first
    // 2n are read back as real and imaginary pairs. The reference uses the copy x, so it does not
    // matter what fft leaves in its input.
    in.resize(2 * static_cast<size_t>(n));
    std::vector<float> out(8 * static_cast<size_t>(n));
    g::fft(in.data(), n, out.data());
    const auto ref = dft(x);
    double peak = 0.0;
    for (const auto& v : ref) peak = std::max(peak, std::abs(v));
    for (int k = 0; k < n; ++k) {
      // The tolerance follows the largest bin and grows with log2 of the length, as rounding
      // builds up over the stages; at n = 512 it is about 1.8e-5 of the peak.
      EXPECT_NEAR(out[2 * k], ref[static_cast<size_t>(k)].real(), 2e-6 * peak * std::log2(n + 1.0)) << k;
      EXPECT_NEAR(out[2 * k + 1], ref[static_cast<size_t>(k)].imag(), 2e-6 * peak * std::log2(n + 1.0)) << k;
    }
  }
}

g::GigaamMelConfig small_config() {
  testkit::TempFolder dir;
  ModelPtr model;
  EXPECT_EQ(load_file(testkit::gigaam_gguf(), dir, model), 0);
  // Returned by value, so the configuration outlives the model and folder, which are destroyed
  // here.
  return as_gigaam(model)->mel;
}

TEST(GigaamFrontend, MatchesReferenceAndSplitsFramesAmongWorkers) {
  const g::GigaamMelConfig cfg = small_config();
  const std::vector<float> pcm = tone(16000);
  std::vector<float> mel;
  int32_t T = 0, workers = 0;
  ASSERT_EQ(g::compute_mel(cfg, pcm.data(), 16000, mel, T, 1, &workers), 0);
  // (16000 - 320) / 160 + 1 = 99 frames; the last starts at sample 15680 and ends exactly at
  // 16000, with no padding at either end.
  EXPECT_EQ(T, 99);
  EXPECT_EQ(workers, 1);
  // Reference in double with a direct DFT.
  for (int t : {0, 1, 50, 98}) {
    std::vector<float> frame(400, 0.0f);
    // The 320 windowed samples fill the start of the 400-point frame and the last 80 stay zero.
    // Centring the window instead would keep the bin powers, but starting at another sample than t
    // * 160 would not.
    for (int i = 0; i < 320; ++i) frame[static_cast<size_t>(i)] = cfg.window[static_cast<size_t>(i)] * pcm[t * 160 + i];
    const auto spec = dft(frame);
    for (int m = 0; m < cfg.num_mels; ++m) {
      // std::norm is the squared magnitude, so each band sums weighted power, not amplitude. The
      // clamp comes before the logarithm, which keeps silence finite.
      double acc = 0.0;
      for (int b = 0; b < cfg.n_bins; ++b)
        acc += cfg.filterbank[static_cast<size_t>(m * cfg.n_bins + b)] * std::norm(spec[static_cast<size_t>(b)]);
      EXPECT_NEAR(mel[static_cast<size_t>(m) * T + t], std::log(std::clamp(acc, 1e-9, 1e9)), 1e-4) << t << " " << m;
    }
  }
  // Splitting the frames among workers must not change a single value, so the results are compared
  // exactly with those of one worker.
  for (int threads : {3, 8}) {
    std::vector<float> again;
    int32_t T2 = 0;
    ASSERT_EQ(g::compute_mel(cfg, pcm.data(), 16000, again, T2, threads, &workers), 0);
    EXPECT_EQ(workers, threads);
    EXPECT_EQ(again, mel) << threads;  // bit for bit
  }
  std::vector<float> two;
  // 480 samples hold only (480 - 320) / 160 + 1 = 2 frames, so three requested threads come down
  // to two workers.
  ASSERT_EQ(g::compute_mel(cfg, pcm.data(), 480, two, T, 3, &workers), 0);
  EXPECT_EQ(T, 2);
  EXPECT_EQ(workers, 2);
  ASSERT_EQ(g::compute_mel(cfg, pcm.data(), 16000, two, T, 0, &workers), 0);
  // A request for zero threads falls back to the count resolve_n_threads gives for 8, still capped
  // by the 99 frames.
  EXPECT_EQ(workers, std::min(transcribe::resolve_n_threads(8), 99));
}

TEST(GigaamFrontend, WindowEdgesAndClamps) {
  const g::GigaamMelConfig cfg = small_config();
  // Marker values: a refused call must leave both outputs as they were.
  std::vector<float> out = {7.0f};
  int32_t T = -5;
  const std::vector<float> zeros(320, 0.0f);
  // One sample short of a full window is refused; 320 samples, tried below, give exactly one
  // frame.
  EXPECT_EQ(g::compute_mel(cfg, zeros.data(), 319, out, T, 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, std::vector<float>{7.0f});
  EXPECT_EQ(T, -5);
  EXPECT_EQ(g::compute_mel(cfg, nullptr, 320, out, T, 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(g::compute_mel(cfg, zeros.data(), 320, out, T, 1), 0);
  EXPECT_EQ(T, 1);
  ASSERT_EQ(out.size(), 8u);
  // Silence has no power in any band, so all eight values sit on the lower clamp, ln(1e-9), about
  // -20.7233.
  for (float v : out) EXPECT_FLOAT_EQ(v, std::log(9.9999997e-10f));
  EXPECT_NEAR(out[0], -20.723267f, 1e-5f);
  const std::vector<float> loud(320, 1e6f);
  ASSERT_EQ(g::compute_mel(cfg, loud.data(), 320, out, T, 1), 0);
  // The loud constant input drives every band past the upper clamp of 1e9.
  for (float v : out) EXPECT_FLOAT_EQ(v, std::log(1e9f));
}

// A synthetic CTC head over one-hot encoder rows: row t selects class
// classes[t] (d_model = C).
struct CtcCase {
  g::GigaamHostHead head;
  g::GigaamHParams hp;
  std::vector<float> rows;
};

CtcCase ctc_case(const std::vector<int>& best, int C) {
  CtcCase c;
  c.hp.head = g::HeadKind::kCtc;
  c.hp.d_model = static_cast<uint32_t>(C);
  c.hp.head_num_classes = static_cast<uint32_t>(C);
  c.head.ctc_w.assign(static_cast<size_t>(C * C), 0.0f);
  // With 3 on the diagonal and no bias, the row for class 2 of 4 gives logits 0, 0, 3, 0.
  for (int i = 0; i < C; ++i) c.head.ctc_w[static_cast<size_t>(i * C + i)] = 3.0f;
  c.head.ctc_b.assign(static_cast<size_t>(C), 0.0f);
  for (int k : best) {
    std::vector<float> row(static_cast<size_t>(C), 0.0f);
    row[static_cast<size_t>(k)] = 1.0f;
    c.rows.insert(c.rows.end(), row.begin(), row.end());
  }
  return c;
}

TEST(GigaamDecode, CtcCollapsesRepeatsAndKeepsFramesApartByBlank) {
  // The blank is the last class, C - 1.
  const int C = 4, a = 0, c = 2, blank = 3;
  CtcCase k = ctc_case({a, a, blank, a, c, c}, C);
  std::vector<int32_t> ids, at;
  ASSERT_EQ(g::ctc_head(k.head, k.hp, k.rows.data(), 6, ids, at), 0);
  // Frames 0 and 1 merge into one token at frame 0. The blank at frame 2 ends the repeat, so the
  // same class counts again at frame 3; the class at frames 4 and 5 is kept once, at 4. The
  // position is thus the first frame of each run.
  EXPECT_EQ(ids, (std::vector<int32_t>{a, a, c}));
  EXPECT_EQ(at, (std::vector<int32_t>{0, 3, 4}));
  CtcCase blanks = ctc_case({blank, blank, blank}, C);
  ASSERT_EQ(g::ctc_head(blanks.head, blanks.hp, blanks.rows.data(), 3, ids, at), 0);
  // ids still held three tokens from the call before, so it must be cleared even when nothing is
  // decoded.
  EXPECT_TRUE(ids.empty());
  // Host copies of the wrong size.
  testkit::LogCapture log;
  k.head.ctc_b.pop_back();
  EXPECT_EQ(g::ctc_head(k.head, k.hp, k.rows.data(), 6, ids, at), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "gigaam decoder (ctc): host head shape mismatch (ctc_w=16 expected=16, ctc_b=3 expected=4)"));
  EXPECT_EQ(g::ctc_head(k.head, k.hp, nullptr, 6, ids, at), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// RNN-T over the scripted file's head: encoder rows do not matter.
struct RnntRig {
  ModelPtr model;
  testkit::TempFolder dir;
  explicit RnntRig(testkit::GigaamScript script, int layers = 1) {
    testkit::GigaamFixture f = testkit::gigaam_script_fixture(testkit::GigaamHead::kRnnt);
    // The layer count is set before the file is built, so the tensors written match the count in
    // its keys.
    f.pred_layers = layers;
    EXPECT_EQ(load_file(testkit::gigaam_scripted_gguf(testkit::GigaamHead::kRnnt, script, f), dir, model), 0);
  }
  const GigaamModel& m() const { return *as_gigaam(model); }
};

TEST(GigaamDecode, RnntSymbolLimitBlankBlocksAndStackedPredictor) {
  {
    RnntRig rig(testkit::GigaamScript::kChain);
    const std::vector<float> rows(3 * 16, 0.1f);
    std::vector<int32_t> ids, at;
    g::GigaamTrace trace;
    ASSERT_EQ(g::rnnt_greedy(rig.m().head, rig.m().hparams, rows.data(), 3, 10, ids, at, &trace), 0);
    // The chain never yields a blank by itself, so only the limit of ten symbols moves decoding on
    // to the next frame: 3 * 10 = 30.
    ASSERT_EQ(ids.size(), 30u);  // ten per frame
    EXPECT_EQ(at, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                        2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
    // The chain goes on across frames: the predictor was recomputed from the
    // tenth token.
    EXPECT_EQ(ids[9], 10);
    EXPECT_EQ(ids[10], 1);
    // The all-blank case below counts one step with no token, the step that starts the predictor.
    // Thirty steps for thirty tokens therefore means that no step is spent after the last one.
    EXPECT_EQ(trace.lstm_calls, 30);
  }
  {
    RnntRig rig(testkit::GigaamScript::kAllBlank);
    const std::vector<float> rows(70 * 16, 0.1f);
    std::vector<int32_t> ids, at;
    g::GigaamTrace trace;
    ASSERT_EQ(g::rnnt_greedy(rig.m().head, rig.m().hparams, rows.data(), 70, 10, ids, at, &trace), 0);
    EXPECT_TRUE(ids.empty());
    // As long as only blanks come out, the predictor output stays valid and frames can be joined
    // in blocks. With 70 frames the blocks start at 0, 32 and 64, the last covering six frames,
    // and the predictor runs once.
    EXPECT_EQ(trace.joint_blocks, (std::vector<int32_t>{0, 32, 64}));
    EXPECT_EQ(trace.lstm_calls, 1);
  }
  // A second predictor layer must pass its state on without changing the scripted tokens. Both
  // tokens come out at frame 0, and the other four frames give blanks.
  for (int layers : {1, 2}) {
    SCOPED_TRACE(layers);
    RnntRig rig(testkit::GigaamScript::kPrivetMir, layers);
    const std::vector<float> rows(5 * 16, 0.1f);
    std::vector<int32_t> ids, at;
    ASSERT_EQ(g::rnnt_greedy(rig.m().head, rig.m().hparams, rows.data(), 5, 10, ids, at), 0);
    EXPECT_EQ(ids, (std::vector<int32_t>{testkit::kGigaamPrivet, testkit::kGigaamMir}));
    EXPECT_EQ(at, (std::vector<int32_t>{0, 0}));
  }
  RnntRig rig(testkit::GigaamScript::kPrivetMir);
  // A copy, so the loaded model keeps its complete head.
  g::GigaamHostHead broken = rig.m().head;
  broken.joint_out_b.pop_back();
  testkit::LogCapture log;
  const std::vector<float> rows(16, 0.0f);
  std::vector<int32_t> ids, at;
  EXPECT_EQ(g::rnnt_greedy(broken, rig.m().hparams, rows.data(), 1, 10, ids, at), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "gigaam decoder (rnnt): host head shape mismatch"));
}

TEST(GigaamDecode, LstmAndJointStepsFollowTheirFormulas) {
  // Two-unit LSTM against the formulas in double.
  const int H = 2;
  const std::vector<float> wx = {0.1f, -0.2f, 0.3f, 0.4f, -0.5f, 0.6f, 0.7f, -0.8f,
                                 0.9f, 0.1f,  -0.3f, 0.2f, 0.5f, 0.5f, -0.1f, 0.2f};
  // The recurrent weights are the input weights reversed, so mixing up the two matrices would
  // change the result.
  std::vector<float> wh(wx.rbegin(), wx.rend());
  const std::vector<float> bias = {0.1f, 0.2f, -0.1f, 0.0f, 0.3f, -0.2f, 0.1f, 0.05f};
  const float x[2] = {0.5f, -1.0f}, h[2] = {0.2f, 0.1f}, c[2] = {-0.3f, 0.4f};
  float ho[2], co[2], gates[8];
  g::lstm_step(x, h, c, wx.data(), wh.data(), bias.data(), H, ho, co, gates);
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (int j = 0; j < H; ++j) {
    double gv[4];
    for (int q = 0; q < 4; ++q) {
      // Rows are grouped by gate, then by unit: gate 1 of unit 0 is row 2, whose weights are wx[4]
      // and wx[5].
      const int r = q * H + j;
      gv[q] = bias[static_cast<size_t>(r)] + wx[static_cast<size_t>(r * H)] * x[0] + wx[static_cast<size_t>(r * H + 1)] * x[1] +
              wh[static_cast<size_t>(r * H)] * h[0] + wh[static_cast<size_t>(r * H + 1)] * h[1];
    }
    // The gates come in the order input, forget, candidate, output. Only the candidate goes
    // through tanh; the output below uses the new cell value, not the old one.
    const double cn = sig(gv[0]) * std::tanh(gv[2]) + sig(gv[1]) * c[j];
    EXPECT_NEAR(co[j], cn, 1e-6);
    EXPECT_NEAR(ho[j], sig(gv[3]) * std::tanh(cn), 1e-6);
  }
  // The joint: ReLU before the output layer, first class on ties.
  g::GigaamHostHead head;
  head.joint_pred_w = {1.0f, 0.0f, 0.0f, 1.0f};
  head.joint_pred_b = {0.0f, 0.0f};
  head.joint_out_w = {1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
  head.joint_out_b = {0.0f, 0.0f, -1.0f};
  // The predictor projection is the identity, so the sum is (-5 + 1, 1 + 1) = (-4, 2) before the
  // ReLU. The third class adds both units and subtracts 1, which makes all three equal when z is
  // (1, 1).
  const float enc[2] = {-5.0f, 1.0f}, pred[2] = {1.0f, 1.0f};
  std::vector<float> pp, z, logits;
  EXPECT_EQ(g::joint_step(head, enc, pred, 2, 2, 3, pp, z, logits), 1);  // z = (0, 2): logits 0, 2, 1
  const float tie[2] = {0.0f, 0.0f};
  EXPECT_EQ(g::joint_step(head, tie, pred, 2, 2, 3, pp, z, logits), 0);  // logits 1, 1, 1
  int32_t best[2];
  const float frames[4] = {-5.0f, 1.0f, 0.0f, 0.0f};
  // The same two encoder rows in one call must give the same classes as the single steps above.
  g::joint_block(head, frames, 2, pred, 2, 2, 3, pp, z, best);
  EXPECT_EQ(best[0], 1);
  EXPECT_EQ(best[1], 0);
}

TEST(GigaamDecode, TextKeepsOneOfTwoLeadingSpaces) {
  Scripted m(testkit::gigaam_scripted_gguf(testkit::GigaamHead::kCtc));
  ASSERT_TRUE(m.ok());
  // The session decodes from this very model object, so the const is cast away to replace its head
  // in place.
  GigaamModel* model = const_cast<GigaamModel*>(m.gmodel());
  // Class 10 is the bare "▁" piece: two of them decode to two spaces.
  CtcCase k = ctc_case({10, 11, 10, 1}, 12);
  model->head.ctc_w = k.head.ctc_w;
  model->head.ctc_b = k.head.ctc_b;
  // The ctc_case rows are as wide as the class count, 12, while the file's encoder width is 16;
  // the head's shape check needs the two to agree. The file's width is put back at the end.
  model->hparams.d_model = 12;
  // Class 11 is the blank here, and between the two 10s it keeps them from merging into a single
  // space.
  ASSERT_EQ(g::decode(*m.gigaam(), *model, k.rows.data(), 4, 12, -1), 0);
  const std::string raw = transcribe_result_raw_text(m.session);
  EXPECT_EQ(raw.substr(0, 2), "  ");
  // Exactly one space is removed, so the text still begins with the second.
  EXPECT_EQ(std::string(transcribe_result_text(m.session)), raw.substr(1));
  EXPECT_EQ(transcribe_result_timestamp_kind(m.session), 4);
  model->hparams.d_model = 16;
}

}  // namespace
