// The text side of a Qwen3-ASR run: the decoder record, the language hint,
// the context ids, the chat prompt around the audio placeholders and the
// parse of the decoded output into language and transcript.
#include "arch/qwen3_asr/qwen3_asr.hpp"

#include "log.hpp"
#include "prompt_budget.hpp"

#include <cstring>
#include <string_view>

namespace transcribe::qwen3_asr {

// Turns user options into decoder prompt ids and decoder output back into a transcript. The table
// below is read in both directions: language_hint goes from code to name, and parse_text goes from
// name to code. A run's ids come from build_prompt (context) and optionally language_hint, and
// assemble_prompt joins them around the audio placeholders; parse_asr_text handles the generated
// tokens. The graph builders forward to the shared chat decoder, each with a fresh record from
// decoder_spec, so prefill and step graphs describe the same network.
const LanguageName canonical_language_names[30] = {
    {"zh", "Chinese"},    {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},   {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

ChatDecoderSpec decoder_spec(const QwenAsrWeights& w, const QwenAsrHParams& hp) {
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
  s.audio_dim = hp.enc_output_dim;
  s.vocab = hp.dec_vocab_size;
  s.dialect = ChatDecoderDialect{};
  return s;
}

ChatPrefillGraph build_decoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                     const KvCache& kv, int T_prompt, int T_enc, int prefix_len, int suffix_len,
                                     bool use_flash, bool last_row_only, int seq_index, int seq_count) {
  return chat_build_prefill(ctx, decoder_spec(w, hp), kv, T_prompt, T_enc, prefix_len, suffix_len, use_flash,
                            last_row_only, seq_index, seq_count);
}

ChatPrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                  const QwenAsrHParams& hp, const KvCache& kv, int T_prompt_max,
                                                  int T_enc_max, int n_batch, bool use_flash) {
  return chat_build_prefill_batched(ctx, decoder_spec(w, hp), kv, T_prompt_max, T_enc_max, n_batch, use_flash);
}

ChatStepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                               const KvCache& kv, int max_n_kv, bool use_flash) {
  return chat_build_step(ctx, decoder_spec(w, hp), kv, max_n_kv, use_flash);
}

ChatStepBatchGraph build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                            const KvCache& kv, int max_n_kv, int n_batch, bool use_flash) {
  return chat_build_step_batched(ctx, decoder_spec(w, hp), kv, max_n_kv, n_batch, use_flash);
}

// Renders the header the model would otherwise write itself: "de" gives the ids of "language
// German" followed by the <asr_text> id. Codes match exactly and case-sensitively. The failures
// checked ahead of the encoding leave out empty.
transcribe_status language_hint(const Tokenizer& tokenizer, const char* code, std::vector<int32_t>& out) {
  out.clear();
  if (code == nullptr || *code == '\0') return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const char* name = nullptr;
  for (const LanguageName& row : canonical_language_names)
    if (std::strcmp(row.code, code) == 0) {
      name = row.name;
      break;
    }
  if (name == nullptr || *name == '\0') {
    transcribe_log(kLogError, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (!tokenizer.can_encode()) {
    transcribe_log(kLogError, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Looked up as a vocabulary id and appended after encoding, so the marker does not depend on how
  // encode treats special tokens inside plain text.
  const int32_t marker = tokenizer.token_id("<asr_text>");
  if (marker < 0) {
    transcribe_log(kLogError, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::string text = std::string("language ") + name;
  const transcribe_status st = tokenizer.encode(text, out);
  if (st == TRANSCRIBE_OK) out.push_back(marker);
  return st;
}

// Produces the ids for the system turn: vocabulary terms first, then the free-text prompt, fitted
// together into budget. Null params mean no context and count as success.
transcribe_status build_prompt(const Tokenizer& tokenizer, const transcribe_run_params* params, int budget,
                               std::vector<int32_t>& out) {
  out.clear();
  if (params == nullptr) return TRANSCRIBE_OK;
  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  std::string context = params->prompt != nullptr ? params->prompt : "";
  // Terms and context come back as separate token lists that are joined below, so the separating
  // space has to be part of the context text. With no terms the context stays as given.
  if (!terms.empty() && !context.empty()) context.insert(context.begin(), ' ');
  const VocabularyFormat format{"", " ", ""};
  PromptBudget fitted;
  // A negative budget is treated as zero. A non-zero status returns early with out still empty.
  if (auto st = fit_prompt_budget(tokenizer, terms, format, context, budget < 0 ? 0 : budget, "qwen3_asr run", fitted))
    return st;
  out = fitted.vocabulary_tokens;
  out.insert(out.end(), fitted.context_tokens.begin(), fitted.context_tokens.end());
  return TRANSCRIBE_OK;
}

// Emits 15 fixed ids (kTemplateIds) plus context, audio and hint, so a change to the template must
// keep that constant in step. With 4 context ids, 3 audio frames and no hint, ids holds 22 entries
// and audio_positions is 13, 14, 15.
void assemble_prompt(const QwenAsrHParams& hp, const ChatIds& chat_ids, int n_audio,
                     const std::vector<int32_t>& context, const std::vector<int32_t>* hint, std::vector<int32_t>& ids,
                     std::vector<int64_t>& audio_positions) {
  ids.clear();
  audio_positions.clear();
  const int32_t start = chat_ids[kImStart];
  const int32_t end = chat_ids[kImEnd];
  const int32_t nl = chat_ids[kNewline];
  ids.insert(ids.end(), {start, chat_ids[kSystem], nl});
  ids.insert(ids.end(), context.begin(), context.end());
  ids.insert(ids.end(), {end, nl, start, chat_ids[kUser], nl});
  ids.push_back(hp.audio_start_token_id);
  for (int i = 0; i < n_audio; ++i) {
    // Taken before the push, so it is the index of the placeholder itself. The positions are
    // consecutive.
    audio_positions.push_back(static_cast<int64_t>(ids.size()));
    ids.push_back(hp.audio_token_id);
  }
  ids.push_back(hp.audio_end_token_id);
  ids.insert(ids.end(), {end, nl, start, chat_ids[kAssistant], nl});
  // The hint opens the assistant turn, so generation continues after its marker instead of
  // choosing a language.
  if (hint != nullptr) ids.insert(ids.end(), hint->begin(), hint->end());
}

namespace {

// The parse shared by the single run and the batch: raw text, transcript
// and (without a hint) the language the header names.
void parse_text(const QwenAsrModel& model, std::vector<int32_t>& tokens, bool hinted, std::string& raw,
                std::string& text, std::string& language) {
  // Drops at most one end token, and only at the tail, so it does not show up in the decoded text.
  if (!tokens.empty() && tokens.back() == model.hparams.eos_token_id) tokens.pop_back();
  raw = model.tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
  text = raw;
  language.clear();
  constexpr std::string_view kMarker = "<asr_text>";
  const size_t m = raw.size() >= kMarker.size() ? raw.find(kMarker) : std::string::npos;
  // Without a marker the whole output stands as the transcript and the language stays empty.
  if (m == std::string::npos) return;
  if (!hinted) {
    const size_t u = raw.find("language ");
    // The header has to start before the marker; a "language " spoken in the transcript is
    // ignored.
    if (u != std::string::npos && u < m) {
      // 9 is the length of "language ". That text contains no '<', so a match starting before the
      // marker also ends by it and the length cannot underflow. For "language
      // English<asr_text>Hi", u is 0 and m is 16, which leaves the 7 characters of "English" and
      // yields "en". A name not in the table leaves language empty.
      std::string_view name(raw.data() + u + 9, m - (u + 9));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
        name.remove_suffix(1);
      for (const LanguageName& row : canonical_language_names)
        if (name == row.name) {
          language = row.code;
          break;
        }
    }
  }
  text = raw.substr(m + kMarker.size());
}

}  // namespace

// Wraps the parsed text in one segment covering the whole utterance. tokens is a by-value copy, so
// removing the end token does not touch the caller's list. With a hint, language is left empty.
UtteranceResult parse_asr_text(const QwenAsrModel& model, std::vector<int32_t> tokens,
                               const std::vector<int32_t>* hint, int n_samples) {
  UtteranceResult r;
  parse_text(model, tokens, hint != nullptr, r.raw_text, r.text, r.language);
  r.timestamp_kind = 0;
  r.valid = 1;
  r.status = 0;
  ResultSegment seg;
  seg.text = r.text;
  seg.t0_ms = 0;
  // Widened to 64 bits before the multiplication, since 32 bits would overflow past 2,147,483
  // samples, about 134 s at 16 kHz. 40000 samples at 16 kHz give 2500 ms; an unset rate gives 0
  // instead of dividing by zero.
  seg.t1_ms = model.hparams.sample_rate > 0 ? int64_t{n_samples} * 1000 / model.hparams.sample_rate : 0;
  r.segments.push_back(std::move(seg));
  return r;
}

}  // namespace transcribe::qwen3_asr
