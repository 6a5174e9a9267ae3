// The chat-model decoder of the families that put encoded audio into a chat
// prompt (Qwen3-ASR, FunASR-Nano, MOSS): pre-norm layers with grouped
// key/value heads, per-head query and key RMS norms, NeoX rotation, SwiGLU,
// a final RMS norm and a head tied to the token table. Four graphs over it:
// the prefill of one prompt with the audio spliced in, the batched prefill,
// the single-token step and the batched step.
//
// The builders are written once over a `ChatDecoderSpec`: the tensors and
// sizes of a decoder plus the few points in which the families differ (the
// words of their messages, the name of the audio input, two tap names and
// a middle-layer tap,
// whether the batched refusals are told apart, whether the batched tensors
// are named, whether the step keeps its logits). Each family wraps them with
// its own record.
#pragma once

#include "causal_lm/causal_lm.hpp"
#include "transcribe.h"

#include <ggml.h>

#include <cstdint>
#include <span>
#include <vector>

namespace transcribe {

// One decoder layer as the file stores it; `gate_up` is set when the load
// packs the gate and up projections.
struct DecoderLayerWeights {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* attn_q = nullptr;
  ggml_tensor* attn_k = nullptr;
  ggml_tensor* attn_v = nullptr;
  ggml_tensor* attn_o = nullptr;
  ggml_tensor* q_norm = nullptr;
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* ffn_gate = nullptr;
  ggml_tensor* ffn_up = nullptr;
  ggml_tensor* ffn_down = nullptr;
  ggml_tensor* gate_up = nullptr;
};

// The view the causal blocks take: the packed gate/up, no feed-forward scale.
CausalLayerWeights causal_layer(const DecoderLayerWeights& w);

// How a family names and checks the layers of its chat decoder.
struct DecoderLayerNaming {
  // A tensor's name is this, the layer index, "." and the tensor's part
  // ("norm_attn.weight", "attn.q.weight", ...).
  const char* prefix = "dec.blocks.";
  // The per-head query and key norms; a decoder without them leaves the
  // two slots null.
  bool head_norms = true;
  // After each layer the gate and up projections must share one type, else
  // "<family>: ffn gate/up dtype mismatch at layer <i>", followed by
  // " (<gate type> vs <up type>)" when `name_gate_up_types`. A family
  // without the check leaves the comparison to the gate/up packing.
  bool check_gate_up = true;
  bool name_gate_up_types = false;
};

// The extents the layer tensors are checked against.
struct DecoderLayerShape {
  int64_t hidden = 0;
  int64_t q_width = 0;   // query heads x head size: the query output and the output projection's input
  int64_t kv_width = 0;  // key/value heads x head size
  int64_t head_dim = 0;  // the per-head norms
  int64_t intermediate = 0;
};

// Sizes `layers` to `n_layers` and binds each layer's tensors in slot order
// through the weight-tensor check, matrices of any of the 11 matrix types
// and norms F32. 0, or TRANSCRIBE_ERR_GGUF_LOAD at the first tensor or
// gate/up pair that fails (after its message); the slots bound until then
// stay set.
transcribe_status bind_decoder_layers(const ggml_context* weights, const char* family,
                                      const DecoderLayerNaming& naming, const DecoderLayerShape& shape,
                                      int32_t n_layers, std::vector<DecoderLayerWeights>& layers);

// Where the families differ.
struct ChatDecoderDialect {
  const char* owner = "qwen3_asr";       // opens every message
  const char* audio_word = "T_enc";      // the audio length as the messages name it
  const char* audio_input = "dec.enc_out";
  bool allow_empty_audio = false;        // a prompt without audio (the input is then not created)
  const char* injected_tap = "dec.audio_injected";
  const char* logits_tap = "dec.logits_raw";
  bool separate_batched_refusals = true;  // else one "invalid arg" line for every refusal
  bool name_batched_tensors = true;
  bool step_keeps_logits = false;
  // The prefill also names the middle layer's output "dec.block.<n/2>.out"
  // (when that is neither the first layer nor the last).
  bool middle_block_tap = false;
  // The prompt-sum refusal in the compact form
  // "prefix(%d)+<audio word>(%d)+suffix(%d) != T_prompt(%d)".
  bool compact_sum_refusal = false;
};

struct ChatDecoderSpec {
  std::span<const DecoderLayerWeights> layers;
  ggml_tensor* token_embd = nullptr;  // [hidden, vocab]; also the head unless `output` is set
  ggml_tensor* output = nullptr;      // a separate head [hidden, vocab], optional
  ggml_tensor* output_norm = nullptr;
  CausalLmHParams hp;
  int32_t hidden = 0;
  int32_t audio_dim = 0;  // width of the audio input (the hidden size)
  int32_t vocab = 0;
  ChatDecoderDialect dialect;
};

struct ChatPrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block_first_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;  // only when the dialect asks for it
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0;
  int32_t T_enc = 0;
  int32_t prefix_len = 0;
  int32_t suffix_len = 0;
};

struct ChatPrefillBatchGraph {
  ggml_tensor* input_ids = nullptr;    // I32 [T, B]
  ggml_tensor* audio_dense = nullptr;  // F32 [hidden, T * B]
  ggml_tensor* keep_mask = nullptr;    // F32 [1, T * B]
  ggml_tensor* positions = nullptr;    // I32 [T]
  ggml_tensor* mask = nullptr;         // F16 [T, T, 1, B]: the causal matrix once per sequence
  ggml_tensor* kv_idx = nullptr;       // I64 [T, B]
  ggml_tensor* last_idx = nullptr;     // I32 [1, B]: the position inside each sequence that gives its token
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt_max = 0;
  int32_t T_enc_max = 0;
  int32_t n_batch = 0;
};

struct ChatStepGraph {
  ggml_tensor* input_id = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* logits = nullptr;  // only when the dialect keeps them
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

struct ChatStepBatchGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;  // F16 [max_n_kv, 1, 1, B]
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
  int32_t n_batch = 0;
};

ChatPrefillGraph chat_build_prefill(ggml_context* ctx, const ChatDecoderSpec& spec, const KvCache& kv, int T_prompt,
                                    int T_audio, int prefix_len, int suffix_len, bool use_flash, bool last_row_only,
                                    int seq_index, int seq_count);
ChatPrefillBatchGraph chat_build_prefill_batched(ggml_context* ctx, const ChatDecoderSpec& spec, const KvCache& kv,
                                                 int T_prompt_max, int T_enc_max, int n_batch, bool use_flash);
ChatStepGraph chat_build_step(ggml_context* ctx, const ChatDecoderSpec& spec, const KvCache& kv, int max_n_kv,
                              bool use_flash);
ChatStepBatchGraph chat_build_step_batched(ggml_context* ctx, const ChatDecoderSpec& spec, const KvCache& kv,
                                           int max_n_kv, int n_batch, bool use_flash);

// The step graph's tensors as the batched greedy decoder drives them.
EncDecStepIO chat_step_io(const ChatStepBatchGraph& g);

// One sequence of a batched prefill: its prompt ids (null for a sequence
// that takes no part) and its audio rows (n_audio rows of the hidden size)
// placed from prompt position prefix_len on.
struct ChatBatchSequence {
  const std::vector<int32_t>* ids = nullptr;
  const float* audio = nullptr;
  int n_audio = 0;
  int prefix_len = 0;
};

// Fills every input of a batched prefill graph (allocated) for its
// sequences: ids, audio values with the token factor 0 at audio rows,
// positions, the causal mask, cache slots and each sequence's last row.
void chat_set_prefill_batch_inputs(const ChatPrefillBatchGraph& g, int hidden,
                                   const std::vector<ChatBatchSequence>& seqs);

// An F16 causal matrix of T x T (row i open for columns 0..i), `copies`
// times in a row.
std::vector<ggml_fp16_t> chat_causal_mask(int T, int copies = 1);

// Nodes a decoder of `layers` layers adds to any of its graphs, beyond the
// graphs' fixed capacities; also what a context holding one needs.
int64_t chat_decoder_nodes(int64_t layers) noexcept;
// The node capacity of the prefill graphs (batched or not), the largest of
// the four: the load-time ceiling compares it.
int64_t chat_prefill_nodes(int64_t layers) noexcept;
// The budgets of a context holding one prefill graph (batched or not) or
// one step graph (batched or not) of a decoder of `layers` layers: the
// graph's node capacity, its metadata at least `floor_mib` MiB.
GraphBudget chat_prefill_budget(int64_t layers, int floor_mib) noexcept;
GraphBudget chat_step_budget(int64_t layers, int floor_mib) noexcept;

}  // namespace transcribe
