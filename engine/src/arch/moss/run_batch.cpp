// Several MOSS utterances in one call: each is encoded on its own, then all
// prompts are prefilled in one batched graph padded to the longest and
// decoded together by the batched greedy loop. Calls the batched graphs
// cannot serve run the utterances one after the other.
#include "arch/moss/moss.hpp"

#include "dump.hpp"
#include "log.hpp"
#include "run_validation.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::moss {
namespace {

// The per-utterance function of the serial path.
struct RunItem {
  transcribe_session* session;
  const transcribe_run_params* params;
  transcribe_status operator()(const float* samples, int n_samples) const {
    return run(session, samples, n_samples, params);
  }
};

// Carries one utterance from encoding to decoding. features holds one row of dec_hidden_size
// floats for each entry of positions, in the same order. The default status is the one reported
// for null or empty samples, because the encoding loop skips those without touching the item.
struct Item {
  std::vector<float> features;
  int32_t T_enc = 0;
  std::vector<int32_t> prompt;
  std::vector<int32_t> positions;
  int32_t P = 0;
  bool active = false;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
};

// Lays the B prompts out as rows of T slots, runs them through one graph and hands back the first
// generated token of each. Inactive items still take up a row; their entry in first comes from
// filler input and the caller ignores it.
transcribe_status batched_prefill(MossSession& s, const MossModel& m, std::vector<Item>& items, int T, int B,
                                  std::vector<int32_t>& first) {
  const MossHParams& hp = m.hparams;
  if (new_compute_ctx(s, chat_prefill_budget(static_cast<int64_t>(m.weights.dec_layers.size()), 32)) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  MossPrefillBatchGraph g =
      build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, T, B, s.decoder_use_flash != 0);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = ensure_scheduler(s, m)) return st;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 1300, T)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const size_t Tz = static_cast<size_t>(T);
  const size_t Bz = static_cast<size_t>(B);
  const size_t h = static_cast<size_t>(hp.dec_hidden_size);
  // These defaults describe a padding slot: id 0, a zero audio row and a keep value of 1. Only
  // slots with real content are overwritten below.
  std::vector<int32_t> ids(Tz * Bz, 0);
  std::vector<float> dense(h * Tz * Bz, 0.0f);
  std::vector<float> keep(Tz * Bz, 1.0f);
  std::vector<int32_t> positions(Tz * Bz);
  std::vector<int64_t> rows(Tz * Bz);
  std::vector<int32_t> last(Bz, 0);
  for (size_t k = 0; k < Bz; ++k) {
    for (size_t p = 0; p < Tz; ++p) {
      // Padding and inactive rows also get running positions and cache rows, so each prompt starts
      // at slot 0 and its padding lies behind it, where the causal mask hides it from the real
      // tokens.
      positions[k * Tz + p] = static_cast<int32_t>(p);
      rows[k * Tz + p] = static_cast<int64_t>(p);
    }
    const Item& it = items[k];
    if (!it.active) continue;
    std::copy(it.prompt.begin(), it.prompt.end(), ids.begin() + static_cast<ptrdiff_t>(k * Tz));
    for (size_t j = 0; j < it.positions.size(); ++j) {
      // The slot index counts over the whole batch: with T = 12, position 4 of utterance 1 is slot
      // 16, and with h = 16 its audio row starts at float 256.
      const size_t at = k * Tz + static_cast<size_t>(it.positions[j]);
      std::copy_n(it.features.begin() + static_cast<ptrdiff_t>(j * h), h, dense.begin() + static_cast<ptrdiff_t>(at * h));
      // A keep value of 0 makes the graph drop the embedding of the id in this slot, so the audio
      // row takes its place.
      keep[at] = 0.0f;
    }
    // The first token must be read behind the last real prompt token, not at the padded end. A
    // prompt of 7 in a row of 12 reads slot 6.
    last[k] = it.P - 1;
  }
  const std::vector<ggml_fp16_t> mask = chat_causal_mask(T, B);
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
  ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  sched_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  first.assign(Bz, 0);
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

}  // namespace

// Shared by the fallbacks of run_batch. All of them leave before run_batch pushes a result of its
// own, so no utterance is reported twice.
transcribe_status run_batch_serially(transcribe_session* session, const float* const* samples,
                                     const int32_t* n_samples, int32_t B, const transcribe_run_params* params) {
  return session->run_batch_serial(samples, n_samples, B, RunItem{session, params});
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t B, const transcribe_run_params* params) {
  // The casts also catch a session or model of another family: they yield null, which the check
  // below turns into an invalid argument.
  auto* s = dynamic_cast<MossSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const MossModel*>(s->model) : nullptr;
  if (s == nullptr || samples == nullptr || n_samples == nullptr || B <= 0 || m == nullptr ||
      m->devices.backends.empty() || !m->mel_frontend)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = check_run_texts_decode(params)) return st;
  // The batched graph builders refuse to work without flash attention, and a batch of one has
  // nothing to share, so these cases take the serial path.
  if (s->decoder_use_flash == 0 || dump_active() || B == 1)
    return run_batch_serially(session, samples, n_samples, B, params);
  const MossHParams& hp = m->hparams;
  const int C = context_limit(*s, *m);
  const int64_t prefix = static_cast<int64_t>(hp.prompt_prefix_tokens.size());
  const int64_t suffix = static_cast<int64_t>(hp.prompt_suffix_tokens.size());

  std::vector<int32_t> block;
  int64_t H = 0;
  // What the context leaves for hotwords once the fixed prompt parts and the generation reserve
  // are taken off. A small context can make it negative, hence the 64-bit arithmetic and the lower
  // clamp before the cast below.
  const int64_t budget = int64_t{C} - prefix - suffix - kGenReserve;
  if (hotwords_prompt(*m, params, static_cast<int32_t>(std::max<int64_t>(budget, INT32_MIN)), block, H) !=
      TRANSCRIBE_OK)
    return run_batch_serially(session, samples, n_samples, B, params);
  const int chunk = prefill_chunk_size();
  std::vector<int32_t> ids;
  std::vector<int32_t> positions;
  // Settles the choice of path from the sample counts alone, before any encoder work is spent. One
  // utterance that does not fit sends the whole batch down the serial path.
  for (int i = 0; i < B; ++i) {
    if (samples[i] == nullptr || n_samples[i] <= 0) continue;
    build_prompt(hp, audio_tokens(n_samples[i], hp), ids, positions, &block);
    const int64_t P_est = static_cast<int64_t>(ids.size());
    const int64_t room =
        std::max<int64_t>(0, int64_t{C} - kGenReserve + static_cast<int64_t>(block.size()) - suffix - P_est);
    if (H > room) return run_batch_serially(session, samples, n_samples, B, params);
    // The batched prefill runs all T slots in a single graph and cannot split a long prompt.
    if (P_est > chunk) {
      transcribe_log(kLogDebug,
                     "moss run_batch: utterance %d needs %zu prompt tokens (> %d) \xE2\x80\x94 running the batch "
                     "serially so prefill can chunk",
                     i, static_cast<size_t>(P_est), chunk);
      return run_batch_serially(session, samples, n_samples, B, params);
    }
  }

  dump_init();
  std::vector<Item> items(static_cast<size_t>(B));
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int T = 0;
  int E = 0;
  for (int k = 0; k < B; ++k) {
    Item& it = items[static_cast<size_t>(k)];
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (samples[k] == nullptr || n_samples[k] <= 0) continue;
    // A failed encode costs only this utterance: its status is kept for the result and the others
    // go on.
    if (auto st = encode(*s, *m, samples[k], n_samples[k], false, it.features, it.T_enc, &mel_us, &encode_us)) {
      it.status = st;
      continue;
    }
    // The earlier prompt was built from an estimate; this one uses the frame count the encoder
    // really produced, so the length has to be checked again.
    build_prompt(hp, it.T_enc, it.prompt, it.positions, &block);
    it.P = static_cast<int32_t>(it.prompt.size());
    if (int64_t{it.P} + kGenReserve > C) {
      it.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    it.active = true;
    it.status = TRANSCRIBE_OK;
    // Only active items raise the maxima, so a rejected long utterance does not widen the padding
    // of the rest.
    T = std::max(T, it.P);
    E = std::max(E, it.T_enc);
  }
  // Started after the encoding loop, so the decode time covers the cache setup, the prefill and
  // the greedy loop.
  const int64_t t0 = ggml_time_us();
  int n_active = 0;
  for (const Item& it : items) n_active += it.active ? 1 : 0;
  // With nothing to decode the call itself still succeeds and the failures are found in the single
  // results. Leaving here also keeps T and the later divisor from being zero.
  if (n_active == 0) {
    for (const Item& it : items) {
      UtteranceResult r;
      r.status = it.status;
      s->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  // The longest encoder output sets the allowance: E = 300 gives 2 * 300 + 128 = 728 tokens, or
  // the reserve if that is larger. C - T caps it so that even the longest prompt stays inside the
  // context.
  const int max_new = std::max(0, std::min(C - T, std::max(kGenReserve, 2 * E + 128)));
  // Rounds the cache length up to a power of two, at least 1024 and at most C. T = 400 with 728
  // new tokens needs 1128 rows and gets 2048, so batches of similar length arrive at the same N
  // and can reuse the cache.
  int64_t pow2 = 1024;
  while (pow2 < int64_t{T} + max_new) pow2 *= 2;
  const int N = static_cast<int>(std::min<int64_t>(C, pow2));
  // Reuse needs the same batch size and length. The clear removes the rows of the previous batch.
  if (s->kv_batched.k != nullptr && s->kv_batched_n_seq == B && s->kv_batched_n_ctx == N) {
    ggml_backend_buffer_clear(s->kv_batched.buffer, 0);
    s->kv_batched.n_past = s->kv_batched.n_filled = 0;
  } else {
    kv_cache_free(s->kv_batched);
    s->kv_batched = KvCache{};
    // Zeroed before the allocation, so a failure does not leave the old sizes beside an empty
    // cache.
    s->kv_batched_n_seq = s->kv_batched_n_ctx = 0;
    if (!kv_cache_init_batched(s->kv_batched, m->devices.primary, N, hp.dec_head_dim, hp.dec_n_kv_heads,
                               hp.dec_n_layers, B, kv_element_type(*s))) {
      transcribe_log(kLogError, "moss run_batch: batched KV allocation failed");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  s->kv_batched_n_seq = B;
  s->kv_batched_n_ctx = N;

  std::vector<int32_t> first;
  if (auto st = batched_prefill(*s, *m, items, T, B, first)) return st;
  BatchedDecodeStart start;
  start.active.assign(static_cast<size_t>(B), 0);
  start.first_token.assign(static_cast<size_t>(B), 0);
  start.position.assign(static_cast<size_t>(B), 0);
  std::vector<std::vector<int32_t>> generated(static_cast<size_t>(B));
  for (int k = 0; k < B; ++k) {
    const size_t u = static_cast<size_t>(k);
    if (!items[u].active) continue;
    start.active[u] = 1;
    start.first_token[u] = first[u];
    // Decoding goes on behind the real prompt, not behind the padding: a prompt of 7 padded to 12
    // continues at 7 and overwrites the padding's cache rows as it grows.
    start.position[u] = items[u].P;
    // The prefill has already produced one token, so the output must begin with it.
    generated[u] = {first[u]};
  }

  // The first tokens are in host memory by now, so the compute context and the scheduler can be
  // given over to the step graph.
  if (new_compute_ctx(*s, chat_step_budget(static_cast<int64_t>(m->weights.dec_layers.size()), 16)) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  MossStepBatchGraph sg =
      build_step_graph_batched(s->compute_ctx, m->weights, hp, s->kv_batched, N, B, s->decoder_use_flash != 0);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 1393, N)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<char> stops;
  if (auto st = causal_lm_batched_decode(*s, s->sched, chat_step_io(sg), B, N, hp.eos_token_id, max_new, start,
                                         generated, nullptr, &stops))
    return st;
  const int64_t decode_us = ggml_time_us() - t0;

  const int64_t V = n_active;
  // Results are pushed in input order, failed utterances included, so result k belongs to
  // samples[k].
  for (int k = 0; k < B; ++k) {
    const size_t u = static_cast<size_t>(k);
    UtteranceResult r;
    if (!items[u].active) {
      r.status = items[u].status;
      s->batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& tokens = generated[u];
    // The end token is a stop signal and must not reach the tokenizer as text.
    if (!tokens.empty() && tokens.back() == hp.eos_token_id) tokens.pop_back();
    const std::string text = m->tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
    // Widened before the multiplication, since a 32-bit product would overflow past 2147483
    // samples, about 134 seconds at 16 kHz. 40000 samples at that rate give 2500 ms.
    store_segments_batch(r, params, text, int64_t{n_samples[k]} * 1000 / hp.sample_rate);
    r.valid = 1;
    r.status = TRANSCRIBE_OK;
    // A decode that ended for another reason keeps its text and stays valid; the status tells a
    // repetition from a truncation, and the session flag is set for both.
    if (u < stops.size() && stops[u] != kStopEndOfText) {
      r.status = stops[u] == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      s->truncated = 1;
    }
    // The batch shares its work, so each decoded utterance reports an equal part of the totals. V
    // is at least 1 because the case without active items has returned.
    r.mel_us = mel_us / V;
    r.encode_us = encode_us / V;
    r.decode_us = decode_us / V;
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
