/*
 * Turns vocabulary terms and a context string into two token lists that together fit a token
 * budget. fit_prompt_budget drives the rest: it joins and encodes the whole vocabulary, then the
 * context, each after a scan for control tokens, and shortens them only if their sum is too large.
 * The context loses tokens from its front; the vocabulary loses whole terms from its end, found by
 * bisection. Nothing is kept between calls, and an error status returns at once, possibly leaving
 * the output partly filled.
 */
#include "prompt_budget.hpp"

#include <cctype>
#include <cstdio>

#include "log.hpp"

namespace transcribe {

namespace {

// Longest bracketed candidate that is looked up as a token.
constexpr std::size_t kMaxCandidate = 48;

}  // namespace

std::vector<std::string> collect_vocabulary_terms(const transcribe_run_params* params) {
  std::vector<std::string> terms;
  if (!params || !params->vocabulary || params->n_vocabulary < 1) return terms;
  for (std::int32_t i = 0; i < params->n_vocabulary; ++i) {
    const char* term = params->vocabulary[i];
    if (term && *term) terms.emplace_back(term);
  }
  return terms;
}

std::string trim_whitespace(std::string_view text) {
  // isspace() is undefined for negative values other than EOF, so a byte of 0x80 or above must
  // become unsigned first.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string join_terms(const VocabularyFormat& format, const std::vector<std::string>& terms,
                       std::size_t n) {
  n = std::min(n, terms.size());
  // Zero terms give an empty string rather than a bare prefix and suffix, so no terms also means
  // no tokens.
  if (n == 0) return {};
  std::string text = format.prefix;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += format.separator;
    text += terms[i];
  }
  text += format.suffix;
  return text;
}

// Pairs each '<' or '[' with the nearest matching closer and looks the whole span up as one token.
// A span that is no token advances the scan by one character only: in "<<|x|>" the span from the
// first '<' is tried, then "<|x|>" from the second.
transcribe_status Tokenizer::reject_control_tokens(std::string_view text, const char* what) const {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char open = text[i];
    if ((open != '<' && open != '[') || i + 1 >= text.size()) continue;
    const char close = open == '<' ? '>' : ']';
    const std::size_t end = text.find(close, i + 1);
    // The length counts both brackets. Skipping a long span still leaves the openers inside it to
    // be tried.
    if (end == std::string_view::npos || end - i + 1 > kMaxCandidate) continue;
    const std::string_view candidate = text.substr(i, end - i + 1);
    const std::int32_t id = token_id(candidate);
    if (id < 0) continue;
    // At least 4 characters are needed so that the two bars are different ones: in "<|>" index 1
    // would serve as both. This shape is refused even if the tokenizer does not class the id as
    // control.
    const bool bar_shape = candidate.size() >= 4 && candidate[1] == '|' &&
                           candidate[candidate.size() - 2] == '|';
    if (bar_shape || is_control(id) || id == bos_id || id == eos_id) {
      // A string_view has no terminating null, which %s needs.
      const std::string shown(candidate);
      transcribe_log(kLogError,
                     "%s contains the control token \"%s\" (id %d); control tokens are not accepted "
                     "in prompting text",
                     what ? what : "", shown.c_str(), id);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::encode_checked(std::string_view text, std::vector<std::int32_t>& out,
                                            const char* what) const {
  // The check comes before the clear, so refused text leaves out as it was.
  if (auto st = reject_control_tokens(text, what); st != TRANSCRIBE_OK) return st;
  out.clear();
  if (text.empty()) return TRANSCRIBE_OK;
  return encode(text, out);
}

transcribe_status encode_vocabulary(const Tokenizer& tokenizer, const VocabularyFormat& format,
                                    const std::vector<std::string>& terms, std::size_t n,
                                    std::vector<std::int32_t>& out) {
  out.clear();
  if (n == 0) return TRANSCRIBE_OK;
  const std::string joined = join_terms(format, terms, n);
  // The joined text is scanned, not the single terms, so a control token formed across a prefix,
  // separator and term is caught too.
  if (auto st = tokenizer.reject_control_tokens(joined, "vocabulary"); st != TRANSCRIBE_OK) return st;
  out.clear();
  if (joined.empty()) return TRANSCRIBE_OK;
  return tokenizer.encode(joined, out);
}

transcribe_status fit_prompt_budget(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                                    const VocabularyFormat& format, const std::string& context,
                                    std::int32_t budget, const char* owner, PromptBudget& out) {
  out.vocabulary_tokens.clear();
  out.context_tokens.clear();
  out.n_terms_kept = 0;
  out.vocabulary_text.clear();

  const std::size_t N = terms.size();
  if (auto st = encode_vocabulary(tokenizer, format, terms, N, out.vocabulary_tokens); st != TRANSCRIBE_OK)
    return st;
  if (auto st = tokenizer.reject_control_tokens(context, "prompt"); st != TRANSCRIBE_OK) return st;
  out.context_tokens.clear();
  if (!context.empty())
    if (auto st = tokenizer.encode(context, out.context_tokens); st != TRANSCRIBE_OK) return st;

  // A negative budget becomes 0 before the cast; cast directly, it would wrap to a huge size and
  // everything would fit.
  const std::size_t B = budget < 0 ? 0 : static_cast<std::size_t>(budget);
  const std::size_t V = out.vocabulary_tokens.size();
  const std::size_t C = out.context_tokens.size();
  std::size_t kept = N;

  if (V + C > B) {
    // The context allowance comes from the whole vocabulary, before any term
    // is dropped: a vocabulary that fills the budget drops the context.
    const std::size_t allowance = std::min(V < B ? B - V : 0, C);
    // With B = 100, V = 60 and C = 70 the allowance is 40, so the first 30 context tokens are
    // erased.
    const bool context_cut = allowance < C;
    if (context_cut)
      out.context_tokens.erase(out.context_tokens.begin(),
                               out.context_tokens.end() - static_cast<std::ptrdiff_t>(allowance));
    if (V > B) {
      // Invariant: lo terms fit (0 terms are 0 tokens) and hi terms do not (V > B). It relies on
      // the token count not falling as terms are added. If 3 of 5 terms fit, the probes are 2, 3
      // and 4, ending with lo = 3 and hi = 4.
      std::size_t lo = 0, hi = N;
      std::vector<std::int32_t> scratch;
      while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (auto st = encode_vocabulary(tokenizer, format, terms, mid, scratch); st != TRANSCRIBE_OK)
          return st;
        if (scratch.size() > B)
          hi = mid;
        else
          lo = mid;
      }
      // The last probe in scratch may be one that was too long, so the kept count is encoded
      // again.
      if (auto st = encode_vocabulary(tokenizer, format, terms, lo, out.vocabulary_tokens); st != TRANSCRIBE_OK)
        return st;
      kept = lo;
    }

    // Either part may stay empty, and the "; " appears only when both are set. With two 20-digit
    // numbers the longer text has 73 characters, so 96 bytes hold it.
    char part_a[96] = "";
    char part_b[96] = "";
    if (kept < N) std::snprintf(part_a, sizeof part_a, "dropped %zu of %zu vocabulary terms", N - kept, N);
    if (context_cut)
      std::snprintf(part_b, sizeof part_b, "kept the last %zu of %zu context tokens",
                    out.context_tokens.size(), C);
    transcribe_log(kLogWarn, "%s: %s%s%s (prompt budget: %zu tokens)", owner ? owner : "", part_a,
                   (part_a[0] && part_b[0]) ? "; " : "", part_b, B);
  }

  out.n_terms_kept = kept;
  out.vocabulary_text = join_terms(format, terms, kept);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
