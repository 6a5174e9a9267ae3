// The language-identification session: the front end, the host inputs of
// the graph, one graph per utterance and the scores it hands back.
#include "ecapa_tdnn.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

namespace transcribe::ecapa_tdnn {
// Scores an utterance's languages by running one ggml graph over its mel frames. identify checks
// its arguments and the abort callback, hands the samples to run, and reads the logits back only
// after run succeeds, so a failed call leaves the caller's scores untouched. run lays the mel out
// frame by frame, prepares the padded input and index lists on the host, then builds, allocates,
// fills and computes the graph. The session keeps its buffers and scheduler between calls, while
// the graph context is replaced for each new graph.
const transcribe_langid_ops kLangIdOps = {&labels, &create_session, &identify};

const LangIdLabelTable* labels(const transcribe_model* model) {
  const Model* m = dynamic_cast<const Model*>(model);
  return m != nullptr ? &m->labels : nullptr;
}

transcribe_langid_session* create_session() { return new (std::nothrow) Session(); }

// Mirrors an index around the first or last frame without repeating that frame: with T = 6, -2
// gives 2 and 6 gives 4. It folds only once, so the overhang must be less than T, which run checks
// beforehand.
int64_t reflect(int64_t f, int64_t T) {
  if (f < 0) return -f;
  if (f >= T) return 2 * (T - 1) - f;
  return f;
}

// Writes each frame's kernel window as one row of K floats, M mels per tap. K may exceed kernel
// times mels: with kernel 5, 2 mels and K = 32, floats 0 to 9 hold data and 10 to 31 keep the
// zeros from assign.
void build_input_im2col(const LangIdHParams& hp, const float* frames, int64_t T, std::vector<float>& out) {
  const int64_t K = hp.im2col_width();
  const int64_t M = hp.num_mels;
  const int64_t pad = hp.padding(0);
  const int64_t d = hp.dilations[0];
  out.assign(static_cast<size_t>(T * K), 0.0f);
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t j = 0; j < hp.kernel_sizes[0]; ++j) {
      const int64_t f = reflect(t - pad + j * d, T);
      std::memcpy(&out[static_cast<size_t>(t * K + j * M)], frames + f * M, static_cast<size_t>(M) * sizeof(float));
    }
  }
}

// Lists the source frame for each padded position. T = 5 and pad = 4 give 4 3 2 1, then 0 to 4,
// then 3 2 1 0. pad must stay below T, or the list would hold indices outside the input.
void reflect_indices(int64_t T, int64_t pad, std::vector<int32_t>& out) {
  out.clear();
  out.reserve(static_cast<size_t>(T + 2 * pad));
  for (int64_t i = pad; i >= 1; --i) out.push_back(static_cast<int32_t>(i));
  for (int64_t i = 0; i < T; ++i) out.push_back(static_cast<int32_t>(i));
  for (int64_t i = T - 2; i >= T - 1 - pad; --i) out.push_back(static_cast<int32_t>(i));
}

transcribe_status run(Session& s, const Model& model, const float* pcm, int32_t n_samples) {
  const LangIdHParams& hp = model.hparams;
  const bool dumping = dump_init();
  // Only the resolved default is capped at 8; a count set on the session is used as it is.
  const int n = s.n_threads > 0 ? s.n_threads : std::min(8, resolve_n_threads(0));

  const int64_t mel_start = graph::now_us();
  int n_mels = 0;
  int T32 = 0;
  if (auto st = model.frontend->compute(pcm, static_cast<uint64_t>(n_samples), s.mel, &n_mels, &T32, n)) return st;
  const int64_t T = T32;
  const int64_t M = hp.num_mels;
  s.frames.resize(static_cast<size_t>(T * M));
  // The front end returns all frames of one mel bin together; im2col copies whole frames, so the
  // axes are swapped here.
  for (int64_t m = 0; m < M; ++m)
    for (int64_t t = 0; t < T; ++t) s.frames[static_cast<size_t>(t * M + m)] = s.mel[static_cast<size_t>(m * T + t)];
  s.mel_us = graph::now_us() - mel_start;
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (dumping) {
    const int64_t shape[2] = {T, M};
    dump_host_f32("fe.mel", s.frames.data(), T * M, shape, 2, "frontend");
  }
  // Runs before any buffer is sized from the padding. T = 4 with padding 4 is refused and T = 5
  // passes; the lowest failing stage is the one logged.
  for (int st = 0; st <= 3; ++st) {
    if (T <= hp.padding(st)) {
      transcribe_log(kLogError, "%s run: T=%d is too short for reflect padding %lld", kFamily, static_cast<int>(T),
                     static_cast<long long>(hp.padding(st)));
      return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;
    }
  }
  build_input_im2col(hp, s.frames.data(), T, s.im2col);
  // Stage 0 has its padding folded into im2col already, so list st - 1 serves stage st.
  for (int st = 1; st <= 3; ++st) reflect_indices(T, hp.padding(st), s.reflect_index[st - 1]);

  // The last graph's tensors live in this context. Clearing s.g with it leaves no dangling
  // pointers if a later step returns early.
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.g = LangIdGraph{};
  const GraphBudget budget = encoder_budget(hp);
  s.compute_ctx = new_graph_context(budget, nullptr);
  if (s.compute_ctx == nullptr) {
    transcribe_log(kLogError, "%s run: compute context allocation failed", kFamily);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (auto st = build_encoder(s.compute_ctx, model, T, dumping || s.keep_taps, s.g)) return st;

  // Created when absent and then reused. Its node budget comes from the hyperparameters alone, so
  // it does not vary with T.
  if (s.sched == nullptr) {
    std::vector<ggml_backend_t> backends = scheduler_backends(model.devices, quantized_weights(model.weights_ctx), n);
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                     static_cast<size_t>(budget.nodes), false, true);
    if (s.sched == nullptr) {
      transcribe_log(kLogError, "%s run: scheduler allocation failed", kFamily);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  sched_set_n_threads(s.sched, n);
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, s.g.graph, kFamily, 0, T)) {
    transcribe_log(kLogError, "%s run: graph allocation failed", kFamily);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Inputs can be written only now, because allocation is what gives these tensors their memory.
  ggml_backend_tensor_set(s.g.im2col_in, s.im2col.data(), 0, s.im2col.size() * sizeof(float));
  for (int i = 0; i < 3; ++i)
    ggml_backend_tensor_set(s.g.reflect_idx[i], s.reflect_index[i].data(), 0,
                            s.reflect_index[i].size() * sizeof(int32_t));
  int32_t chunk_ids[kRes2Scale];
  std::iota(chunk_ids, chunk_ids + kRes2Scale, 0);
  ggml_backend_tensor_set(s.g.chunk_ids, chunk_ids, 0, sizeof chunk_ids);
  const int64_t encode_start = graph::now_us();
  // This call waits for the backends, so encode_us covers the whole computation and the logits are
  // ready to read.
  const ggml_status status = ggml_backend_sched_graph_compute(s.sched, s.g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "%s run: graph compute failed (%d)", kFamily, static_cast<int>(status));
    return TRANSCRIBE_ERR_BACKEND;
  }
  s.encode_us = graph::now_us() - encode_start;
  s.n_frames = T;
  return TRANSCRIBE_OK;
}

transcribe_status identify(transcribe_langid_session* session, const float* pcm, int32_t n_samples,
                           std::vector<float>& scores) {
  Session* s = dynamic_cast<Session*>(session);
  // A null or foreign session also ends up as a null model, so one test below covers both. Zero
  // samples pass it and are left to the front end.
  const Model* model = s != nullptr ? dynamic_cast<const Model*>(s->model) : nullptr;
  if (model == nullptr || pcm == nullptr || n_samples < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (auto st = run(*s, *model, pcm, n_samples)) return st;
  const size_t n_labels = static_cast<size_t>(model->hparams.n_labels);
  scores.assign(n_labels, 0.0f);
  ggml_backend_tensor_get(s->g.logits, scores.data(), 0, n_labels * sizeof(float));
  if (dump_active()) {
    const LangIdGraph& g = s->g;
    const std::pair<const char*, ggml_tensor*> encoder[] = {
        {"enc.blk.0.out", g.blk0_out},      {"enc.blk.1.tdnn1.out", g.blk1_tdnn1}, {"enc.blk.1.res2.out", g.blk1_res2},
        {"enc.blk.1.se.out", g.blk1_se},    {"enc.blk.1.out", g.blk_out[0]},       {"enc.blk.2.out", g.blk_out[1]},
        {"enc.blk.3.out", g.blk_out[2]},    {"enc.mfa.out", g.mfa_out},            {"enc.asp.attn_logits", g.attn_logits},
        {"enc.asp.out", g.asp_out},         {"enc.emb", g.emb}};
    for (const auto& [name, t] : encoder)
      if (t != nullptr) dump_tensor(name, t, "encoder");
    dump_tensor("cls.hidden", g.cls_hidden, "classifier");
    dump_tensor("cls.logits_raw", g.logits, "classifier");
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::ecapa_tdnn
