// One offline recognition: the clip padded with silence, log-mel
// features, the whole-clip encoder, the delay conditioning, the prompt
// prefill and greedy decoding one token per audio position, plainly or
// with self-speculative verification of up to eight drafts per pass.
#include "arch/voxtral_realtime/voxtral_realtime.hpp"

#include "dump.hpp"
#include "argmax.hpp"
#include "batch.hpp"
#include "checked_math.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace transcribe::voxtral_realtime {
namespace {

int64_t enc_layers(const Model& m) { return static_cast<int64_t>(m.weights.enc_layers.size()); }
int64_t dec_layers(const Model& m) { return static_cast<int64_t>(m.weights.dec_layers.size()); }

bool compute(Session& s, ggml_cgraph* gf) { return ggml_backend_sched_graph_compute(s.sched, gf) == GGML_STATUS_SUCCESS; }

// With the window as wide as the sequence, no earlier position can drop out of it, so just the
// causal limit is left.
std::vector<ggml_fp16_t> causal_mask(int T) { return sliding_mask(T, T); }

// Counts up from `from`: iota(0, 3) gives 0, 1, 2. n must not be negative, since the cast to
// size_t would turn it into a huge length.
std::vector<int32_t> iota(int from, int n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
  return v;
}

// Compares against ASCII characters directly, so the bytes of a multi-byte UTF-8 character never
// match and trimming cannot cut one in half.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Greedy decoding state, picked up where the prefill stopped. last is the newest token and pos its
// position; it has been chosen but not yet fed to the decoder. Feeding it with audio row pos
// yields the token for pos + 1. out refers to the caller's vector, which already holds the
// prefill's token.
struct Decoder {
  Session& s;
  const Model& m;
  int n_audio;
  std::vector<int32_t>& out;
  int32_t last;
  int pos;

  const HParams& hp() const { return m.hparams; }
  // Points into s.audio_embeds at hidden_size floats per position, so a resize of that vector
  // invalidates the result. The casts come before the multiplication to keep long clips from
  // overflowing int.
  const float* audio_row(int p) const {
    return s.audio_embeds.data() + static_cast<size_t>(p) * static_cast<size_t>(hp().hidden_size);
  }
  // Keeps both cache counters equal. The decoding loops pass a token count that includes the
  // newest token, whose own row is written by the next pass.
  void counters(int n) {
    s.kv.n_past = n;
    s.kv.n_filled = n;
  }
  // Records how many tokens one pass added, when a trace is attached. The token chosen by the
  // prefill is not recorded here.
  void committed(int n) {
    if (s.trace != nullptr) s.trace->committed.push_back(n);
  }

  // Feeds one token per pass. The graph is built and allocated once: its mask spans all n_audio
  // positions and the cache row is an input, so its shape stays the same while pos advances.
  transcribe_status plain() {
    StepGraph g = build_step_graph(s.compute_ctx, m.weights, hp(), s.kv, s.ada_scales, n_audio, s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_graph_logged(s.sched, g.graph, kFamily, 520, n_audio))
      return graph::out_of_memory("voxtral_realtime run: step graph allocation failed — out of memory.");
    sched_set_n_threads(s.sched, s.n_threads);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    bool first = true;
    while (pos < n_audio) {
      if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
      // The first pass must open the whole prefix, later ones just their own position, as the mask
      // is kept between passes. With pos 39 at the start, entries 0 to 39 are opened, then 40,
      // then 41.
      if (first)
        std::fill(mask.begin(), mask.begin() + pos + 1, open);
      else
        mask[static_cast<size_t>(pos)] = open;
      first = false;
      const int32_t position = pos;
      const int64_t row = pos;
      ggml_backend_tensor_set(g.input_id, &last, 0, sizeof last);
      ggml_backend_tensor_set(g.audio_in, audio_row(pos), 0, ggml_nbytes(g.audio_in));
      ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      if (!compute(s, g.graph)) return log_backend_fail("voxtral_realtime run: step compute failed");
      int32_t t = 0;
      ggml_backend_tensor_get(g.argmax, &t, 0, sizeof t);
      ++pos;
      counters(pos + 1);
      // Tested before the push, so an end token found here never reaches out.
      if (t == m.eos_id) break;
      out.push_back(t);
      committed(1);
      last = t;
    }
    return TRANSCRIBE_OK;
  }

  // Feeds last and k drafted tokens in one pass and keeps the drafts the model itself would have
  // chosen. Each committed token is the model's argmax after the tokens before it, so a bad draft
  // costs speed and not correctness. history must stay prompt plus out, with pos the index of its
  // last entry.
  transcribe_status speculative(int k, const std::vector<int32_t>& prompt) {
    const size_t H = static_cast<size_t>(hp().hidden_size);
    // A pass reads k + 1 audio rows from pos. At the last position, n_audio - 1, that reaches row
    // n_audio - 1 + k, so k zero rows are appended to keep the read inside the vector. This comes
    // before any audio_row call because the resize can move the data.
    s.audio_embeds.resize((static_cast<size_t>(n_audio) + static_cast<size_t>(k)) * H, 0.0f);
    const int T = k + 1;
    VerifyGraph g =
        build_verify_graph(s.compute_ctx, m.weights, hp(), s.kv, s.ada_scales, T, n_audio, s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_graph_logged(s.sched, g.graph, kFamily, 540, n_audio))
      return graph::out_of_memory("voxtral_realtime run: verify graph allocation failed — out of memory.");
    sched_set_n_threads(s.sched, s.n_threads);

    std::vector<int32_t> history = prompt;
    history.insert(history.end(), out.begin(), out.end());
    // Maps a token to a position in history. Prompt tokens are entered in ascending order, so a
    // repeated one keeps its last position.
    std::unordered_map<int32_t, int> table;
    for (size_t i = 0; i < prompt.size(); ++i) table[prompt[i]] = static_cast<int>(i);
    std::vector<int32_t> ids(static_cast<size_t>(T));
    std::vector<int32_t> positions(static_cast<size_t>(T));
    std::vector<int64_t> rows(static_cast<size_t>(T));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio) * static_cast<size_t>(T));
    std::vector<int32_t> predicted(static_cast<size_t>(T));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
    while (pos < n_audio) {
      if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
      const auto found = table.find(last);
      ids[0] = last;
      for (int i = 0; i < k; ++i) {
        // Draft i + 1 copies the history entry i + 1 places after the position recorded for last.
        // With no record, or past the end of history, the filler is used, so the batch always has
        // k + 1 tokens as the fixed graph needs.
        int32_t d = kFillerDraft;
        if (found != table.end()) {
          const size_t at = static_cast<size_t>(found->second) + 1 + static_cast<size_t>(i);
          if (at < history.size()) d = history[at];
        }
        ids[static_cast<size_t>(i) + 1] = d;
      }
      std::fill(mask.begin(), mask.end(), closed);
      for (int r = 0; r < T; ++r) {
        positions[static_cast<size_t>(r)] = pos + r;
        rows[static_cast<size_t>(r)] = pos + r;
        // Row r may see every position up to its own. Near the end pos + r can pass the mask's
        // width: with n_audio 100, pos 98 and r 3 it would be 101, so it is held at 99 to keep the
        // fill inside row r. Predictions from rows past the end are dropped below.
        const int upto = std::min(n_audio - 1, pos + r);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * n_audio, upto + 1, open);
      }
      ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
      ggml_backend_tensor_set(g.audio, audio_row(pos), 0, ggml_nbytes(g.audio));
      ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
      ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      if (!compute(s, g.graph)) return log_backend_fail("voxtral_realtime run: verify compute failed");
      ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));

      int accepted = 0;
      // A draft counts when the prediction before it equals it, and the first mismatch ends the
      // run. For ids 5, 7, 9, 3 and predictions 7, 9, 4, 8, two drafts are accepted. The last
      // condition stops acceptance once the following prediction would lie beyond position
      // n_audio.
      while (accepted < k && predicted[static_cast<size_t>(accepted)] == ids[static_cast<size_t>(accepted) + 1] &&
             pos + 2 + accepted <= n_audio)
        ++accepted;
      bool ended = false;
      int n_commit = 0;
      // Runs to accepted inclusive, because the prediction after the last accepted draft is also
      // valid. In the example 7, 9 and 4 are committed, so even a pass with no accepted draft can
      // advance by one token.
      for (int j = 0; j <= accepted; ++j) {
        const int32_t t = predicted[static_cast<size_t>(j)];
        if (pos + 1 + j > n_audio) break;
        if (t == m.eos_id) {
          ended = true;
          break;
        }
        history.push_back(t);
        out.push_back(t);
        table[t] = pos + 1 + j;
        ++n_commit;
      }
      // Written after the loop, so if last was itself committed again, its record returns to pos.
      // With last 7 at 40 and another 7 committed at 41, the next pass drafts history[41], which
      // is 7.
      table[last] = pos;
      // Without a commit pos would not move and the same pass would repeat forever, so the loop
      // must end here. An end token as the first prediction is the normal case and is not logged.
      if (n_commit == 0) {
        if (!ended)
          transcribe_log(kLogWarn, "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking",
                         pos, n_audio, predicted[0]);
        break;
      }
      committed(n_commit);
      // Moves to the newest token. Cache rows written for rejected drafts need no rollback: the
      // mask hides positions beyond each row's own, and the next pass overwrites them starting at
      // pos.
      pos = static_cast<int>(history.size()) - 1;
      last = history.back();
      counters(static_cast<int>(history.size()));
      if (ended || last == m.eos_id) break;
    }
    return TRANSCRIBE_OK;
  }
};

// Teacher-forced pass over the prompt and the output, for the dumps.
transcribe_status dump_pass(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                            const std::vector<int32_t>& out, int n_audio) {
  const HParams& hp = m.hparams;
  std::vector<int32_t> seq = prompt;
  seq.insert(seq.end(), out.begin(), out.end());
  // Gives the graph exactly n_audio tokens: a shorter sequence is filled up, a longer one loses
  // its tail. The decoding loops can leave prompt plus out one token longer than n_audio.
  seq.resize(static_cast<size_t>(n_audio), hp.filler_token_id >= 0 ? hp.filler_token_id : kDumpFiller);
  // Overwrites the cache and the compute context used for decoding, so this pass may run only
  // after decoding has finished.
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_filled = 0;
  if (auto st = fresh_compute_ctx(s, prefill_budget(dec_layers(m)))) return st;
  PrefillGraph g = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scales, n_audio, s.flash_decoder, true);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 560, n_audio))
    return graph::out_of_memory("voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
  const std::vector<int32_t> positions = iota(0, n_audio);
  const std::vector<ggml_fp16_t> mask = causal_mask(n_audio);
  ggml_backend_tensor_set(g.input_ids, seq.data(), 0, seq.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(g.audio_in));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  sched_set_n_threads(s.sched, s.n_threads);
  if (!compute(s, g.graph)) return log_backend_fail("voxtral_realtime run: teacher-forced dump compute failed");
  dump_tensor("dec.token_emb", g.token_emb, "dec");
  dump_tensor("dec.audio_injected", g.audio_injected, "dec");
  for (ggml_tensor* t : {g.block_first, g.block_mid, g.block_last})
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, "dec");
  dump_tensor("dec.out_before_head", g.out_before_head, "dec");
  const size_t V = static_cast<size_t>(hp.vocab_size);
  std::vector<float> logits(V * static_cast<size_t>(n_audio));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  const int64_t shape[1] = {hp.vocab_size};
  const int P = static_cast<int>(prompt.size());
  // Row p scores the token for position p + 1. Row P - 1 therefore scores out[0], and row P + 7
  // below scores out[8], counting from zero. Each is dumped only if the clip reaches that far.
  if (P - 1 >= 0 && P - 1 < n_audio)
    dump_host_f32("dec.logits_raw", logits.data() + static_cast<size_t>(P - 1) * V, hp.vocab_size, shape, 1, "dec");
  if (P + 7 < n_audio)
    dump_host_f32("dec.logits_raw.gen8", logits.data() + static_cast<size_t>(P + 7) * V, hp.vocab_size, shape, 1,
                  "dec");
  return TRANSCRIBE_OK;
}

}  // namespace


// Returns the status as well, so a caller can log and leave in one statement. The text goes
// through "%s", so a percent sign in it is not read as a format.
transcribe_status log_backend_fail(const char* message) {
  transcribe_log(kLogError, "%s", message);
  return TRANSCRIBE_ERR_BACKEND;
}

transcribe_status fresh_compute_ctx(Session& s, const GraphBudget& budget) {
  return new_compute_ctx(s, budget, "voxtral_realtime: compute context allocation failed — out of memory.");
}

// Doubles from kInitialKv until the size covers n_audio + k + 1 rows; 1000 positions with 8 drafts
// need 1009. The doubling lets clips of similar length share one cache, and 64-bit arithmetic
// keeps it from overflowing before the final clamp.
int offline_kv_size(int n_audio, int k) {
  const int64_t need = int64_t{n_audio} + std::max(k, 0) + 1;
  int64_t n = kInitialKv;
  while (n < need) n *= 2;
  return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
}

// Zero selects plain decoding. Null params, or a struct smaller than 68 bytes, get the default
// without spec_k_drafts being read; a negative value gives 1 and a large one is capped at
// kMaxDrafts.
int draft_count(const transcribe_run_params* params) {
  if (params == nullptr || params->struct_size < 68) return kDefaultDrafts;
  const int32_t v = params->spec_k_drafts;
  if (v == 0) return 0;
  if (v < 0) return 1;
  return std::min(v, kMaxDrafts);
}

// Control tokens are removed before decoding so that they leave no text, then white space is
// trimmed at both ends. Text that is all white space becomes empty.
std::string tokens_to_text(const Model& m, const std::vector<int32_t>& tokens) {
  std::vector<int32_t> kept;
  kept.reserve(tokens.size());
  for (int32_t t : tokens)
    if (!m.tokenizer_.is_control(t)) kept.push_back(t);
  std::string text = m.tokenizer_.decode(kept.data(), static_cast<int>(kept.size()));
  size_t b = 0;
  size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = dynamic_cast<Session*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const Model*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples <= 0 || m->devices.backends.empty())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const bool dump = dump_active();
  const int k = draft_count(params);
  if (s->trace != nullptr) s->trace->drafts = k;
  std::string text;
  // The session's text, segments and valid flag are set only after this succeeds. A failed run can
  // still have changed the timings, features and cache.
  if (auto st = run_one(*s, *m, pcm, n_samples, kOfflineDelay, dump, k, text)) return st;
  s->text = text;
  s->timestamp_kind = 0;
  s->valid = 1;
  ResultSegment seg;
  seg.text = text;
  seg.t0_ms = 0;
  // Uses the caller's sample count, so the padding does not lengthen the segment. 48000 samples at
  // 16000 Hz give 3000 ms. The product is taken in 64 bits, as 32 would overflow after about 2.1
  // million samples.
  seg.t1_ms = int64_t{n_samples} * 1000 / m->hparams.sample_rate;
  s->segments.assign(1, seg);
  return TRANSCRIBE_OK;
}

transcribe_status run_one(Session& s, const Model& m, const float* pcm, int n, int delay, bool dump, int k,
                          std::string& text) {
  const HParams& hp = m.hparams;
  if (!m.mel_frontend) {
    transcribe_log(kLogError, "voxtral_realtime run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t S = int64_t{hp.hop_length} * hp.audio_length_per_tok;
  const int64_t L = m.n_left_pad_tokens;
  // Rounds up to whole tokens: with S at 1280, 16000 samples are 12.5 tokens and count as 13. The
  // padded length is thus a multiple of S, with L tokens of silence before the clip and the
  // rounding, delay and extra tokens after it.
  const int64_t tokens = (int64_t{n} + S - 1) / S;
  const auto total = checked_mul(S, L + tokens + delay + kRightPadExtra);
  // Rejects an overflowed or excessive length before the buffer is allocated.
  if (!total || *total > (int64_t{1} << 40)) return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  std::vector<float> padded(static_cast<size_t>(*total), 0.0f);
  std::memcpy(padded.data() + static_cast<size_t>(L * S), pcm, static_cast<size_t>(n) * sizeof(float));

  int n_mels = 0;
  int T_mel = 0;
  const int64_t mel_start = graph::now_us();
  if (auto st = m.mel_frontend->compute(padded.data(), padded.size(), s.mel, &n_mels, &T_mel, s.n_threads, 0)) {
    transcribe_log(kLogError, "voxtral_realtime run: mel compute failed (%s)", transcribe_status_str(st));
    return st;
  }
  if (n_mels != hp.enc_num_mel_bins) {
    transcribe_log(kLogError, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.mel_us = graph::now_us() - mel_start;
  if (dump) {
    const int64_t shape[2] = {n_mels, T_mel};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }

  // Encoder.
  if (auto st = ensure_sched(s, m)) return st;
  const int64_t enc_start = graph::now_us();
  if (auto st = fresh_compute_ctx(s, encoder_budget(enc_layers(m)))) return st;
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, T_mel, s.flash_encoder);
  if (eg.graph == nullptr || eg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, eg.graph, kFamily, 500, T_mel))
    return graph::out_of_memory("voxtral_realtime run: encoder graph allocation failed — out of memory.");
  {
    std::vector<float> frames(s.mel.size());
    // The features are stored bin by bin and the encoder takes them frame by frame, so they are
    // transposed. With 2 bins and 3 frames, bin 0 of frame 1 moves from index 1 to index 2.
    for (int t = 0; t < T_mel; ++t)
      for (int b = 0; b < n_mels; ++b)
        frames[static_cast<size_t>(t) * n_mels + b] = s.mel[static_cast<size_t>(b) * T_mel + t];
    ggml_backend_tensor_set(eg.mel_in, frames.data(), 0, frames.size() * sizeof(float));
  }
  const std::vector<int32_t> enc_pos = iota(0, eg.T_enc);
  ggml_backend_tensor_set(eg.positions, enc_pos.data(), 0, enc_pos.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> enc_mask = sliding_mask(eg.T_enc, hp.enc_sliding_window);
  ggml_backend_tensor_set(eg.attn_mask, enc_mask.data(), 0, enc_mask.size() * sizeof(ggml_fp16_t));
  sched_set_n_threads(s.sched, s.n_threads);
  if (!compute(s, eg.graph)) return log_backend_fail("voxtral_realtime run: encoder compute failed");
  if (dump) {
    for (size_t l = 0; l < eg.block_outs.size(); ++l) {
      char name[48];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
      dump_tensor(name, eg.block_outs[l], "enc.block");
    }
    dump_tensor("enc.embedder.out", eg.embedder_out, "enc");
    dump_tensor("enc.out", eg.enc_out, "enc");
    dump_tensor("proj.out", eg.proj_out, "proj");
  }
  const int n_audio = eg.n_audio;
  // Copied to host memory because the decoder graphs that follow reuse the scheduler, and each
  // pass uploads its own slice of rows.
  s.audio_embeds.resize(static_cast<size_t>(ggml_nelements(eg.proj_out)));
  ggml_backend_tensor_get(eg.proj_out, s.audio_embeds.data(), 0, ggml_nbytes(eg.proj_out));
  s.encode_us = graph::now_us() - enc_start;

  if (auto st = ada_scale(s, m, delay)) return st;

  // One start token followed by L + delay pads. These take audio positions 0 to P - 1, so at least
  // one position must remain after them for decoding.
  std::vector<int32_t> prompt(static_cast<size_t>(1 + L + delay), m.streaming_pad_id);
  prompt[0] = m.bos_id;
  const int P = static_cast<int>(prompt.size());
  if (P >= n_audio) {
    transcribe_log(kLogError, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (int64_t{n_audio} + 1 > hp.dec_max_position) {
    transcribe_log(kLogError,
                   "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                   "transcribe_capabilities.max_audio_ms.",
                   n_audio + 1, hp.dec_max_position);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  // A verify pass writes rows pos..pos+k: the cache holds them all.
  const int kv_size = offline_kv_size(n_audio, k);
  // A cache from an earlier run is kept if it is large enough, and otherwise freed and replaced.
  if (s.kv.k == nullptr || s.kv.n_ctx < kv_size) {
    kv_cache_free(s.kv);
    if (!kv_cache_init(s.kv, m.devices.primary, kv_size, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                       kv_element_type(s)))
      return graph::out_of_memory("voxtral_realtime run: KV cache allocation failed — out of memory.");
  }
  if (s.trace != nullptr) s.trace->kv_sizes.push_back(s.kv.n_ctx);

  // Prefill.
  const int64_t dec_start = graph::now_us();
  // A reused cache still holds the previous clip's rows, so it is cleared and its counters start
  // again from zero.
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_filled = 0;
  if (auto st = fresh_compute_ctx(s, prefill_budget(dec_layers(m)))) return st;
  PrefillGraph pg = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scales, P, s.flash_decoder, false);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, pg.graph, kFamily, 510, P))
    return graph::out_of_memory("voxtral_realtime run: prefill graph allocation failed — out of memory.");
  const std::vector<int32_t> positions = iota(0, P);
  const std::vector<ggml_fp16_t> mask = causal_mask(P);
  ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(pg.audio_in));
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  sched_set_n_threads(s.sched, s.n_threads);
  if (!compute(s, pg.graph)) return log_backend_fail("voxtral_realtime run: prefill compute failed");
  s.kv.n_past = s.kv.n_filled = P;
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The prefill's logits are a single row, and its argmax is the token for position P.
  std::vector<int32_t> out{argmax_f32(logits.data(), hp.vocab_size)};
  // One step graph, or one verify graph of the same size.
  if (auto st = fresh_compute_ctx(s, step_budget(dec_layers(m)))) return st;

  // Decoding covers positions P to n_audio - 1. With P 39 and n_audio 100 that is at most 61
  // further tokens, 62 with the prefill's. If the first token already ends the text, no pass runs,
  // but that token stays in out.
  Decoder d{s, m, n_audio, out, out.front(), P};
  if (d.last != m.eos_id) {
    const transcribe_status st = k == 0 ? d.plain() : d.speculative(k, prompt);
    if (st != TRANSCRIBE_OK) return st;
  }
  s.decode_us = graph::now_us() - dec_start;
  if (dump) {
    if (auto st = dump_pass(s, m, prompt, out, n_audio)) return st;
  }
  text = tokens_to_text(m, out);
  // Unlike text, this keeps the control tokens in the decoder's input and is not trimmed.
  s.raw_text = m.tokenizer_.decode(out.data(), static_cast<int>(out.size()));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
