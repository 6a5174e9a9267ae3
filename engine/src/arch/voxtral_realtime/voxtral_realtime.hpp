// The realtime Voxtral family: a causal audio encoder (a two-layer causal
// convolution stem, sliding-window transformer layers, a projector that
// stacks `downsample_factor` frames into one audio token) and a decoder
// that emits one token per audio position, a fixed delay behind the
// speech, with its feed-forward norms conditioned on that delay. Model and
// session records, loading, the graphs, and the offline run (plain or
// speculative greedy decoding).
#pragma once

#include "arch/voxtral_realtime/hooks.hpp"
#include "causal_lm/causal_lm.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "session.hpp"
#include "tokenizer.hpp"
#include "transcribe.h"
#include "weight_storage.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transcribe::voxtral_realtime {

inline constexpr const char* kFamily = kDescriptor.name;
inline constexpr const char* kDefaultVariant = "voxtral-mini-4b-realtime-2602";

// Delay of the offline run in audio tokens, and the largest delay served.
inline constexpr int kOfflineDelay = 30;
inline constexpr int kMaxDelay = 30;
// Silence after the delay, in audio tokens.
inline constexpr int kRightPadExtra = 11;
inline constexpr int kLeftPadTokens = 32;
// Draft tokens per verify pass: the default and the cap; the filler draft.
inline constexpr int kDefaultDrafts = 1;
inline constexpr int kMaxDrafts = 8;
inline constexpr int32_t kFillerDraft = 32;
// Token the dump pass pads its sequence with while no filler id is set.
inline constexpr int32_t kDumpFiller = 11;
inline constexpr int kInitialKv = 2048;
inline constexpr int kMaxDownsample = 512;
// Streams: encoder-cache slots, frames per encoder chunk, the mel
// look-back, the default step.
inline constexpr int kEncCacheSlots = 1536;
inline constexpr int kMaxEncChunk = 512;
inline constexpr int kMelLookBack = 4;
inline constexpr int kDefaultStepMs = 1000;
inline constexpr uint32_t kTagVrst = 0x54535256u;  // "VRST"

struct HParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_max_position = 0;
  int32_t enc_sliding_window = 0;
  float enc_rope_theta = 0.0f;
  float enc_rms_norm_eps = 0.0f;
  std::string enc_hidden_act;
  int32_t downsample_factor = 0;
  int32_t input_dim = 0;
  int32_t audio_length_per_tok = 0;
  std::string proj_hidden_act;
  int32_t dec_n_layers = 0;
  int32_t hidden_size = 0;
  int32_t intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  int32_t dec_sliding_window = 0;
  int32_t dec_max_position = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  int32_t default_num_delay_tokens = 0;
  float embed_theta = 0.0f;
  int32_t embed_dim = 0;
  int32_t ada_hidden = 0;
  int32_t streaming_pad_token_id = 32;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t filler_token_id = -1;
  int32_t n_vocab = 0;
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float global_log_mel_max = 0.0f;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode = "reflect";
  bool center = true;
  std::string mel_norm = "slaney";
};

struct EncoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* down_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* gate_up = nullptr;
  ggml_tensor* ada_1 = nullptr;
  ggml_tensor* ada_2 = nullptr;
};

struct Weights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor* proj_1 = nullptr;
  ggml_tensor* proj_2 = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* inv_freq = nullptr;
};

struct Model : transcribe_model {
  Model();
  ~Model() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  WeightsCtx gate_up;
  std::unique_ptr<MelFrontend> mel_frontend;
  // Token record: every decoder prompt is bos_id then
  // n_left_pad_tokens + delay copies of streaming_pad_id.
  int32_t bos_id = -1;
  int32_t streaming_pad_id = 0;
  int32_t eos_id = -1;
  int32_t n_left_pad_tokens = kLeftPadTokens;
};

// What the runs did, for tests (borrowed, null by default, not reachable
// from the C interface).
struct Trace {
  int32_t drafts = -1;                 // k of the last run
  std::vector<int32_t> committed;      // tokens committed by each decoder pass after the prefill
  std::vector<int32_t> kv_sizes;       // decoder cache positions of each run
  int32_t ada_computations = 0;        // delay conditionings computed (not reused)
  int32_t stream_steps = 0;            // stream steps that ran
  size_t max_stream_embeds = 0;        // largest stream_embeds seen after a step (floats)
};

struct Session : transcribe_session {
  ~Session() override;

  KvCache kv;
  KvCache kv_batched;
  std::vector<float> mel;
  std::vector<float> audio_embeds;
  ggml_context* ada_ctx = nullptr;
  ggml_backend_buffer_t ada_buffer = nullptr;
  ggml_tensor* ada_scales = nullptr;
  int32_t ada_delay = -1;
  bool flash_encoder = true;
  bool flash_decoder = true;
  Trace* trace = nullptr;  // borrowed

  // Streaming.
  std::vector<float> stream_pcm;
  int32_t stream_delay = -1;
  int32_t step_ms = kDefaultStepMs;
  int64_t step_mark = 0;
  KvCache enc_kv;
  int32_t enc_kv_fill = 0;
  int32_t enc_kv_base = 0;
  int32_t enc_frames = 0;
  std::vector<float> conv0_cache;
  std::vector<float> conv1_cache;
  int32_t mel_done = 0;
  int64_t pcm_base = 0;
  int32_t embeds_base = 0;
  std::vector<float> stream_embeds;
  int32_t n_audio_tokens = 0;
  bool prefilled = false;
  int32_t dec_pos = 0;
  int32_t last_token = 0;
  bool eos_seen = false;
  std::vector<int32_t> stream_tokens;
  int32_t final_tokens = -1;
  std::vector<float> dump_logits_raw;
  std::vector<float> dump_logits_gen8;
  int64_t t_mel_us = 0;
  int64_t t_conv_us = 0;
  int64_t t_enc_us = 0;
  int64_t t_enc_compute_us = 0;
  int64_t t_dec_us = 0;
  bool truncation_warned = false;  // once per stream
};

// Graph records.
struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;     // "enc.mel.in" (M, n_mel_frames)
  ggml_tensor* positions = nullptr;  // "enc.positions" (T_enc)
  ggml_tensor* attn_mask = nullptr;  // "enc.attn_mask" (T_enc, T_enc)
  ggml_tensor* proj_out = nullptr;   // "proj.out" (H, n_audio)
  ggml_tensor* embedder_out = nullptr;
  ggml_tensor* enc_out = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0;
  int32_t n_audio = 0;
};

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;  // (V) or, with logits_all, (V, T)
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block_first = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
};

struct StepGraph {
  ggml_tensor* input_id = nullptr;
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

struct VerifyGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_verify = 0;
  int32_t max_n_kv = 0;
};

struct EncoderBatchedGraph {
  ggml_tensor* mel_in = nullptr;     // "enc.mel.in.batched" (M, n_mel_frames, B)
  ggml_tensor* positions = nullptr;  // "enc.positions.batched" (T_enc)
  ggml_tensor* attn_mask = nullptr;  // "enc.attn_mask.batched" (T_enc, T_enc)
  ggml_tensor* proj_out = nullptr;   // "proj.out.batched" (H, n_audio, B)
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0;
  int32_t n_audio = 0;
  int32_t n_batch = 0;
};

struct PrefillBatchedGraph {
  ggml_tensor* input_ids = nullptr;    // (T_prompt, B)
  ggml_tensor* audio_dense = nullptr;  // (H, T_prompt * B)
  ggml_tensor* positions = nullptr;    // (T_prompt * B)
  ggml_tensor* mask = nullptr;         // (T_prompt, T_prompt, 1, B)
  ggml_tensor* kv_idx = nullptr;       // (T_prompt, B)
  ggml_tensor* last_idx = nullptr;     // (1, B)
  ggml_tensor* argmax = nullptr;       // (B)
  ggml_tensor* logits = nullptr;       // (V, B)
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0;
  int32_t n_batch = 0;
};

struct StepBatchedGraph {
  ggml_tensor* input_ids = nullptr;  // (B)
  ggml_tensor* audio_in = nullptr;   // (H, B)
  ggml_tensor* position = nullptr;   // (B)
  ggml_tensor* kv_idx = nullptr;     // (1, B)
  ggml_tensor* mask = nullptr;       // (max_n_kv, 1, 1, B)
  ggml_tensor* argmax = nullptr;     // (B)
  ggml_tensor* logits = nullptr;     // (V, B)
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
  int32_t n_batch = 0;
};

struct ConvChunkGraph {
  ggml_tensor* mel_in = nullptr;       // "enc.mel.chunk.in" (M, n_new_mel)
  ggml_tensor* conv0_cache = nullptr;  // "enc.conv0.cache" (M, 2)
  ggml_tensor* conv1_cache = nullptr;  // "enc.conv1.cache" (D, 1)
  ggml_tensor* out = nullptr;          // "enc.embedder.chunk.out" (D, n_new_mel / 2)
  ggml_tensor* conv1_next = nullptr;   // "enc.conv1.cache.next" (D, 1)
  ggml_cgraph* graph = nullptr;
  int32_t n_out = 0;
};

struct EncoderChunkGraph {
  ggml_tensor* embed_in = nullptr;   // "enc.chunk.embed_in" (D, n_new)
  ggml_tensor* positions = nullptr;  // "enc.chunk.positions" (n_new)
  ggml_tensor* mask = nullptr;       // "enc.chunk.mask" (read_len, n_new)
  ggml_tensor* proj_out = nullptr;   // "enc.chunk.proj_out" (H, n_new / ds)
  ggml_tensor* enc_out = nullptr;    // "enc.chunk.enc_out" (D, n_new)
  ggml_cgraph* graph = nullptr;
  int32_t n_new = 0;
  int32_t read_len = 0;
  int32_t n_audio = 0;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, HParams& hp);
transcribe_status load_weights(ggml_context* ctx, const HParams& hp, Weights& w);
void set_capabilities(transcribe_model* model);

// Encoder.
ggml_tensor* causal_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left_pad);
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* h, const EncoderLayer& l, const HParams& hp,
                               ggml_tensor* positions, ggml_tensor* mask, bool flash);
ggml_tensor* encoder_ffn(ggml_context* ctx, ggml_tensor* h, const EncoderLayer& l);
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel_frames,
                                 bool flash);
// Encoder frames and audio tokens of a whole clip of n mel frames.
int encoder_frames(int n_mel_frames);
// Row i, column j: 0 when j <= i and i - j < window, else minus infinity.
std::vector<ggml_fp16_t> sliding_mask(int T, int window);

ConvChunkGraph build_conv_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_new_mel);
ggml_tensor* encoder_attention_cached(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* h, const EncoderLayer& l,
                                      const HParams& hp, const KvCache& cache, int layer, int write_slot,
                                      int read_start, int read_len, ggml_tensor* positions, ggml_tensor* mask,
                                      bool flash);
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const KvCache& cache, int n_new, int write_slot, int read_start,
                                            int read_len, bool flash);

ggml_tensor* encoder_attention_batched(ggml_context* ctx, ggml_tensor* h, const EncoderLayer& l, const HParams& hp,
                                       ggml_tensor* positions, ggml_tensor* mask, bool flash);
EncoderBatchedGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int n_mel_frames, int n_batch, bool flash);

// Decoder.
CausalLmHParams decoder_hparams(const HParams& hp);
// The delay conditioning of every decoder layer at once: the time
// embedding "ada.t" (hidden) in, each layer's scale (hidden x layers) out.
struct AdaGraph {
  ggml_tensor* t_in = nullptr;
  ggml_tensor* scales = nullptr;
  ggml_cgraph* graph = nullptr;
};
AdaGraph build_ada_graph(ggml_context* ctx, const Weights& w, const HParams& hp);
transcribe_status ada_scale(Session& s, const Model& m, int delay);
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                 ggml_tensor* ada, int T, bool flash, bool logits_all);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                           ggml_tensor* ada, int max_n_kv, bool flash);
VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                               ggml_tensor* ada, int T_verify, int max_n_kv, bool flash);
PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const KvCache& kv, ggml_tensor* ada, int T_prompt, int B, bool flash);
StepBatchedGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                          ggml_tensor* ada, int max_n_kv, int B, bool flash);

// Runs.
// Log the message at error level; return 8.
transcribe_status log_backend_fail(const char* message);
transcribe_status ensure_sched(Session& s, const Model& m);
// Replaces the session's graph context by one sized for `budget`
// (metadata only).
transcribe_status fresh_compute_ctx(Session& s, const GraphBudget& budget);

// Graph sizes from the model's depth, the fixed sizes of ordinary files as
// their floors: nodes per layer beyond a fixed part, and the metadata
// context that holds one such graph. The encoder budget covers the whole
// clip, its batched form and the stream's chunks; the prefill budget the
// prefills (batched or not); the step budget the steps and verify passes;
// the delay conditioning one graph over the decoder's layers.
inline constexpr int64_t kNodesPerLayer = 64;
inline constexpr int64_t kFixedNodes = 256;
GraphBudget encoder_budget(int64_t enc_layers) noexcept;
GraphBudget conv_chunk_budget() noexcept;
GraphBudget prefill_budget(int64_t dec_layers) noexcept;
GraphBudget step_budget(int64_t dec_layers) noexcept;
GraphBudget ada_budget(int64_t dec_layers) noexcept;
// The scheduler's size: room for any graph of either depth.
int64_t sched_nodes(int64_t enc_layers, int64_t dec_layers) noexcept;
ggml_type kv_element_type(const Session& s);
// Positions of the offline decoder cache for n_audio tokens and k drafts:
// the smallest 2048 * 2^m holding n_audio + k + 1.
int offline_kv_size(int n_audio, int k);
// Draft count from the run parameters.
int draft_count(const transcribe_run_params* params);
transcribe_status run_one(Session& s, const Model& m, const float* pcm, int n, int delay, bool dump, int k,
                          std::string& text);
std::string tokens_to_text(const Model& m, const std::vector<int32_t>& tokens);

// Batches.
transcribe_status run_batch_serial(Session& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params);
// Per-utterance state of the batched path.
struct BatchItem {
  bool active = true;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t frames = 0;
  std::vector<float> audio;  // n_audio rows of H floats
  int32_t n_audio = 0;
  int32_t last = 0;
  int32_t pos = 0;
  std::vector<int32_t> tokens;
};
transcribe_status batch_decode(Session& s, const StepBatchedGraph& g, int n, int max_n_kv, int32_t end_token, int H,
                               std::vector<BatchItem>& items);

// Streams.
// Frames per encoder chunk: the largest multiple of ds within 512.
int enc_chunk_frames(const HParams& hp);
// Slots of the stream's encoder cache: room for the window and one chunk.
int enc_cache_slots(const HParams& hp);
transcribe_status stream_step(Session& s, const Model& m, bool final, bool& changed);
void enc_kv_compact(Session& s, const Model& m, int keep, int fill);
void set_stream_result(Session& s, const std::string& text, int64_t t_ms);

}  // namespace transcribe::voxtral_realtime
