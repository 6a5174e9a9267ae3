// GigaAM decoding on the host over the f32 copies of the head: the CTC
// head with greedy collapse, or greedy transducer decoding with a stacked
// LSTM predictor and a ReLU joint; one token record per emitted token on
// the 40 ms grid of the encoder frames.
#include "arch/gigaam/gigaam.hpp"

#include "argmax.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace transcribe::gigaam {
namespace {

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// f32 dot product in eight interleaved partial sums, so that the compiler
// can keep them in one vector register.
float dot(const float* a, const float* b, int n) {
  // An n that is no multiple of eight leaves a tail for the last loop: with n = 19 the lanes take
  // elements 0 to 15 and elements 16 to 18 are added one by one.
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= n; j += 8)
    for (int k = 0; k < 8; ++k) lanes[k] += a[j + k] * b[j + k];
  // The lanes are joined in a fixed pairwise order. Float addition is not associative, so another
  // order can change the last bits of a score and with them a near tie between tokens.
  float acc = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; j < n; ++j) acc += a[j] * b[j];
  return acc;
}

void dump_rows(const char* name, const float* data, int64_t rows, int64_t cols, const char* stage) {
  const int64_t shape[2] = {rows, cols};
  dump_host_f32(name, data, rows * cols, shape, 2, stage);
}

}  // namespace

// The matrix is row-major, with cols values per row, and a null bias counts as zero. out must not
// overlap x, because x is read again for each later row.
void matvec(const float* w, const float* bias, const float* x, int rows, int cols, float* out) {
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<size_t>(r) * static_cast<size_t>(cols);
    out[r] = (bias != nullptr ? bias[r] : 0.0f) + dot(row, x, cols);
  }
}

// One LSTM step for one layer. The weight matrices hold 4 * H rows in the gate order input,
// forget, cell, output, and x has H values like the hidden state. gates is scratch space for 4 * H
// floats. The new state goes to h_out and c_out, so a caller that passes separate buffers can
// still drop the step.
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
               int H, float* h_out, float* c_out, float* gates) {
  const int G = 4 * H;
  matvec(wx, bias, x, G, H, gates);
  for (int r = 0; r < G; ++r) {
    // The recurrent product joins the same sums without a bias of its own; bias already went in
    // with the input product.
    gates[r] += dot(wh + static_cast<size_t>(r) * static_cast<size_t>(H), h, H);
  }
  for (int j = 0; j < H; ++j) {
    const float i = sigmoid(gates[j]), f = sigmoid(gates[H + j]), g = std::tanh(gates[2 * H + j]),
                o = sigmoid(gates[3 * H + j]);
    c_out[j] = i * g + f * c[j];
    h_out[j] = o * std::tanh(c_out[j]);
  }
}

// Scores one encoder frame against one predictor output and returns the best class. enc_proj is
// the frame after the encoder projection, J values long. The three vectors are the caller's
// scratch, so repeated calls with the same sizes need no new allocation.
int32_t joint_step(const GigaamHostHead& head, const float* enc_proj, const float* pred_out, int H, int J, int V,
                   std::vector<float>& pred_proj, std::vector<float>& z, std::vector<float>& logits) {
  pred_proj.resize(static_cast<size_t>(J));
  z.resize(static_cast<size_t>(J));
  logits.resize(static_cast<size_t>(V));
  matvec(head.joint_pred_w.data(), head.joint_pred_b.data(), pred_out, J, H, pred_proj.data());
  for (int j = 0; j < J; ++j) z[static_cast<size_t>(j)] = std::max(enc_proj[j] + pred_proj[static_cast<size_t>(j)], 0.0f);
  matvec(head.joint_out_w.data(), head.joint_out_b.data(), z.data(), V, J, logits.data());
  return argmax_f32(logits.data(), V);
}

// The same joint as joint_step for n consecutive frames that share one predictor output, which is
// therefore projected once. It keeps just the running maximum instead of a logits vector and
// writes one class per frame to best, which needs room for n entries.
void joint_block(const GigaamHostHead& head, const float* enc_proj, int n, const float* pred_out, int H, int J,
                 int V, std::vector<float>& pred_proj, std::vector<float>& z, int32_t* best) {
  pred_proj.resize(static_cast<size_t>(J));
  z.resize(static_cast<size_t>(J));
  matvec(head.joint_pred_w.data(), head.joint_pred_b.data(), pred_out, J, H, pred_proj.data());
  for (int f = 0; f < n; ++f) {
    const float* p = enc_proj + static_cast<size_t>(f) * static_cast<size_t>(J);
    for (int j = 0; j < J; ++j) z[static_cast<size_t>(j)] = std::max(p[j] + pred_proj[static_cast<size_t>(j)], 0.0f);
    int32_t k = 0;
    float top = 0.0f;
    for (int v = 0; v < V; ++v) {
      const float acc = dot(head.joint_out_w.data() + static_cast<size_t>(v) * static_cast<size_t>(J), z.data(), J) +
                        head.joint_out_b[static_cast<size_t>(v)];
      // The first class seeds the maximum, so rows with negative scores throughout still work. The
      // strict comparison gives a tie to the lowest class index.
      if (v == 0 || acc > top) {
        top = acc;
        k = v;
      }
    }
    best[f] = k;
  }
}

// Scores each frame over C classes, the last of which is the blank, then collapses the per-frame
// winners. ids and at run in parallel: at[i] is the encoder frame where ids[i] first won. Both are
// cleared before the checks, so an error leaves them empty.
transcribe_status ctc_head(const GigaamHostHead& head, const GigaamHParams& hp, const float* rows, int32_t frames,
                           std::vector<int32_t>& ids, std::vector<int32_t>& at) {
  ids.clear();
  at.clear();
  const int d = static_cast<int>(hp.d_model), C = static_cast<int>(hp.head_num_classes);
  if (rows == nullptr || frames <= 0 || d <= 0 || C <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // matvec has no bounds checks, so the sizes have to match before the first product.
  if (head.ctc_w.size() != static_cast<size_t>(d) * static_cast<size_t>(C) || head.ctc_b.size() != static_cast<size_t>(C)) {
    transcribe_log(kLogError,
                   "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                   head.ctc_w.size(), d * C, head.ctc_b.size(), C);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<float> logits(static_cast<size_t>(frames) * static_cast<size_t>(C));
  for (int32_t t = 0; t < frames; ++t)
    matvec(head.ctc_w.data(), head.ctc_b.data(), rows + static_cast<size_t>(t) * static_cast<size_t>(d), C, d,
           logits.data() + static_cast<size_t>(t) * static_cast<size_t>(C));
  const bool dumping = dump_active();
  // The raw scores must be dumped here, since the loop below normalises them in place.
  if (dumping) dump_rows("ctc.logits.raw", logits.data(), frames, C, "decoder.ctc.logits_raw");
  for (int32_t t = 0; t < frames; ++t) {
    float* row = logits.data() + static_cast<size_t>(t) * static_cast<size_t>(C);
    // Taking out the maximum first makes the largest exponent 0, so the sum is at least 1 and
    // cannot overflow. For a row of 1000 and 1000 the sum is 2, lse is about 1000.693 and both
    // entries become about -0.693.
    const float m = *std::max_element(row, row + C);
    double sum = 0.0;
    for (int c = 0; c < C; ++c) sum += std::exp(static_cast<double>(row[c] - m));
    const float lse = static_cast<float>(std::log(sum)) + m;
    for (int c = 0; c < C; ++c) row[c] -= lse;
  }
  if (dumping) dump_rows("ctc.log_probs", logits.data(), frames, C, "decoder.ctc.log_probs");
  // No class has index -1, so a non-blank winner in the first frame is emitted.
  int32_t prev = -1;
  for (int32_t t = 0; t < frames; ++t) {
    const int32_t k = argmax_f32(logits.data() + static_cast<size_t>(t) * static_cast<size_t>(C), C);
    // Runs of one class give one token, and a blank between two runs separates them. With blank 4,
    // the winners 2 2 4 2 3 give ids 2 2 3 at frames 0, 3 and 4.
    if (k != prev && k != C - 1) {
      ids.push_back(k);
      at.push_back(t);
    }
    // Blanks are stored too; without that, a token repeated after a blank would be swallowed.
    prev = k;
  }
  return TRANSCRIBE_OK;
}

// Greedy transducer search. The predictor runs from the committed state into a candidate state,
// and an emitted token turns the candidate into the committed one. Blanks change neither, which
// lets a whole block of frames be scored against one predictor output. ids and at have the same
// meaning as in ctc_head.
transcribe_status rnnt_greedy(const GigaamHostHead& head, const GigaamHParams& hp, const float* rows,
                              int32_t frames, int32_t max_symbols, std::vector<int32_t>& ids,
                              std::vector<int32_t>& at, GigaamTrace* trace) {
  ids.clear();
  at.clear();
  const int d = static_cast<int>(hp.d_model), H = static_cast<int>(hp.pred_hidden),
            J = static_cast<int>(hp.joint_hidden), V = static_cast<int>(hp.joint_num_classes);
  const size_t L = head.lstm_wx.size();
  const auto sz = [](int a, int b) { return static_cast<size_t>(a) * static_cast<size_t>(b); };
  bool shapes = rows != nullptr && frames > 0 && d > 0 && H > 0 && J > 0 && V > 0 && L >= 1 &&
                head.lstm_wh.size() == L && head.lstm_bias.size() == L && head.pred_embed.size() == sz(V, H) &&
                head.joint_enc_w.size() == sz(J, d) && head.joint_enc_b.size() == sz(J, 1) &&
                head.joint_pred_w.size() == sz(J, H) && head.joint_pred_b.size() == sz(J, 1) &&
                head.joint_out_w.size() == sz(V, J) && head.joint_out_b.size() == sz(V, 1);
  // The loop starts only if the earlier checks held, so lstm_wh and lstm_bias are known to have L
  // entries before they are indexed.
  for (size_t l = 0; shapes && l < L; ++l)
    shapes = head.lstm_wx[l].size() == sz(4 * H, H) && head.lstm_wh[l].size() == sz(4 * H, H) &&
             head.lstm_bias[l].size() == sz(4 * H, 1);
  if (!shapes) {
    transcribe_log(kLogError, "gigaam decoder (rnnt): host head shape mismatch");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int blank = V - 1;
  // The encoder projection does not depend on the predictor, so it is done once per frame up front
  // and reused for every symbol tried there.
  std::vector<float> P(sz(frames, J));
  for (int32_t t = 0; t < frames; ++t)
    matvec(head.joint_enc_w.data(), head.joint_enc_b.data(), rows + sz(t, d), J, d, P.data() + sz(t, J));
  // Committed state per layer, and the candidate state of the last step.
  std::vector<std::vector<float>> h(L, std::vector<float>(static_cast<size_t>(H), 0.0f)), c = h, hn = h, cn = h;
  std::vector<float> gates(sz(4, H)), zero(static_cast<size_t>(H), 0.0f), pred_proj, z, logits;
  int32_t last = -1;
  // Reads h and c but writes hn and cn, so a second call without an emit in between gives the same
  // result. Each layer above the first takes the candidate output of the layer below as its input.
  auto predict = [&]() {
    // Before the first token there is no embedding to look up, and a zero vector stands in.
    const float* x = last < 0 ? zero.data() : head.pred_embed.data() + sz(last, H);
    for (size_t l = 0; l < L; ++l) {
      lstm_step(x, h[l].data(), c[l].data(), head.lstm_wx[l].data(), head.lstm_wh[l].data(), head.lstm_bias[l].data(),
                H, hn[l].data(), cn[l].data(), gates.data());
      x = hn[l].data();
    }
    if (trace != nullptr) ++trace->lstm_calls;
  };
  // Needs the candidate state from which k was chosen, so it must run before the next predict
  // overwrites hn and cn.
  auto emit = [&](int32_t k, int32_t t) {
    ids.push_back(k);
    at.push_back(t);
    last = k;
    h = hn;
    c = cn;
  };
  int32_t best[kBlankBlock];
  bool need_pred = true;
  int32_t t = 0;
  while (t < frames) {
    if (need_pred) {
      predict();
      need_pred = false;
    }
    const int n = std::min<int32_t>(kBlankBlock, frames - t);
    if (trace != nullptr) trace->joint_blocks.push_back(t);
    joint_block(head, P.data() + sz(t, J), n, hn[L - 1].data(), H, J, V, pred_proj, z, best);
    int i = 0;
    while (i < n && best[i] == blank) ++i;
    if (i == n) {
      // The predictor output remains valid over an all-blank block: need_pred stays false and the
      // next block reuses it.
      t += n;
      continue;
    }
    // Winners behind the first non-blank are discarded, as they were scored with a predictor
    // output that this emission makes stale. If a block at t = 16 has its first non-blank at i =
    // 2, the token lands on frame 18 and the search resumes at frame 19.
    t += i;
    emit(best[i], t);
    // The token found by the block counts towards the limit: with max_symbols 3 the loop adds at
    // most two more. A limit below 1 means no limit.
    int count = 1;
    bool stopped_by_blank = false;
    while (max_symbols < 1 || count < max_symbols) {
      predict();
      const int32_t k = joint_step(head, P.data() + sz(t, J), hn[L - 1].data(), H, J, V, pred_proj, z, logits);
      if (k == blank) {
        stopped_by_blank = true;
        break;
      }
      emit(k, t);
      ++count;
    }
    // After a blank the candidate output is the committed state's output;
    // after the symbol limit it was never computed from the last emission.
    need_pred = !stopped_by_blank;
    t += 1;
  }
  return TRANSCRIBE_OK;
}

// Runs the head the model has and fills the session's result. If the head fails, it returns before
// text, tokens and the valid flag are touched. batch_index affects nothing but the dump name,
// where a negative value adds no suffix.
transcribe_status decode(GigaamSession& s, const GigaamModel& m, const float* rows, int32_t frames, int32_t width,
                         int32_t batch_index) {
  const int64_t start = graph::now_us();
  if (dump_active() && rows != nullptr && frames > 0) {
    std::string name = "dec.enc_out";
    if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
    dump_rows(name.c_str(), rows, frames, width, "decoder.enc_out");
  }
  std::vector<int32_t> ids, at;
  const transcribe_status st =
      m.hparams.head == HeadKind::kCtc
          ? ctc_head(m.head, m.hparams, rows, frames, ids, at)
          : rnnt_greedy(m.head, m.hparams, rows, frames, kMaxSymbolsPerFrame, ids, at, s.trace);
  if (st != TRANSCRIBE_OK) return st;
  s.decode_us = graph::now_us() - start;
  const std::string decoded = m.tokenizer_.decode(ids.data(), static_cast<int>(ids.size()));
  s.raw_text = decoded;
  // At most one leading space is removed, and raw_text keeps it.
  s.text = !decoded.empty() && decoded.front() == ' ' ? decoded.substr(1) : decoded;
  s.valid = 1;
  s.timestamp_kind = 4;
  s.tokens.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    ResultToken tok;
    tok.id = ids[i];
    tok.text = m.tokenizer_.piece(ids[i]);
    // Neither head hands back a score, so the probability is a constant zero.
    tok.p = 0.0f;
    // Tokens emitted on the same frame get identical times. On a 40 ms grid, frame 5 gives 200 to
    // 240 ms.
    tok.t0_ms = int64_t{kFrameMs} * at[i];
    tok.t1_ms = tok.t0_ms + kFrameMs;
    tok.seg_index = 0;
    tok.word_index = -1;
    s.tokens.push_back(std::move(tok));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
