// The text side of a FunASR-Nano run: the decoder record over the shared
// chat decoder, the normalisation switch, the hotword block, the Chinese
// instruction and the chat prompt around the audio span.
#include "arch/funasr_nano/funasr_nano.hpp"

#include "log.hpp"

#include <string_view>

namespace transcribe::funasr_nano {

// Supplies the decoder side of a run with graphs and token ids. The spec built here is the one
// source for the prefill and step builders below, single and batched, so they agree on weights,
// sizes and tensor names. On the text side, the instruction is wrapped around the hotword block,
// tokenised with its chat markers as control ids, and followed by a run of zero ids that reserves
// the audio span. The hotword block must be fitted first, because its text is part of what comes
// before the audio.
ChatDecoderSpec decoder_spec(const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp) {
  ChatDecoderSpec s;
  s.layers = w.dec_layers;
  s.token_embd = w.token_embd;
  s.output_norm = w.output_norm;
  s.hp.n_head = hp.dec_n_heads;
  s.hp.n_kv_head = hp.dec_n_kv_heads;
  s.hp.head_dim = hp.dec_head_dim;
  s.hp.n_ctx_orig = hp.dec_max_position_embeddings;
  s.hp.rms_eps = hp.dec_rms_norm_eps;
  s.hp.rope_base = hp.dec_rope_theta;
  s.hidden = hp.dec_hidden;
  s.audio_dim = hp.dec_hidden;
  s.vocab = hp.dec_vocab_size;
  ChatDecoderDialect& d = s.dialect;
  d.owner = kFamily;
  d.audio_word = "T_audio";
  d.audio_input = "dec.audio_in";
  // An utterance may yield zero audio rows; run then skips the audio upload and still decodes.
  d.allow_empty_audio = true;
  d.injected_tap = "dec.inputs_embeds.with_audio";
  d.logits_tap = "dec.logits_raw.prefill";
  d.separate_batched_refusals = false;
  d.name_batched_tensors = false;
  // run reads the step graph's logits when it dumps the eighth step, so they must stay available
  // beside the argmax.
  d.step_keeps_logits = true;
  return s;
}

// T_prompt counts the whole prompt and must equal prefix_len + T_audio + suffix_len. run asks for
// last_row_only except while dumping.
ChatPrefillGraph build_decoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                     const KvCache& kv, int T_prompt, int T_audio, int prefix_len, int suffix_len,
                                     bool use_flash, bool last_row_only) {
  return chat_build_prefill(ctx, decoder_spec(w, hp), kv, T_prompt, T_audio, prefix_len, suffix_len, use_flash,
                            last_row_only, 0, 1);
}

// Prompts of different lengths share one graph, so the two maxima must cover the longest prompt
// and the longest audio span in the batch.
ChatPrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                  const FunAsrNanoHParams& hp, const KvCache& kv, int T_prompt_max,
                                                  int T_audio_max, int n_batch, bool use_flash) {
  return chat_build_prefill_batched(ctx, decoder_spec(w, hp), kv, T_prompt_max, T_audio_max, n_batch, use_flash);
}

// max_n_kv is the number of cache rows a step attends over. It must match the length of the mask
// the caller uploads and may be smaller than the cache itself.
ChatStepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                               const KvCache& kv, int max_n_kv, bool use_flash) {
  return chat_build_step(ctx, decoder_spec(w, hp), kv, max_n_kv, use_flash);
}

ChatStepBatchGraph build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                            const FunAsrNanoHParams& hp, const KvCache& kv, int max_n_kv, int n_batch,
                                            bool use_flash) {
  return chat_build_step_batched(ctx, decoder_spec(w, hp), kv, max_n_kv, n_batch, use_flash);
}

// An explicit request wins: 1 turns normalisation off and 2 turns it on. Other values, and null
// params, fall back to the model, where it is on just for the multilingual variant.
bool itn_enabled(const FunAsrNanoModel& model, const transcribe_run_params* params) {
  if (params != nullptr && params->itn == 1) return false;
  if (params != nullptr && params->itn == 2) return true;
  return model.variant == kMultilingualVariant;
}

// Fits the caller's hotwords into budget tokens. The budget is what remains after audio and
// reserve, which can go below zero for long audio, so it is clamped to 0 here.
transcribe_status context_prompt(const Tokenizer& tokenizer, const transcribe_run_params* params, int32_t budget,
                                 const char* log_name, PromptBudget& out) {
  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  const VocabularyFormat format{kHotwordHeader, kHotwordSeparator, kHotwordCloser};
  return fit_prompt_budget(tokenizer, terms, format, std::string(), budget < 0 ? 0 : budget, log_name, out);
}

// The language is inserted as given. With language "中文" and itn false the result is the block
// followed by "语音转写成中文，不进行文本规整："; with no language and itn true it is the block and "语音转写：".
std::string instruction_text(const std::string& block, const char* language, bool itn) {
  std::string text = block;
  if (language != nullptr && language[0] != '\0') {
    text += "语音转写成";
    text += language;
  } else {
    text += "语音转写";
  }
  if (!itn) text += "，不进行文本规整";
  text += "：";
  return text;
}

// Appends to out, so build_prompt can call it twice around the audio span. For
// "<|im_start|>user\nhi<|im_end|>" the first pass finds a marker at 0 and pushes its id, the
// second encodes bytes 12 to 19 and pushes the end id, and pos reaches 29, the end of the text.
transcribe_status tokenize_chat(const Tokenizer& tokenizer, const ChatIds& ids, std::string_view text,
                                std::vector<int32_t>& out) {
  constexpr std::string_view kStart = "<|im_start|>";
  constexpr std::string_view kEnd = "<|im_end|>";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t s = text.find(kStart, pos);
    const size_t e = text.find(kEnd, pos);
    // npos is the largest size_t, so the minimum picks whichever marker was found, and is npos
    // just when neither was.
    const size_t at = std::min(s, e);
    const size_t stop = at == std::string_view::npos ? text.size() : at;
    if (stop > pos) {
      // encode replaces its output: each piece goes through a vector of
      // its own.
      std::vector<int32_t> piece;
      if (auto st = tokenizer.encode(text.substr(pos, stop - pos), piece)) return st;
      out.insert(out.end(), piece.begin(), piece.end());
    }
    if (at == std::string_view::npos) break;
    const bool start = at == s;
    out.push_back(ids[start ? kImStart : kImEnd]);
    pos = at + (start ? kStart.size() : kEnd.size());
  }
  return TRANSCRIBE_OK;
}

// Lays out head and instruction, then n_audio placeholders, then the tail. prefix_len is where the
// audio rows begin; callers derive the suffix length from it. On failure out may hold a partial
// prompt.
transcribe_status build_prompt(const Tokenizer& tokenizer, const ChatIds& ids, const std::string& block,
                               const char* language, bool itn, int n_audio, std::vector<int32_t>& out,
                               int& prefix_len) {
  out.clear();
  prefix_len = 0;
  const std::string text = std::string(kPromptHead) + instruction_text(block, language, itn);
  if (auto st = tokenize_chat(tokenizer, ids, text, out)) return st;
  prefix_len = static_cast<int>(out.size());
  // The zeros only hold places for the audio rows. A negative count is treated as none, since the
  // cast would turn it into a huge size.
  out.insert(out.end(), static_cast<size_t>(std::max(n_audio, 0)), 0);
  return tokenize_chat(tokenizer, ids, kPromptTail, out);
}

transcribe_status check_language(const Tokenizer& tokenizer, const char* language) {
  if (language == nullptr || language[0] == '\0') return TRANSCRIBE_OK;
  // The instruction carries the language as given, and the chat
  // tokenisation would turn a marker inside it into a control id.
  return tokenizer.reject_control_tokens(language, "language");
}

}  // namespace transcribe::funasr_nano
