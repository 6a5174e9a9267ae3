// The head state built at load and the greedy CTC, RNN-T and TDT decoders.
#include "arch/parakeet/parakeet.hpp"

#include "argmax.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "threads.hpp"

#include <cmath>
#include <utility>

namespace transcribe::parakeet {

namespace {

double ms_since(int64_t t0_us) { return static_cast<double>(graph::now_us() - t0_us) / 1000.0; }

int threads_of(int n) { return n < 1 ? resolve_n_threads(8) : n; }

// Returns false both for a failed read and for a wrong element count, so a caller cannot tell the
// two apart.
bool read_sized(const ggml_tensor* t, size_t want, std::vector<float>& out) {
  return read_tensor_to_f32(t, out) && out.size() == want;
}

// Everything one transducer decode call owns: its backend and step graphs,
// the two states and the projected frames.
struct DecodeCall {
  PredictorStepGraph step;
  JointStepGraph joint;
  LstmState state_in, state_out;
  std::vector<float> projected, logits, scratch, embed;
  double proj_ms = 0.0, pred_ms = 0.0, joint_ms = 0.0, conf_ms = 0.0;
  // The joint graph is built on the backend owned by the step graph, so it has to be released
  // first. As a destructor this also covers the early returns of the decoders.
  ~DecodeCall() {
    joint.release();
    step.release();
  }
};

// The order matters: the joint graph borrows the backend that the predictor step creates, and is
// not attempted if that step failed. Both LSTM states get one entry per predictor layer, because a
// step reads one state and writes the other.
transcribe_status setup(const ParakeetDecoder& d, DecodeCall& call, int n_threads) {
  parakeet_cpu_threadpool_init(call.step, d.predictor, std::max(1, threads_of(n_threads)));
  if (call.step.built) build_joint_graph(call.joint, d.joint, call.step.backend);
  if (!call.step.built || !call.joint.built) {
    transcribe_log(kLogError, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  const int32_t layers = static_cast<int32_t>(d.predictor.layers.size());
  lstm_state_init(call.state_in, layers, d.predictor.hidden);
  lstm_state_init(call.state_out, layers, d.predictor.hidden);
  return TRANSCRIBE_OK;
}

// Projects the whole input in one go, so the walk's joint steps pick a ready row for frame t
// instead of projecting it again for each symbol.
bool project(const ParakeetDecoder& d, DecodeCall& call, const float* enc, int32_t t, int32_t dm) {
  const auto t0 = graph::now_us();
  const bool ok = project_encoder_frames(d.joint, call.step.backend, enc, t, dm, call.projected);
  call.proj_ms = ms_since(t0);
  return ok;
}

// Reads state_out, so it must run after the first predictor step and before an emission swaps the
// two states.
void dump_first_step(const ParakeetDecoder& d, const DecodeCall& call) {
  if (!dump_active()) return;
  const int64_t H = d.predictor.hidden;
  dump_host_f32("dec.embed.0", call.embed.data(), H, &H, 1, "decoder.embed");
  char name[64];
  for (size_t l = 0; l < call.state_out.h.size(); ++l) {
    std::snprintf(name, sizeof name, "dec.lstm.%zu.h.0", l);
    dump_host_f32(name, call.state_out.h[l].data(), H, &H, 1, "decoder.lstm");
    std::snprintf(name, sizeof name, "dec.lstm.%zu.c.0", l);
    dump_host_f32(name, call.state_out.c[l].data(), H, &H, 1, "decoder.lstm");
  }
  const int64_t n = d.joint.n_out;
  dump_host_f32("dec.joint.0", call.logits.data(), n, &n, 1, "decoder.joint");
}

// One predictor-or-cache step and one joint step; null on failure.
const float* step(const ParakeetDecoder& d, DecodeCall& call, bool& need_pred, int32_t prev, const float* cached,
                  const float* enc_row) {
  const float* g = cached;
  if (need_pred) {
    const auto t0 = graph::now_us();
    g = predictor_compute(d.predictor, call.step, prev, call.state_in, call.state_out, call.embed);
    call.pred_ms += ms_since(t0);
    if (g == nullptr) return nullptr;
    need_pred = false;
  }
  const auto t1 = graph::now_us();
  const bool ok = joint_compute(d.joint, call.joint, enc_row, g, call.logits);
  call.joint_ms += ms_since(t1);
  return ok ? g : nullptr;
}

// The greedy RNN-T walk over `frames` projected frames: emissions carry
// `frame_offset` + the local frame; `prev` is the last emitted token in and
// out. Returns false when a step fails; `iters` and `t` tell where the walk
// stopped (the cap ends it early).
bool rnnt_walk(const ParakeetDecoder& d, DecodeCall& call, int32_t frames, int32_t frame_offset, int32_t& prev,
               bool dump, int64_t& iters, int64_t& t, std::vector<EmittedToken>& out) {
  const int32_t V = d.predictor.vocab;
  // Bounds the loop even if the logits never favour blank: 100 frames allow (100 + 64) * 16 = 2624
  // steps.
  const int64_t cap = (int64_t{frames} + 64) * 16;
  int32_t count = 0;
  bool need_pred = true;
  const float* g = nullptr;
  iters = 0;
  t = 0;
  while (t < frames && iters < cap) {
    ++iters;
    g = step(d, call, need_pred, prev, g, call.projected.data() + static_cast<size_t>(t) * call.joint.enc->ne[0]);
    if (g == nullptr) return false;
    if (dump && iters == 1) dump_first_step(d, call);
    // Looks at the first V scores only, which are the tokens including blank; further joint
    // outputs are ignored here.
    const int32_t k = argmax_f32(call.logits.data(), V);
    if (k != d.blank) {
      const auto t0 = graph::now_us();
      const float p = token_entropy_confidence(call.logits.data(), V, call.scratch);
      call.conf_ms += ms_since(t0);
      out.push_back({k, p, frame_offset + static_cast<int32_t>(t), 1});
      prev = k;
      // Commits the predictor state that led to this token. The next step then needs a new
      // predictor run, since both its token and its state have changed.
      std::swap(call.state_in, call.state_out);
      g = nullptr;
      need_pred = true;
      // Limits the tokens emitted on one frame. With max_symbols = 10, the tenth token in a row
      // moves on to the next frame without waiting for a blank. A value of 0 disables the limit,
      // and the counter is then not touched.
      if (d.max_symbols > 0 && ++count >= d.max_symbols) {
        ++t;
        count = 0;
      }
    } else {
      // Blank moves on one frame and keeps g, so the next step runs the joint alone.
      ++t;
      count = 0;
    }
  }
  return true;
}

}  // namespace

ParakeetDecoder::~ParakeetDecoder() {
  joint.release();
  predictor.release();
}

// Confidence is one minus the entropy of the softmax divided by its maximum, log(n). Equal scores
// {0, 0} give probabilities of 0.5 and a result near 0; one dominant score gives nearly 1; four
// classes with probabilities 0.5, 0.5, 0, 0 give 0.693 / 1.386, so about 0.5. Null or empty input
// counts as fully confident. scratch is the caller's, so repeated calls can reuse its memory.
float token_entropy_confidence(const float* x, int32_t n, std::vector<float>& scratch) {
  if (x == nullptr || n < 1) return 1.0f;
  float m = x[0];
  for (int32_t k = 1; k < n; ++k) m = std::max(m, x[k]);
  scratch.resize(static_cast<size_t>(n));
  double z = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    // Subtracting the maximum keeps the exponents at or below 0, so exp cannot overflow and the
    // sum is at least 1.
    scratch[static_cast<size_t>(k)] = std::exp(x[k] - m);
    z += scratch[static_cast<size_t>(k)];
  }
  const float r = static_cast<float>(1.0 / z);
  double h = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    const double q = static_cast<double>(r * scratch[static_cast<size_t>(k)]);
    // The small constant keeps the logarithm finite when a probability underflows to 0.
    h -= q * std::log(q + 1e-10);
  }
  const double l = std::log(static_cast<double>(n));
  // A single class has log(1) = 0, which would otherwise be the divisor below.
  if (l <= 0.0) return 1.0f;
  return static_cast<float>(1.0 - h / l);
}

// Reads the head weights into host arrays and checks their sizes against the hyperparameters,
// because the decoders index these arrays without further checks. The CTC branch returns early and
// leaves the predictor and joint unset, so decode_ctc is the decoder that fits such a model.
transcribe_status decoder_init(ParakeetModel& model, ParakeetDecoder& d) {
  const ParakeetHParams& hp = model.hparams;
  const ParakeetWeights& w = model.weights;
  d.head_kind = hp.head_kind;
  if (hp.head_kind == kHeadCtc) {
    d.ctc_classes = hp.ctc_classes;
    // The CTC blank is the last class: with 1025 classes it is 1024.
    d.ctc_blank = d.ctc_classes - 1;
    d.ctc_dim = hp.d_model;
    if (!read_tensor_to_f32(w.ctc.weight, d.ctc_weight)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const size_t want = static_cast<size_t>(d.ctc_classes) * static_cast<size_t>(hp.d_model);
    if (d.ctc_weight.size() != want) {
      transcribe_log(kLogError, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", d.ctc_weight.size(),
                     want);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!read_tensor_to_f32(w.ctc.bias, d.ctc_bias)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (d.ctc_bias.size() != static_cast<size_t>(d.ctc_classes)) {
      transcribe_log(kLogError, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", d.ctc_bias.size(),
                     d.ctc_classes);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    d.durations.clear();
    d.max_symbols = 0;
    d.blank = d.ctc_classes - 1;
    return TRANSCRIBE_OK;
  }
  const int32_t H = hp.predictor_hidden, V = hp.predictor_vocab;
  d.predictor.hidden = H;
  d.predictor.vocab = V;
  if (!read_tensor_to_f32(w.pred_embed, d.predictor.embed)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t embed_want = static_cast<size_t>(V) * static_cast<size_t>(H);
  if (d.predictor.embed.size() != embed_want) {
    transcribe_log(kLogError, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                   d.predictor.embed.size(), embed_want);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  d.predictor.layers.assign(static_cast<size_t>(hp.predictor_n_layers), PredictorLstmLayer{});
  // The four LSTM gates are stacked in one matrix. With H = 640, Wx and Wh each need 4 * 640 * 640
  // = 1638400 values and the bias 2560.
  const size_t gate = 4 * static_cast<size_t>(H);
  for (int i = 0; i < hp.predictor_n_layers; ++i) {
    PredictorLstmLayer& l = d.predictor.layers[static_cast<size_t>(i)];
    // A layer count larger than the list of loaded layers yields an empty weight set here instead
    // of an index past the end.
    const PredictorLstmWeights& lw = i < static_cast<int>(w.pred_lstm.size()) ? w.pred_lstm[static_cast<size_t>(i)]
                                                                               : PredictorLstmWeights{};
    if (!read_tensor_to_f32(lw.wx, l.wx) || !read_tensor_to_f32(lw.wh, l.wh)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (l.wx.size() != gate * static_cast<size_t>(H) || l.wh.size() != gate * static_cast<size_t>(H)) {
      transcribe_log(kLogError, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", i);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!read_tensor_to_f32(lw.bias, l.bias)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (l.bias.size() != gate) {
      transcribe_log(kLogError, "parakeet decoder: pred.lstm.%d bias wrong size", i);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // Has to come after the loop, since it builds the backend weights from the host arrays filled
  // above.
  if (!predictor_backend_init(d.predictor)) {
    transcribe_log(kLogError, "parakeet decoder: predictor ggml weight build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  ParakeetJoint& j = d.joint;
  j.enc_dim = hp.d_model;
  j.pred_dim = H;
  j.hidden = hp.joint_hidden;
  // The extra outputs follow the V token scores in one row; decode_tdt reads its duration scores
  // from there. V = 1025 with 5 extras gives rows of 1030.
  j.n_out = V + hp.joint_num_extra_outputs;
  j.activation = hp.joint_activation;
  const size_t J = static_cast<size_t>(j.hidden);
  if (!read_sized(w.joint.enc_weight, static_cast<size_t>(j.enc_dim) * J, j.enc_w) ||
      !read_sized(w.joint.enc_bias, J, j.enc_b) || !read_sized(w.joint.pred_weight, static_cast<size_t>(H) * J, j.pred_w) ||
      !read_sized(w.joint.pred_bias, J, j.pred_b) ||
      !read_sized(w.joint.out_bias, static_cast<size_t>(j.n_out), j.out_b))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (w.joint.out_weight == nullptr) {
    transcribe_log(kLogError, "parakeet decoder: joint out_w missing");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Unlike the other joint weights, this matrix is not read into a host array here; the tensor
  // itself is handed to the backend setup, so its shape is checked directly.
  if (w.joint.out_weight->ne[0] != j.hidden || w.joint.out_weight->ne[1] != j.n_out) {
    transcribe_log(kLogError, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                   static_cast<int>(w.joint.out_weight->ne[0]), static_cast<int>(w.joint.out_weight->ne[1]), j.hidden,
                   j.n_out);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!decoder_cpu_backend_init(j, w.joint.out_weight)) {
    transcribe_log(kLogError, "parakeet decoder: joint ggml weight build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  d.durations = hp.tdt_durations;
  // An RNN-T head gets a fixed limit of 10 symbols per frame and ignores the model's own
  // max_symbols, which applies to the remaining heads.
  d.max_symbols = hp.head_kind == kHeadRnnt ? 10 : hp.max_symbols;
  d.global_budget = hp.symbol_budget_global;
  // Blank is the last entry of the predictor vocabulary, so it lies inside the V scores that the
  // argmax covers.
  d.blank = V - 1;
  return TRANSCRIBE_OK;
}

// Computes the linear head for the whole input, turns the rows into log-probabilities, then
// collapses the best path. Tokens are appended to out, and what it already holds is kept.
transcribe_status decode_ctc(const ParakeetDecoder& d, const float* enc, int32_t t_enc, int32_t dm, int n_threads,
                             std::vector<EmittedToken>& out) {
  if (enc == nullptr || t_enc <= 0 || dm <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (dm != d.ctc_dim) {
    transcribe_log(kLogError, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", dm, d.ctc_dim);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const size_t V = static_cast<size_t>(d.ctc_classes), D = static_cast<size_t>(dm);
  std::vector<float> logits(static_cast<size_t>(t_enc) * V, 0.0f);
  const auto t0 = graph::now_us();
  // Each task writes just its own row of logits, so the frames can run in parallel. The weights
  // are stored one class after another, D values each.
  parallel_for(t_enc, threads_of(n_threads), [&](int t) {
    const float* x = enc + static_cast<size_t>(t) * D;
    float* row = logits.data() + static_cast<size_t>(t) * V;
    for (size_t c = 0; c < V; ++c) {
      const float* wr = d.ctc_weight.data() + c * D;
      float acc = 0.0f;
      for (size_t k = 0; k < D; ++k) acc += x[k] * wr[k];
      row[c] = acc;
    }
    return true;
  });
  for (int32_t t = 0; t < t_enc; ++t)
    for (size_t c = 0; c < V; ++c) logits[static_cast<size_t>(t) * V + c] += d.ctc_bias[c];
  const double proj_ms = ms_since(t0);
  // Log-softmax per row, with the maximum taken out before exp to avoid overflow. A row {1, 1} has
  // m = 1 and s = 2, so lse = 1.693 and both entries become -0.693.
  for (int32_t t = 0; t < t_enc; ++t) {
    float* row = logits.data() + static_cast<size_t>(t) * V;
    float m = row[0];
    for (size_t c = 1; c < V; ++c) m = std::max(m, row[c]);
    double s = 0.0;
    for (size_t c = 0; c < V; ++c) s += std::exp(static_cast<double>(row[c] - m));
    const float lse = static_cast<float>(std::log(s)) + m;
    for (size_t c = 0; c < V; ++c) row[c] -= lse;
  }
  const size_t before = out.size();
  int32_t prev = -1;
  for (int32_t t = 0; t < t_enc; ++t) {
    const float* row = logits.data() + static_cast<size_t>(t) * V;
    const int32_t k = argmax_f32(row, static_cast<int32_t>(V));
    // Repeats collapse, but a blank also updates prev, so the same token can be emitted again
    // after one. The best path a a blank a b gives a at frame 0, a at frame 3 and b at frame 4.
    // The confidence is the token's probability, not the entropy measure used by the transducer
    // decoders.
    if (k != prev) {
      prev = k;
      if (k != d.ctc_blank) out.push_back({k, std::exp(row[k]), t, 1});
    }
  }
  if (dump_active()) {
    const int64_t first = static_cast<int64_t>(V);
    dump_host_f32("dec.ctc.logprobs.0", logits.data(), first, &first, 1, "decoder.ctc.logprobs.0");
    const int64_t shape[2] = {t_enc, static_cast<int64_t>(V)};
    dump_host_f32("dec.ctc.logprobs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                  "decoder.ctc.logprobs");
  }
  transcribe_log(kLogDebug, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", t_enc, proj_ms,
                 static_cast<int>(out.size() - before));
  return TRANSCRIBE_OK;
}

transcribe_status decode_rnnt(const ParakeetDecoder& d, const float* enc, int32_t t_enc, int32_t dm, int n_threads,
                              std::vector<EmittedToken>& out) {
  if (enc == nullptr || t_enc <= 0 || dm <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (dm != d.joint.enc_dim) {
    transcribe_log(kLogError, "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)", dm, d.joint.enc_dim);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  DecodeCall call;
  if (auto st = setup(d, call, n_threads)) return st;
  if (!project(d, call, enc, t_enc, dm)) {
    transcribe_log(kLogError, "parakeet decoder: enc_proj graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Has to stay equal to the cap inside rnnt_walk, because the check after the walk uses it to
  // recognise an early stop.
  const int64_t cap = (int64_t{t_enc} + 64) * 16;
  int32_t prev = -1;
  int64_t t = 0, iters = 0;
  const size_t before = out.size();
  if (!rnnt_walk(d, call, t_enc, 0, prev, true, iters, t, out)) return TRANSCRIBE_ERR_BACKEND;
  transcribe_log(kLogDebug,
                 "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                 "conf=%.1f ms  total=%.1f ms",
                 static_cast<int>(iters), static_cast<int>(out.size() - before), t_enc, call.proj_ms, call.pred_ms,
                 call.joint_ms, call.conf_ms, call.proj_ms + call.pred_ms + call.joint_ms + call.conf_ms);
  // Reaching the cap on the very step that finishes the last frame is not an error, hence the
  // second condition.
  if (iters >= cap && t < t_enc) {
    transcribe_log(kLogError, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
                   static_cast<int>(cap));
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// Like the RNN-T walk, but each step also predicts how many frames to advance. There are two ways
// to bound the symbols: one budget for the whole utterance when global_budget is set, or a limit
// per frame otherwise. They also end differently: running out under the global budget returns OK
// with a truncated transcript, while hitting the cap in the per-frame mode is an error.
transcribe_status decode_tdt(const ParakeetDecoder& d, const float* enc, int32_t t_enc, int32_t dm, int n_threads,
                             std::vector<EmittedToken>& out) {
  if (enc == nullptr || t_enc <= 0 || dm <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (dm != d.joint.enc_dim) {
    transcribe_log(kLogError, "parakeet decoder: enc d_model mismatch (got %d, expected %d)", dm, d.joint.enc_dim);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  DecodeCall call;
  if (auto st = setup(d, call, n_threads)) return st;
  if (!project(d, call, enc, t_enc, dm)) {
    transcribe_log(kLogError, "parakeet decoder: enc_proj graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  const int32_t V = d.predictor.vocab;
  const int32_t n_dur = static_cast<int32_t>(d.durations.size());
  const int64_t cap = (int64_t{t_enc} + 64) * 16;
  // Used only with global_budget: 100 frames at 10 symbols give 1000 steps, and blanks use it up
  // as well.
  int64_t budget = int64_t{t_enc} * d.max_symbols;
  int32_t prev = -1, count = 0;
  bool need_pred = true;
  int64_t t = 0, iters = 0;
  const float* g = nullptr;
  const size_t before = out.size();
  bool budget_ended = false;
  while (t < t_enc) {
    if (iters >= cap || (d.global_budget && budget <= 0)) {
      budget_ended = true;
      break;
    }
    ++iters;
    g = step(d, call, need_pred, prev, g, call.projected.data() + static_cast<size_t>(t) * call.joint.enc->ne[0]);
    if (g == nullptr) return TRANSCRIBE_ERR_BACKEND;
    if (iters == 1) dump_first_step(d, call);
    const int32_t k = argmax_f32(call.logits.data(), V);
    // The duration is picked by its own argmax over the scores after the V tokens. With durations
    // {0, 1, 2, 3, 4}, a best index of 3 advances 3 frames. Without a duration table each step
    // advances one frame.
    int64_t dur = n_dur > 0 ? d.durations[static_cast<size_t>(argmax_f32(call.logits.data() + V, n_dur))] : 1;
    if (k != d.blank) {
      const auto t0 = graph::now_us();
      const float p = token_entropy_confidence(call.logits.data(), V, call.scratch);
      call.conf_ms += ms_since(t0);
      out.push_back({k, p, static_cast<int32_t>(t), static_cast<int32_t>(dur)});
      prev = k;
      std::swap(call.state_in, call.state_out);
      g = nullptr;
      need_pred = true;
    }
    if (d.global_budget) {
      // A blank with duration 0 changes neither the frame nor the predictor state, so the same
      // step would repeat until the budget ran out. A token with duration 0 may stay on its frame,
      // because it does change the state.
      if (k == d.blank && dur == 0) dur = 1;
      t += dur;
      --budget;
      continue;
    }
    t += dur;
    ++count;
    if (dur != 0) {
      // Reaching a new frame restarts the per-frame count. The two branches below handle steps
      // that stayed where they were.
      count = 0;
    } else if (d.max_symbols > 0 && count >= d.max_symbols) {
      ++t;
      count = 0;
    } else if (k == d.blank && d.max_symbols > 0) {
      // A zero-duration blank would repeat identically until count reached the limit, so those
      // steps are charged to iters without being run. With max_symbols = 10 and count = 3, r = 7:
      // iters grows by 7 and the walk moves one frame, just as the repeats would have done. Close
      // to the cap the shortcut is not taken, and the steps run one by one.
      const int64_t r = d.max_symbols - count;
      if (r > 0 && iters + r < cap) {
        iters += r;
        ++t;
        count = 0;
      }
    }
  }
  const double pj = call.pred_ms + call.joint_ms;
  transcribe_log(kLogDebug,
                 "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
                 "total=%.1f ms  per_iter=%.0f us",
                 static_cast<int>(iters), static_cast<int>(out.size() - before), t_enc, call.proj_ms, call.pred_ms,
                 call.joint_ms, call.conf_ms, call.proj_ms + pj + call.conf_ms,
                 pj * 1000.0 / static_cast<double>(std::max<int64_t>(1, iters)));
  if (budget_ended && t < t_enc) {
    if (!d.global_budget) {
      transcribe_log(kLogError, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
                     static_cast<int>(cap));
      return TRANSCRIBE_ERR_BACKEND;
    }
    transcribe_log(kLogWarn,
                   "parakeet decoder: symbol budget or iteration cap reached at frame %d of %d; transcript truncated",
                   static_cast<int>(t), t_enc);
  }
  return TRANSCRIBE_OK;
}

// Decodes one chunk and continues from the caller's state and last_token. Both must be passed back
// unchanged for the next chunk, and frame_offset must be the number of frames decoded before this
// one, as it is added to the emitted frame positions.
transcribe_status decode_rnnt_stream(const ParakeetDecoder& d, const float* enc, int32_t t_chunk, int32_t dm,
                                     LstmState& state, int32_t& last_token, int32_t frame_offset, int n_threads,
                                     std::vector<EmittedToken>& out) {
  if (enc == nullptr || t_chunk <= 0 || dm <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (d.head_kind != kHeadRnnt) {
    transcribe_log(kLogError,
                   "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
                   "RNN-T");
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  if (dm != d.joint.enc_dim) {
    transcribe_log(kLogError, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", dm,
                   d.joint.enc_dim);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  DecodeCall call;
  if (auto st = setup(d, call, n_threads)) return st;
  const size_t layers = d.predictor.layers.size(), H = static_cast<size_t>(d.predictor.hidden);
  // A state that is empty or has the wrong layer count or width is taken as the start of a stream:
  // it is zero-risk to index afterwards because it is rebuilt here, and last_token goes back to
  // -1, meaning no token yet.
  bool shaped = state.h.size() == layers && state.c.size() == layers;
  for (size_t l = 0; shaped && l < layers; ++l) shaped = state.h[l].size() == H && state.c[l].size() == H;
  if (!shaped) {
    lstm_state_init(state, static_cast<int32_t>(layers), d.predictor.hidden);
    last_token = -1;
  }
  if (!project(d, call, enc, t_chunk, dm)) {
    transcribe_log(kLogError, "parakeet decoder (rnnt-stream): enc_proj graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The walk runs on a copy, so if it fails the caller's state and last token still describe the
  // position before this chunk.
  call.state_in = state;
  const int64_t cap = (int64_t{t_chunk} + 64) * 16;
  int32_t prev = last_token;
  int64_t t = 0, iters = 0;
  if (!rnnt_walk(d, call, t_chunk, frame_offset, prev, false, iters, t, out)) return TRANSCRIBE_ERR_BACKEND;
  if (t < t_chunk) {
    transcribe_log(kLogError, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
    return TRANSCRIBE_ERR_BACKEND;
  }
  // state_in is the state committed by the last emission. A predictor result still waiting in
  // state_out is dropped without loss, because the next chunk starts with a predictor run on the
  // same token and state.
  state = call.state_in;
  last_token = prev;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
