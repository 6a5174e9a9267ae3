// The DIARIZE role of a Sortformer model: its operation table, the session,
// the forward pass over the streaming inference and the whole-recording
// forward that only writes debugging dumps.
#include "arch/sortformer/sortformer.hpp"

#include "c_interface.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace transcribe::sortformer {
namespace {

// What a call without frames passes as its features.
constexpr float kNoFeatures = 0.0f;

// A positive count set on the session wins; otherwise the resolved default applies, capped at 8.
int thread_count(const SessionCore& s) { return s.n_threads > 0 ? s.n_threads : std::min(8, resolve_n_threads(0)); }

}  // namespace

// Filled by position, so the order must match the fields of transcribe_diarize_ops.
const transcribe_diarize_ops kDiarizeOps = {&max_speakers, &create_session, &check_params, &diarize};

SortformerSession::~SortformerSession() = default;

// The cast yields null for a null pointer as well as for a model of another family, and both
// report 0 speakers.
int32_t max_speakers(const transcribe_model* model) {
  const auto* m = dynamic_cast<const SortformerModel*>(model);
  return m != nullptr ? m->net.hparams.max_speakers : 0;
}

transcribe_diarize_session* create_session() { return new (std::nothrow) SortformerSession(); }

// Absent params or an absent extension is valid and means preset 0. The header check comes before
// the cast because latency_preset may only be read from a record with the right tag and size.
transcribe_status check_params(const transcribe_run_params* params) {
  const void* ext = params != nullptr ? params->family : nullptr;
  if (auto st = ext_struct_check(ext, kExtTag, kExtSize)) return st;
  if (ext == nullptr) return TRANSCRIBE_OK;
  const int32_t preset = static_cast<const transcribe_sortformer_diarize_ext*>(ext)->latency_preset;
  return preset >= 0 && preset <= 3 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

// Builds the scheduler on first use and keeps it in the session, so later runs and both forward
// paths share one. The thread count passed here is the one in force at that first call.
transcribe_status ensure_scheduler(SortformerSession& s, const SortformerModel& model) {
  if (s.sched != nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_backend_t> backends =
      scheduler_backends(model.devices, quantized_weights(model.weights_ctx), thread_count(s));
  if (backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                   static_cast<size_t>(sched_size(model.net.hparams)), false, true);
  return s.sched != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

// Runs the streaming inference over s.features, which diarize must have filled, and copies the
// probabilities from the stream cache to `out`. On failure `out` is left untouched.
transcribe_status forward(SortformerSession& s, const SortformerModel& model, int32_t n_mels, int32_t n_frames,
                          double frame_ms, int32_t latency_preset, DiarizationOutput& out) {
  const SortformerNet& net = model.net;
  SortformerStreamParams params;
  sortformer_resolve_stream_params(params, net.hparams, latency_preset);
  if (auto st = ensure_scheduler(s, model)) return st;
  const int64_t start = graph::now_us();
  // An empty vector's data() may be null, so a run without frames passes the address of a dummy
  // value instead.
  if (auto st = stream_forward(s.stream, net.hparams, net.encoder, net.weights, net.head, model.backend_name.c_str(),
                               s.sched, thread_count(s), params, s.features.empty() ? &kNoFeatures : s.features.data(),
                               n_mels, n_frames, &s))
    return st;
  s.encode_us = graph::now_us() - start;
  const int64_t sub = net.hparams.enc_subsampling_factor;
  const int32_t S = net.hparams.max_speakers;
  // Rounds up, since a partial group of mel frames still yields an output frame: 1001 mel frames
  // at a factor of 8 give (1001 + 7) / 8 = 126. The minimum keeps the copy below within what the
  // cache really holds, and the 64-bit sum cannot overflow.
  const int32_t frames =
      static_cast<int32_t>(std::min<int64_t>((int64_t{n_frames} + sub - 1) / sub, s.stream.cache.out_frames));
  const size_t values = static_cast<size_t>(std::max(0, frames)) * static_cast<size_t>(S);
  if (dump_active()) {
    const int64_t shape[2] = {frames, S};
    dump_host_f32("diar.probs", s.stream.cache.out_probs.data(), static_cast<int64_t>(values), shape, 2, "diarize");
  }
  out.probs.assign(s.stream.cache.out_probs.begin(), s.stream.cache.out_probs.begin() + static_cast<ptrdiff_t>(values));
  out.n_frames = std::max(0, frames);
  out.n_speakers = S;
  out.frame_ms = frame_ms;
  return TRANSCRIBE_OK;
}

// Runs encoder and head over the whole recording as one graph. Its results go only to the dumps,
// never to the caller's output. Needs n_frames above 0 and s.features already filled.
transcribe_status offline_forward(SortformerSession& s, const SortformerModel& model, int32_t n_frames) {
  const SortformerNet& net = model.net;
  // 1.
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  // The context outlives this call in the session, and the next call frees it before making a new
  // one. The budget has a floor of 16 MiB.
  s.compute_ctx = new_graph_context(chunk_graph_budget(net.hparams, size_t{16} << 20), nullptr);
  if (s.compute_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // 2.
  parakeet::EncoderGraphOptions opt;
  opt.backend_name = model.backend_name.c_str();
  opt.batch = 1;
  // Reserves room in the encoder's graph for the transformer layers, because the head is appended
  // to that same graph below.
  opt.extra_nodes = transformer_nodes(net.hparams);
  parakeet::EncoderGraph g = parakeet::build_encoder_graph(s.compute_ctx, net.weights, net.encoder, n_frames, opt);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 3.
  const int32_t T = static_cast<int32_t>(g.output->ne[1]);
  ggml_tensor* proj = nullptr;
  ggml_tensor* tf = nullptr;
  ggml_tensor* probs = build_head(s.compute_ctx, net.hparams, net.head, g.output, T, &proj, &tf);
  // Marked before allocation, so the allocator does not reuse the memory of these intermediate
  // tensors for later nodes and they can still be read after the compute.
  for (ggml_tensor* t : {g.output, proj, tf, probs}) ggml_set_output(t);
  ggml_build_forward_expand(g.graph, probs);
  // 4.
  if (auto st = ensure_scheduler(s, model)) return st;
  // The scheduler may still hold the allocation of an earlier graph, which has to be dropped
  // before this one is allocated. Input data can be set only after that, once the tensors have
  // memory.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 3, n_frames)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // 5.
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  dump_tensor("enc.mel.in", g.mel_in, "frontend");
  if (g.pos_emb_in != nullptr) {
    // Borrows the streaming state's host buffers; the row count comes from the graph's own input
    // tensor, so the table matches its size.
    rel_pos_table(s.stream.pos_table, s.stream.inv_freq, static_cast<int32_t>(g.pos_emb_in->ne[1]),
                  net.hparams.enc_d_model);
    ggml_backend_tensor_set(g.pos_emb_in, s.stream.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
  }
  // 6.
  sched_set_n_threads(s.sched, thread_count(s));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "sortformer offline forward: graph_compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // 7.
  dump_tensor("enc.fastconformer.out", g.output, "encoder");
  dump_tensor("enc.encoder_proj.out", proj, "encoder");
  dump_tensor("enc.transformer.out", tf, "encoder");
  dump_tensor("diar.preds_offline", probs, "encoder");
  return TRANSCRIBE_OK;
}

// Validates the arguments, computes mel features into the session, then hands them to the forward
// pass. When the offline dump is requested it runs first on the same features, and its failure
// ends the run.
transcribe_status diarize(transcribe_diarize_session* session, const float* pcm, int64_t n_samples,
                          const transcribe_run_params* params, DiarizationOutput& out) {
  auto* s = dynamic_cast<SortformerSession*>(session);
  const auto* model = s != nullptr ? dynamic_cast<const SortformerModel*>(s->model) : nullptr;
  // Null pcm is accepted only together with zero samples.
  if (model == nullptr || (pcm == nullptr && n_samples > 0) || n_samples < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1.
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  // 2.
  // The field is read only from a record that is what its header says.
  const void* ext = params != nullptr ? params->family : nullptr;
  if (auto st = ext_struct_check(ext, kExtTag, kExtSize)) return st;
  const int32_t preset = ext != nullptr ? static_cast<const transcribe_sortformer_diarize_ext*>(ext)->latency_preset : 0;
  // 3. - 4.
  dump_init();
  if (!model->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 5.
  int n_mels = 0, n_frames = 0;
  const int64_t mel_start = graph::now_us();
  if (n_samples == 0) {
    // No audio gives no frames (the front end refuses an empty input).
    s->features.clear();
    // n_frames stays 0 here, but the mel count must still be given to the forward pass, so it
    // comes from the model.
    n_mels = model->net.hparams.num_mels;
  } else if (auto st = model->frontend->compute(pcm, static_cast<uint64_t>(n_samples), s->features, &n_mels,
                                                &n_frames, thread_count(*s))) {
    return st;
  }
  s->mel_us = graph::now_us() - mel_start;
  // 6.
  const SortformerHParams& hp = model->net.hparams;
  // Duration of one output frame: a hop of 1280 samples at 16000 Hz gives 80 ms.
  const double frame_ms = static_cast<double>(hp.frame_hop) * 1000.0 / static_cast<double>(hp.sample_rate);
  // 7.
  if (dump_active() && std::getenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP") != nullptr && n_frames > 0)
    if (auto st = offline_forward(*s, *model, n_frames)) return st;
  // 8.
  return forward(*s, *model, n_mels, n_frames, frame_ms, preset, out);
}

}  // namespace transcribe::sortformer
