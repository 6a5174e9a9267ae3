// Batches: every utterance's features, one batched encoder graph, one
// batched prefill and a lock-step greedy loop over a batched decoder cache;
// without flash attention, while dumping or for a single utterance the
// utterances run one by one.
#include "arch/voxtral_realtime/voxtral_realtime.hpp"

#include "batch.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::voxtral_realtime {
namespace {

// Carries just a status; run_batch_serial and run_batch use it for an utterance that yields no
// text, so a failed input still takes up a slot in the results.
UtteranceResult empty_result(int32_t status) {
  UtteranceResult r;
  r.status = status;
  return r;
}

// Pushes one result per item in input order, which keeps batch_results[i] matched to utterance i
// when run_batch leaves early because nothing can be decoded.
void append_empty(Session& s, const std::vector<BatchItem>& items) {
  for (const BatchItem& it : items) s.batch_results.push_back(empty_result(it.status));
}

}  // namespace

// Runs the utterances through run() and copies the session's result out after each, before the
// next run() overwrites it. A bad or failing utterance becomes an entry with its own status and
// the loop goes on; an abort seen between utterances ends the call, leaving the results gathered
// so far in batch_results.
transcribe_status run_batch_serial(Session& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params) {
  for (int32_t i = 0; i < n; ++i) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // The arrays are tested before they are indexed, so a null pcm or n_samples array turns into
    // one invalid-argument entry per utterance instead of failing the call.
    const bool given = pcm != nullptr && n_samples != nullptr && pcm[i] != nullptr && n_samples[i] > 0;
    const transcribe_status st = given ? run(&s, pcm[i], n_samples[i], params) : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    UtteranceResult r;
    if (st == TRANSCRIBE_OK) {
      session_copy_result(s, r, 0);
      r.mel_us = s.mel_us;
      r.encode_us = s.encode_us;
      r.decode_us = s.decode_us;
    } else {
      r = empty_result(st);
    }
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

// Greedy loop shared by the whole batch: a pass feeds one token and one audio row per utterance
// and reads one argmax back for each. Expects run_batch to have set last and pos from the prefill.
// Finished utterances stay in the graph with frozen inputs, because its batch size is fixed, and
// their outputs are ignored.
transcribe_status batch_decode(Session& s, const StepBatchedGraph& g, int n, int max_n_kv, int32_t end_token, int H,
                               std::vector<BatchItem>& items) {
  const size_t N = static_cast<size_t>(n);
  const size_t Hz = static_cast<size_t>(H);
  std::vector<int32_t> ids(N), positions(N), argmax(N);
  std::vector<int64_t> rows(N);
  std::vector<float> audio(N * Hz);
  // One mask row of max_n_kv columns per utterance, closed at first. The buffer lives across
  // steps, so a step has to open just one more column instead of rebuilding the row.
  std::vector<ggml_fp16_t> mask(N * static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  std::vector<char> done(N, 1);
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  for (size_t i = 0; i < N; ++i) {
    const BatchItem& it = items[i];
    if (!it.active) continue;
    // Covers an end token that came straight from the prefill, and an utterance with no audio row
    // left to consume.
    done[i] = it.last == end_token || it.pos >= it.n_audio;
    // Opens columns 0 to pos inclusive, since the token about to be fed is written at row pos and
    // must attend to itself. With pos 5 and max_n_kv 8, columns 0 to 5 open while 6 and 7 stay
    // closed.
    const int upto = std::min(it.pos, max_n_kv - 1);
    std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i) * max_n_kv, upto + 1, open);
  }
  for (;;) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    std::fill(audio.begin(), audio.end(), 0.0f);
    for (size_t i = 0; i < N; ++i) {
      const BatchItem& it = items[i];
      // For a finished utterance last and pos no longer move, so it rewrites the same cache row on
      // each pass and leaves its earlier rows alone.
      ids[i] = it.last;
      positions[i] = it.pos;
      rows[i] = it.pos;
      if (it.active && it.n_audio > 0) {
        // The clamp holds a finished utterance, whose pos may equal n_audio, on its last audio row
        // instead of reading past the end.
        const int row = std::min(it.pos, it.n_audio - 1);
        std::copy_n(it.audio.begin() + static_cast<ptrdiff_t>(row) * H, Hz, audio.begin() + static_cast<ptrdiff_t>(i * Hz));
      }
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.position, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS)
      return log_backend_fail("voxtral_realtime run_batch: step compute failed");
    ggml_backend_tensor_get(g.argmax, argmax.data(), 0, argmax.size() * sizeof(int32_t));
    bool more = false;
    for (size_t i = 0; i < N; ++i) {
      BatchItem& it = items[i];
      if (done[i] || !it.active) continue;
      // The token read here is the next pass's input, so last and pos move together. The end token
      // stops the utterance without being added to tokens.
      it.last = argmax[i];
      ++it.pos;
      if (it.last == end_token) {
        done[i] = 1;
        continue;
      }
      it.tokens.push_back(it.last);
      // Another pass is needed while an audio row remains. With a prompt of 4 and n_audio 6, the
      // prefill gives one token and the rows at 4 and 5 give two more, three in total.
      if (it.pos < it.n_audio) {
        if (it.pos < max_n_kv) mask[i * static_cast<size_t>(max_n_kv) + static_cast<size_t>(it.pos)] = open;
        more = true;
      } else {
        done[i] = 1;
      }
    }
    if (!more) return TRANSCRIBE_OK;
  }
}

// Validates, extracts features, encodes, prefills and decodes, then pushes one result per
// utterance in input order. A fault in one utterance clears its active flag and the others
// continue; a backend, allocation or abort error returns from the batched path before anything is
// pushed.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  auto* s = dynamic_cast<Session*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const Model*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || m->devices.backends.empty() || !m->mel_frontend || n <= 0)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Has to precede dump_active() in the next line's choice of path.
  dump_init();
  if (!s->flash_decoder || dump_active() || n == 1) return run_batch_serial(*s, pcm, n_samples, n, params);
  const HParams& hp = m->hparams;
  const int H = hp.hidden_size;
  const int M = hp.enc_num_mel_bins;
  // Samples covered by one audio token; the padding below is counted in these units.
  const int64_t S = int64_t{hp.hop_length} * hp.audio_length_per_tok;
  std::vector<BatchItem> items(static_cast<size_t>(n));

  // Features.
  const int64_t mel_start = graph::now_us();
  // Longest frame count in the batch; it fixes the time dimension of the encoder graph. It stays 0
  // if no utterance yields features.
  int F = 0;
  for (int32_t i = 0; i < n; ++i) {
    BatchItem& it = items[static_cast<size_t>(i)];
    const bool given = pcm != nullptr && n_samples != nullptr && pcm[i] != nullptr && n_samples[i] > 0;
    if (!given) {
      it.active = false;
      continue;
    }
    // Rounds up so a partial token's audio is kept: with S at 1280, 3000 samples give (3000 +
    // 1279) / 1280 = 3 tokens. The buffer then holds left padding, those 3, the delay and the
    // extra right padding, with zeros wherever no audio is copied.
    const int64_t tokens = (int64_t{n_samples[i]} + S - 1) / S;
    std::vector<float> padded(static_cast<size_t>(S * (m->n_left_pad_tokens + tokens + kOfflineDelay + kRightPadExtra)),
                              0.0f);
    std::memcpy(padded.data() + static_cast<size_t>(S * m->n_left_pad_tokens), pcm[i],
                static_cast<size_t>(n_samples[i]) * sizeof(float));
    int mels = 0;
    int frames = 0;
    // A failed or wrongly sized feature matrix drops this utterance alone. It does not raise F,
    // and its row in the encoder input stays zero.
    if (m->mel_frontend->compute(padded.data(), padded.size(), it.mel, &mels, &frames, s->n_threads, 0) !=
            TRANSCRIBE_OK ||
        mels != M) {
      it.active = false;
      continue;
    }
    it.frames = frames;
    F = std::max(F, frames);
  }
  const int64_t mel_us = graph::now_us() - mel_start;
  // Too few frames in even the longest utterance to be worth encoding, so the call succeeds with
  // empty results.
  if (F <= 4) {
    append_empty(*s, items);
    return TRANSCRIBE_OK;
  }

  // Encoder.
  if (ensure_sched(*s, *m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  const int64_t enc_start = graph::now_us();
  if (auto st = fresh_compute_ctx(*s, encoder_budget(static_cast<int64_t>(m->weights.enc_layers.size())))) return st;
  EncoderBatchedGraph eg = build_encoder_graph_batched(s->compute_ctx, m->weights, hp, F, n, s->flash_encoder);
  if (eg.graph == nullptr || eg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, eg.graph, kFamily, 700, F))
    return graph::out_of_memory("voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
  {
    // Zero-filled to the longest length, so shorter utterances end in zero frames and dropped ones
    // are zero throughout.
    std::vector<float> mel(static_cast<size_t>(n) * static_cast<size_t>(F) * M, 0.0f);
    for (int32_t i = 0; i < n; ++i) {
      const BatchItem& it = items[static_cast<size_t>(i)];
      if (it.frames <= 0) continue;
      float* dst = mel.data() + static_cast<size_t>(i) * F * M;
      // The frontend stores bins as rows and the graph input wants frames as rows. With M at 128
      // and 100 frames, bin 2 of frame 5 moves from index 205 to index 642.
      for (int t = 0; t < it.frames; ++t)
        for (int b = 0; b < M; ++b) dst[static_cast<size_t>(t) * M + b] = it.mel[static_cast<size_t>(b) * it.frames + t];
    }
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  }
  std::vector<int32_t> enc_pos(static_cast<size_t>(eg.T_enc));
  for (int i = 0; i < eg.T_enc; ++i) enc_pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(eg.positions, enc_pos.data(), 0, enc_pos.size() * sizeof(int32_t));
  // One mask serves the whole batch. Padding frames are not masked per utterance; the rows they
  // produce are cut off by own below.
  const std::vector<ggml_fp16_t> enc_mask = sliding_mask(eg.T_enc, hp.enc_sliding_window);
  ggml_backend_tensor_set(eg.attn_mask, enc_mask.data(), 0, enc_mask.size() * sizeof(ggml_fp16_t));
  sched_set_n_threads(s->sched, s->n_threads);
  if (ggml_backend_sched_graph_compute(s->sched, eg.graph) != GGML_STATUS_SUCCESS)
    return log_backend_fail("voxtral_realtime run_batch: encoder compute failed");
  {
    std::vector<float> proj(static_cast<size_t>(ggml_nelements(eg.proj_out)));
    ggml_backend_tensor_get(eg.proj_out, proj.data(), 0, ggml_nbytes(eg.proj_out));
    for (int32_t i = 0; i < n; ++i) {
      BatchItem& it = items[static_cast<size_t>(i)];
      if (!it.active) continue;
      // The graph's row count follows F, so the utterance's real row count is worked out again
      // from its own frames; without this, padding would be decoded as audio.
      const int own = encoder_frames(it.frames) / hp.downsample_factor;
      if (own <= 0) {
        it.active = false;
        continue;
      }
      it.n_audio = std::min(own, eg.n_audio);
      // The stride is the padded row count, not own: if the graph gives 60 rows per utterance and
      // this one owns 42, its data starts at i * 60 * H and 42 * H floats are copied.
      const float* src = proj.data() + static_cast<size_t>(i) * eg.n_audio * H;
      it.audio.assign(src, src + static_cast<size_t>(it.n_audio) * H);
    }
  }
  const int64_t encode_us = graph::now_us() - enc_start;

  // Fills the delay conditioning for the offline delay; it must run before the prefill and step
  // graphs are built, as both take s->ada_scales.
  if (auto st = ada_scale(*s, *m, kOfflineDelay)) return st;

  // Prompt and the per-utterance length checks.
  const int T = 1 + m->n_left_pad_tokens + kOfflineDelay;
  std::vector<int32_t> prompt(static_cast<size_t>(T), m->streaming_pad_id);
  prompt[0] = m->bos_id;
  int P = 0;
  for (int32_t i = 0; i < n; ++i) {
    BatchItem& it = items[static_cast<size_t>(i)];
    if (!it.active) continue;
    // The prefill uses T audio rows and decoding needs at least one more, so an utterance that
    // ends inside the prompt gives an empty result.
    if (T >= it.n_audio) {
      it.active = false;
      continue;
    }
    // Keeps n_audio + 1 within the position cap, which the cache sizing below relies on when it
    // clamps C.
    if (hp.dec_max_position > 0 && int64_t{it.n_audio} + 1 > hp.dec_max_position) {
      transcribe_log(kLogError,
                     "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                     "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                     "transcribe_capabilities.max_audio_ms.",
                     i, it.n_audio, hp.dec_max_position);
      it.active = false;
      it.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    P = std::max(P, it.n_audio);
  }
  if (P <= T) {
    append_empty(*s, items);
    return TRANSCRIBE_OK;
  }

  // Batched cache.
  int64_t C = 1024;
  while (C < int64_t{P} + 1) C *= 2;
  // The clamp cannot push C below P + 1, because utterances over the cap were dropped above.
  if (hp.dec_max_position > 0) C = std::min<int64_t>(C, hp.dec_max_position);
  // Width of the step graph's attention. C exceeds P here, so this equals P and shorter utterances
  // simply leave their last columns closed.
  const int max_n_kv = static_cast<int>(std::min<int64_t>(C, P));
  // The cache is reused if it is long enough, but the number of sequences must match exactly.
  if (s->kv_batched.k == nullptr || s->kv_batched.n_seq != n || s->kv_batched.n_ctx < C) {
    kv_cache_free(s->kv_batched);
    if (!kv_cache_init_batched(s->kv_batched, m->devices.primary, static_cast<int>(C), hp.dec_head_dim,
                               hp.dec_n_kv_heads, hp.dec_n_layers, n, kv_element_type(*s)))
      return graph::out_of_memory("voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
  }
  ggml_backend_buffer_clear(s->kv_batched.buffer, 0);
  if (s->trace != nullptr) s->trace->kv_sizes.push_back(s->kv_batched.n_ctx);
  // Dropped utterances get a position too, as their rows are still fed through both graphs and
  // need valid indices.
  for (BatchItem& it : items) {
    it.last = 0;
    it.pos = T;
    it.tokens.clear();
  }
  const int64_t dec_start = graph::now_us();

  // Prefill.
  if (auto st = fresh_compute_ctx(*s, prefill_budget(static_cast<int64_t>(m->weights.dec_layers.size())))) return st;
  PrefillBatchedGraph pg =
      build_prefill_graph_batched(s->compute_ctx, m->weights, hp, s->kv_batched, s->ada_scales, T, n, s->flash_decoder);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, pg.graph, kFamily, 710, T))
    return graph::out_of_memory("voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
  {
    const size_t Tz = static_cast<size_t>(T);
    const size_t Hz = static_cast<size_t>(H);
    // The next token comes from the last prompt row, T - 1, in every sequence.
    std::vector<int32_t> ids(Tz * n), positions(Tz * n), last(static_cast<size_t>(n), T - 1);
    std::vector<int64_t> rows(Tz * n);
    std::vector<float> audio(Hz * Tz * n, 0.0f);
    std::vector<ggml_fp16_t> mask;
    // The window is as wide as the prompt, so it cuts nothing off; the mask is the same for each
    // sequence and is repeated n times below.
    const std::vector<ggml_fp16_t> one = sliding_mask(T, T);
    for (int32_t i = 0; i < n; ++i) {
      std::copy(prompt.begin(), prompt.end(), ids.begin() + static_cast<ptrdiff_t>(i * Tz));
      for (size_t r = 0; r < Tz; ++r) {
        positions[i * Tz + r] = static_cast<int32_t>(r);
        rows[i * Tz + r] = static_cast<int64_t>(r);
      }
      const BatchItem& it = items[static_cast<size_t>(i)];
      // Utterances still active have n_audio above T, so their audio holds the T rows copied here.
      if (it.active) std::copy_n(it.audio.begin(), Tz * Hz, audio.begin() + static_cast<ptrdiff_t>(i * Tz * Hz));
      mask.insert(mask.end(), one.begin(), one.end());
    }
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  }
  sched_set_n_threads(s->sched, s->n_threads);
  if (ggml_backend_sched_graph_compute(s->sched, pg.graph) != GGML_STATUS_SUCCESS)
    return log_backend_fail("voxtral_realtime run_batch: prefill compute failed");
  {
    std::vector<int32_t> first(static_cast<size_t>(n));
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (int32_t i = 0; i < n; ++i) {
      BatchItem& it = items[static_cast<size_t>(i)];
      // Stored for dropped utterances as well, since batch_decode feeds last for each row. If it
      // is the end token, batch_decode marks the utterance done before its first pass.
      it.last = first[static_cast<size_t>(i)];
      if (it.active) it.tokens.push_back(it.last);
    }
  }

  // Steps.
  if (auto st = fresh_compute_ctx(*s, step_budget(static_cast<int64_t>(m->weights.dec_layers.size())))) return st;
  // Built and allocated once at full width; batch_decode rewrites its inputs and computes it again
  // for each step.
  StepBatchedGraph sg = build_step_graph_batched(s->compute_ctx, m->weights, hp, s->kv_batched, s->ada_scales,
                                                 max_n_kv, n, s->flash_decoder);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 720, max_n_kv))
    return graph::out_of_memory("voxtral_realtime run_batch: step graph allocation failed — out of memory.");
  sched_set_n_threads(s->sched, s->n_threads);
  if (auto st = batch_decode(*s, sg, n, max_n_kv, m->eos_id, H, items)) return st;
  const int64_t decode_us = graph::now_us() - dec_start;

  int active = 0;
  for (const BatchItem& it : items) active += it.active ? 1 : 0;
  // The stage times cover the whole batch and are split evenly over the decoded utterances: 900 us
  // of encoding over 3 gives 300 each.
  const int64_t a = std::max(active, 1);
  for (int32_t i = 0; i < n; ++i) {
    const BatchItem& it = items[static_cast<size_t>(i)];
    if (!it.active) {
      s->batch_results.push_back(empty_result(it.status));
      continue;
    }
    UtteranceResult r;
    r.text = tokens_to_text(*m, it.tokens);
    r.raw_text = m->tokenizer_.decode(it.tokens.data(), static_cast<int>(it.tokens.size()));
    r.timestamp_kind = 0;
    r.valid = 1;
    r.status = 0;
    ResultSegment seg;
    seg.text = r.text;
    // The segment spans the caller's audio without padding. The 64-bit product matters, since 32
    // bits would overflow beyond 2,147,483 samples.
    seg.t1_ms = int64_t{n_samples[i]} * 1000 / hp.sample_rate;
    r.segments.push_back(seg);
    r.mel_us = mel_us / a;
    r.encode_us = encode_us / a;
    r.decode_us = decode_us / a;
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
