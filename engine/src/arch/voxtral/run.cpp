// One Voxtral recognition: the audio padded to whole windows, one encoder
// graph per window, the prompt around the audio embeddings, a prefill in
// one graph or in chunks, then greedy steps over a span that doubles as the
// text grows.
#include "arch/voxtral/voxtral.hpp"

#include "argmax.hpp"
#include "checked_math.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "repetition.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::voxtral {
namespace {

// Turns PCM samples into text, with the session carrying the state from stage to stage. The front
// end fills mel, encode_windows turns that into audio_embeds, a prefill feeds those with the
// prompt into the cache, and the step loop extends the cache by one position per token. The stages
// share one compute context and one scheduler: each graph gets a fresh context and a scheduler
// reset, so results must be read out before the next graph is built. The counters in kv tell how
// many positions are filled and advance only after a successful compute.
constexpr const char* kRunTag = "voxtral run";

int64_t enc_layers(const VoxtralModel& m) { return static_cast<int64_t>(m.weights.enc_layers.size()); }
int64_t dec_layers(const VoxtralModel& m) { return static_cast<int64_t>(m.weights.dec_layers.size()); }

transcribe_status compute(VoxtralSession& s, ggml_cgraph* g, const char* what) {
  const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g);
  if (st == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  transcribe_log(kLogError, "voxtral run: %s compute failed (%d)", what, static_cast<int>(st));
  return TRANSCRIBE_ERR_BACKEND;
}

// Clears the cache, reallocating it first when it holds fewer than W
// positions.
transcribe_status prepare_cache(VoxtralSession& s, const VoxtralModel& m, int W) {
  const HParams& hp = m.hparams;
  // k is null when the session holds no cache, for instance after an earlier allocation failed.
  if (s.kv.k == nullptr || s.kv.n_ctx < W) {
    // The old cache is freed first, so the two never need memory together. Its contents may go,
    // since a new recognition starts from an empty cache; growth in the middle of decoding uses
    // kv_cache_grow instead.
    kv_cache_free(s.kv);
    if (!kv_cache_init(s.kv, m.devices.primary, W, hp.dec_head_dim, hp.n_kv_heads, hp.dec_n_layers,
                       kv_element_type(s))) {
      kv_cache_free(s.kv);
      transcribe_log(kLogError,
                     "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
                     W);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_filled = 0;
  return TRANSCRIBE_OK;
}

// Encodes every window of the session's mel into its audio embeddings.
transcribe_status encode_windows(VoxtralSession& s, const VoxtralModel& m, int R, int FPW, int n_frames) {
  const HParams& hp = m.hparams;
  const int TPW = tokens_per_window(hp);
  const size_t M = static_cast<size_t>(hp.num_mel_bins);
  const size_t D = static_cast<size_t>(hp.hidden_size);
  std::vector<float> window(M * static_cast<size_t>(FPW));
  const int64_t start = graph::now_us();
  for (int j = 0; j < R; ++j) {
    // The abort request is looked at once per window, so an abort waits at most for the window
    // being encoded.
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (auto st = new_compute_ctx(s, encoder_budget(enc_layers(m)),
                                  "voxtral run: ggml_init (encoder) failed — out of memory."))
      return st;
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, FPW, s.flash_encoder);
    if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Drops the previous graph's allocation; the scheduler needs this before it can place another
    // graph. Inputs can be set only after the allocation below, because the tensors have no memory
    // until then.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_graph_logged(s.sched, g.graph, kFamily, 300, FPW))
      return graph::out_of_memory("voxtral run: encoder graph allocation failed — out of memory.");
    for (size_t f = 0; f < static_cast<size_t>(FPW); ++f) {
      const size_t frame = static_cast<size_t>(j) * static_cast<size_t>(FPW) + f;
      // Transposes: the session's mel holds all frames of bin 0, then bin 1 and so on, while the
      // graph wants all bins of one frame together. With 128 bins and 6000 frames, window 1 (3000
      // frames long), frame 0, bin 2 is read from 2 * 6000 + 3000 = 15000 and written to 2.
      for (size_t b = 0; b < M; ++b) window[f * M + b] = s.mel[b * static_cast<size_t>(n_frames) + frame];
    }
    ggml_backend_tensor_set(g.mel_in, window.data(), 0, window.size() * sizeof(float));
    sched_set_n_threads(s.sched, s.n_threads);
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "voxtral run: encoder compute failed (%d)", static_cast<int>(st));
      return TRANSCRIBE_ERR_BACKEND;
    }
    // Only the first window is dumped; later ones would write under the same names.
    if (j == 0 && dump_active()) {
      for (ggml_tensor* t : g.block_outs) dump_tensor(ggml_get_name(t), t, "enc.block");
      dump_tensor("enc.out", g.enc_out, "enc");
      dump_tensor("proj.out", g.proj_out, "proj");
    }
    // Windows are laid end to end: with 375 rows of 3072 values, window 2 starts at float 2 * 375
    // * 3072 = 2304000. The caller must have sized audio_embeds for all R windows.
    ggml_backend_tensor_get(g.proj_out, s.audio_embeds.data() + static_cast<size_t>(j) * TPW * D, 0,
                            static_cast<size_t>(TPW) * D * sizeof(float));
  }
  s.encode_us = graph::now_us() - start;
  return TRANSCRIBE_OK;
}

// Runs the whole prompt as one graph. Unlike prefill_chunked it expects the caller to have made
// the compute context, and logits must already have vocab_size elements, because its size decides
// how much is read back.
transcribe_status prefill_whole(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& ids, int prefix,
                                int n_audio, int suffix, std::vector<float>& logits) {
  const int T = static_cast<int>(ids.size());
  const bool dumping = dump_active();
  PrefillGraph g = build_decoder_graph(s.compute_ctx, m.weights, m.hparams, s.kv, T, n_audio, prefix, suffix,
                                       s.flash_decoder, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 400, T))
    return graph::out_of_memory(
        "voxtral run: prefill graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
        "shorten the audio.");
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  // enc_out is null when the graph takes no audio. Otherwise the tensor's own size decides the
  // copy, so audio_embeds must hold at least that many bytes.
  if (g.enc_out != nullptr) ggml_backend_tensor_set(g.enc_out, s.audio_embeds.data(), 0, ggml_nbytes(g.enc_out));
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  // The mask has a row for each token and a column for each cached position. It grows with the
  // square of the prompt, at two bytes an entry: 2000 tokens take 8 MB.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
  causal_lm_prefill_mask(mask.data(), T, T, 0);
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  sched_set_n_threads(s.sched, s.n_threads);
  if (auto st = compute(s, g.graph, "prefill")) return st;
  // Positions 0 to T - 1 are now cached, so the first step writes at T.
  s.kv.n_past = s.kv.n_filled = T;
  if (dumping) {
    dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    dump_tensor("dec.block.0.out", g.block_first_out, "dec.block.0");
    if (g.block_mid_out != nullptr) dump_tensor(ggml_get_name(g.block_mid_out), g.block_mid_out, "dec.block.mid");
    if (g.block_last_out != nullptr) dump_tensor(ggml_get_name(g.block_last_out), g.block_last_out, "dec.block.last");
    dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "dec.logits_raw");
  }
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

}  // namespace

// The fixed sizes every ordinary file had are the floors: 8192 encoder and
// step nodes and 16384 prefill nodes, in contexts of 32 MiB (encoder), 64
// MiB (batched encoder, prefills), 16 MiB (step) and 32 MiB (batched step).
GraphBudget encoder_budget(int64_t enc_layers) noexcept {
  return graph_budget(8192, enc_layers, kNodesPerLayer, kFixedNodes, size_t{32} << 20);
}

GraphBudget encoder_batched_budget(int64_t enc_layers) noexcept {
  return graph_budget(8192, enc_layers, kNodesPerLayer, kFixedNodes, size_t{64} << 20);
}

GraphBudget prefill_budget(int64_t dec_layers) noexcept {
  return graph_budget(16384, dec_layers, kNodesPerLayer, kFixedNodes, size_t{64} << 20);
}

GraphBudget step_budget(int64_t dec_layers) noexcept {
  return graph_budget(8192, dec_layers, kNodesPerLayer, kFixedNodes, size_t{16} << 20);
}

GraphBudget step_batched_budget(int64_t dec_layers) noexcept {
  return graph_budget(8192, dec_layers, kNodesPerLayer, kFixedNodes, size_t{32} << 20);
}

// One scheduler serves encoder and decoder graphs, so it is sized from both depths together.
// Negative depths count as 0, and a sum that overflows is passed on as INT64_MAX rather than
// wrapped.
int64_t sched_nodes(int64_t enc_layers, int64_t dec_layers) noexcept {
  const auto layers = checked_add(std::max<int64_t>(enc_layers, 0), std::max<int64_t>(dec_layers, 0));
  return graph_node_budget(16384, layers.value_or(INT64_MAX), kNodesPerLayer, kFixedNodes);
}

// The smallest 1024 * 2^k that holds n: 1000 gives 1024, 1500 gives 2048, 5000 gives 8192.
// Doubling keeps the number of step graph rebuilds logarithmic in the length of the text.
int64_t step_span(int64_t n) {
  int64_t S = 1024;
  while (S < n) S *= 2;
  return S;
}

// Speech is allowed one token per audio embedding, but at least kGenerationReserve, and never more
// than the context has left. With 2500 embeddings, a prompt of 2505 and a context of 4000, 1495
// remain and that is the budget. An instruction's answer does not scale with the audio, so it may
// use all that is left.
int generation_budget(int n_audio, int T_prompt, int C, bool instruct) {
  const int left = std::max(0, C - T_prompt);
  if (instruct) return left;
  return std::max(0, std::min(std::max(n_audio, kGenerationReserve), left));
}

transcribe_status ensure_sched(VoxtralSession& s, const VoxtralModel& m) {
  return ensure_session_sched(
      s, {.devices = m.devices, .weights = m.weights_ctx, .nodes = sched_nodes(enc_layers(m), dec_layers(m))});
}

UtteranceResult make_result(const VoxtralModel& m, std::vector<int32_t> tokens, int n_samples) {
  // The end token closes the sequence and is not part of the text. It is missing when decoding
  // stopped for another reason, hence the test.
  if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
  UtteranceResult r;
  r.raw_text = m.tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
  size_t a = 0;
  size_t b = r.raw_text.size();
  // Trims ASCII whitespace only. Bytes of multi-byte UTF-8 characters are outside that set, so no
  // character is cut in half.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (a < b && space(r.raw_text[a])) ++a;
  while (b > a && space(r.raw_text[b - 1])) --b;
  r.text = r.raw_text.substr(a, b - a);
  r.timestamp_kind = 0;
  r.valid = 1;
  ResultSegment seg;
  seg.text = r.text;
  seg.t0_ms = 0;
  // Uses the caller's sample count, not the padded one: 48000 samples at 16000 Hz end at 3000 ms.
  // In 32 bits the product would overflow beyond 2147483 samples, about 134 seconds at that rate.
  seg.t1_ms = int64_t{n_samples} * 1000 / std::max(1, m.hparams.sample_rate);
  r.segments.push_back(std::move(seg));
  return r;
}

// Builds a graph for one token that sees max_n_kv cached positions. It replaces the session's
// compute context and resets the scheduler, so tensors of the prefill or of an earlier step graph
// must not be used afterwards. Call it again whenever the span or the cache changes, since the
// graph refers to the cache's tensors.
transcribe_status make_step_graph(VoxtralSession& s, StepGraph& g, const VoxtralModel& m, int max_n_kv) {
  if (auto st =
          new_compute_ctx(s, step_budget(dec_layers(m)), "voxtral run: ggml_init (step) failed — out of memory."))
    return st;
  g = build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, max_n_kv, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 500, max_n_kv))
    return graph::out_of_memory(
        "voxtral run: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or shorten "
        "the audio.");
  sched_set_n_threads(s.sched, s.n_threads);
  return TRANSCRIBE_OK;
}

// Feeds the prompt in pieces of at most chunk tokens. Each piece writes its own cache slots and
// attends to all earlier ones, so the pieces must run in order on a cache that starts empty. Only
// the last piece yields logits.
transcribe_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& ids,
                                  int prefix, int n_audio, int chunk, std::vector<float>& logits) {
  const int T = static_cast<int>(ids.size());
  if (chunk < 1 || T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Rounded up: 5000 tokens in chunks of 2048 make 3.
  const int n_chunks = (T + chunk - 1) / chunk;
  transcribe_log(kLogDebug, "voxtral prefill: %d tokens in %d chunks of %d", T, n_chunks, chunk);
  const size_t D = static_cast<size_t>(m.hparams.hidden_size);
  // One buffer large enough for every chunk: at most min(T, chunk) rows and T columns.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(std::min(T, chunk)) * static_cast<size_t>(T));
  std::vector<int32_t> positions(static_cast<size_t>(chunk));
  std::vector<int64_t> slots(static_cast<size_t>(chunk));
  for (int i = 0; i < n_chunks; ++i) {
    const int n_past = i * chunk;
    const int T_chunk = std::min(chunk, T - n_past);
    const int n_kv = n_past + T_chunk;
    // Cuts the prompt's three parts to this chunk. With prefix 3, 3750 audio rows, 2 closing
    // tokens and chunks of 2048, the first chunk gets 3 + 2045 + 0. The second starts at 2048 and
    // gets 0 + 1705 + 2, which is all of its 1707 tokens.
    const int n_prefix = std::max(0, std::min(prefix, n_kv) - n_past);
    const int a0 = std::max(n_past, prefix);
    const int n_audio_i = std::max(0, std::min(prefix + n_audio, n_kv) - a0);
    const int n_suffix = T_chunk - n_prefix - n_audio_i;
    // Logits are wanted only for the token after the whole prompt, so the other chunks may come
    // back without them.
    const bool last = i == n_chunks - 1;
    if (auto st =
            new_compute_ctx(s, prefill_budget(dec_layers(m)), "voxtral prefill: ggml_init failed — out of memory."))
      return st;
    PrefillChunkGraph g = build_decoder_chunk_graph(s.compute_ctx, m.weights, m.hparams, s.kv, T_chunk, n_kv,
                                                    n_prefix, n_audio_i, n_suffix, s.flash_decoder, last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_graph_logged(s.sched, g.graph, kFamily, 600, n_kv)) {
      transcribe_log(kLogError, "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.", i + 1, n_chunks);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (g.input_ids != nullptr)
      ggml_backend_tensor_set(g.input_ids, ids.data() + n_past, 0, static_cast<size_t>(T_chunk) * sizeof(int32_t));
    // a0 is a position in the prompt; subtracting the prefix gives the row in audio_embeds. In the
    // example above the second chunk reads from row 2048 - 3 = 2045, right after the 2045 rows of
    // the first.
    if (n_audio_i > 0)
      ggml_backend_tensor_set(g.enc_out, s.audio_embeds.data() + static_cast<size_t>(a0 - prefix) * D, 0,
                              static_cast<size_t>(n_audio_i) * D * sizeof(float));
    // Position and cache slot are the same number, because the prompt fills the cache from 0
    // without gaps. The two arrays differ only in the integer type their tensors take.
    for (int r = 0; r < T_chunk; ++r) {
      positions[static_cast<size_t>(r)] = n_past + r;
      slots[static_cast<size_t>(r)] = n_past + r;
    }
    ggml_backend_tensor_set(g.positions, positions.data(), 0, static_cast<size_t>(T_chunk) * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, static_cast<size_t>(T_chunk) * sizeof(int64_t));
    causal_lm_prefill_mask(mask.data(), n_kv, T_chunk, n_past);
    // Only n_kv * T_chunk entries are current; the rest of the buffer is left from sizing it for
    // the largest chunk.
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0,
                            static_cast<size_t>(n_kv) * static_cast<size_t>(T_chunk) * sizeof(ggml_fp16_t));
    sched_set_n_threads(s.sched, s.n_threads);
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "voxtral prefill: chunk %d/%d compute failed (%d)", i + 1, n_chunks,
                     static_cast<int>(st));
      return TRANSCRIBE_ERR_BACKEND;
    }
    // Advanced only once the compute has succeeded, so the counters never cover slots that were
    // not written.
    s.kv.n_past = s.kv.n_filled = n_kv;
    if (last) {
      if (dump_active()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return TRANSCRIBE_OK;
}

// Carries one request from samples to the session's text. Errors before the result is stored
// return directly, whereas a repeated or truncated output is stored first and then reported
// through the status, so the caller can still read the partial text.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = dynamic_cast<VoxtralSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const VoxtralModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples < 1 || m->devices.backends.empty())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const HParams& hp = m->hparams;
  std::string instruction;
  // Two separate facts: instructed is also true for translation and selects the prompt form, while
  // instruct_task is true for the instruct task alone and selects the larger budget.
  const bool instructed = translate_instruction(params, instruction);
  const bool instruct_task = params != nullptr && params->task == TRANSCRIBE_TASK_INSTRUCT;
  if (!m->mel_frontend) {
    transcribe_log(kLogError, "voxtral run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  // Whole windows, the tail silent.
  const int64_t WS = window_samples(hp);
  const int FPW = static_cast<int>(frames_per_window(hp));
  const int TPW = tokens_per_window(hp);
  // Rounds up to whole windows: 480000 samples make 1 window of 480000, and 480001 make 2. The sum
  // is taken in 64 bits because n_samples may be close to the 32-bit limit.
  const int64_t R64 = std::max<int64_t>(1, (int64_t{n_samples} + WS - 1) / WS);
  const auto padded = checked_mul(R64, WS);
  const auto audio_rows = checked_mul(R64, int64_t{TPW});
  // The number of audio rows is narrowed to int below, so anything larger is refused here.
  if (!padded || !audio_rows || *audio_rows > INT32_MAX) return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  const int R = static_cast<int>(R64);
  std::vector<float> samples(static_cast<size_t>(*padded), 0.0f);
  std::memcpy(samples.data(), pcm, static_cast<size_t>(n_samples) * sizeof(float));
  int n_mels = 0;
  int n_frames = 0;
  const int64_t mel_start = graph::now_us();
  if (auto st = m->mel_frontend->compute(samples.data(), static_cast<uint64_t>(samples.size()), s->mel, &n_mels,
                                         &n_frames, s->n_threads, 0)) {
    transcribe_log(kLogError, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_str(st));
    return st;
  }
  s->mel_us = graph::now_us() - mel_start;
  if (n_mels != hp.num_mel_bins) {
    transcribe_log(kLogError, "voxtral run: mel bins %d != %d", n_mels, hp.num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // encode_windows indexes R * FPW frames in every bin, so fewer would make it read past the row.
  // Extra frames at the end do no harm, because they are not read.
  if (int64_t{n_frames} < int64_t{FPW} * R) {
    transcribe_log(kLogError, "voxtral run: mel frames %d < %d*%d", n_frames, R, FPW);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dump_active()) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2, "frontend.mel.norm");
  }

  const int n_audio = static_cast<int>(*audio_rows);
  const auto embed_values = checked_mul(int64_t{n_audio}, int64_t{hp.hidden_size});
  if (!embed_values) return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  s->audio_embeds.assign(static_cast<size_t>(*embed_values), 0.0f);
  // Must precede encode_windows, which resets and uses the scheduler straight away.
  if (ensure_sched(*s, *m) != TRANSCRIBE_OK) {
    transcribe_log(kLogError, "voxtral run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (auto st = encode_windows(*s, *m, R, FPW, n_frames)) return st;

  // Prompt and the context check.
  std::vector<int32_t> ids;
  int prefix = 0;
  int suffix = 0;
  const transcribe_status pst =
      instructed ? encode_instruction(*m, instruction, n_audio, ids, prefix, suffix)
                 : transcription_prompt(*m, params != nullptr ? params->language : nullptr, n_audio, ids, prefix,
                                        suffix);
  if (pst != TRANSCRIBE_OK) return pst;
  const int T_prompt = static_cast<int>(ids.size());
  const int C = context_limit(*s, *m);
  // The prompt must leave room for kGenerationReserve tokens. The check comes after encoding,
  // since the exact prompt length is known only once the ids are built.
  if (int64_t{T_prompt} + kGenerationReserve > C) {
    transcribe_log(kLogError,
                   "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d "
                   "incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                   "it into segments.",
                   n_audio, T_prompt - n_audio, C, T_prompt + kGenerationReserve);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  // B0 sizes the cache and the first step graph; B limits the number of tokens. They differ only
  // for the instruct task, whose answer may run past B0, and then the loop below grows the cache
  // instead of reserving the full context up front.
  const int B0 = generation_budget(n_audio, T_prompt, C, false);
  const int B = generation_budget(n_audio, T_prompt, C, instruct_task);

  // Cache, then the prefill.
  const int W = kv_capacity_for(T_prompt + B0, C);
  if (auto st = prepare_cache(*s, *m, W)) return st;
  const int64_t decode_start = graph::now_us();
  // This context serves prefill_whole; prefill_chunked makes a new one for each chunk.
  if (auto st = new_compute_ctx(*s, prefill_budget(dec_layers(*m)),
                                "voxtral run: ggml_init (prefill) failed — out of memory."))
    return st;
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  const int chunk = prefill_chunk_size();
  if (T_prompt > chunk) {
    if (dump_active())
      transcribe_log(kLogWarn,
                     "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                     "(per-chunk hidden states have no single-shot counterpart)",
                     T_prompt, chunk);
    sched_set_n_threads(s->sched, s->n_threads);
    if (auto st = prefill_chunked(*s, *m, ids, prefix, n_audio, chunk, logits)) return st;
  } else if (auto st = prefill_whole(*s, *m, ids, prefix, n_audio, suffix, logits)) {
    return st;
  }
  // The first token is picked on the host from the prefill's logits; the step graph computes the
  // argmax of the later ones itself. It counts towards the budget but is not yet in the cache.
  std::vector<int32_t> tokens{argmax_f32(logits.data(), hp.vocab_size)};

  // Greedy steps over a span that doubles when the text reaches it.
  int max_n_kv = static_cast<int>(std::min<int64_t>(s->kv.n_ctx, step_span(int64_t{T_prompt} + B0)));
  StepGraph sg;
  if (auto st = make_step_graph(*s, sg, *m, max_n_kv)) return st;
  // The mask is added to the attention scores, so 0 leaves a position visible and minus infinity
  // hides it.
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), closed);
  const int32_t eos = hp.eos_id;
  const bool guard = repetition_guard_enabled();
  bool repeated = false;
  // The slot the next step writes. At the top of the loop pos equals T_prompt + tokens.size() - 1,
  // because the newest token has been chosen but not fed.
  int pos = T_prompt;
  if (tokens.back() != eos) {
    while (static_cast<int>(tokens.size()) < B) {
      if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
      // Writing slot pos needs a span of pos + 1. When the span already equals the context limit,
      // the loop ends and the output counts as truncated.
      if (pos + 1 > max_n_kv) {
        if (max_n_kv >= C) break;
        // Doubles up to the context limit: with a limit of 6000, 2048 becomes 4096 and then 6000.
        max_n_kv = static_cast<int>(std::min<int64_t>(int64_t{2} * max_n_kv, C));
        if (s->kv.n_ctx < max_n_kv) {
          const int grown = kv_capacity_for(max_n_kv, C);
          // Decoding goes on from pos without a new prefill, so the larger cache has to keep the
          // positions already filled. That is why prepare_cache, which clears everything, cannot
          // be used here.
          if (!kv_cache_grow(s->kv, m->devices.primary, grown, hp.dec_head_dim, hp.n_kv_heads, hp.dec_n_layers)) {
            transcribe_log(kLogError,
                           "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                           "transcribe_session_params.n_ctx.",
                           max_n_kv);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
          }
        }
        // Needed even when the cache was large enough, because the span is fixed in the graph. The
        // mask must then grow to the same length; its added entries start hidden.
        if (auto st = make_step_graph(*s, sg, *m, max_n_kv)) return st;
        mask.resize(static_cast<size_t>(max_n_kv), closed);
      }
      const int32_t token = tokens.back();
      const int32_t position = pos;
      const int64_t row = pos;
      ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(sg.position, &position, 0, sizeof position);
      ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
      // The first step opens the whole prompt and its own slot, T_prompt + 1 entries; each later
      // step opens one more. Slots not yet written stay hidden, so their contents do not matter.
      if (pos == T_prompt)
        std::fill(mask.begin(), mask.begin() + T_prompt + 1, open);
      else
        mask[static_cast<size_t>(pos)] = open;
      ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      if (auto st = compute(*s, sg.graph, "step")) return st;
      if (dump_active() && pos == T_prompt + 7) dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.step");
      int32_t next = 0;
      ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
      tokens.push_back(next);
      s->kv.n_past = s->kv.n_filled = pos + 1;
      ++pos;
      // Tested before the guard, so a finished text is not reported as a repetition.
      if (next == eos) break;
      if (guard && repetition_guard_apply(tokens, kRunTag, kLogWarn)) {
        s->truncated = 1;
        s->repetition = 1;
        // Recorded separately because the guard has access to the token list, and the truncation
        // test below must not treat this stop as a spent budget.
        repeated = true;
        break;
      }
    }
  }
  s->decode_us = graph::now_us() - decode_start;
  // Reached when the budget or the context ran out; an end token, even as the very first token,
  // skips it.
  if (!repeated && tokens.back() != eos) {
    s->truncated = 1;
    transcribe_log(kLogWarn,
                   "voxtral run: output truncated at %d tokens — decode reached the generation budget before "
                   "end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(tokens.size()));
    if (guard) repetition_budget_stop_apply(tokens, kRunTag, kLogWarn);
  }

  UtteranceResult r = make_result(*m, std::move(tokens), n_samples);
  s->raw_text = std::move(r.raw_text);
  s->text = std::move(r.text);
  s->segments = std::move(r.segments);
  s->timestamp_kind = 0;
  s->valid = 1;
  // Repetition is tested first because that stop sets both flags, and the more specific status
  // should win.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
