// The Granite chat prompt around the audio embeddings, and the generation
// budget.
#include "arch/granite/granite.hpp"

#include "log.hpp"
#include "prompt_budget.hpp"

#include <cstring>
#include <limits>

namespace transcribe::granite {
namespace {

// Turns run parameters into the token ids that surround the audio embeddings and works out how
// many tokens a run may generate. build_prompt picks one task sentence from the model variant and
// the request, adds as many vocabulary terms as fit, and writes ids for the text before the audio
// to prefix_ids and for the text after it to suffix_ids. The chat form is used when the model has
// the role tokens, otherwise a USER/ASSISTANT line. token_budget shares the word-timestamp test
// with build_prompt, so the larger allowance goes with the prompt that asks for tags.
constexpr const char* kVariant41 = "granite-speech-4.1-2b";
constexpr const char* kVariantPlus = "granite-speech-4.1-2b-plus";
constexpr const char* kDefaultSystem =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
constexpr const char* kPlusSystem =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
constexpr const char* kWordTimestampsTask =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
constexpr const char* kSpeakerTask =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";
// Differs from the plus variant's ordinary task only in its capital C; build_prompt swaps it in
// when at least one keyword is kept.
constexpr const char* kPlusKeywordTask = " Can you transcribe the speech into a written format?";

enum class Variant { v41, plus, other };

// The match is exact and case-sensitive, so an unknown name falls to other, which takes the
// default system text and the uncapitalised task sentence.
Variant classify(const std::string& variant) {
  if (variant == kVariant41) return Variant::v41;
  if (variant == kVariantPlus) return Variant::plus;
  return Variant::other;
}

// A request for word timestamps counts only when the model's finest kind is word and the task is
// 0. On a model without them the request is not refused here: build_prompt goes on to its other
// cases and token_budget does not triple.
bool word_timestamps_asked(const GraniteModel& m, const transcribe_run_params* p) {
  return p != nullptr && m.caps.max_timestamp_kind == TRANSCRIBE_TIMESTAMPS_WORD && p->task == 0 &&
         p->timestamps == TRANSCRIBE_TIMESTAMPS_WORD;
}

}  // namespace

// Maps a language code or English name to the name used in the translate sentence, so "DEU" and
// "german" both give "German". Only listed spellings match: "zh-cn" is found, but "pt-br" is not
// and yields nullptr, as do null and empty input. The result points at a static string, so the
// caller must not free it.
const char* language_name(const char* code) {
  if (code == nullptr || code[0] == '\0') return nullptr;
  std::string lower(code);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const struct {
    std::initializer_list<const char*> codes;
    const char* name;
  } table[] = {
      {{"de", "ger", "deu", "german"}, "German"},
      {{"fr", "fra", "fre", "french"}, "French"},
      {{"es", "spa", "spanish"}, "Spanish"},
      {{"pt", "por", "portuguese"}, "Portuguese"},
      {{"ja", "jpn", "japanese"}, "Japanese"},
      {{"it", "ita", "italian"}, "Italian"},
      {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
      {{"en", "eng", "english"}, "English"},
  };
  for (const auto& row : table)
    for (const char* c : row.codes)
      if (lower == c) return row.name;
  return nullptr;
}

// A null argument, a model without the diarization feature or a diarize value other than 2 gives
// false, not an error. check_run and build_prompt both ask here, so they agree on when the speaker
// task applies.
bool wants_speaker_attribution(const GraniteModel* model, const transcribe_run_params* params) {
  return model != nullptr && params != nullptr && model->has_feature(TRANSCRIBE_FEATURE_DIARIZATION) &&
         params->diarize == 2;
}

bool uses_chat_form(const GraniteModel& m) {
  // 17 is the length of the role marker itself, so a shorter template cannot contain it. The ids
  // are tested as well because build_prompt pushes them directly, and a negative id must not reach
  // the prompt.
  return m.chat_template.size() >= 17 && m.chat_template.find("<|start_of_role|>") != std::string::npos &&
         m.chat.start_of_role_id >= 0 && m.chat.end_of_role_id >= 0;
}

// Appends to both vectors without clearing them, so the caller passes them empty and discards them
// on failure, when they may be half filled. n_vocab_prompt_tokens is written only when terms are
// actually fitted; a caller that reads it must set it beforehand.
transcribe_status build_prompt(const GraniteModel& m, const transcribe_run_params* params, int keyword_budget,
                               std::vector<int32_t>& prefix_ids, std::vector<int32_t>& suffix_ids,
                               int64_t* n_vocab_prompt_tokens) {
  const Variant variant = classify(m.variant);
  std::string task = variant == Variant::v41     ? "transcribe the speech with proper punctuation and capitalization."
                     : variant == Variant::plus ? " can you transcribe the speech into a written format?"
                                                : "can you transcribe the speech into a written format?";
  // Cleared as soon as another task replaces ordinary transcription; the vocabulary and
  // transcript-prefix rules below depend on it.
  bool plain = true;
  const bool translate = params != nullptr && params->task == 1;
  if (params != nullptr) {
    if (translate) {
      if (params->target_language == nullptr || params->target_language[0] == '\0') {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: translate task requires --target-language");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      const char* name = language_name(params->target_language);
      if (name == nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      task = std::string("translate the speech to ") + name + ".";
      plain = false;
    } else if (word_timestamps_asked(m, params)) {
      // The prompt carries a single task sentence, so the two tagging tasks cannot be combined and
      // the request fails instead of dropping one.
      if (wants_speaker_attribution(&m, params)) {
        transcribe_log(TRANSCRIBE_LOG_ERROR,
                       "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      task = kWordTimestampsTask;
      plain = false;
    } else if (wants_speaker_attribution(&m, params)) {
      task = kSpeakerTask;
      plain = false;
    }
  }

  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  if (!terms.empty()) {
    // Terms that cannot be used cost a warning, not the run. Translation takes them on v41 only,
    // and the two tagging tasks never do.
    if (translate && variant != Variant::v41) {
      transcribe_log(TRANSCRIBE_LOG_WARN,
                     "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                     terms.size());
    } else if (!plain && !translate) {
      transcribe_log(TRANSCRIBE_LOG_WARN,
                     "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                     "attribution); ignoring %zu term(s)",
                     terms.size());
    } else {
      const VocabularyFormat format{" Keywords: ", ", ", ""};
      PromptBudget fitted;
      // The caller derives keyword_budget by subtraction, so it can be negative when the audio
      // nearly fills the context; it is clamped to 0 before fitting.
      if (auto st = fit_prompt_budget(m.tokenizer_, terms, format, std::string(), keyword_budget < 0 ? 0 : keyword_budget,
                                      kFamily, fitted))
        return st;
      // When no term fits, the task sentence stays as chosen above, with no dangling keyword
      // heading.
      if (fitted.n_terms_kept > 0) {
        if (variant == Variant::plus && !translate) task = kPlusKeywordTask;
        task += fitted.vocabulary_text;
      }
      if (n_vocab_prompt_tokens != nullptr)
        *n_vocab_prompt_tokens =
            static_cast<int64_t>(fitted.vocabulary_tokens.size() + fitted.context_tokens.size());
    }
  }

  const Tokenizer& tok = m.tokenizer_;
  if (uses_chat_form(m)) {
    const GraniteChatTokens& c = m.chat;
    // Each text piece is encoded on its own and appended, while the control tokens are pushed as
    // ids. The role markers therefore never depend on the tokenizer recognising them inside text.
    auto piece = [&](std::vector<int32_t>& out, const std::string& text) -> transcribe_status {
      std::vector<int32_t> ids;
      if (auto st = tok.encode(text, ids)) return st;
      out.insert(out.end(), ids.begin(), ids.end());
      return TRANSCRIBE_OK;
    };
    prefix_ids.push_back(c.start_of_role_id);
    if (auto st = piece(prefix_ids, "system")) return st;
    prefix_ids.push_back(c.end_of_role_id);
    if (auto st = piece(prefix_ids, variant == Variant::plus ? kPlusSystem : kDefaultSystem)) return st;
    prefix_ids.push_back(c.end_of_text_id);
    if (auto st = piece(prefix_ids, "\n")) return st;
    prefix_ids.push_back(c.start_of_role_id);
    if (auto st = piece(prefix_ids, "user")) return st;
    prefix_ids.push_back(c.end_of_role_id);
    // The audio embeddings sit between the user header that ends prefix_ids and this task text, so
    // moving a piece from one vector to the other moves it across the audio.
    if (auto st = piece(suffix_ids, task)) return st;
    suffix_ids.push_back(c.end_of_text_id);
    if (auto st = piece(suffix_ids, "\n")) return st;
    suffix_ids.push_back(c.start_of_role_id);
    if (auto st = piece(suffix_ids, "assistant")) return st;
    suffix_ids.push_back(c.end_of_role_id);
    // The transcript prefix goes after the assistant header, so the model sees it as the start of
    // its own answer and generates what follows. Its tokens count towards the prompt length that
    // run checks against the context.
    if (params != nullptr && params->prefix != nullptr) {
      if (!plain) {
        transcribe_log(TRANSCRIBE_LOG_ERROR,
                       "granite: a transcript prefix is supported in plain transcription only (not word timestamps or "
                       "speaker attribution)");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      std::vector<int32_t> ids;
      if (auto st = tok.encode_checked(params->prefix, ids, "prefix")) return st;
      suffix_ids.insert(suffix_ids.end(), ids.begin(), ids.end());
    }
    return TRANSCRIBE_OK;
  }
  // The plain form has nowhere to put a transcript prefix, while the run
  // would still report it as part of the raw text.
  if (params != nullptr && params->prefix != nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite: a transcript prefix needs the chat prompt form (the model has no usable chat template)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (auto st = tok.encode("USER: ", prefix_ids)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: tokenize(prefix) failed");
    return st;
  }
  if (auto st = tok.encode(task + "\n ASSISTANT:", suffix_ids)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: tokenize(suffix) failed");
    return st;
  }
  return TRANSCRIBE_OK;
}

// Gives 12 tokens per second of audio when the model states the duration of an audio token,
// otherwise one per audio token. For 50 audio tokens of 100 ms, that is 5 s and 60 tokens, or 180
// with word timestamps. run then raises the figure to its output reserve and caps it by the
// context.
int32_t token_budget(const GraniteModel& m, const transcribe_run_params* params, int32_t n_audio) {
  if (n_audio <= 0) return 0;
  int64_t budget = n_audio;
  const double ms = m.budget.ms_per_audio_token;
  if (ms > 0.0) {
    const double x = static_cast<double>(n_audio) * ms / 1000.0 * 12.0;
    // The range is tested while the value is still a double, because converting an out-of-range
    // double to an integer is undefined.
    budget = x <= 0.0 ? 0 : x >= 2147483647.0 ? 2147483647 : static_cast<int64_t>(x);
  }
  // Tags lengthen the output, hence the factor. The product is held in 64 bits, so tripling the
  // largest 32-bit value cannot overflow before the final clamp.
  if (word_timestamps_asked(m, params)) budget *= 3;
  return static_cast<int32_t>(std::min<int64_t>(budget, std::numeric_limits<int32_t>::max()));
}

}  // namespace transcribe::granite
