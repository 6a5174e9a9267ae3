// One MOSS recognition: fixed-length windows through the encoder, the kept
// frames of all windows through the adaptor, the prompt with its
// placeholders, a prefill in one graph or in chunks, greedy steps against
// the KV cache, and the parse into speaker segments.
#include "arch/moss/moss.hpp"

#include "argmax.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "repetition.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe::moss {
namespace {

constexpr const char* kRunTag = "moss run";

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Builds consecutive 32-bit values, used for position inputs: from 512 with count 3 gives 512,
// 513, 514. A count of 0 gives an empty vector; a negative one would turn into a huge size.
std::vector<int32_t> iota(int from, int count) {
  std::vector<int32_t> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = from + i;
  return v;
}

// The 64-bit twin of iota. Cache row indices are uploaded as 64-bit integers while positions are
// 32-bit, so the two are not interchangeable even where their values agree.
std::vector<int64_t> iota64(int from, int count) {
  std::vector<int64_t> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = from + i;
  return v;
}

// n counts elements, not bytes, and the byte size comes from T, so T must match the tensor's
// element type. The write starts at offset 0. The tensor needs backing memory, hence the callers
// upload only after the scheduler has allocated the graph.
template <class T>
void upload(ggml_tensor* t, const T* data, size_t n) {
  ggml_backend_tensor_set(t, data, 0, n * sizeof(T));
}

// The smallest power of two from 1024 up that holds n.
int64_t pow2_at_least(int64_t n) {
  int64_t k = 1024;
  while (k < n) k *= 2;
  return k;
}

// Timings of one run. While profiling is on, the scheduler holds a raw pointer to enc or dec, so
// the object must stay in place until the callback is cleared.
struct RunProfile {
  bool on = false;
  OpProfileTable enc;
  OpProfileTable dec;
  int64_t prefill_us = 0;
  int64_t input_set_us = 0;
  int64_t argmax_get_us = 0;
  // Compute time per greedy step, filled only when profiling is on. The microsecond counters above
  // add up regardless, since they cost only a clock read.
  std::vector<double> step_ms;
};

// Reads the session's accumulated times, so it must come after decode_us has been updated for the
// run. steps excludes the first token, which the prefill produced; an immediate end token
// therefore gives 0 steps.
void print_profile(const MossSession& s, const RunProfile& p, int T_prompt, int T_enc) {
  transcribe_log(kLogDebug,
                 "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
                 "encoder_use_flash=%d)",
                 ms(s.mel_us), ms(s.encode_us), ms(s.decode_us), s.decoder_use_flash != 0 ? 1 : 0,
                 s.encoder_use_flash != 0 ? 1 : 0);
  const int steps = static_cast<int>(p.step_ms.size());
  transcribe_log(kLogDebug, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", ms(p.prefill_us),
                 steps, T_prompt, T_enc);
  if (steps > 0) {
    std::vector<double> sorted = p.step_ms;
    std::sort(sorted.begin(), sorted.end());
    double total = 0.0;
    for (double t : sorted) total += t;
    // Takes the sample at the truncated rank, without interpolation. With 10 steps, p90 is 9 * 0.9
    // = 8.1, so index 8, and p99 is 8.91, also index 8; only the maximum reads index 9.
    auto q = [&](double f) { return sorted[static_cast<size_t>(static_cast<double>(steps - 1) * f)]; };
    transcribe_log(kLogDebug,
                   "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                   total, total / steps, q(0.5), q(0.9), q(0.99), sorted.back());
  }
  // With no steps the per-step figures print as 0 instead of dividing by zero.
  const double per = steps > 0 ? 1.0 / steps : 0.0;
  transcribe_log(kLogDebug,
                 "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
                 ms(p.input_set_us), ms(p.input_set_us) * per, ms(p.argmax_get_us), ms(p.argmax_get_us) * per);
  profile_report("ENCODE", &p.enc);
  profile_report("DECODE", &p.dec);
}

// Valid only after the single-graph prefill has computed and before the scheduler is reset for the
// step graph, because the tensors' memory is reused from then on. The block outputs may be null
// and are then skipped.
void dump_prefill(const MossDecoderGraph& g, int n_layers) {
  dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
  dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
  if (g.block_first_out != nullptr) dump_tensor("dec.block.0.out", g.block_first_out, "dec.block.0");
  if (g.block_last_out != nullptr) {
    char name[48];
    std::snprintf(name, sizeof name, "dec.block.%d.out", n_layers - 1);
    dump_tensor(name, g.block_last_out, "dec.block.last");
  }
  dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
  dump_tensor("dec.logits_raw", g.logits_raw, "dec.logits_raw");
}

}  // namespace

// Scheduler hook called twice per observed node. With ask set it runs before the node, and
// returning true requests that node's result, which makes the scheduler compute nodes one at a
// time. The second call comes after the node has finished, and returning true there lets the graph
// go on. One start time per table is enough because the two calls alternate. The node-by-node
// execution slows the run, so profiled totals are not those of a normal run.
bool profile_eval_callback(ggml_tensor* node, bool ask, void* user) {
  auto* table = static_cast<OpProfileTable*>(user);
  if (table == nullptr) return true;
  if (ask) {
    table->start_us = ggml_time_us();
    return true;
  }
  // A null node gets the index one past the last slot, which the range check below rejects.
  const int op = node != nullptr ? static_cast<int>(node->op) : kOpSlots;
  if (op >= 0 && op < kOpSlots) {
    table->total_us[op] += ggml_time_us() - table->start_us;
    table->count[op] += 1;
  }
  return true;
}

// Sorts slot indices rather than the table itself, so the index still names the operation when it
// is printed. Equal times keep the slot order because the sort is stable.
void profile_report(const char* label, const OpProfileTable* table) {
  if (table == nullptr) return;
  int64_t total = 0;
  for (int i = 0; i < kOpSlots; ++i) total += table->total_us[i];
  transcribe_log(kLogDebug, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", label, ms(total));
  std::vector<int> order(kOpSlots);
  for (int i = 0; i < kOpSlots; ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return table->total_us[a] > table->total_us[b]; });
  for (int op : order) {
    const int64_t t = table->total_us[op];
    // Times are in descending order, so the first empty slot means the rest are empty too.
    if (t <= 0) break;
    const double share = total > 0 ? 100.0 * static_cast<double>(t) / static_cast<double>(total) : 0.0;
    transcribe_log(kLogDebug, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld",
                   ggml_op_name(static_cast<ggml_op>(op)), ms(t), share, static_cast<long long>(table->count[op]));
  }
}

// Creates the scheduler on first use and keeps it in the session, so later calls return at once.
// Encoder, adaptor, prefill and step graphs all share it, which is why each of them resets it
// before allocating.
transcribe_status ensure_scheduler(MossSession& s, const MossModel& m) {
  if (s.sched != nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_backend_t> backends = scheduler_backends(m.devices, quantized_weights(m.weights_ctx), s.n_threads);
  // The node budget counts encoder blocks and decoder layers together, since the one scheduler
  // must hold whichever graph is built.
  const size_t layers = m.weights.enc_blocks.size() + m.weights.dec_layers.size();
  const auto nodes = static_cast<size_t>(graph_node_budget(16384, static_cast<int64_t>(layers), 64, 256));
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), nodes, false, true);
  return s.sched != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

// Spreads the packed audio rows over the prompt length. Text rows stay zero with keep 1; audio
// rows get their features with keep 0. With hidden 2, four prompt tokens and positions 1 and 3,
// feature row 0 lands at floats 2 to 3, row 1 at floats 6 to 7, and keep becomes 1, 0, 1, 0. Each
// position must lie below T_prompt, and features must hold one row per position; neither is
// checked here.
void injection_inputs(const std::vector<int32_t>& audio_positions, const std::vector<float>& features, int hidden,
                      int T_prompt, std::vector<float>& audio_dense, std::vector<float>& keep) {
  const size_t h = static_cast<size_t>(hidden);
  audio_dense.assign(static_cast<size_t>(T_prompt) * h, 0.0f);
  keep.assign(static_cast<size_t>(T_prompt), 1.0f);
  for (size_t k = 0; k < audio_positions.size(); ++k) {
    const size_t p = static_cast<size_t>(audio_positions[k]);
    std::copy_n(features.begin() + static_cast<ptrdiff_t>(k * h), h, audio_dense.begin() + static_cast<ptrdiff_t>(p * h));
    keep[p] = 0.0f;
  }
}

// Runs the windows one after another, gathers their useful frames in host memory and sends them
// through the adaptor as one sequence. features receives the packed output and T_enc its row
// count. The two time counters are added to, not overwritten, and either may be null.
transcribe_status encode(MossSession& s, const MossModel& m, const float* samples, int32_t n_samples, bool dump,
                         std::vector<float>& features, int32_t& T_enc, int64_t* mel_us, int64_t* encode_us) {
  const MossHParams& hp = m.hparams;
  const int32_t L = window_samples(hp);
  if (ensure_scheduler(s, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  // A window length below 1 would also keep the loop below from advancing.
  if (n_samples < 1 || L < 1) {
    transcribe_log(kLogError, "moss encode: bad T_trim_total=%d", 0);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t D = hp.enc_d_model;
  std::vector<float> window(static_cast<size_t>(L));
  std::vector<float> kept;
  std::vector<float> out;
  int32_t T_trim = 0;
  bool first = true;
  // The offset is 64-bit so that adding L near the top of the 32-bit range cannot overflow.
  for (int64_t b = 0; b < n_samples; b += L) {
    // Only the last window can be short: 250 samples with L = 100 give 100, 100 and 50. The token
    // count is taken from these real samples, not from the padded window.
    const int32_t real = static_cast<int32_t>(std::min<int64_t>(n_samples - b, L));
    const int32_t n_tok = audio_tokens(real, hp);
    if (n_tok < 1) {
      transcribe_log(kLogError, "moss encode: degenerate token_len for chunk (real_len=%d)", real);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Clearing the whole buffer removes the previous window's samples, so a short last window is
    // followed by silence. The frontend gets L samples each time.
    std::fill(window.begin(), window.end(), 0.0f);
    std::copy_n(samples + b, real, window.begin());
    int n_mels = 0;
    int n_frames = 0;
    const int64_t mel_start = ggml_time_us();
    const transcribe_status mst =
        m.mel_frontend->compute(window.data(), static_cast<uint64_t>(L), s.mel, &n_mels, &n_frames, s.n_threads, 0);
    if (mel_us != nullptr) *mel_us += ggml_time_us() - mel_start;
    if (mst != TRANSCRIBE_OK) {
      transcribe_log(kLogError, "moss encode: mel compute failed (%s)", transcribe_status_str(mst));
      return mst;
    }
    if (dump && first && dump_active()) {
      const int64_t shape[2] = {n_mels, n_frames};
      dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
    }
    if (new_compute_ctx(s, encoder_budget(m.weights)) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    MossEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, s.encoder_use_flash != 0);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler still holds the previous graph's allocation; it must be dropped before a
    // different graph is allocated. Inputs are uploaded only afterwards, when the tensors have
    // memory.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_graph_logged(s.sched, g.graph, kFamily, 540, n_frames)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    upload(g.mel_in, s.mel.data(), static_cast<size_t>(ggml_nelements(g.mel_in)));
    sched_set_n_threads(s.sched, s.n_threads);
    const int64_t enc_start = ggml_time_us();
    const ggml_status est = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (encode_us != nullptr) *encode_us += ggml_time_us() - enc_start;
    if (est != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "moss encode: encoder graph compute failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
    if (dump && first && dump_active()) {
      dump_tensor("enc.pos_add.out", g.pos_add_out, "enc.pos_add");
      if (g.block_first_out != nullptr) dump_tensor("enc.block.0.out", g.block_first_out, "enc.block.0");
      if (g.block_last_out != nullptr) {
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers - 1);
        dump_tensor(name, g.block_last_out, "enc.block.last");
      }
      dump_tensor("enc.ln_post.out", g.ln_post_out, "enc.ln_post");
    }
    const int32_t T_whisper = static_cast<int32_t>(g.out->ne[1]);
    // Drops the frames that come from padding. With hop 160 and merge size 4, one token covers
    // 1280 samples, so 40000 real samples give 39999 / 1280 + 1 = 32 tokens and 128 kept frames.
    // Each window thus adds a multiple of the merge size, and the joined sequence divides evenly
    // for the adaptor.
    const int32_t keep = n_tok * hp.audio_merge_size;
    // Without this check the copy below could read past the end of the encoder output.
    if (keep > T_whisper) {
      transcribe_log(kLogError, "moss encode: keep_cols=%d > T_whisper=%d", keep, T_whisper);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out.resize(static_cast<size_t>(ggml_nelements(g.out)));
    // The output is copied to the host now because the next window's graph reuses the scheduler's
    // memory.
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    kept.insert(kept.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(int64_t{keep} * D));
    T_trim += keep;
    first = false;
  }
  if (T_trim < 1 || T_trim % hp.audio_merge_size != 0) {
    transcribe_log(kLogError, "moss encode: bad T_trim_total=%d", T_trim);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (new_compute_ctx(s, adaptor_budget()) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  MossAdaptorGraph a = build_adaptor_graph(s.compute_ctx, m.weights, hp, T_trim);
  if (a.graph == nullptr || a.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, a.graph, kFamily, 600, T_trim)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  upload(a.merge_in, kept.data(), kept.size());
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t ad_start = ggml_time_us();
  const ggml_status ast = ggml_backend_sched_graph_compute(s.sched, a.graph);
  if (encode_us != nullptr) *encode_us += ggml_time_us() - ad_start;
  if (ast != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moss encode: adaptor graph compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (dump) {
    dump_tensor("enc.merge.out", a.merge_out, "enc.merge");
    dump_tensor("enc.adaptor.out", a.adaptor_out, "enc.adaptor");
  }
  // The row count comes from the adaptor graph; run builds that many placeholders and checks the
  // match before injecting.
  T_enc = a.n_out;
  features.resize(static_cast<size_t>(ggml_nelements(a.out)));
  ggml_backend_tensor_get(a.out, features.data(), 0, ggml_nbytes(a.out));
  return TRANSCRIBE_OK;
}

// Fills the KV cache piece by piece, in order, since later chunks attend to rows written by
// earlier ones. chunk must be at least 1. Only the last chunk delivers logits, as the first
// generated token follows from the end of the prompt.
transcribe_status prefill_chunked(MossSession& s, const MossModel& m, const std::vector<int32_t>& ids,
                                  const std::vector<float>& audio_dense, const std::vector<float>& keep, int chunk,
                                  std::vector<float>& logits) {
  const MossHParams& hp = m.hparams;
  const int T_prompt = static_cast<int>(ids.size());
  // Rounds up: 1100 tokens in chunks of 512 give 3 chunks of 512, 512 and 76 tokens, with past 0,
  // 512, 1024 and n_kv 512, 1024, 1100.
  const int n_chunks = (T_prompt + chunk - 1) / chunk;
  const size_t h = static_cast<size_t>(hp.dec_hidden_size);
  transcribe_log(kLogDebug, "moss prefill: %d tokens in %d chunks of %d", T_prompt, n_chunks, chunk);
  for (int j = 0; j < n_chunks; ++j) {
    const int past = j * chunk;
    const int t = std::min(T_prompt - past, chunk);
    const int n_kv = past + t;
    const bool last = j == n_chunks - 1;
    if (new_compute_ctx(s, prefill_budget(static_cast<int64_t>(m.weights.dec_layers.size()), 16)) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    MossChunkGraph g = build_decoder_chunk_graph(s.compute_ctx, m.weights, hp, s.kv, t, n_kv,
                                                 s.decoder_use_flash != 0, last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_graph_logged(s.sched, g.graph, kFamily, 673, t)) {
      transcribe_log(kLogError, "moss prefill: chunk %d/%d graph alloc failed", j + 1, n_chunks);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    upload(g.input_ids, ids.data() + past, static_cast<size_t>(t));
    // A prompt row is h floats wide here, so the offset and length are scaled by h, unlike the ids
    // and the keep mask.
    upload(g.audio_dense, audio_dense.data() + static_cast<size_t>(past) * h, static_cast<size_t>(t) * h);
    upload(g.keep_mask, keep.data() + past, static_cast<size_t>(t));
    const std::vector<int32_t> positions = iota(past, t);
    const std::vector<int64_t> rows = iota64(past, t);
    upload(g.positions, positions.data(), positions.size());
    upload(g.kv_idx, rows.data(), rows.size());
    // One mask row per token of the chunk, each n_kv wide, so that it spans the cached rows as
    // well as the chunk's own.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * static_cast<size_t>(t));
    causal_lm_prefill_mask(mask.data(), n_kv, t, past);
    upload(g.attn_mask, mask.data(), mask.size());
    sched_set_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "moss prefill: chunk %d/%d compute failed", j + 1, n_chunks);
      return TRANSCRIBE_ERR_BACKEND;
    }
    // The fill marks move only after the chunk has computed; a failure leaves them at the last
    // completed chunk.
    s.kv.n_past = s.kv.n_filled = n_kv;
    if (last) {
      if (dump_active()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      logits.resize(static_cast<size_t>(hp.dec_vocab_size));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return TRANSCRIBE_OK;
}

// Order matters throughout: the audio is encoded first because its row count sets the prompt
// length, the prompt length sets the token limit and cache size, and the prefill must fill the
// cache before the steps read it. Early error returns leave no new segments stored.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  // The casts yield null for a null session or one of another family, and both cases end as an
  // invalid argument below.
  auto* s = dynamic_cast<MossSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const MossModel*>(s->model) : nullptr;
  if (s == nullptr || samples == nullptr || n_samples <= 0 || m == nullptr || m->devices.backends.empty() ||
      !m->mel_frontend)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const MossHParams& hp = m->hparams;
  dump_init();
  const bool dumping = dump_active();
  RunProfile prof;
  prof.on = env_flag("TRANSCRIBE_PERF_DEBUG");
  // The callback must not outlive the tables of this run.
  struct CallbackGuard {
    MossSession* s;
    // The guard is declared after prof and so is destroyed first, on early returns too. The
    // scheduler may still be null if the run failed before creating it.
    ~CallbackGuard() {
      if (s->sched != nullptr) ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
    }
  } guard_cb{s};
  if (prof.on) {
    // encode would create the scheduler itself, but the callback has to be attached before the
    // first encoder graph runs.
    if (auto st = ensure_scheduler(*s, *m)) return st;
    ggml_backend_sched_set_eval_callback(s->sched, profile_eval_callback, &prof.enc);
  }

  int32_t T_enc = 0;
  if (auto st = encode(*s, *m, samples, n_samples, true, s->audio_embd, T_enc, &s->mel_us, &s->encode_us)) return st;
  const int64_t t0 = ggml_time_us();
  // From here on, operations are charged to the decoder table.
  if (prof.on) ggml_backend_sched_set_eval_callback(s->sched, profile_eval_callback, &prof.dec);

  const int C = context_limit(*s, *m);
  std::vector<int32_t> ids;
  std::vector<int32_t> audio_positions;
  build_prompt(hp, T_enc, ids, audio_positions, nullptr);
  if (params != nullptr && params->n_vocabulary > 0) {
    std::vector<int32_t> block;
    int64_t count = 0;
    // The prompt was built with the default suffix first, so its size is known here. The budget is
    // what remains after that prompt and the generation reserve: a context of 4096, 3000 ids and a
    // reserve of 256 would leave 840. It can be negative, hence the 64-bit arithmetic and the
    // clamp before narrowing.
    const int64_t budget = int64_t{C} - static_cast<int64_t>(ids.size()) - kGenReserve;
    if (auto st = hotwords_prompt(*m, params, static_cast<int32_t>(std::max<int64_t>(budget, INT32_MIN)), block, count))
      return st;
    // build_prompt put the default suffix last, so cutting its length removes exactly that part.
    // The block replaces the suffix as a whole. The audio positions lie before the cut and stay
    // valid.
    ids.resize(ids.size() - hp.prompt_suffix_tokens.size());
    ids.insert(ids.end(), block.begin(), block.end());
  }
  // A mismatch would pair placeholders with the wrong feature rows or read beyond them.
  if (static_cast<int64_t>(audio_positions.size()) != T_enc) {
    transcribe_log(kLogError, "moss run: audio_positions(%zu) != T_enc(%d)", audio_positions.size(), T_enc);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int T_prompt = static_cast<int>(ids.size());
  if (int64_t{T_prompt} + kGenReserve > C) {
    transcribe_log(kLogError, "moss run: input too long \xE2\x80\x94 %d prompt + %d generation exceed the %d-token context.",
                   T_prompt, kGenReserve, C);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  // Allows two tokens per audio row plus 128, but at least the reserve and at most the context
  // that is left. With T_enc = 500 the wish is 1128, if the reserve is no larger; with 900
  // positions left it becomes 900. The check above guarantees that at least the reserve fits.
  const int max_new = std::min(C - T_prompt, std::max(kGenReserve, 2 * T_enc + 128));

  const int capacity = kv_capacity_for(T_prompt + max_new, C);
  // A large enough cache is kept across runs, with its contents cleared and its marks reset.
  // Otherwise the old one is freed before the new one is allocated, so the two are not held at
  // once.
  if (s->kv.k != nullptr && s->kv.n_ctx >= capacity) {
    ggml_backend_buffer_clear(s->kv.buffer, 0);
    s->kv.n_past = s->kv.n_filled = 0;
  } else {
    kv_cache_free(s->kv);
    if (!kv_cache_init(s->kv, m->devices.primary, capacity, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                       kv_element_type(*s))) {
      transcribe_log(kLogError, "moss run: KV cache allocation failed (n_ctx=%d)", capacity);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }

  const int chunk = prefill_chunk_size();
  std::vector<float> dense;
  std::vector<float> keep;
  injection_inputs(audio_positions, s->audio_embd, hp.dec_hidden_size, T_prompt, dense, keep);
  std::vector<float> logits;
  // A prompt of exactly chunk tokens still takes the single graph.
  if (T_prompt > chunk) {
    if (dumping)
      transcribe_log(kLogWarn,
                     "moss run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is "
                     "dumped (per-chunk hidden states have no single-shot counterpart)",
                     T_prompt, chunk);
    const int64_t start = ggml_time_us();
    if (auto st = prefill_chunked(*s, *m, ids, dense, keep, chunk, logits)) return st;
    prof.prefill_us = ggml_time_us() - start;
  } else {
    if (new_compute_ctx(*s, prefill_budget(static_cast<int64_t>(m->weights.dec_layers.size()), 16)) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    MossDecoderGraph g =
        build_decoder_graph(s->compute_ctx, m->weights, hp, s->kv, T_prompt, s->decoder_use_flash != 0, !dumping);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!alloc_graph_logged(s->sched, g.graph, kFamily, 910, T_prompt)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    upload(g.input_ids, ids.data(), ids.size());
    upload(g.audio_dense, dense.data(), dense.size());
    upload(g.keep_mask, keep.data(), keep.size());
    const std::vector<int32_t> positions = iota(0, T_prompt);
    upload(g.positions, positions.data(), positions.size());
    // This mask is square and grows with the square of the prompt: 2000 tokens need 4,000,000 half
    // floats, or 8 MB. Chunking bounds one side of it.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_prompt) * static_cast<size_t>(T_prompt));
    causal_lm_prefill_mask(mask.data(), T_prompt, T_prompt, 0);
    upload(g.attn_mask, mask.data(), mask.size());
    sched_set_n_threads(s->sched, s->n_threads);
    const int64_t start = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "moss run: prefill compute failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
    prof.prefill_us = ggml_time_us() - start;
    s->kv.n_past = s->kv.n_filled = T_prompt;
    if (dumping) dump_prefill(g, hp.dec_n_layers);
    logits.resize(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  }
  const int32_t eos = hp.eos_token_id;
  // The prefill already yields the first token, so the list is not empty when the loop first reads
  // its last element.
  std::vector<int32_t> tokens{argmax_f32(logits.data(), hp.dec_vocab_size)};

  // Fixes the number of cache rows the step graph sees, so one graph, built and allocated once,
  // serves all steps. With 1500 prompt tokens and 1128 new ones, 2628 rounds up to 4096, capped at
  // the cache size.
  const int n_kv = static_cast<int>(std::min<int64_t>(s->kv.n_ctx, pow2_at_least(int64_t{T_prompt} + max_new)));
  if (new_compute_ctx(*s, chat_step_budget(static_cast<int64_t>(m->weights.dec_layers.size()), 8)) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  MossStepGraph sg = build_step_graph(s->compute_ctx, m->weights, hp, s->kv, n_kv, s->decoder_use_flash != 0);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 984, n_kv)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // All rows start closed; the loop opens them as they are filled. Unfilled rows inside n_kv must
  // stay at minus infinity or they would take part in attention.
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  if (prof.on) prof.step_ms.reserve(512);

  const bool guard = repetition_guard_enabled();
  bool dumped_gen = false;
  while (tokens.back() != eos) {
    const int count = static_cast<int>(tokens.size());
    // i is the number of cache rows in use once this step is done. With 10 prompt tokens and count
    // 1, i is 11: the token goes to row and position 10, and rows 0 to 10 are open.
    const int i = T_prompt + count;
    // The second condition stops before a row index of n_kv, which lies outside the graph's view.
    // What has been generated so far is still decoded and stored.
    if (count >= max_new || i > n_kv) {
      s->truncated = 1;
      transcribe_log(kLogWarn, "moss run: output truncated at %d tokens", count);
      if (guard) repetition_budget_stop_apply(tokens, kRunTag, kLogWarn);
      break;
    }
    const int64_t set_start = ggml_time_us();
    // The first step opens the whole prompt plus its own row; later steps add just the one new
    // row.
    if (count == 1)
      std::fill(step_mask.begin(), step_mask.begin() + i, open);
    else
      step_mask[static_cast<size_t>(i - 1)] = open;
    const int32_t token = tokens.back();
    const int32_t position = i - 1;
    const int64_t row = i - 1;
    upload(sg.input_id, &token, 1);
    upload(sg.position, &position, 1);
    upload(sg.kv_idx, &row, 1);
    upload(sg.mask, step_mask.data(), step_mask.size());
    const int64_t compute_start = ggml_time_us();
    prof.input_set_us += compute_start - set_start;
    if (ggml_backend_sched_graph_compute(s->sched, sg.graph) != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "moss step: graph compute failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
    const int64_t get_start = ggml_time_us();
    if (prof.on) prof.step_ms.push_back(ms(get_start - compute_start));
    // At count 8 the step has fed the eighth generated token, counting the one from the prefill.
    if (dumping && count == 8 && !dumped_gen && sg.logits != nullptr) {
      char name[48];
      std::snprintf(name, sizeof name, "dec.logits_raw.gen%d", 8);
      dump_tensor(name, sg.logits, "dec.logits_raw.gen");
      dumped_gen = true;
    }
    int32_t next = 0;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    prof.argmax_get_us += ggml_time_us() - get_start;
    tokens.push_back(next);
    s->kv.n_past = s->kv.n_filled = i;
    // The end token is tested first, so output that has just finished is not judged as a loop.
    if (next != eos && guard && repetition_guard_apply(tokens, kRunTag, kLogWarn)) {
      s->truncated = 1;
      s->repetition = 1;
      break;
    }
    // An abort returns before the text is decoded, so no segments are stored and valid is not set
    // here.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  }
  // The end token is present only after a normal stop; a stop by length or repetition has none to
  // remove.
  if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();
  const std::string text = m->tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
  s->decode_us += ggml_time_us() - t0;
  if (prof.on) {
    ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
    print_profile(*s, prof, T_prompt, T_enc);
  }
  // The duration in milliseconds is computed in 64 bits, because the product leaves the 32-bit
  // range beyond about 2.1 million samples. At 16000 Hz, 40000 samples give 2500 ms.
  store_segments(*s, params, text, int64_t{n_samples} * 1000 / hp.sample_rate);
  // Set before the status is chosen, so a truncated or repetitive result still counts as valid
  // alongside its error code.
  s->valid = 1;
  // Repetition is tested first because the guard sets both flags, and the truncation status would
  // otherwise hide it.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
