// The MOSS family: a Whisper-style encoder over 30-second windows of
// log-mel features, an adaptor that merges consecutive encoder frames into
// decoder embeddings, and a chat-model decoder whose prompt carries one
// placeholder per embedding, digit-token time markers and optionally a
// hotword list. The transcript it writes holds speaker tags and time marks,
// parsed into segments. Model and session records, loading, the graphs, the
// prompt, the transcript parser, the run and the batch hook.
#pragma once

#include "arch/moss/hooks.hpp"
#include "arch/qwen3_asr/chat_decoder.hpp"
#include "batch.hpp"
#include "causal_lm/causal_lm.hpp"
#include "devices.hpp"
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
#include <optional>
#include <string>
#include <vector>

namespace transcribe::moss {

// Declares the records and functions that carry a MOSS model from file to transcript. Loading
// fills MossHParams, points MossWeights at tensors in the model's weights context, and keeps both
// in MossModel; a MossSession refers to that model and adds its own caches and scratch vectors. In
// a run, encode yields audio features and build_prompt yields token ids with the audio positions,
// and injection_inputs joins the two into the dense rows and keep mask that the decoder graphs
// take as inputs. The graph records hold pointers into the ggml context given to their builder, so
// they must not outlive it.
inline constexpr const char* kFamily = kDescriptor.name;
// Output tokens kept free beside every prompt.
inline constexpr int kGenReserve = 256;
// Operation values the profiler tables index (GGML_OP_COUNT of this ggml).
inline constexpr int kOpSlots = 101;

// Zero, -1 or an empty string marks a value not yet read. The fields can be relied on only after
// load_hparams has succeeded, and the tokenizer ids only after load has copied them in.
struct MossHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  // Counts encoder frames, which are half the mel frames of a window, and is also the number of
  // rows in pos_emb.
  int32_t enc_max_source_positions = 0;
  std::string enc_activation;
  // Must equal dec_hidden_size * audio_merge_size; check_values refuses anything else.
  int32_t adaptor_input_dim = 0;
  int32_t audio_merge_size = 0;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  // Read from its own key and not derived from hidden size and head count, so heads times head_dim
  // may differ from dec_hidden_size. Must be even.
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  // Zero or less leaves the model's budget unset. context_limit starts from this value.
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  int32_t audio_token_id = 0;
  // Must be finite and above zero, which check_bounds enforces.
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  // Prefix and suffix are both required and non-empty, and together they form the budget's
  // prompt_reserve.
  std::vector<int32_t> prompt_prefix_tokens;
  std::vector<int32_t> prompt_suffix_tokens;
  // Exactly ten ids, each inside the vocabulary.
  std::vector<int32_t> digit_tokens;
  // This text and the two lists below are cleared together when either list is absent or has the
  // wrong type, so a partial set never remains after loading.
  std::string prompt_instruction;
  std::vector<int32_t> prompt_instruction_head_tokens;
  std::vector<int32_t> prompt_instruction_tail_tokens;
  // Both ids come from the tokenizer, not from the MOSS keys. load refuses a negative eos but
  // accepts a missing bos.
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t tokenizer_vocab = 0;
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  // The same default that read_keys gives for an absent key; keep the two in step, as with
  // mel_norm and center.
  std::string pad_mode = "reflect";
  bool center = true;
  std::string mel_norm = "slaney";
  int32_t chunk_length = 0;
  // When positive, this sets the window length; at 0, window_samples falls back to 30 seconds at
  // sample_rate.
  int32_t n_samples = 0;
  int32_t nb_max_frames = 0;
};

// Pointers into the weights context, which owns the tensors. The order of use is attention then
// feed-forward, each with its own norm weight and bias.
struct MossEncoderBlock {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  // No bias goes with this one, so code that walks the projections in pairs must treat it apart.
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

// Owns no tensor: every pointer here is null until load_weights binds it, and becomes invalid once
// the context it was bound from is freed.
struct MossWeights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  // A stored table with one row of enc_d_model values per encoder position, always plain F32.
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  std::vector<MossEncoderBlock> enc_blocks;
  ggml_tensor* adaptor_fc1_w = nullptr;
  ggml_tensor* adaptor_fc1_b = nullptr;
  ggml_tensor* adaptor_fc2_w = nullptr;
  ggml_tensor* adaptor_fc2_b = nullptr;
  ggml_tensor* adaptor_norm_w = nullptr;
  ggml_tensor* adaptor_norm_b = nullptr;
  // Serves twice, as the lookup table for input ids and as the output head, which is why untied
  // files are refused.
  ggml_tensor* token_embd = nullptr;
  // Must keep its size once loaded: the gate/up packing takes the addresses of fields inside these
  // elements.
  std::vector<DecoderLayerWeights> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Owns everything loaded from the file. Sessions point to the model without owning it, so it has
// to outlive them.
struct MossModel : transcribe_model {
  ~MossModel() override;
  // The base interface returns a non-const pointer from a const method, hence the cast. The
  // pointer refers to a member and is valid only while the model exists.
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  MossHParams hparams;
  MossWeights weights;
  // Holds the tensors that the weights struct points to. It is a raw pointer, released by the
  // destructor, which also covers a load that fails half way.
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  // A separate context for the packed gate/up projections, built after the weights are placed and
  // released on its own.
  WeightsCtx gate_up;
  // Optional because the front end needs its full config at construction, and that is known only
  // after the keys and stored tables are read. It holds a value in every model that load returns.
  std::optional<MelFrontend> mel_frontend;
  std::string chat_template;
};

struct MossSession : transcribe_session {
  ~MossSession() override;

  // Allocated by init_context, so it exists in every session that call returns.
  KvCache kv;
  // Left empty by init_context, with the two sizes below at zero.
  KvCache kv_batched;
  int32_t kv_batched_n_seq = 0;
  int32_t kv_batched_n_ctx = 0;
  std::vector<float> mel;
  std::vector<float> audio_embd;
  // Flags held as 0 or 1; init_context replaces the defaults with what flash_attn_env reports.
  uint8_t encoder_use_flash = 1;
  uint8_t decoder_use_flash = 1;
};

// Per-operation wall time of one run, node by node.
struct OpProfileTable {
  // Indexed directly by operation value, so kOpSlots has to grow if ggml gains operations; a value
  // of 101 or more would fall outside the arrays.
  int64_t total_us[kOpSlots] = {};
  int64_t count[kOpSlots] = {};
  int64_t start_us = 0;
};

// The segment the transcript parser is collecting.
struct PendingSegment {
  // -1 stands for a time not yet seen, because 0 is a valid start for the first segment.
  int64_t t0_ms = -1;
  int64_t t1_ms = -1;
  int32_t speaker_id = 0;
  std::string text;
};

// --- graph records ---------------------------------------------------------

struct MossEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* pos_add_out = nullptr;
  ggml_tensor* block_first_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* ln_post_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct MossAdaptorGraph {
  ggml_tensor* merge_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* merge_out = nullptr;
  ggml_tensor* adaptor_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_out = 0;
};

// audio_dense and keep_mask are the inputs that injection_inputs prepares: one carries the audio
// rows, the other marks which prompt rows keep their token embedding.
struct MossDecoderGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_dense = nullptr;
  ggml_tensor* keep_mask = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block_first_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0;
};

// The form for one piece of a prompt: T_chunk tokens set against n_kv cache positions. Unlike the
// whole-prompt record it has kv_idx as an input.
struct MossChunkGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_dense = nullptr;
  ggml_tensor* keep_mask = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_chunk = 0;
  int32_t n_kv = 0;
};

// The shared chat-decoder forms. The batched prefill takes one position row
// and one causal matrix per sequence (positions [T * B], mask [T, T, 1, B]).
using MossPrefillBatchGraph = ChatPrefillBatchGraph;
using MossStepGraph = ChatStepGraph;
using MossStepBatchGraph = ChatStepBatchGraph;

// --- loading ---------------------------------------------------------------
transcribe_status load_hparams(const gguf_context* gguf, MossHParams& hp);
// A missing key, a wrong element type and an empty list are all errors, and out is then left
// unchanged.
transcribe_status get_i32_array(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);
transcribe_status load_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w);
void set_capabilities(transcribe_model* model);
bool suffix_matches_instruction(const MossModel& model);

// --- sizes for the file's depth -------------------------------------------
// The node capacity of the encoder and the prefill graphs (the load-time
// ceiling compares them), and the budgets of the contexts that hold the
// encoder graph, the adaptor graph and one prefill or chunk graph (its
// metadata at least `floor_mib` MiB). The batched prefill and the step
// graphs are the chat decoder's (chat_prefill_budget, chat_step_budget).
// Room for deep stacks: a graph's fixed budget, or more per layer.
inline constexpr int64_t kNodesPerLayer = 64;
// graph_parts.hpp defines the same two figures in its own namespace for nodes_for. They are
// separate constants, so a change to one pair does not reach the other.
inline constexpr int64_t kFixedNodes = 256;
// check_bounds calls this and the prefill form with layer counts from the file, before any graph
// or weight exists, so they work from the count alone.
int64_t encoder_graph_nodes(int64_t blocks) noexcept;
int64_t prefill_graph_nodes(int64_t layers) noexcept;
GraphBudget encoder_budget(const MossWeights& w) noexcept;
GraphBudget adaptor_budget() noexcept;
GraphBudget prefill_budget(int64_t layers, int floor_mib) noexcept;

// --- encoder and adaptor ---------------------------------------------------
MossEncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     int32_t n_mel_frames, bool use_flash);
// d_model is split evenly over n_heads; check_values has made sure that the division leaves no
// remainder.
ggml_tensor* encoder_self_attention(ggml_context* ctx, ggml_tensor* h, const MossEncoderBlock& b, int32_t n_heads,
                                    int32_t d_model, bool use_flash);
MossAdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t T_trim);

// --- decoder ---------------------------------------------------------------
ChatDecoderSpec decoder_spec(const MossWeights& w, const MossHParams& hp);
MossDecoderGraph build_decoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     const KvCache& kv, int T_prompt, bool use_flash, bool last_row_only);
MossChunkGraph build_decoder_chunk_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                         const KvCache& kv, int T_chunk, int n_kv, bool use_flash, bool want_logits);
MossPrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                                  const KvCache& kv, int T, int B, bool use_flash);
MossStepGraph build_step_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, const KvCache& kv,
                               int n_kv, bool use_flash);
MossStepBatchGraph build_step_graph_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                            const KvCache& kv, int n_kv, int B, bool use_flash);

// --- prompt ----------------------------------------------------------------
int32_t audio_tokens(int32_t n_samples, const MossHParams& hp);
void audio_span_with_time_markers(const MossHParams& hp, int32_t n_audio, std::vector<int32_t>& ids,
                                  std::vector<int32_t>& positions);
void build_prompt(const MossHParams& hp, int32_t n_audio, std::vector<int32_t>& ids,
                  std::vector<int32_t>& audio_positions, const std::vector<int32_t>* suffix_block);
transcribe_status hotwords_prompt(const MossModel& model, const transcribe_run_params* params, int32_t budget,
                                  std::vector<int32_t>& block, int64_t& count);

// --- transcript ------------------------------------------------------------
void store_segments(MossSession& session, const transcribe_run_params* params, const std::string& text,
                    int64_t duration_ms);
void store_segments_batch(UtteranceResult& result, const transcribe_run_params* params, const std::string& text,
                          int64_t duration_ms);
bool parse_output(const std::string& text, int64_t duration_ms, std::vector<ResultSegment>& segments,
                  std::vector<ResultSpeakerSegment>& speakers, std::string& out_text);
bool parse_time_marker(const std::string& text, size_t pos, int64_t& ms, size_t& next);
bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& next);
std::string trim_whitespace(const std::string& text);
void apply_run_options(const transcribe_run_params* params, std::vector<ResultSegment>& segments,
                       std::vector<ResultSpeakerSegment>& speakers);
int32_t timestamp_kind_for(const transcribe_run_params* params);

// --- runs ------------------------------------------------------------------
transcribe_status encode(MossSession& session, const MossModel& model, const float* samples, int32_t n_samples,
                         bool dump, std::vector<float>& features, int32_t& T_enc, int64_t* mel_us,
                         int64_t* encode_us);
transcribe_status ensure_scheduler(MossSession& session, const MossModel& model);
transcribe_status prefill_chunked(MossSession& session, const MossModel& model, const std::vector<int32_t>& ids,
                                  const std::vector<float>& audio_dense, const std::vector<float>& keep, int chunk,
                                  std::vector<float>& logits);
// Has the form of ggml's scheduler evaluation callback: a call with ask true asks whether the node
// is to be observed, and one with ask false follows once it is computed. The table arrives as an
// untyped pointer because ggml passes user data through unchanged.
bool profile_eval_callback(ggml_tensor* node, bool ask, void* table);
void profile_report(const char* label, const OpProfileTable* table);

transcribe_status run_batch_serially(transcribe_session* session, const float* const* samples,
                                     const int32_t* n_samples, int32_t B, const transcribe_run_params* params);

// Shared by the runs.
int context_limit(const MossSession& s, const MossModel& m);
// Takes the session and hides the shared function of the same name inside this namespace, so
// reaching the shared one needs the transcribe:: prefix.
ggml_type kv_element_type(const MossSession& s);
// Samples per encoder window.
int32_t window_samples(const MossHParams& hp);
// The audio-dense rows and the keep mask of a prompt.
void injection_inputs(const std::vector<int32_t>& audio_positions, const std::vector<float>& features, int hidden,
                      int T_prompt, std::vector<float>& audio_dense, std::vector<float>& keep);

}  // namespace transcribe::moss
