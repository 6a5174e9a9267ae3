// The MOSS prompt: prefix ids, one placeholder per audio embedding with the
// elapsed seconds written as digit tokens every few seconds, then the
// suffix ids or, with vocabulary terms, the suffix whose instruction ends
// with a hotword list.
#include "arch/moss/moss.hpp"

#include "log.hpp"
#include "prompt_budget.hpp"

#include <cmath>
#include <exception>
#include <string>

namespace transcribe::moss {

int32_t audio_tokens(int32_t n_samples, const MossHParams& hp) {
  const int64_t b = int64_t{2} * hp.hop_length * hp.audio_merge_size;
  if (b <= 0 || n_samples <= 0) return 0;
  return static_cast<int32_t>((int64_t{n_samples} - 1) / b + 1);
}

void audio_span_with_time_markers(const MossHParams& hp, int32_t n_audio, std::vector<int32_t>& ids,
                                  std::vector<int32_t>& positions) {
  ids.clear();
  positions.clear();
  auto emit = [&](int64_t k) {
    for (int64_t i = 0; i < k; ++i) {
      positions.push_back(static_cast<int32_t>(ids.size()));
      ids.push_back(hp.audio_token_id);
    }
  };
  const int32_t c = hp.time_marker_every_seconds;
  const float rate = hp.audio_tokens_per_second;
  if (!hp.enable_time_marker || n_audio <= 0 || c < 1 || !(rate > 0.0f) || hp.digit_tokens.size() != 10) {
    emit(n_audio > 0 ? n_audio : 0);
    return;
  }
  // Both products are taken in single precision and truncated once; a
  // period beyond the i32 range is longer than any span.
  const float period = static_cast<float>(c) * rate;
  if (!(period < 2147483648.0f)) {
    emit(n_audio);
    return;
  }
  const int64_t D = static_cast<int64_t>(std::trunc(period));
  if (D <= 0) {
    emit(n_audio);
    return;
  }
  const int64_t S = static_cast<int64_t>(std::trunc(static_cast<float>(n_audio) / rate));
  int64_t emitted = 0;
  for (int64_t f = c; f <= S; f += c) {
    const int64_t upto = (f / c) * D;
    if (upto > emitted) emit(std::min<int64_t>(upto, n_audio) - emitted);
    emitted = std::max(emitted, std::min<int64_t>(upto, n_audio));
    for (char ch : std::to_string(f)) ids.push_back(hp.digit_tokens[static_cast<size_t>(ch - '0')]);
  }
  if (n_audio > emitted) emit(n_audio - emitted);
}

void build_prompt(const MossHParams& hp, int32_t n_audio, std::vector<int32_t>& ids,
                  std::vector<int32_t>& audio_positions, const std::vector<int32_t>* suffix_block) {
  ids = hp.prompt_prefix_tokens;
  audio_positions.clear();
  std::vector<int32_t> span;
  std::vector<int32_t> span_positions;
  audio_span_with_time_markers(hp, n_audio, span, span_positions);
  const int32_t base = static_cast<int32_t>(ids.size());
  ids.insert(ids.end(), span.begin(), span.end());
  audio_positions.reserve(span_positions.size());
  for (int32_t p : span_positions) audio_positions.push_back(base + p);
  const std::vector<int32_t>& tail = suffix_block != nullptr ? *suffix_block : hp.prompt_suffix_tokens;
  ids.insert(ids.end(), tail.begin(), tail.end());
}

namespace {

transcribe_status hotword_block(const MossModel& model, const transcribe_run_params* params, int32_t budget,
                                std::vector<int32_t>& block, int64_t& count) {
  const MossHParams& hp = model.hparams;
  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  block = hp.prompt_suffix_tokens;
  count = 0;
  if (terms.empty()) return TRANSCRIBE_OK;
  // An ideograph's lead byte anywhere but in the last two bytes picks the
  // Chinese list prefix.
  const std::string& instr = hp.prompt_instruction;
  bool cjk = false;
  for (size_t i = 0; i + 2 < instr.size(); ++i) {
    const auto b = static_cast<unsigned char>(instr[i]);
    if (b >= 0xE4 && b <= 0xE9) {
      cjk = true;
      break;
    }
  }
  VocabularyFormat format;
  format.prefix = cjk ? "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A" : " Hotwords: ";
  format.separator = ", ";
  format.suffix = "";
  PromptBudget fitted;
  if (auto st = fit_prompt_budget(model.tokenizer_, terms, format, std::string(), budget, "moss run", fitted))
    return st;
  count = static_cast<int64_t>(fitted.vocabulary_tokens.size() + fitted.context_tokens.size());
  if (fitted.n_terms_kept == 0) return TRANSCRIBE_OK;
  std::vector<int32_t> encoded;
  if (auto st = model.tokenizer_.encode(instr + fitted.vocabulary_text, encoded)) return st;
  std::vector<int32_t> out = hp.prompt_instruction_head_tokens;
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.insert(out.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
  block = std::move(out);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status hotwords_prompt(const MossModel& model, const transcribe_run_params* params, int32_t budget,
                                  std::vector<int32_t>& block, int64_t& count) {
  // The tokenizer throws on malformed UTF-8 in a term or in the model's
  // instruction; the run reports it as a bad argument.
  try {
    return hotword_block(model, params, budget, block, count);
  } catch (const std::exception&) {
    block = model.hparams.prompt_suffix_tokens;
    count = 0;
    transcribe_log(kLogError, "moss run: vocabulary or instruction is not valid UTF-8");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
}

}  // namespace transcribe::moss
