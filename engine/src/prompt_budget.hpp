// Prompting text of a run (vocabulary terms, context prompt, transcript
// prefix): the refusal of control tokens and the fit of vocabulary and
// context into a family's prompt-token budget (vocabulary first, then the
// most recent context tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer.hpp"
#include "transcribe.h"

namespace transcribe {

// How a family writes its vocabulary: prefix, the terms joined by
// separator, suffix.
struct VocabularyFormat {
  std::string prefix;
  std::string separator;
  std::string suffix;
};

struct PromptBudget {
  std::vector<std::int32_t> vocabulary_tokens;
  std::vector<std::int32_t> context_tokens;  // possibly cut to its last tokens
  std::uint64_t n_terms_kept = 0;            // always the leading terms
  std::string vocabulary_text;               // joined text of the kept terms
};

// The run's non-empty vocabulary entries in order (not trimmed, not
// deduplicated).
std::vector<std::string> collect_vocabulary_terms(const transcribe_run_params* params);

// Without leading and trailing isspace() bytes.
std::string trim_whitespace(std::string_view text);

// prefix, the first n terms with separator between them, suffix; empty for n = 0.
std::string join_terms(const VocabularyFormat& format, const std::vector<std::string>& terms,
                       std::size_t n);

transcribe_status encode_vocabulary(const Tokenizer& tokenizer, const VocabularyFormat& format,
                                    const std::vector<std::string>& terms, std::size_t n,
                                    std::vector<std::int32_t>& out);

// Encodes vocabulary and context and fits them into `budget` tokens; a cut
// is logged as one warning naming `owner` and is no failure.
transcribe_status fit_prompt_budget(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                                    const VocabularyFormat& format, const std::string& context,
                                    std::int32_t budget, const char* owner, PromptBudget& out);

}  // namespace transcribe
