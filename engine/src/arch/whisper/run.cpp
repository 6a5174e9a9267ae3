// The Whisper run hook: log-mel features of the whole input, windows of
// `nb_max_frames` frames, language detection on the first window, the
// prompt pass and the decoding steps with the host-side rules, the
// temperature fallback, segments, the conditioning history and the result.
#include "arch/whisper/run.hpp"

#include "arch/whisper/logits.hpp"
#include "arch/whisper/prompts.hpp"
#include "arch/whisper/segments.hpp"
#include "arch/whisper/whisper.hpp"
#include "c_interface.hpp"
#include "devices.hpp"
#include "dump.hpp"
#include "log.hpp"
#include "teardown.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace transcribe {

// Temperatures to try, in order: 0 with a step of 0.2 gives 0, 0.2, 0.4, 0.6, 0.8 and 1.0. The
// bound lies slightly above 1 so that accumulated float error does not lose the last one.
std::vector<float> whisper_temperature_list(float first, float step) {
  std::vector<float> list{first};
  // Written as a negation so that a NaN step also ends with the single temperature.
  if (!(step > 0.0f)) return list;
  for (float t = first + step; t <= 1.0001f; t += step) {
    // A step too small to change t in float precision would otherwise loop forever.
    if (!(t > list.back())) break;
    list.push_back(t);
  }
  return list;
}

// Converts seconds to a timestamp index in steps of 0.02 s: 1.0 becomes 50. Negative, NaN and
// infinite values mean no cap.
int whisper_initial_timestamp_cap(float seconds, int limit) {
  if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
  const double index = std::floor(static_cast<double>(seconds) / 0.02);
  // Compared as a double before the cast, because a huge value would not fit an int.
  return index >= static_cast<double>(limit) ? limit : static_cast<int>(index);
}

namespace whisper {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr uint32_t kRunTag = 0x4E524857;  // "WHRN"
constexpr uint64_t kRunExtMinSize = 80;
// Limit on decoding steps per attempt; it also sizes the initial token reserves.
constexpr int kMaxIterations = 256;
constexpr int32_t kLastTextId = 50256;
// Added to an attention score, this leaves the position practically no weight after the soft-max.
// The persistent step's mask uses minus infinity instead, since half precision cannot hold -1e9.
constexpr float kMaskOff = -1e9f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Call sites named in the scheduler's buffer report.
enum AllocSite { kSiteLanguage = 1, kSiteCross = 2, kSitePrompt = 3, kSiteStep = 4 };
// Timing slots of the host work: suppression, timestamp rules, sampling,
// log-probability; the prompt pass's first, the steps' second.
constexpr int kPromptHostSlots = 17;
// pick() adds 0 to 3 to its base, so the prompt pass fills slots 17 to 20 and the steps 21 to 24;
// the bases have to stay at least four apart.
constexpr int kStepHostSlots = 21;

// Status of an attempt that met the abort callback; the run then finishes
// without the current window.
constexpr transcribe_status kAbortedInWindow = TRANSCRIBE_ERR_ABORTED;

transcribe_status fail(transcribe_status status, const char* format, auto... args) {
  return log_error_status(status, format, args...);
}

// One pass of a graph at a time: scheduler reset and allocation.
bool allocate(WhisperSession& s, ggml_cgraph* graph, AllocSite site, long long extent) {
  // The reset gives up the previous graph's allocation, so results still needed from it have to be
  // read before the next graph is allocated.
  ggml_backend_sched_reset(s.sched);
  return alloc_graph_logged(s.sched, graph, "whisper", site, extent);
}

bool compute(WhisperSession& s, ggml_cgraph* graph, int* status_out = nullptr) {
  const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph);
  if (status_out != nullptr) *status_out = static_cast<int>(st);
  return st == GGML_STATUS_SUCCESS;
}

template <typename T>
void upload(ggml_tensor* t, const std::vector<T>& values) {
  ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(T));
}

// Cross-attention mask of a decoder graph: every row sees the T_enc frames
// of the window, not the padding of the cross cache behind them.
std::vector<float> cross_mask_values(const ggml_tensor* mask, int T_enc) {
  // With a width of 1536 and T_enc of 1500, columns 1500 to 1535 of each row are blocked. A graph
  // without the mask gives an empty vector.
  if (mask == nullptr) return {};
  const int64_t width = mask->ne[0];
  std::vector<float> values(static_cast<size_t>(width * mask->ne[1]), 0.0f);
  for (int64_t r = 0; r < mask->ne[1]; ++r)
    for (int64_t l = T_enc; l < width; ++l) values[static_cast<size_t>(r * width + l)] = kMaskOff;
  return values;
}

void upload_cross_mask(ggml_tensor* mask, int T_enc) {
  if (mask != nullptr) upload(mask, cross_mask_values(mask, T_enc));
}

// State of one call to run(). execute() computes the features, reads the options, decodes window
// after window and then hands over the result. Each window encodes its frames, builds input_,
// fills the cross cache and makes attempts at rising temperatures until one is accepted. The
// object is meant for a single execute(), since history and token lists are not cleared between
// calls, and it holds references to the session and model, which must outlive it.
class Run {
 public:
  Run(WhisperSession& s, const WhisperModel& m, const transcribe_run_params* p)
      : s_(s), m_(m), hp_(m.hparams), tok_(m.tokenizer_), params_(p) {}

  transcribe_status execute(const float* pcm, int n_samples);

 private:
  // What an attempt leaves behind. window() reuses one object for its attempts, so the last one
  // run determines the result.
  struct Outcome {
    std::vector<int32_t> tokens;
    std::vector<int32_t> text_tokens;
    float temperature = 0.0f;
    bool skipped = false;
  };

  transcribe_status features(const float* pcm, int n_samples);
  transcribe_status options();
  transcribe_status window(int32_t seek, int n, int32_t& next_seek);
  transcribe_status detect_language(int T_enc);
  transcribe_status prepare_caches(int T_enc);
  transcribe_status attempt(size_t index, float T, int T_enc, bool first_window, Outcome& out, float& no_speech,
                            WhisperAttemptTrace& trace);
  transcribe_status prompt_pass(size_t index, int T_enc, bool first_window, float& no_speech);
  int32_t pick(bool first_step, float T, std::span<const int32_t> tokens, float& logprob, int slots);
  transcribe_status check_inputs(std::span<const int32_t> ids) const;
  void finish();
  bool is_timestamp(int32_t id) const { return id >= tb_ && id < V_; }
  bool is_text(int32_t id) const { return id >= 0 && id <= kLastTextId && !is_timestamp(id); }
  // Passing count = false adds time without counting a call; the step graph's one-off set-up uses
  // it, so that the slot counts steps. A clock that runs backwards adds 0.
  void time(int slot, int64_t start, bool count = true) {
    TimingSlot& t = s_.timing_slots[static_cast<size_t>(slot)];
    t.total_us += static_cast<uint64_t>(std::max<int64_t>(graph::now_us() - start, 0));
    if (count) ++t.count;
  }

  WhisperSession& s_;
  const WhisperModel& m_;
  const WhisperHParams& hp_;
  const Tokenizer& tok_;
  const transcribe_run_params* params_;
  transcribe_whisper_run_ext ext_{};
  bool has_ext_ = false;

  // Frames per window and the matching number of samples; features() replaces both when the model
  // states its own.
  int W_ = 3000;
  int S_ = 480000;
  int n_mels_ = 0;
  int32_t F_ = 0;
  int32_t V_ = 0;
  // First timestamp id; ids from here up to V_ are timestamps.
  int32_t tb_ = 0;
  int32_t eot_ = 50257;
  bool multilingual_ = false;
  bool timestamps_ = false;
  bool language_given_ = false;
  int32_t language_token_ = -1;
  int32_t task_token_ = -1;
  int32_t startofprev_ = -1;
  int budget_ = 0;
  int cap_ = -1;
  std::vector<float> temperatures_;
  std::mt19937 rng_;

  std::vector<int32_t> prefix_;
  // Prompting ids under the full budget, used from the second window on; prompting_b_ is the first
  // window's version, shortened to make room for the prefix.
  std::vector<int32_t> prompting_a_;
  std::vector<int32_t> prompting_b_;
  // Token lists of earlier segments, oldest first, possibly led by the run's prompting ids.
  std::vector<std::vector<int32_t>> history_;
  std::vector<int32_t> text_tokens_;
  std::vector<int32_t> all_tokens_;
  // Whether the next window may use the history; window() decides it anew after each window.
  bool condition_ = false;
  int64_t decode_start_us_ = 0;

  // One row of V_ values. pick() overwrites banned entries, so the row has to be read afresh from
  // the graph before each pick.
  std::vector<float> logits_;
  std::vector<float> window_mel_;
  std::vector<int32_t> input_;
  // Number of ids before the start token in input_, and therefore the index of that token's row in
  // the logits.
  int prompt_length_ = 0;
  bool persistent_ = false;  // the last attempt's step path
};

transcribe_status Run::execute(const float* pcm, int n_samples) {
  if (s_.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  s_.timing_slots = TimingSlots{};
  s_.n_windows = 0;
  if (s_.trace != nullptr) s_.trace->windows.clear();
  if (auto st = features(pcm, n_samples)) return st;
  if (auto st = options()) return st;

  int32_t seek = 0;
  while (seek < F_) {
    // An abort between windows still delivers the windows already decoded. Other errors below
    // return without finish().
    if (s_.check_abort()) {
      finish();
      return TRANSCRIBE_ERR_ABORTED;
    }
    const int n = std::min(W_, F_ - seek);
    // The position is passed by value and again by reference; it moves only when the window
    // succeeds, and then by at least one frame, so the loop ends.
    const transcribe_status st = window(seek, n, seek);
    if (st == kAbortedInWindow) {
      finish();
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (st != TRANSCRIBE_OK) return st;
  }
  finish();
  return TRANSCRIBE_OK;
}

transcribe_status Run::features(const float* pcm, int n_samples) {
  W_ = hp_.nb_max_frames > 0 ? hp_.nb_max_frames : 3000;
  S_ = hp_.n_samples > 0 ? hp_.n_samples : 480000;
  const int64_t mel_start = graph::now_us();
  if (!m_.frontend.has_value())
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: model has no MelFrontend (load skipped?)");
  // Five seconds at 16 kHz, 80000 samples, are padded to S_. Longer input is not padded here;
  // window() fills up the last window with zero frames instead.
  const bool short_form = n_samples <= S_;
  std::vector<float> band_major;
  int got_mels = 0;
  int got_frames = 0;
  transcribe_status st = TRANSCRIBE_OK;
  if (short_form) {
    // Short input is padded to one whole window, as the model was trained.
    std::vector<float> padded(static_cast<size_t>(S_), 0.0f);
    std::copy(pcm, pcm + n_samples, padded.begin());
    st = m_.frontend->compute(padded.data(), padded.size(), band_major, &got_mels, &got_frames, 0, 0);
  } else {
    st = m_.frontend->compute(pcm, static_cast<uint64_t>(n_samples), band_major, &got_mels, &got_frames, 0, 0);
  }
  if (st != TRANSCRIBE_OK) return fail(st, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
  if (got_mels != hp_.num_mel_bins)
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: mel n_mels %d != expected %d", got_mels, hp_.num_mel_bins);
  // Padded input has to give exactly one window of frames; anything else means that the front end
  // and the model's sizes disagree.
  if (short_form && got_frames != W_)
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: short-form mel has %d frames, expected %d", got_frames, W_);
  n_mels_ = got_mels;
  // Frame-major, so that a window is one contiguous run of frames.
  const size_t frames = static_cast<size_t>(std::max(got_frames, 0));
  const size_t mels = static_cast<size_t>(got_mels);
  s_.mel_features.resize(frames * mels);
  for (size_t b = 0; b < mels; ++b)
    for (size_t t = 0; t < frames; ++t) s_.mel_features[t * mels + b] = band_major[b * frames + t];
  s_.mel_us = graph::now_us() - mel_start;
  F_ = got_frames;
  if (F_ < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

transcribe_status Run::options() {
  const transcribe_run_params* p = params_;
  const int32_t kind = p != nullptr ? p->timestamps : TRANSCRIBE_TIMESTAMPS_NONE;
  if (kind == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  const bool has_prefix = p != nullptr && p->prefix != nullptr && p->prefix[0] != '\0';
  // Automatic timestamps are switched off by a decoding prefix; an explicit request for segments
  // keeps them on.
  timestamps_ = kind == TRANSCRIBE_TIMESTAMPS_SEGMENT || (kind == TRANSCRIBE_TIMESTAMPS_AUTO && !has_prefix);
  // A model without language detection gets neither a language nor a task token in its decoder
  // input.
  multilingual_ = m_.caps.supports_language_detect != 0;
  const bool translate = p != nullptr && p->task == TRANSCRIBE_TASK_TRANSLATE;
  if (!multilingual_) {
    if (translate)
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                  "whisper run: this model does not support translate (non-multilingual variant)");
  } else {
    task_token_ = translate ? hp_.translate_token_id : hp_.transcribe_token_id;
    if (task_token_ == -1) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const char* language = p != nullptr ? p->language : nullptr;
  if (language != nullptr && language[0] != '\0') {
    language_given_ = true;
    if (multilingual_) {
      // Names and token ids are parallel lists. A name without an id at its index leaves
      // language_token_ at -1 and is refused like an unknown one.
      const auto it = std::find(m_.language_names.begin(), m_.language_names.end(), std::string(language));
      const size_t index = static_cast<size_t>(it - m_.language_names.begin());
      if (it != m_.language_names.end() && index < m_.language_token_ids.size())
        language_token_ = m_.language_token_ids[index];
      if (language_token_ == -1)
        return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                    "whisper run: language '%s' not in model's language table \xE2\x80\x94 cannot build decoder prompt",
                    language);
    } else if (std::strcmp(language, "en") != 0) {
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                  "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", language);
    }
  }

  // The checks above return before the previous result is cleared. The detected language is
  // written later, so it survives this.
  s_.clear_result();
  text_tokens_.reserve(kMaxIterations);
  all_tokens_.reserve(kMaxIterations);
  V_ = hp_.vocab_size;
  // Timestamp ids start directly after the no-timestamps token: 50363 gives 50364.
  tb_ = hp_.no_timestamps_token_id + 1;
  eot_ = tok_.eos_id >= 0 ? tok_.eos_id : 50257;
  // The size has to stay V_, because reads from the graph copy V_ floats into it.
  logits_.assign(static_cast<size_t>(V_), 0.0f);

  const void* family = p != nullptr ? p->family : nullptr;
  // Tag and size are checked before the copy below, which reads sizeof ext_ bytes from the
  // caller's pointer.
  if (auto st = ext_struct_check(family, kRunTag, kRunExtMinSize)) return st;
  // Defaults are set first, so a run without an extension still has its thresholds and
  // temperatures in ext_.
  transcribe_whisper_run_ext_init(&ext_);
  if (family != nullptr) {
    std::memcpy(&ext_, family, sizeof ext_);
    has_ext_ = true;
  }
  // Seed 0 asks for a random one; any other value makes the draws repeatable.
  const uint32_t seed = ext_.seed != 0 ? ext_.seed : std::random_device{}();
  rng_.seed(seed);
  if (ext_.prompt_condition == 1 && ext_.condition_on_prev_tokens == 0)
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
  startofprev_ = whisper_startofprev_id(m_);
  const bool ext_prompt = (ext_.prompt_tokens != nullptr && ext_.n_prompt_tokens > 0) ||
                          (ext_.initial_prompt != nullptr && ext_.initial_prompt[0] != '\0');
  // Refused up front, since both features need this token in front of the earlier text.
  if (startofprev_ == -1 && (ext_prompt || ext_.condition_on_prev_tokens != 0))
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                "unavailable");
  // The default leaves about half of the decoder's positions for new tokens: 448 positions give
  // 223.
  budget_ = ext_.max_prev_context_tokens > 0 ? ext_.max_prev_context_tokens : hp_.max_target_positions / 2 - 1;

  if (auto st = whisper_encode_prefix(&m_, p != nullptr ? p->prefix : nullptr, prefix_)) return st;
  // The list of all tokens starts with the prefix; each window appends its decoded tokens behind
  // it.
  all_tokens_ = prefix_;
  const WhisperPromptInputs in{&m_, p, has_ext_ ? &ext_ : nullptr, startofprev_, eot_};
  std::vector<int32_t> extension;
  if (auto st = whisper_extension_prompt(in, extension)) return st;
  if (auto st = whisper_build_prompt_tokens(in, extension, budget_, prompting_a_)) return st;
  prompting_b_ = prompting_a_;
  if (!prefix_.empty()) {
    // The first window also carries the prefix, which is charged to the prompting: a budget of 223
    // and a prefix of 10 leave 213. A negative remainder is treated as 0 by the callee.
    const int reduced = budget_ - static_cast<int>(prefix_.size());
    if (auto st = whisper_build_prompt_tokens(in, extension, reduced, prompting_b_)) return st;
  }
  // As the oldest history entry, the prompting is the first thing pushed out once later segments
  // fill the budget. With prompt_condition 1 it is repeated separately and must not be stored here
  // as well.
  if (ext_.prompt_condition != 1 && !prompting_b_.empty()) history_.push_back(prompting_b_);
  condition_ = ext_.condition_on_prev_tokens != 0;
  cap_ = whisper_initial_timestamp_cap(ext_.max_initial_timestamp, V_);
  temperatures_ = whisper_temperature_list(ext_.temperature, ext_.temperature_inc);
  return TRANSCRIBE_OK;
}

transcribe_status Run::check_inputs(std::span<const int32_t> ids) const {
  for (int32_t id : ids)
    if (id < 0 || id >= V_)
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: decoder input token %d is outside the vocabulary (%d)",
                  id, V_);
  return TRANSCRIBE_OK;
}

// Decodes up to W_ frames from `seek` and sets next_seek on success. The order matters: the
// encoder output feeds language detection and the cross cache, and input_ has to be complete
// before the first attempt.
transcribe_status Run::window(int32_t seek, int n, int32_t& next_seek) {
  ++s_.n_windows;
  const bool first = seek == 0;
  const int64_t start_ms = static_cast<int64_t>(seek) * 10;
  const size_t mels = static_cast<size_t>(n_mels_);
  // The encoder is given W_ frames each time; a shorter last window keeps zeros behind its n real
  // frames.
  window_mel_.assign(static_cast<size_t>(W_) * mels, 0.0f);
  std::copy_n(s_.mel_features.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(seek) * mels),
              static_cast<size_t>(n) * mels, window_mel_.begin());
  const int64_t encode_start = graph::now_us();
  int T_enc = 0;
  if (auto st = encode(s_, m_, window_mel_.data(), n_mels_, W_, first, &T_enc)) return st;
  if (first) {
    s_.encode_us = graph::now_us() - encode_start;
    // At least 1, so a started decode differs from the initial 0 that remains when the run is
    // aborted before its first window.
    decode_start_us_ = std::max<int64_t>(graph::now_us(), 1);
    // Detection runs on the first window only; later windows reuse the token found there.
    if (multilingual_ && !language_given_ && !m_.language_token_ids.empty())
      if (auto st = detect_language(T_enc)) return st;
  }
  if (multilingual_ && language_token_ == -1)
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: could not resolve a decoder language token");

  const WhisperWindowPromptInputs prompt_in{condition_, ext_.prompt_condition, first, budget_, startofprev_, tb_, V_};
  const std::vector<int32_t> prompt =
      whisper_window_prompt(prompt_in, first ? prompting_b_ : prompting_a_, history_);
  // Layout of the decoder input: prompt, start token, language and task for multilingual models,
  // the no-timestamps token when timestamps are off, and on the first window the prefix.
  input_ = prompt;
  prompt_length_ = static_cast<int>(prompt.size());
  input_.push_back(hp_.decoder_start_token_id);
  if (multilingual_) {
    input_.push_back(language_token_);
    input_.push_back(task_token_);
  }
  if (!timestamps_) input_.push_back(hp_.no_timestamps_token_id);
  if (first) input_.insert(input_.end(), prefix_.begin(), prefix_.end());
  // One position has to stay free for at least one decoded token.
  if (static_cast<int64_t>(hp_.max_target_positions) < static_cast<int64_t>(input_.size()) + 1)
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prefix length %d exceeds decoder context %lld",
                static_cast<int>(input_.size()), static_cast<long long>(hp_.max_target_positions));
  if (auto st = check_inputs(input_)) return st;
  if (auto st = prepare_caches(T_enc)) return st;

  WhisperWindowTrace* trace = nullptr;
  if (s_.trace != nullptr) {
    s_.trace->windows.emplace_back();
    trace = &s_.trace->windows.back();
    trace->seek = seek;
    trace->n_frames = n;
    trace->decoder_input = input_;
    trace->prompt_length = static_cast<int32_t>(prompt.size());
  }
  Outcome outcome;
  float no_speech = 0.0f;
  // An attempt is accepted when its text is not too repetitive (compression ratio) and its mean
  // log-probability is high enough. A skipped window ends the loop too. If no attempt passes, the
  // one at the last temperature stands.
  for (size_t i = 0; i < temperatures_.size(); ++i) {
    WhisperAttemptTrace attempt_trace;
    const transcribe_status st = attempt(i, temperatures_[i], T_enc, first, outcome, no_speech, attempt_trace);
    if (trace != nullptr && st == TRANSCRIBE_OK) {
      trace->attempts.push_back(attempt_trace);
      trace->no_speech = no_speech;
      trace->skipped = outcome.skipped;
      trace->persistent_step = persistent_;
    }
    if (st != TRANSCRIBE_OK) return st;
    if (outcome.skipped) break;
    if (attempt_trace.compression_ratio <= ext_.compression_ratio_thold &&
        attempt_trace.avg_logprob >= ext_.logprob_thold)
      break;
  }
  // Text sampled at 0.5 or hotter is not used to condition the next window: 0.4 keeps conditioning
  // on, 0.6 turns it off. The history itself is kept, so a later cooler window can bring it back.
  condition_ = ext_.condition_on_prev_tokens != 0 && outcome.temperature < 0.5f;

  WindowSegments cut =
      whisper_tokens_to_segments(outcome.tokens, start_ms, n, timestamps_, tb_, V_, tok_);
  for (ResultSegment& segment : cut.segments) s_.segments.push_back(std::move(segment));
  // A skipped window leaves no entry, not even an empty one, in the history.
  if (!outcome.skipped)
    for (std::vector<int32_t>& list : cut.token_lists) history_.push_back(std::move(list));
  text_tokens_.insert(text_tokens_.end(), outcome.text_tokens.begin(), outcome.text_tokens.end());
  all_tokens_.insert(all_tokens_.end(), outcome.tokens.begin(), outcome.tokens.end());
  // A skipped window is passed over whole. Otherwise the next one starts where the segments say,
  // and a non-positive advance falls back to n so that the run moves on.
  next_seek = seek + (outcome.skipped ? n : (cut.seek_advance > 0 ? cut.seek_advance : n));
  return TRANSCRIBE_OK;
}

// Runs a decoder over the start token alone and takes the language token with the highest logit.
transcribe_status Run::detect_language(int T_enc) {
  const size_t count = static_cast<size_t>(s_.enc_out_ne0) * static_cast<size_t>(s_.enc_out_ne1);
  s_.enc_out_host.resize(count);
  // The encoder output travels through host memory because this graph takes it as an input; the
  // cross cache is filled only later, by prepare_caches().
  ggml_backend_tensor_get(s_.enc_out, s_.enc_out_host.data(), 0, count * sizeof(float));
  if (!ensure_compute_ctx(s_, 16 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  WhisperDecoderGraph g = build_decoder(s_.compute_ctx, m_.weights, hp_, 1, T_enc, s_.flash_attn_dec);
  if (g.graph == nullptr || g.logits_raw == nullptr || g.token_ids == nullptr || g.encoder_out == nullptr)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  // Marked as an output so that the allocator does not reuse its memory before it is read back.
  ggml_set_output(g.logits_raw);
  if (!allocate(s_, g.graph, kSiteLanguage, T_enc)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const std::vector<int32_t> start{hp_.decoder_start_token_id};
  if (auto st = check_inputs(start)) return st;
  upload(g.token_ids, start);
  upload(g.encoder_out, s_.enc_out_host);
  if (g.pos_ids != nullptr) upload(g.pos_ids, std::vector<int32_t>{0});
  if (!compute(s_, g.graph)) return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_tensor_get(g.logits_raw, logits_.data(), 0, logits_.size() * sizeof(float));
  // Raw logits decide: the soft-max would not change the order.
  float best = kNegInf;
  // One past the end stands for nothing found; language_token_ then stays -1 and window() refuses
  // to go on.
  size_t best_index = m_.language_token_ids.size();
  for (size_t i = 0; i < m_.language_token_ids.size(); ++i) {
    const int32_t id = m_.language_token_ids[i];
    if (id < 0 || id >= V_) continue;
    if (logits_[static_cast<size_t>(id)] > best) {
      best = logits_[static_cast<size_t>(id)];
      language_token_ = id;
      best_index = i;
    }
  }
  // The name list may be shorter than the id list; the token is still used, only the reported name
  // is missing.
  if (best_index < m_.language_names.size()) s_.language = m_.language_names[best_index];
  return TRANSCRIBE_OK;
}

transcribe_status Run::prepare_caches(int T_enc) {
  WhisperKvCache& kv = s_.kv;
  // The cache is kept while its dimensions match; a different T_enc needs a new one, since the
  // cross part is sized by it.
  const bool reuse = kv.ctx != nullptr && kv.n_seq == 1 && kv.n_ctx == hp_.max_target_positions && kv.n_cross == T_enc;
  if (!reuse) {
    kv_cache_free(kv);
    const ggml_type type = kv_cache_type(s_, m_);
    if (!kv_cache_init(kv, m_.devices.primary, hp_.max_target_positions, T_enc, hp_.dec_d_model, hp_.dec_n_layers,
                       type))
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: KV cache init failed");
  }
  // The cross-attention projection of this window, shared by its attempts.
  int64_t t = graph::now_us();
  if (!ensure_compute_ctx(s_, 8 * kMiB))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: ggml_init for cross_kv failed");
  // Also runs when the cache is reused, as the cross keys and values come from this window's
  // encoder output.
  WhisperDecoderGraph g = build_cross_kv(s_.compute_ctx, m_.weights, hp_, kv, s_.enc_out, T_enc);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  time(4, t);
  t = graph::now_us();
  if (!allocate(s_, g.graph, kSiteCross, T_enc))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: alloc_graph failed (cross_kv)");
  time(5, t);
  t = graph::now_us();
  int status = 0;
  const bool ok = compute(s_, g.graph, &status);
  time(6, t);
  if (!ok) return fail(TRANSCRIBE_ERR_BACKEND, "whisper run: cross_kv compute failed (%d)", status);
  kv.cross_filled = true;
  return TRANSCRIBE_OK;
}

// Chooses the next token from logits_. The bans come first, so both sampling and the reported
// log-probability see only the remaining ids. `tokens` holds what this attempt has decoded so far,
// without prompt or prefix, and is empty on the first step.
int32_t Run::pick(bool first_step, float T, std::span<const int32_t> tokens, float& logprob, int slots) {
  std::span<float> row(logits_);
  int64_t t = graph::now_us();
  whisper_suppress(row, hp_.suppress_tokens);
  if (first_step) whisper_suppress(row, hp_.begin_suppress_tokens);
  time(slots + 0, t);
  t = graph::now_us();
  whisper_apply_timestamp_rules(row, tokens, timestamps_, hp_.no_timestamps_token_id, tb_, V_, eot_, cap_);
  time(slots + 1, t);
  t = graph::now_us();
  int32_t id = 0;
  if (T <= 0.0f) {
    // The greedy path returns the log-probability along with the token; the sampling path computes
    // it separately at T.
    id = whisper_sample_greedy(row, &logprob);
    time(slots + 2, t);
  } else {
    id = whisper_sample_temperature(row, T, rng_, &s_.sampling_scratch);
    time(slots + 2, t);
    t = graph::now_us();
    logprob = whisper_token_logprob(row, id, T);
    time(slots + 3, t);
  }
  return id;
}

// Feeds the whole of input_ in one pass, fills the first N cells of the self-attention cache and
// leaves the last token's logits in logits_ for the first pick().
transcribe_status Run::prompt_pass(size_t index, int T_enc, bool first_window, float& no_speech) {
  WhisperKvCache& kv = s_.kv;
  const int N = static_cast<int>(input_.size());
  int64_t t = graph::now_us();
  if (!ensure_compute_ctx(s_, 16 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int pad = s_.flash_attn_dec && m_.devices.primary_kind == kKindMetal ? 32 : 1;
  WhisperDecoderGraph g =
      build_decoder_kv(s_.compute_ctx, m_.weights, hp_, kv, N, 0, T_enc, pad, false, s_.flash_attn_dec);
  if (g.graph == nullptr || g.logits_raw == nullptr || g.token_ids == nullptr || g.pos_ids == nullptr)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_output(g.logits_raw);
  time(7, t);
  t = graph::now_us();
  if (!allocate(s_, g.graph, kSitePrompt, N))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: alloc_graph failed (prompt)");
  upload(g.token_ids, input_);
  std::vector<int32_t> positions(static_cast<size_t>(N));
  for (int i = 0; i < N; ++i) positions[static_cast<size_t>(i)] = i;
  upload(g.pos_ids, positions);
  if (g.causal_mask != nullptr) {
    const int64_t width = g.causal_mask->ne[0];
    std::vector<float> mask(static_cast<size_t>(width * N), 0.0f);
    // Each token sees itself and those before it. With N = 3 and a width of 32, row 1 leaves
    // columns 0 and 1 open and blocks 2 to 31, the padding included.
    for (int k = 0; k < N; ++k)
      for (int64_t l = 0; l < width; ++l)
        if (l >= N || l > k) mask[static_cast<size_t>(k * width + l)] = kMaskOff;
    upload(g.causal_mask, mask);
  }
  upload_cross_mask(g.cross_mask, T_enc);
  time(8, t);
  t = graph::now_us();
  const bool ok = compute(s_, g.graph);
  time(9, t);
  if (!ok) return TRANSCRIBE_ERR_BACKEND;
  // The steps continue at this position; it is set only once the compute has succeeded.
  kv.n_past = kv.n_filled = N;
  if (first_window && index == 0 && dump_active()) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    dump_block_taps(g.block_outs, "dec.block.%zu.out", "decoder.block%zu.out");
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    if (g.logits != nullptr) dump_tensor("dec.logits", g.logits, "decoder.logits");
  }
  t = graph::now_us();
  const size_t row_bytes = static_cast<size_t>(V_) * sizeof(float);
  // Later attempts feed the same input, so they keep the value from the first one, which window()
  // holds.
  if (index == 0) {
    // The row after <|startoftranscript|>, before any rule touches it.
    const size_t L = static_cast<size_t>(prompt_length_);
    // With a prompt of 10 ids the start token is row 10; nb[1] is the distance between rows in
    // bytes.
    ggml_backend_tensor_get(g.logits_raw, logits_.data(), L * g.logits_raw->nb[1], row_bytes);
    // The id just below the no-timestamps token is taken as the no-speech token.
    no_speech = whisper_token_probability(logits_, hp_.no_timestamps_token_id - 1);
  }
  // Has to come after the no-speech read, because it overwrites logits_ with the row the first
  // token is picked from.
  ggml_backend_tensor_get(g.logits_raw, logits_.data(), static_cast<size_t>(N - 1) * g.logits_raw->nb[1], row_bytes);
  time(10, t);
  return TRANSCRIBE_OK;
}

// Decodes the window once at temperature T. The prompt pass supplies the first token; each step
// then feeds one token and samples the next until the end token, a length limit or an abort.
// Finally the attempt is measured for the caller's fallback decision and for the silence check.
transcribe_status Run::attempt(size_t index, float T, int T_enc, bool first_window, Outcome& out, float& no_speech,
                               WhisperAttemptTrace& trace) {
  WhisperKvCache& kv = s_.kv;
  // Each attempt rewrites the self-attention cache from cell 0; the cross part stays valid for the
  // window.
  kv.n_past = kv.n_filled = 0;
  out.tokens.clear();
  out.text_tokens.clear();
  out.temperature = T;
  out.skipped = false;
  if (auto st = prompt_pass(index, T_enc, first_window, no_speech)) return st;
  const int N = static_cast<int>(input_.size());
  int64_t t = graph::now_us();
  float logprob = 0.0f;
  int32_t b = pick(true, T, out.tokens, logprob, kPromptHostSlots);
  time(11, t);
  // The mean covers each sampled token, including the end token and one dropped at the step limit.
  double sum = logprob;
  int count = 1;

  // GPUs keep one step graph for the whole attempt and take only its small
  // inputs per step; processors build a small graph per step, and so does a
  // dumping session, whose taps need graphs of their own.
  const int32_t kind = m_.devices.primary_kind;
  const bool persistent = kind != kKindUnknown && kind != kKindCpu && kind != kKindAccel && !dump_active();
  persistent_ = persistent;
  const int pad = s_.flash_attn_dec && kind == kKindMetal ? 32 : 1;
  WhisperStepGraph step;
  std::vector<ggml_fp16_t> step_mask;
  std::vector<float> step_cross_mask;
  int n_kv = 0;
  if (persistent) {
    t = graph::now_us();
    // Doubles from 256 until the input and 256 further tokens fit, limited by the decoder's
    // positions: N = 4 needs 260, so 512, cut to 448 for a model with 448 positions.
    n_kv = 256;
    while (n_kv < N + 256 && n_kv < hp_.max_target_positions) n_kv *= 2;
    n_kv = std::min(n_kv, hp_.max_target_positions);
    if (!ensure_compute_ctx(s_, 8 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    step = build_step(s_.compute_ctx, m_.weights, hp_, kv, n_kv, T_enc, s_.flash_attn_dec);
    if (step.graph == nullptr || step.logits == nullptr)
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: build_step_graph failed");
    if (!allocate(s_, step.graph, kSiteStep, n_kv))
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: sched_alloc_graph failed (step)");
    // Half-precision mask with one entry per cache cell. The N cells from the prompt pass are
    // opened here, and each step opens its own.
    step_mask.assign(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(kNegInf));
    for (int i = 0; i < N && i < n_kv; ++i) step_mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    step_cross_mask = cross_mask_values(step.cross_mask, T_enc);
    time(13, t, false);
  }

  bool ended = b == eot_;
  int iterations = 0;
  const size_t row_bytes = static_cast<size_t>(V_) * sizeof(float);
  // `b` is the token sampled last and not yet fed. The loop stops before recording eot, so the end
  // token does not enter out.tokens.
  while (!ended) {
    // The unfinished window is lost; execute() then finishes with the earlier ones.
    if (s_.check_abort()) return kAbortedInWindow;
    out.tokens.push_back(b);
    if (is_text(b)) out.text_tokens.push_back(b);
    const int p = kv.n_past;
    // No decoder position is left to feed b, but it has already been recorded and stays in the
    // output.
    if (hp_.max_target_positions < p + 1) break;
    if (persistent && n_kv < p + 1) {
      transcribe_log(kLogInfo, "whisper run: hit max_n_kv=%d at n_past=%d", n_kv, p);
      break;
    }
    if (auto st = check_inputs(std::span<const int32_t>(&b, 1))) return st;
    if (persistent) {
      t = graph::now_us();
      // The cache index is written as a 64-bit value, unlike the 32-bit token and position.
      const int64_t row = p;
      ggml_backend_tensor_set(step.token_id, &b, 0, sizeof b);
      ggml_backend_tensor_set(step.pos_id, &p, 0, sizeof p);
      ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof row);
      // Opens the cell this step fills. Earlier cells stay open from previous steps, so the token
      // attends to 0 to p.
      step_mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
      upload(step.mask, step_mask);
      // Inputs do not survive a compute (the allocator lends their memory
      // to later nodes), so the unchanging cross mask is written every step.
      if (step.cross_mask != nullptr) upload(step.cross_mask, step_cross_mask);
      time(13, t);
      t = graph::now_us();
      const bool ok = compute(s_, step.graph);
      time(14, t);
      if (!ok) return TRANSCRIBE_ERR_BACKEND;
      // Advanced only after a successful compute, so that p matches the cells really filled.
      kv.n_past = kv.n_filled = p + 1;
      t = graph::now_us();
      ggml_backend_tensor_get(step.logits, logits_.data(), 0, row_bytes);
      time(15, t);
    } else {
      t = graph::now_us();
      if (!ensure_compute_ctx(s_, 4 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
      WhisperDecoderGraph g =
          build_decoder_kv(s_.compute_ctx, m_.weights, hp_, kv, 1, p, T_enc, pad, true, s_.flash_attn_dec);
      if (g.graph == nullptr || g.logits_raw == nullptr || g.token_ids == nullptr || g.pos_ids == nullptr)
        return TRANSCRIBE_ERR_GGUF_LOAD;
      time(12, t);
      t = graph::now_us();
      if (!allocate(s_, g.graph, kSiteStep, p + 1)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
      ggml_backend_tensor_set(g.token_ids, &b, 0, sizeof b);
      ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof p);
      if (g.causal_mask != nullptr) {
        std::vector<float> mask(static_cast<size_t>(g.causal_mask->ne[0]), 0.0f);
        // At p = 5 and a width of 32, cells 0 to 5 stay open and 6 to 31 are blocked.
        for (size_t l = static_cast<size_t>(p) + 1; l < mask.size(); ++l) mask[l] = kMaskOff;
        upload(g.causal_mask, mask);
      }
      upload_cross_mask(g.cross_mask, T_enc);
      time(13, t);
      t = graph::now_us();
      const bool ok = compute(s_, g.graph);
      time(14, t);
      if (!ok) return TRANSCRIBE_ERR_BACKEND;
      kv.n_past = kv.n_filled = p + 1;
      // Dumping rules out the persistent graph, so this branch is the one that runs then.
      if (first_window && index == 0 && iterations + 1 == 20)
        dump_tensor("dec.logits_raw.gen20", g.logits_raw, "decoder.logits_raw.gen20");
      t = graph::now_us();
      ggml_backend_tensor_get(g.logits_raw, logits_.data(), 0, row_bytes);
      time(15, t);
    }
    t = graph::now_us();
    const int32_t next = pick(false, T, out.tokens, logprob, kStepHostSlots);
    time(16, t);
    sum += logprob;
    ++count;
    // At the limit 256 tokens have been recorded and 257 sampled; the extra one counts in the mean
    // only.
    if (++iterations >= kMaxIterations) break;  // the last sampled token is dropped
    b = next;
    ended = b == eot_;
  }

  // The end token is included in the compression measure when it was reached, though it is not
  // part of the output.
  std::vector<int32_t> measured = out.tokens;
  if (ended) measured.push_back(eot_);
  trace.temperature = T;
  trace.n_tokens = static_cast<int32_t>(out.tokens.size());
  trace.n_sampled = count;
  trace.compression_ratio = whisper_compression_ratio(measured, V_);
  trace.avg_logprob = count > 0 ? static_cast<float>(sum / count) : kNegInf;
  trace.ended = ended;
  if (s_.trace != nullptr) trace.tokens = out.tokens;
  // Silence needs both signs: a high no-speech probability and a poor mean. The tokens are then
  // cleared, while the trace filled above keeps the attempt's figures.
  if (no_speech > ext_.no_speech_thold && trace.avg_logprob < ext_.logprob_thold) {
    out.skipped = true;
    out.tokens.clear();
    out.text_tokens.clear();
  }
  return TRANSCRIBE_OK;
}

// Reached after the last window and on an abort between or inside windows, so it may be given a
// partial list of tokens.
void Run::finish() {
  const WhisperFinishInputs in{text_tokens_, all_tokens_, timestamps_, tb_, decode_start_us_};
  whisper_finish_result(s_, tok_, in);
}

}  // namespace

ggml_type kv_cache_type(const WhisperSession& s, const WhisperModel& m) {
  // Without a choice the cache follows the decoder's weights: F32 for an F32
  // model, F16 otherwise.
  const ggml_tensor* q = m.hparams.dec_n_layers > 0 ? m.weights.dec_blocks[0].self_attn_q_w : nullptr;
  // The first decoder block's query projection stands for all decoder weights; a model without
  // decoder layers gets F16.
  return kv_element_type(s.kv_type, q != nullptr && q->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16);
}

// Entry point: rejects empty input and sessions or models of another type, then decodes with a
// fresh Run, so no options or history carry over from an earlier call.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = dynamic_cast<WhisperSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const WhisperModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || m->devices.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Run state(*s, *m, params);
  return state.execute(pcm, n_samples);
}

}  // namespace whisper
}  // namespace transcribe
