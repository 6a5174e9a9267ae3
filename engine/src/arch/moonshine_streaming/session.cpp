// The streaming Moonshine session and the stages its runs and streams are
// made of: windowed and slice encoding, the adapter, cross keys and values
// held on the host and committed into the cache, the budgeted greedy
// decode and the agreement of successive hypotheses.
#include "arch/moonshine_streaming/moonshine_streaming.hpp"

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
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace transcribe::moonshine_streaming {
namespace {

// Each stage builds a graph in the session's compute context, allocates it on the shared
// scheduler, computes it and copies the outputs to host memory before another stage may reset
// both. For a stream, flush encodes a slice of buffered samples, keeps the new frames and appends
// their adapted form and cross keys and values to host arrays. decode_committed then sizes the
// cache, loads those arrays into it and decodes everything committed so far from the start. The
// order is binding: sizing the cache clears cross_ready, loading sets it, and decode refuses to
// run without it.
constexpr const char* kRunTag = "moonshine_streaming run";

// Scheduler buffer tags per graph kind.
enum Site { kSiteEncoder = 0, kSiteAdapter = 1, kSiteProj = 2, kSiteCommit = 3, kSiteStep = 4 };

// The scheduler holds one graph's allocation at a time. The reset gives up the previous one, after
// which that graph's tensors can no longer be read.
bool alloc(MoonshineStreamingSession& s, ggml_cgraph* graph, int site, long long extent) {
  ggml_backend_sched_reset(s.sched);
  return alloc_graph_logged(s.sched, graph, kFamily, site, extent);
}

// Shared by the projection and commit graphs, which both handle one key and one value tensor per
// decoder layer.
GraphBudget small_budget(const MoonshineStreamingModel& m, size_t floor_mib) {
  return cross_proj_budget(m.weights.dec_layers.size(), floor_mib);
}

// Writes one dump per block. Both formats must contain exactly one %zu, as the block number is
// passed as a size_t.
void dump_blocks(const std::vector<ggml_tensor*>& blocks, const std::vector<int>& index, const char* name_format,
                 const char* label_format) {
  char name[64];
  char label[64];
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The list may hold only some of the blocks, so the number comes from index where there is
    // one: an index of {0, 6} names the second entry block 6. Past the end of index, the place in
    // the list is used.
    const size_t b = i < index.size() ? static_cast<size_t>(index[i]) : i;
    std::snprintf(name, sizeof name, name_format, b);
    std::snprintf(label, sizeof label, label_format, b);
    dump_tensor(name, blocks[i], label);
  }
}

// The encoder window from the environment (read on every call).
int encoder_window() {
  const char* v = std::getenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW");
  if (v == nullptr) return 1024;
  char* end = nullptr;
  // strtoll reports a range error only through errno and doesn't clear it on success, so an old
  // value would be mistaken for a failure.
  errno = 0;
  const long long w = std::strtoll(v, &end, 10);
  // No digits, a range error or a value outside 1 to 1048576 falls back to 1024. Text after the
  // digits is ignored, so "512x" gives 512.
  if (end == v || errno != 0 || w < 1 || w > 1048576) return 1024;
  return static_cast<int>(w);
}

// What one greedy decode works on.
struct DecodeState {
  MoonshineStreamingSession& s;
  const MoonshineStreamingModel& m;
  moonshine::DecoderSpec spec;
  // Encoder frames held in the cache's cross part.
  int T = 0;
  bool dump = false;  // the decode's dump flag
  // Token predicted by the latest step, which is the input of the following one.
  int32_t next = 0;
  // Tokens already in the self-attention cache, which is also the position of the next token.
  int n_past = 0;
};

// One decoder step through the prompt graph.
transcribe_status decode_step(DecodeState& st, int n_tokens, int n_past, int32_t token, bool dump,
                              const char* dump_name) {
  MoonshineStreamingSession& s = st.s;
  if (auto e = new_compute_ctx(s, moonshine::decoder_budget(st.spec.layers.size(), 4),
                                            "moonshine_streaming decode: compute context allocation failed (step) — "
                                            "out of memory."))
    return e;
  // The graph is built for one particular n_past, so every step needs a new one. A dumping step
  // asks for full logits instead of the argmax computed in the graph, and the check below expects
  // whichever was requested.
  DecoderGraph g =
      moonshine::build_decoder_graph_kv(s.compute_ctx, st.spec, s.cache, n_tokens, n_past, st.T, !dump, s.flash_dec);
  if (g.graph == nullptr || (dump ? g.logits == nullptr : g.argmax == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Lets a later step dump just its raw logits while otherwise running in the normal, non-dumping
  // form.
  const bool named = dump_name != nullptr && st.dump;
  // The mark must be set before alloc, because ggml plans the reuse of memory at allocation and
  // could otherwise overwrite this intermediate result before it is read.
  if (named) dump_mark_output(g.logits_raw);
  if (!alloc(s, g.graph, kSiteStep, n_past))
    return graph::out_of_memory("moonshine_streaming decode: step graph allocation failed — out of memory.");
  std::vector<int32_t> ids(static_cast<size_t>(n_tokens), 0);
  std::vector<int32_t> pos(static_cast<size_t>(n_tokens));
  ids[0] = token;
  // Positions continue from the cache: n_past = 5 with one token gives position 5.
  for (int i = 0; i < n_tokens; ++i) pos[static_cast<size_t>(i)] = n_past + i;
  ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  // The builder may leave the mask out, in which case there is nothing to fill.
  if (g.causal_mask != nullptr) {
    const std::vector<float> mask = moonshine::causal_mask(n_past, n_tokens);
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
    return TRANSCRIBE_ERR_BACKEND;
  }
  int32_t next = 0;
  if (dump) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    char name[64];
    char label[64];
    for (size_t i = 0, b = 0; i < g.block_outs.size(); ++i) {
      // The names carry the block number the builder gave them.
      const char* n = ggml_get_name(g.block_outs[i]);
      if (std::sscanf(n, "dec.block.%zu.out", &b) != 1) b = i;
      std::snprintf(name, sizeof name, "dec.block.%zu.out", b);
      std::snprintf(label, sizeof label, "decoder.block%zu.out", b);
      dump_tensor(name, g.block_outs[i], label);
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
    std::vector<float> row;
    // Without an argmax in the graph, the token is picked on the host from the row of the last
    // input token.
    next = argmax_row(g.logits, n_tokens - 1, row);
  } else {
    if (named) dump_tensor(dump_name, g.logits_raw, "decoder.logits_raw.gen");
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  }
  st.next = next;
  st.n_past = n_past + n_tokens;
  // The cache counters move only after the step has succeeded, so a failed step leaves them at the
  // last good position.
  s.cache.n_past = s.cache.n_written = st.n_past;
  return TRANSCRIBE_OK;
}

// Turns the token ids into text, tokens and a single segment. It appends and does not clear, so
// callers must have emptied the result first. With no tokens it returns at once and valid keeps
// the value the caller gave it.
void fill_result(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const std::vector<int32_t>& tokens) {
  if (tokens.empty()) return;
  s.raw_text = m.tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
  // Drops a single leading space from the text, while raw_text keeps the decoder's exact output.
  s.text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
  for (int32_t id : tokens) {
    ResultToken t;
    t.id = id;
    t.text = m.tokenizer_.decode(&id, 1);
    // No words are built here, so -1 marks the token as belonging to none.
    t.word_index = -1;
    s.tokens.push_back(std::move(t));
  }
  ResultSegment seg;
  seg.text = s.text;
  seg.n_tokens = static_cast<int32_t>(tokens.size());
  s.segments.push_back(std::move(seg));
  s.timestamp_kind = 0;
  s.valid = 1;
}

}  // namespace

// The cache and the cross mask own ggml contexts and backend buffers that no member destructor
// would release.
MoonshineStreamingSession::~MoonshineStreamingSession() {
  moonshine::kv_cache_free(cache);
  free_cross_mask(*this);
}

// A code, not an element type: the streaming cache takes 1 for F16, 0 for F32.
int cache_type(const MoonshineStreamingSession& s) { return s.kv_type == 2 ? 1 : 0; }

// Creates a session for a model of this architecture only. The caller owns the session through
// out, which is written only on success.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<MoonshineStreamingModel*>(model);
  // A null model also ends here: dynamic_cast then yields null, and the first test keeps
  // model->arch from being read.
  if (m == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<MoonshineStreamingSession>();
  session->model = model;
  read_session_params(params, *session, ContextLength::kLeaveZero);
  session->cache = SelfCrossKvCache{};
  // Flash attention starts switched on for both halves, and the environment gets the last word.
  session->flash_enc = true;
  session->flash_dec = true;
  flash_attn_env(session->flash_enc, session->flash_dec);
  *out = session.release();
  return TRANSCRIBE_OK;
}

// The node count covers encoder and decoder layers together, so one scheduler serves every graph
// kind here. It has to be called before alloc, which resets the scheduler without creating it.
transcribe_status ensure_sched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
  const size_t layers = m.weights.enc_layers.size() + m.weights.dec_layers.size();
  return ensure_session_sched(s, {.devices = m.devices,
                                  .weights = m.weights_ctx,
                                  .nodes = moonshine::sched_size(layers),
                                  .failure = "moonshine_streaming: ggml_backend_sched_new failed",
                                  .set_threads = true});
}

// Gives the session an empty cache for one utterance of exactly cross_len encoder frames. The
// cross part can't be resized, so another length, or a cache left by a batch, means freeing and
// building anew.
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int cross_len) {
  if (cross_len <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.cache.buffer != nullptr && (s.cache.cross_len != cross_len || s.cache.n_batch != 1))
    moonshine_streaming::kv_cache_free(s.cache);
  if (s.cache.buffer != nullptr) {
    // On reuse only the counters are rewound; the tensors keep their old contents until they are
    // written again.
    s.cache.n_past = s.cache.n_written = 0;
    // The old keys and values belong to earlier audio, so decode must stay blocked until new ones
    // are in place.
    s.cache.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  const Hparams& hp = m.hparams;
  // Falls back to 512 positions when the model gives no positive limit.
  const int n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
  if (!kv_cache_init(s.cache, m.devices.primary, n_ctx, cross_len, hp.dec_d_model, hp.dec_n_layers, cache_type(s)))
    return graph::out_of_memory("moonshine_streaming: KV cache allocation failed — out of memory.");
  if (s.trace != nullptr) ++s.trace->cache_builds;
  return TRANSCRIBE_OK;
}

// Encodes one stretch of samples in a single graph and replaces frames with T rows of enc_d_model
// floats. The sample count must be a whole multiple of frame_len. T is set last, so it reads 0
// after any error.
transcribe_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* pcm,
                                int n_samples, bool dump, std::vector<float>& frames, int& T) {
  const Hparams& hp = m.hparams;
  T = 0;
  if (pcm == nullptr || n_samples <= 0 || hp.frame_len <= 0 || n_samples % hp.frame_len != 0) {
    transcribe_log(kLogError, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n_samples,
                   hp.frame_len);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t start = graph::now_us();
  if (auto e = new_compute_ctx(s, encoder_budget(m.weights.enc_layers.size(), 16),
          "moonshine_streaming encode_window: compute context allocation failed — out of memory."))
    return e;
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_samples, s.flash_enc);
  if (g.graph == nullptr || g.audio_in == nullptr || g.final_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto e = ensure_sched(s, m)) return e;
  if (!alloc(s, g.graph, kSiteEncoder, n_samples))
    return graph::out_of_memory("moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
  ggml_backend_tensor_set(g.audio_in, pcm, 0, static_cast<size_t>(n_samples) * sizeof(float));
  // The mask is square in the frame count, so 1000 frames already need a million floats. The
  // product is checked before it is used as a size.
  const auto cells = checked_mul(int64_t{g.T}, int64_t{g.T});
  if (!cells) return graph::out_of_memory("moonshine_streaming encode_window: window mask does not fit — out of memory.");
  std::vector<float> mask(static_cast<size_t>(*cells));
  // The sliding windows are stored as a pair per layer, so layer 2 reads entries 4 and 5. One host
  // buffer serves all layers, because ggml_backend_tensor_set has copied it by the time it
  // returns.
  for (size_t l = 0; l < g.masks.size(); ++l) {
    fill_window_mask(g.T, hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], mask.data());
    ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
  }
  sched_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moonshine_streaming encode_window: encoder compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Dumping needs both the caller's wish and an active dump. Windowed encoding passes false, so
  // its partial windows are not written out as if they were the whole input.
  if (dump && dump_active()) {
    dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
    dump_tensor("enc.embedder.cmvn.out", g.cmvn_out, "encoder.embedder.cmvn");
    dump_tensor("enc.embedder.comp.out", g.comp_out, "encoder.embedder.comp");
    dump_tensor("enc.embedder.linear.out", g.linear_out, "encoder.embedder.linear");
    dump_tensor("enc.embedder.conv1.out", g.conv1_out, "encoder.embedder.conv1");
    dump_tensor("enc.embedder.conv2.out", g.conv2_out, "encoder.embedder.conv2");
    dump_blocks(g.block_outs, g.block_index, "enc.block.%zu.out", "encoder.block%zu.out");
    dump_tensor("enc.final", g.final_out, "encoder.final");
  }
  const auto count = checked_mul(int64_t{g.T}, int64_t{hp.enc_d_model});
  if (!count) return graph::out_of_memory("moonshine_streaming encode_window: encoder output does not fit — out of memory.");
  frames.resize(static_cast<size_t>(*count));
  // Copied to the host now, as the next stage's alloc gives this memory up.
  ggml_backend_tensor_get(g.final_out, frames.data(), 0, frames.size() * sizeof(float));
  T = g.T;
  s.encode_us += graph::now_us() - start;
  return TRANSCRIBE_OK;
}

// Splits long input into stretches of W new frames, encodes each with extra context on both sides
// and keeps only the new frames. The context gives frames at a cut the neighbours that the layers'
// sliding windows reach. This bounds the size of the graph and its square mask, at the price of
// encoding the context frames more than once.
transcribe_status encode_windowed(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* pcm,
                                  int n_samples, bool dump, std::vector<float>& frames, int& T) {
  const Hparams& hp = m.hparams;
  T = 0;
  const int B = encoder_frames(hp, n_samples);
  const int W = encoder_window();
  int64_t Lc = 4;
  int64_t Rc = 0;
  // Reach adds up over the layers, each contributing its window minus one. Two layers with windows
  // of 16 and 4 give Lc = 4 + 15 + 15 = 34 and Rc = 3 + 3 = 6. The lower bound of 0 keeps an empty
  // window from shortening the sum.
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    Lc += std::max(hp.sliding_windows[2 * static_cast<size_t>(l)] - 1, 0);
    Rc += std::max(hp.sliding_windows[2 * static_cast<size_t>(l) + 1] - 1, 0);
  }
  // Samples behind one encoder frame: 320 for frame_len = 80.
  const int64_t spf = int64_t{4} * hp.frame_len;
  // Input no longer than one full window with its context gains nothing from splitting. With W =
  // 1024 and the 34 and 6 above, up to 1064 frames go through one graph. Empty input also goes
  // this way and is rejected by encode_window.
  if (B <= 0 || int64_t{B} <= W + Rc + Lc || spf <= 0) return encode_window(s, m, pcm, n_samples, dump, frames, T);
  const auto total = checked_mul(int64_t{B}, int64_t{hp.enc_d_model});
  if (!total) return graph::out_of_memory("moonshine_streaming: encoder output does not fit — out of memory.");
  frames.assign(static_cast<size_t>(*total), 0.0f);
  if (dump && dump_active())
    transcribe_log(kLogDebug, "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped",
                   B, W);
  std::vector<float> window;
  const size_t de = static_cast<size_t>(hp.enc_d_model);
  // Here h to e are the frames to keep and st to x those to encode. With B = 2000, W = 1024, Lc =
  // 34 and Rc = 6, the first round encodes 0 to 1030 and keeps 0 to 1024. The second encodes 990
  // to 2000, skips 34 frames and keeps the remaining 976.
  for (int64_t h = 0; h < B; h += W) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int64_t e = std::min<int64_t>(h + W, B);
    const int64_t st = std::max<int64_t>(h - Lc, 0);
    const int64_t x = std::min<int64_t>(Rc + e, B);
    const int64_t from = st * spf;
    // The last window takes the samples up to the very end, since the total need not be a whole
    // multiple of spf.
    const int64_t to = x == B ? n_samples : x * spf;
    if (to <= from || to > n_samples) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    int got = 0;
    if (auto err = encode_window(s, m, pcm + from, static_cast<int>(to - from), false, window, got)) return err;
    // The copy below relies on these offsets; another frame count would shift the frames or read
    // past the end of the window.
    if (got != x - st) {
      transcribe_log(kLogError, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d",
                     static_cast<int>(st), static_cast<int>(x), got, static_cast<int>(x - st));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::copy(window.begin() + static_cast<ptrdiff_t>((h - st) * static_cast<int64_t>(de)),
              window.begin() + static_cast<ptrdiff_t>((e - st) * static_cast<int64_t>(de)),
              frames.begin() + static_cast<ptrdiff_t>(h * static_cast<int64_t>(de)));
  }
  // Set only when all windows are in, so an error or abort part way leaves T at 0.
  T = B;
  return TRANSCRIBE_OK;
}

// Turns T encoder frames into decoder-width rows, numbering them p to p + T - 1. A run passes p =
// 0, while flush passes the slice's place in the stream, so 20 frames after the first 100 get
// positions 100 to 119. The previous contents of out are replaced.
transcribe_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const std::vector<float>& frames, int T, int p, bool dump, std::vector<float>& out) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const Hparams& hp = m.hparams;
  if (T < 1 || p < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The sum is taken in 64 bits so that it can't wrap, and a position past the table's end is
  // refused before the graph looks it up.
  if (int64_t{p} + T > hp.max_position_embeddings) {
    transcribe_log(kLogError, "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table", p,
                   static_cast<int>(std::min<int64_t>(int64_t{p} + T, INT32_MAX)), hp.max_position_embeddings);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  // More frames than T are allowed; only the first T are uploaded.
  if (frames.size() < static_cast<size_t>(T) * static_cast<size_t>(hp.enc_d_model))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t start = graph::now_us();
  if (auto e = ensure_sched(s, m)) return e;
  if (auto e = new_compute_ctx(
          s, adapter_budget(4), "moonshine_streaming adapter: compute context allocation failed — out of memory."))
    return e;
  AdapterGraph g = build_adapter_graph(s.compute_ctx, m.weights, hp, T);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, g.graph, kSiteAdapter, T))
    return graph::out_of_memory("moonshine_streaming adapter: graph allocation failed — out of memory.");
  ggml_backend_tensor_set(g.encoder_in, frames.data(), 0,
                          static_cast<size_t>(T) * static_cast<size_t>(hp.enc_d_model) * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = p + i;
  ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moonshine_streaming adapter: compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (dump) {
    dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
    dump_tensor("adapter.out", g.out, "adapter.out");
  }
  out.resize(static_cast<size_t>(T) * static_cast<size_t>(hp.dec_d_model));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  // Adapter time counts as decoding in the session's timings, not as encoding.
  s.decode_us += graph::now_us() - start;
  return TRANSCRIBE_OK;
}

// Computes the cross keys and values of n new frames and appends them to the per-layer host lists,
// so a stream projects each frame once. The lists must already have one entry per decoder layer,
// and adapted must hold n rows of dec_d_model floats. Nothing is appended unless the compute
// succeeded.
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* adapted,
                                int n, std::vector<std::vector<float>>& keys,
                                std::vector<std::vector<float>>& values) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const Hparams& hp = m.hparams;
  if (n <= 0 || adapted == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const size_t L = static_cast<size_t>(hp.dec_n_layers);
  if (keys.size() != L || values.size() != L) {
    transcribe_log(kLogError,
                   "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                   keys.size(), values.size(), hp.dec_n_layers);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t start = graph::now_us();
  if (auto e = ensure_sched(s, m)) return e;
  if (auto e = new_compute_ctx(s, small_budget(m, 8), "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory."))
    return e;
  CrossKvProjGraph g = build_cross_kv_proj_graph(s.compute_ctx, m.weights, hp, n);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, g.graph, kSiteProj, n))
    return graph::out_of_memory("moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model);
  ggml_backend_tensor_set(g.input, adapted, 0, count * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moonshine_streaming cross_kv_proj: compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  for (size_t l = 0; l < L; ++l) {
    for (auto [list, t] : {std::pair{&keys[l], g.keys[l]}, std::pair{&values[l], g.values[l]}}) {
      // New rows go behind the old ones: with a width of 4 and 20 frames held, old is 80, and 10
      // more frames bring the list to 120.
      const size_t old = list->size();
      list->resize(old + count);
      ggml_backend_tensor_get(t, list->data() + old, 0, count * sizeof(float));
    }
  }
  s.decode_us += graph::now_us() - start;
  return TRANSCRIBE_OK;
}

// Loads the whole host history of T frames into the cache, replacing the projection step of an
// offline run. The cache must have been sized for the same T by ensure_kv_cache beforehand.
transcribe_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T,
                                  const std::vector<std::vector<float>>& keys,
                                  const std::vector<std::vector<float>>& values) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const Hparams& hp = m.hparams;
  const size_t L = static_cast<size_t>(hp.dec_n_layers);
  if (T <= 0 || keys.size() != L || values.size() != L) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const size_t expected = static_cast<size_t>(T) * static_cast<size_t>(hp.dec_d_model);
  // All layers are checked before any graph work, because the uploads below read exactly this many
  // floats from each list.
  for (size_t l = 0; l < L; ++l) {
    if (keys[l].size() != expected || values[l].size() != expected) {
      transcribe_log(kLogError, "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                     static_cast<int>(l), keys[l].size(), values[l].size(), expected);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  const int64_t start = graph::now_us();
  if (auto e = ensure_sched(s, m)) return e;
  if (auto e = new_compute_ctx(s, small_budget(m, 8),
          "moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory."))
    return e;
  CrossKvCommitGraph g = build_cross_kv_commit_graph(s.compute_ctx, hp, s.cache, T);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, g.graph, kSiteCommit, T))
    return graph::out_of_memory("moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
  for (size_t l = 0; l < L; ++l) {
    ggml_backend_tensor_set(g.keys[l], keys[l].data(), 0, expected * sizeof(float));
    ggml_backend_tensor_set(g.values[l], values[l].data(), 0, expected * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moonshine_streaming cross_kv_commit: compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  s.cache.cross_ready = true;
  s.decode_us += graph::now_us() - start;
  return TRANSCRIBE_OK;
}

// Encodes stream frames a to b, with up to embedder_context frames before them, and commits only
// frames c to d. The bounds must satisfy 0 <= a <= c < d <= b. The host arrays only grow at the
// end, so c has to equal the frames committed so far; otherwise their sizes no longer match
// committed_frames and cross_kv_commit refuses them.
transcribe_status flush(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int a, int b, int c, int d) {
  const Hparams& hp = m.hparams;
  if (a < 0 || c < a || b < d || c >= d) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Near the start there are fewer earlier frames than the context asks for: a = 2 with a context
  // of 4 gives f = 2.
  const int f = std::min(a, s.embedder_context);
  const int64_t spf = s.samples_per_frame;
  const int64_t first = spf * (a - f);
  // Frame numbers count from the start of the stream, but the buffer begins at sample pcm_start.
  // Samples before that have been dropped and can't be encoded again.
  if (first < s.pcm_start) {
    transcribe_log(kLogError, "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                   static_cast<long long>(first), static_cast<long long>(s.pcm_start));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t end = int64_t{b} * spf;
  // The slice must not reach past the samples buffered so far.
  if (end - s.pcm_start > static_cast<int64_t>(s.pcm.size())) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t n = int64_t{b - a + f} * spf;
  if (n <= 0 || hp.frame_len <= 0 || n % hp.frame_len != 0 || n > INT32_MAX) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> frames;
  int T = 0;
  if (auto e = encode_window(s, m, s.pcm.data() + (first - s.pcm_start), static_cast<int>(n), false, frames, T))
    return e;
  // The frames to keep are found by counting from the slice's start, so the count must be exact
  // before indexing.
  if (T != b - a + f) {
    transcribe_log(kLogError, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T, b - a + f);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t de = static_cast<size_t>(hp.enc_d_model);
  // Skips the context frames and those before c. With a = 100, b = 140, f = 4, c = 110 and d =
  // 130, 44 frames were encoded; the first 14 are skipped and the next 20 kept.
  const size_t from = static_cast<size_t>(c + f - a) * de;
  std::vector<float> fresh(frames.begin() + static_cast<ptrdiff_t>(from),
                           frames.begin() + static_cast<ptrdiff_t>(from + static_cast<size_t>(d - c) * de));
  std::vector<float> out;
  // Passing c as the position keeps the numbering continuous from slice to slice.
  if (auto e = run_adapter(s, m, fresh, d - c, c, false, out)) return e;
  if (out.size() != static_cast<size_t>(d - c) * static_cast<size_t>(hp.dec_d_model)) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.adapted.insert(s.adapted.end(), out.begin(), out.end());
  if (auto e = cross_kv_proj(s, m, out.data(), d - c, s.cross_k_host, s.cross_v_host)) return e;
  // Moves on last, after the keys and values of these frames have been appended.
  s.committed_frames = d;
  return TRANSCRIBE_OK;
}

// Ends the intake of audio once the committed frames fill the position table. The flag makes it
// act and warn a single time, and calls below the limit do nothing.
void frame_limit_reached(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
  const Hparams& hp = m.hparams;
  if (s.frame_limit_hit || s.committed_frames < hp.max_position_embeddings) return;
  s.frame_limit_hit = true;
  s.truncated = 1;
  transcribe_log(kLogWarn,
                 "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio "
                 "is ignored and the transcript ends there. See transcribe_capabilities.max_audio_ms.",
                 hp.max_position_embeddings, static_cast<double>(max_audio_ms(hp)) / 1000.0);
  // Advancing the start by the dropped samples keeps stream sample numbers valid for the now empty
  // buffer.
  s.pcm_start += static_cast<int64_t>(s.pcm.size());
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<float>().swap(s.pcm);
}

// Limits how many tokens a decode may produce, in proportion to the audio, so a decoder that
// misses its end token stops early. The result does not exceed a positive P, and a frame_len below
// 1 gives P itself.
int32_t generation_budget(const Hparams& hp, int T) {
  const int64_t P = hp.max_position_embeddings;
  if (hp.frame_len < 1) return static_cast<int32_t>(P);
  // With frame_len = 80 and T = 500 this is 160000 * 13 / 32000 + 24 = 65 + 24 = 89. The division
  // comes last and drops the fraction.
  int64_t B = int64_t{4} * hp.frame_len * T * 13 / 32000 + 24;
  if (B <= 0) B = P;
  if (P > 0 && B >= P) B = P;
  return static_cast<int32_t>(std::min<int64_t>(B, INT32_MAX));
}

// Feeds the start token, then each predicted token in turn, until the end token, the budget or the
// repetition guard stops it. Those last two still return OK and are told apart by the session's
// flags. The cache must be freshly rewound with its cross part ready. Errors and aborts return
// before the result is filled.
transcribe_status decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T,
                         const transcribe_run_params* params, bool dump, bool quiet) {
  (void)params;  // no language, task, prompt or vocabulary reaches this decoder
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (T <= 0 || !s.cache.cross_ready) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto e = ensure_sched(s, m)) return e;
  s.truncated = s.repetition = 0;
  // A quiet decode logs its truncation and repetition messages at debug level.
  const int level = quiet ? kLogDebug : kLogWarn;
  const Hparams& hp = m.hparams;
  const int32_t P = hp.max_position_embeddings;
  const int32_t budget = generation_budget(hp, T);
  const int64_t start = graph::now_us();
  DecodeState st{s, m, decoder_spec(m.weights, hp), T, dump, 0, 0};
  std::vector<int32_t> tokens;
  if (auto e = decode_step(st, 1, 0, hp.decoder_start_token_id, dump, nullptr)) return e;
  // An end token straight away leaves the list empty, and fill_result then writes nothing.
  if (st.next != hp.eos_token_id) {
    tokens.push_back(st.next);
    for (;;) {
      // After the first step n_past equals the number of tokens kept, so a budget of 89 stops at
      // 89 tokens. As the budget does not exceed a positive P, which is also the cache's length,
      // this keeps steps from writing past the cache.
      if (st.n_past >= budget) {
        s.truncated = 1;
        transcribe_log(level,
                       "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before "
                       "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                       static_cast<int>(tokens.size()), budget < P || P < 1 ? "generation budget" : "position cap",
                       budget);
        repetition_budget_stop_apply(tokens, kRunTag, level);
        break;
      }
      if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
      // Picks out one later step for comparison; decode_step acts on the name only if the whole
      // decode is being dumped.
      const char* name = st.n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
      if (auto e = decode_step(st, 1, st.n_past, st.next, false, name)) return e;
      if (st.next == hp.eos_token_id) break;
      tokens.push_back(st.next);
      if (repetition_guard_apply(tokens, kRunTag, level)) {
        // A repetition also counts as truncated, since the transcript ends before the decoder was
        // done.
        s.truncated = 1;
        s.repetition = 1;
        break;
      }
    }
  }
  s.decode_us += graph::now_us() - start;
  fill_result(s, m, tokens);
  return TRANSCRIBE_OK;
}

// Decodes all committed frames again from the first token, not just the newest ones, so the result
// may differ from the previous hypothesis anywhere. It needs at least one committed frame.
transcribe_status decode_committed(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                   const transcribe_run_params* params, bool dump, bool quiet) {
  if (s.committed_frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The old hypothesis must go first, because fill_result appends tokens and segments, and writes
  // nothing at all when the new decode is empty.
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  s.timestamp_kind = 0;
  s.valid = 0;
  const int T = s.committed_frames;
  // A stream that has grown since the last decode has a new T and therefore gets a new cache; an
  // unchanged one reuses it.
  if (auto e = ensure_kv_cache(s, m, T)) return e;
  if (auto e = cross_kv_commit(s, m, T, s.cross_k_host, s.cross_v_host)) return e;
  if (auto e = decode(s, m, T, params, dump, quiet)) return e;
  // decode cleared the flag at its start, so the stream's frame limit has to be recorded again.
  if (s.frame_limit_hit) s.truncated = 1;
  // Updated only after a successful decode, so it names the frames that the current result covers.
  s.decoded_frames = T;
  return TRANSCRIBE_OK;
}

// Returns how many leading tokens the latest n hypotheses have in common, which is the part of the
// transcript that has stopped changing. An agreement of 0 means n = 3. With [5, 8, 9, 2], [5, 8,
// 9] and [5, 8, 7, 2] the answer is 2.
int32_t agreed_prefix(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
  const size_t n = s.agreement == 0 ? 3 : static_cast<size_t>(s.agreement);
  // A single hypothesis agrees with itself, so all of it counts and no history is kept.
  if (n == 1) return static_cast<int32_t>(ids.size());
  s.hypotheses.push_back(ids);
  while (s.hypotheses.size() > n) s.hypotheses.pop_front();
  // Nothing is agreed until enough hypotheses have been collected.
  if (s.hypotheses.size() < n) return 0;
  const std::vector<int32_t>& oldest = s.hypotheses.front();
  // Starts at the full length of the oldest and shrinks with each comparison; the oldest is also
  // compared with itself, which changes nothing.
  size_t agreed = oldest.size();
  for (const std::vector<int32_t>& h : s.hypotheses) {
    size_t k = 0;
    while (k < oldest.size() && k < h.size() && oldest[k] == h[k]) ++k;
    agreed = std::min(agreed, k);
  }
  return static_cast<int32_t>(agreed);
}

// Copies the ids of the current result in order, in the form agreed_prefix takes as a hypothesis.
std::vector<int32_t> result_token_ids(const MoonshineStreamingSession& s) {
  std::vector<int32_t> ids;
  ids.reserve(s.tokens.size());
  for (const ResultToken& t : s.tokens) ids.push_back(t.id);
  return ids;
}

}  // namespace transcribe::moonshine_streaming
