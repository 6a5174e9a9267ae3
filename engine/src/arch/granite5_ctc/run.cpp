// The Granite CTC runs: features, the encode step on the session's
// scheduler, greedy CTC on the host into tokens, one segment and
// whitespace-normalised text; the batch hook encodes every utterance in one
// padded graph and falls back to one run each when it cannot.
#include "arch/granite5_ctc/granite5_ctc.hpp"

#include "argmax.hpp"
#include "checked_math.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace transcribe::granite5_ctc {
namespace {

// Turns PCM into text. A single run computes features into the session, encode builds and computes
// the graph on the session's scheduler, the logits are copied to the host, and decode_ctc
// collapses them into tokens and one segment. A batch computes features in parallel, pads them to
// the longest utterance and shares one encode; if that fails, each utterance goes through the
// single path. The session's features must be filled before encode, and graph tensors stay valid
// only until the next encode on that session.
constexpr size_t kComputeContextBytes = 16u * 1024u * 1024u;
constexpr int kAllocSite = 300;

// Both entry points test this first, because later code dereferences the optional front end and
// needs at least one backend without asking again.
bool model_ready(const Granite5CtcModel* m) { return m != nullptr && !m->devices.backends.empty() && m->frontend; }

// Multiplies in 64 bits before dividing: 24000 samples at 16000 Hz give 1500 ms, where dividing
// first would give 1000.
int64_t duration_ms(int64_t n_samples, int32_t sample_rate) {
  return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

// The byte count comes from the vector, so the caller must build it with the tensor's own element
// count. Null stands for an input the graph does not have.
void upload(ggml_tensor* t, const std::vector<float>& v) {
  if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// The lengths of a group: the batch's lengths halved once for every
// halving that led from T down to the group's length.
std::vector<int32_t> group_lengths(const Granite5CtcHparams& hp, int32_t T, const std::vector<int32_t>& lengths,
                                   int32_t B, int32_t L) {
  // An empty list means an unpadded run, so every utterance has the full length L of the group.
  if (lengths.empty()) return std::vector<int32_t>(static_cast<size_t>(B), L);
  std::vector<int32_t> out = lengths;
  int32_t cur = T;
  // Replays the subsampling layers in order until the padded length reaches L. With T = 100, L =
  // 25 and lengths 100 and 61, two halvings give 50 and 30, then 25 and 15.
  for (int32_t l = 0; l < hp.n_layers && cur > L; ++l) {
    if (!hp.subsamples_at(l)) continue;
    cur /= 2;
    // Rounds down just as the padded length does, so an utterance never becomes longer than its
    // group. A length of 1 becomes 0, a case decode_item has to handle for the final lengths.
    for (int32_t& v : out) v /= 2;
  }
  return out;
}

}  // namespace

// Expects s.features to hold T rows of input_dim floats for each utterance, already padded. Empty
// lengths mean a single utterance without padding. The graph is written to out even when building
// it fails, which lets transcribe_one read its collapsed flag after an error.
transcribe_status encode(Granite5CtcSession& s, const Granite5CtcModel& m, int32_t T,
                         const std::vector<int32_t>& lengths, Granite5CtcEncoderGraph& out) {
  const Granite5CtcHparams& hp = m.hparams;
  // The previous graph and its tensors live in this context, so any graph object kept from an
  // earlier encode is invalid from here on.
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  s.compute_ctx = new_graph_context(encoder_budget(hp.n_layers, kComputeContextBytes), nullptr);
  if (s.compute_ctx == nullptr) {
    transcribe_log(kLogError, "granite5_ctc: compute context allocation failed — out of memory. Split long audio into "
                              "shorter segments, or use a smaller batch.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  out = build_encoder_graph(s.compute_ctx, m.weights, hp, T, lengths);
  if (out.graph == nullptr || out.out == nullptr || out.ctc_logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Created on the first encode and reused afterwards. Its size depends only on the layer count,
  // which does not change for a model, so later audio lengths need no new scheduler.
  if (s.sched == nullptr) {
    std::vector<ggml_backend_t> backends = scheduler_backends(m.devices, quantized_weights(m.weight_ctx), s.n_threads);
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                     static_cast<size_t>(encoder_sched_size(hp.n_layers)), false, true);
    if (s.sched == nullptr) {
      transcribe_log(kLogError, "granite5_ctc: ggml_backend_sched_new failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  // Drops the assignments of the previous graph, whose tensors went away with the old context,
  // before the new graph is allocated.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, out.graph, kFamily, kAllocSite, T)) {
    transcribe_log(kLogError, "granite5_ctc: encoder graph allocation failed — out of memory. Split long audio into "
                              "shorter segments, or use a smaller batch.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Inputs can be written only now, since graph tensors have no memory until the allocation above
  // succeeds.
  upload(out.mel_in, s.features);
  const std::vector<int32_t> rows = position_rows(hp.context_size, hp.max_pos_emb);
  ggml_backend_tensor_set(out.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
  // Each group stands for one sequence length within the encoder, so its masks are built from
  // utterance lengths halved as often as the frames were.
  for (const Granite5CtcLengthGroup& G : out.groups) {
    const std::vector<int32_t> len = group_lengths(hp, T, lengths, out.B, G.L);
    upload(G.pad_mask, pad_mask(hp.context_size, G.L, len));
    // Graph memory is reused and not cleared, so even a block of zeros has to be written
    // explicitly on each run.
    if (G.zero_pad != nullptr) upload(G.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(G.zero_pad)), 0.0f));
    if (G.frame_mask != nullptr) upload(G.frame_mask, frame_mask(G.L, len));
  }
  if (dump_active()) dump_tensor("mel.in", out.mel_in, "encoder");
  // Set on every run because the scheduler is kept while the session's thread count may differ
  // from the one it was created with.
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t start = graph::now_us();
  const ggml_status status = ggml_backend_sched_graph_compute(s.sched, out.graph);
  // Covers the compute call alone; building, allocating and uploading are left out of the figure.
  s.encode_us = graph::now_us() - start;
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "granite5_ctc: graph_compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (dump_active())
    for (const auto& [name, t] : out.taps) dump_tensor(name.c_str(), t, "encoder");
  return TRANSCRIBE_OK;
}

// Takes the best class of each frame, drops blanks and merges direct repeats. With blank 0, the
// frames 5 5 0 5 7 give 5, 5, 7 at frames 0, 3 and 4, as the blank separates the two fives. prev
// starts at -1, which is no class index, so the first frame can always emit.
void greedy_ctc(const float* logits, int n_frames, int V, int32_t blank_id, std::vector<CtcTokenHit>& hits) {
  hits.clear();
  if (logits == nullptr || n_frames <= 0 || V <= 0) return;
  int32_t prev = -1;
  for (int t = 0; t < n_frames; ++t) {
    const float* z = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
    const int32_t a = argmax_f32(z, V);
    if (a != prev && a != blank_id) {
      double sum = 0.0;
      // The softmax probability of the winner, written as 1 / sum of exp(z[j] - z[a]). The
      // exponents are at most 0, so exp cannot overflow, and the winner itself adds 1. Logits 2
      // and 0 give 1 / (1 + 0.135) = 0.88. If a NaN reaches the sum, the comparison below fails
      // and the probability becomes 0.
      for (int j = 0; j < V; ++j) sum += std::exp(static_cast<double>(z[j] - z[a]));
      hits.push_back({a, sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f, t});
    }
    // Updated on blank frames too; otherwise a token repeated after a blank would be swallowed as
    // a duplicate.
    prev = a;
  }
}

// Turns runs of space, tab, newline and carriage return into one space and trims both ends. It
// compares single bytes with ASCII values, so multi-byte UTF-8 characters pass through unchanged.
void collapse_whitespace(std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (char ch : text) {
    const bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
    if (space) {
      pending = true;
      continue;
    }
    // The space is written only when another character follows, which drops trailing blanks, and
    // only after some output, which drops leading ones: "  a \n b " becomes "a b".
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out.push_back(ch);
  }
  text = std::move(out);
}

// Replaces everything in the session's current result. Tokens point at segment 0, which exists
// whenever there is a token, and carry word index -1 because no words are produced.
void build_result(transcribe_session& s, const Tokenizer& tok, const Granite5CtcHparams& /*hp*/,
                  const std::vector<CtcTokenHit>& hits, int64_t duration) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  std::vector<int32_t> ids;
  ids.reserve(hits.size());
  for (const CtcTokenHit& hit : hits) {
    ResultToken token;
    token.id = hit.id;
    token.text = tok.decode(&hit.id, 1);
    token.p = hit.p;
    token.seg_index = 0;
    token.word_index = -1;
    s.tokens.push_back(std::move(token));
    ids.push_back(hit.id);
  }
  // Set before the early return, so audio in which only blanks win is a valid result with empty
  // text and no segment.
  s.valid = 1;
  s.timestamp_kind = 0;
  if (ids.empty()) return;
  // Decodes all ids in one call instead of joining the token texts, and keeps this form as
  // raw_text before whitespace is collapsed.
  s.raw_text = tok.decode(ids.data(), static_cast<int>(ids.size()));
  s.text = s.raw_text;
  collapse_whitespace(s.text);
  ResultSegment seg;
  seg.text = s.text;
  seg.t0_ms = 0;
  // The segment spans the whole clip; the frame stored with each hit is not used for timing.
  seg.t1_ms = std::max<int64_t>(duration, 0);
  seg.first_token = 0;
  seg.n_tokens = static_cast<int32_t>(s.tokens.size());
  s.segments.push_back(std::move(seg));
}

// A batch_index of -1 marks a single run. In a batch it only extends the dump name, so utterance 3
// is written as dec.ctc_logits.b3.
void decode_ctc(Granite5CtcSession& s, const Granite5CtcModel& m, const float* logits, int n_frames, int V,
                int64_t duration, int batch_index) {
  if (dump_active() && logits != nullptr && n_frames > 0) {
    std::string name = "dec.ctc_logits";
    if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
    const int64_t shape[2] = {n_frames, V};
    dump_host_f32(name.c_str(), logits, int64_t{n_frames} * V, shape, 2, "decoder.ctc_logits");
  }
  const int64_t start = graph::now_us();
  std::vector<CtcTokenHit> hits;
  greedy_ctc(logits, n_frames, V, m.hparams.blank_id, hits);
  build_result(s, m.tokenizer_, m.hparams, hits, duration);
  s.decode_us = graph::now_us() - start;
}

transcribe_status transcribe_one(Granite5CtcSession& s, const Granite5CtcModel& m, const float* pcm,
                                 int32_t n_samples) {
  const Granite5CtcHparams& hp = m.hparams;
  const int64_t start = graph::now_us();
  int32_t E = 0;
  if (auto st = compute_features(*m.frontend, hp, pcm, n_samples, s.n_threads, s.features, &E)) {
    transcribe_log(kLogError,
                   "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an "
                   "encoder frame.",
                   n_samples, static_cast<double>(n_samples) / std::max(1, hp.sample_rate));
    return st;
  }
  s.mel_us = graph::now_us() - start;
  Granite5CtcEncoderGraph g;
  if (auto st = encode(s, m, E, {}, g)) {
    // A sequence that halves away to nothing is audio that is too short,
    // not a broken model file.
    if (g.collapsed) return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;
    return st;
  }
  // The class dimension comes first, so the V scores of a frame lie side by side in the copy,
  // which is the stride greedy_ctc relies on.
  const int64_t V = g.ctc_logits->ne[0], frames = g.ctc_logits->ne[1];
  s.logits.resize(static_cast<size_t>(V * frames));
  ggml_backend_tensor_get(g.ctc_logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
  decode_ctc(s, m, s.logits.data(), static_cast<int>(frames), static_cast<int>(V), duration_ms(n_samples, hp.sample_rate),
             -1);
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params: no option changes a run*/) {
  auto* s = dynamic_cast<Granite5CtcSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const Granite5CtcModel*>(s->model) : nullptr;
  if (s == nullptr || pcm == nullptr || n_samples <= 0 || !model_ready(m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  return transcribe_one(*s, *m, pcm, n_samples);
}

namespace {

// State shared by the steps of one batch call. The session, model and PCM pointers are borrowed
// from the caller; features and frames hold one entry per utterance, and graph is filled by encode
// for decode_item to read.
struct Batch {
  Granite5CtcSession& session;
  const Granite5CtcModel& model;
  const float* const* pcm;
  const int32_t* n_samples;
  int32_t count;
  int per_worker;
  std::vector<std::vector<float>> features;
  std::vector<int32_t> frames;
  Granite5CtcEncoderGraph graph;
};

// Runs on worker threads. Each call writes only its own entries of vectors sized beforehand, so no
// lock is needed. One false result sends the whole batch to one_by_one, where the failing
// utterance gets its own status.
bool features_item(Batch& b, int i) {
  const float* pcm = b.pcm[i];
  const int32_t n = b.n_samples[i];
  if (pcm == nullptr || n <= 0) return false;
  int32_t E = 0;
  if (compute_features(*b.model.frontend, b.model.hparams, pcm, n, b.per_worker, b.features[static_cast<size_t>(i)],
                       &E) != TRANSCRIBE_OK ||
      E <= 0)
    return false;
  b.frames[static_cast<size_t>(i)] = E;
  return true;
}

transcribe_status decode_item(Batch& b, int i, const float* slice) {
  const Granite5CtcHparams& hp = b.model.hparams;
  const int32_t own = b.graph.final_lengths.size() > static_cast<size_t>(i) ? b.graph.final_lengths[static_cast<size_t>(i)]
                                                                            : b.graph.T_out;
  // An utterance that halved away to nothing while the longer ones kept
  // frames is too short on its own, as its single run would say.
  if (own < 1) {
    // The session still holds the previous utterance's text at this point, which must not be
    // reported along with this error.
    b.session.clear_result();
    return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;
  }
  // Decodes only the utterance's own frames, since those after them come from padding, and never
  // more than the slice holds.
  decode_ctc(b.session, b.model, slice, std::min(b.graph.T_out, own), hp.output_dim,
             duration_ms(b.n_samples[i], hp.sample_rate), i);
  return TRANSCRIBE_OK;
}

// One run per utterance, in order; each result carries its own status.
transcribe_status one_by_one(Batch& b) {
  Granite5CtcSession& s = b.session;
  const Granite5CtcModel& m = b.model;
  for (int32_t i = 0; i < b.count; ++i) {
    // Polled before each utterance. On abort the results already pushed stay in the session and
    // the remaining utterances get none.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
      s.aborted = 1;
      return TRANSCRIBE_ERR_ABORTED;
    }
    UtteranceResult result;
    if (b.pcm[i] != nullptr && b.n_samples[i] > 0) {
      s.clear_result();
      transcribe_status st = TRANSCRIBE_OK;
      if (!model_ready(&m)) st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      else if (s.check_abort()) st = TRANSCRIBE_ERR_ABORTED;
      else {
        dump_init();
        st = transcribe_one(s, m, b.pcm[i], b.n_samples[i]);
      }
      // Stores a failure like a success, so one bad utterance does not stop those after it.
      session_copy_result(s, result, st);
    } else {
      // Invalid input still gets an entry, which keeps the results in step with the order of the
      // inputs.
      result.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    s.batch_results.push_back(std::move(result));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* /*params: no option changes a run*/) {
  auto* s = dynamic_cast<Granite5CtcSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const Granite5CtcModel*>(s->model) : nullptr;
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || count <= 0 || !model_ready(m))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  const int t = s->n_threads >= 1 ? s->n_threads : resolve_n_threads(8);
  const int workers = std::max(1, std::min(t, static_cast<int>(count)));
  // Splits the threads between utterances and the work inside each one: 8 threads for 3 utterances
  // give 3 workers with 2 threads each, while 20 utterances give 8 workers with 1.
  Batch b{*s, *m, pcm, n_samples, count, std::max(1, t / workers), {}, {}, {}};
  b.features.resize(static_cast<size_t>(count));
  b.frames.assign(static_cast<size_t>(count), 0);
  const int64_t start = graph::now_us();
  const bool all = parallel_for(count, workers, [&b](int i) { return features_item(b, i); });
  const int64_t features_us = graph::now_us() - start;
  if (!all) return one_by_one(b);

  const Granite5CtcHparams& hp = m->hparams;
  const int32_t T = *std::max_element(b.frames.begin(), b.frames.end());
  const size_t row = static_cast<size_t>(hp.input_dim);
  // Frames times row width stays below 2^62 and fits in 64 bits, so only the multiplication by the
  // count needs checking. On overflow the utterances run singly.
  const auto total = checked_mul(uint64_t{static_cast<uint32_t>(count)}, uint64_t{static_cast<uint32_t>(T)} * row);
  if (!total) return one_by_one(b);
  // Zero-filled, so the rows after a shorter utterance's own frames hold zeros instead of values
  // from an earlier run.
  s->features.assign(static_cast<size_t>(*total), 0.0f);
  for (int32_t i = 0; i < count; ++i) {
    const std::vector<float>& f = b.features[static_cast<size_t>(i)];
    // Utterance i starts at i * T * row floats: with T = 100 and 320 features, utterance 2 begins
    // at 64000.
    std::memcpy(s->features.data() + static_cast<size_t>(i) * static_cast<size_t>(T) * row, f.data(),
                f.size() * sizeof(float));
  }
  // Any encode failure, such as the padded graph not fitting in memory, leads to single runs,
  // whose graphs are smaller. The results are emptied first so that the fallback starts again from
  // utterance 0.
  if (encode(*s, *m, T, b.frames, b.graph) != TRANSCRIBE_OK) {
    s->batch_results.clear();
    return one_by_one(b);
  }
  const int64_t V = b.graph.ctc_logits->ne[0], T_out = b.graph.ctc_logits->ne[1];
  s->logits.resize(static_cast<size_t>(V * T_out * count));
  ggml_backend_tensor_get(b.graph.ctc_logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  // Each utterance's slice is V * T_out floats, padding included; decode_item cuts it down to the
  // real length.
  return s->decode_batch_outputs(count, s->logits.data(), V * T_out, s->encode_us, features_us,
                                 [&b](int i, const float* slice) { return decode_item(b, i, slice); });
}

}  // namespace transcribe::granite5_ctc
