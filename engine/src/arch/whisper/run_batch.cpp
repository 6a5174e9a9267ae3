// The Whisper batch hook. Utterances that fit one window get their log-mel
// features in parallel, are encoded one by one and are then decoded
// together, one token per row per step, on one batched step graph with the
// single run's rules, samplers, temperature fallback and silence test.
// Whatever that path cannot do is left to the single run: the whole call
// (`run_batch_serial`), or single utterances after the batched decode.
#include "arch/whisper/logits.hpp"
#include "arch/whisper/prompts.hpp"
#include "arch/whisper/run.hpp"
#include "arch/whisper/segments.hpp"
#include "arch/whisper/whisper.hpp"
#include "c_interface.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "log.hpp"
#include "run_validation.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace transcribe {

// The sum is taken in 64 bits, so neither it nor the doubling can overflow. A prompt of 4 tokens
// needs 260, so 256 doubles to 512, and a limit of 448 then gives 448.
int whisper_batch_capacity(int prompt_length, int max_target_positions) {
  int64_t u = 256;
  while (u < int64_t{prompt_length} + 256) u *= 2;
  return static_cast<int>(std::min<int64_t>(u, max_target_positions));
}

// For a capacity of 40 the loop stops at 32, since 64 would pass it. A capacity of zero or less
// gives 0.
int whisper_batch_first_window(int capacity) {
  if (capacity >= 64) return 64;
  int w = 1;
  while (w * 2 <= capacity) w *= 2;
  return capacity >= 1 ? w : 0;
}

// With capacity 448, window 64 and p = 64 give 128, while window 256 and p = 256 give 448 rather
// than 512. A p at or above the capacity returns the capacity, which does not hold p, so the
// caller must keep p below it.
int whisper_batch_grow_window(int window, int p, int capacity) {
  if (window > p) return window;
  // Starting from at least 1 lets the doubling get away from a window of 0.
  int64_t w = std::max(window, 1);
  while (w <= p && w < capacity) w = std::min<int64_t>(w * 2, capacity);
  return static_cast<int>(w);
}

namespace whisper {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr uint32_t kRunTag = 0x4E524857;  // "WHRN"
constexpr uint64_t kRunExtMinSize = 80;
// Counts the token picked from the prompt's last logits as well, so the loop after the prompt runs
// at most 255 steps.
constexpr int kMaxSampled = 256;
constexpr int32_t kLastTextId = 50256;
constexpr uint32_t kDefaultSeed = 1463005566;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Call sites named in the scheduler's buffer report.
enum AllocSite { kSiteLanguage = 1, kSiteBatchCross = 5, kSiteBatchStep = 6 };

// The bytes go in unconverted from offset 0, so T must match the tensor's element type and the
// vector must not be larger than the tensor.
template <typename T>
void upload(ggml_tensor* t, const std::vector<T>& values) {
  ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(T));
}

// One utterance's state through the call.
struct Item {
  // Set while the item has a live row in the batched decode. It stays set when finish_item() hands
  // the item to the single run, so `batched` and `serial` can both be true.
  bool batched = false;
  // Asks for a single run of this utterance; serial_remainder() acts on it unless `complete` is
  // set.
  bool serial = false;
  // The result is final, be it a transcript or an error status, and no later stage touches it.
  bool complete = false;
  // An attempt has been settled on, so later temperatures no longer change the outcome. It does
  // not imply `complete`: the item may still go to the single run.
  bool finished = false;
  UtteranceResult result;
  std::vector<float> features;  // frame-major
  std::vector<float> enc_out;   // d_model x T_enc
  int T_enc = 0;
  // Filled in only by detect_language().
  std::string language;
  // Shared prefix, start token, then language, task and no-timestamps tokens as the options ask.
  // It has P_ tokens in each batched row, which is what lets the rows advance in lock step.
  std::vector<int32_t> prompt;
  // Per pass.
  std::vector<int32_t> tokens;
  std::vector<int32_t> text_tokens;
  // Log-probabilities of the picked tokens, with the end token's included although that token is
  // not stored in `tokens`; `count` matches this sum.
  double sum = 0.0;
  int count = 0;
  // The end token was really picked. `done` is wider: it is also true for rows that take no part
  // in the decode.
  bool ended = false;
  bool done = false;
  int32_t last = 0;
  // Across passes.
  float no_speech = 0.0f;
  // Copy of the latest pass, kept so that execute() has something to settle on when no temperature
  // meets the thresholds.
  std::vector<int32_t> attempt_tokens;
  std::vector<int32_t> attempt_text;
};

// The outcome of the set-up checks: the batched path, or the whole call
// to the serial fallback.
enum class Plan { kBatched, kSerial };

// execute() drives the call in a fixed order: plan, features, encoding, set_up(), then pass() and
// evaluate() for each temperature, and last the single runs and append(). Row r of the batch is
// utterance r throughout, and utterances that left the batch keep an idle row. The object holds
// references to the session and model and the caller's raw pointers, so it must not outlive the
// call.
class Batch {
 public:
  Batch(WhisperSession& s, const WhisperModel& m, const float* const* pcm, const int32_t* counts, int n,
        const transcribe_run_params* p)
      : s_(s), m_(m), hp_(m.hparams), tok_(m.tokenizer_), pcm_(pcm), counts_(counts), n_(n), params_(p) {}

  // 0 with the results appended, or the failure (nothing appended).
  transcribe_status execute();

 private:
  Plan plan();
  Plan plan_language();
  Plan plan_prefix();
  void classify_and_compute_features();
  bool mel_item(int i);
  transcribe_status encode_all();
  transcribe_status detect_language(Item& item);
  transcribe_status run_single(Item& item, int i);
  transcribe_status set_up();
  transcribe_status build_step_graph();
  transcribe_status pass(float T, size_t k);
  transcribe_status step(int p);
  transcribe_status grow_window(int p);
  void pick(Item& item, int r, float T, bool first);
  void evaluate();
  void finish_item(int i, std::span<const int32_t> tokens, std::span<const int32_t> text_tokens);
  transcribe_status serial_remainder();
  void debug_summary() const;
  void append();
  bool is_timestamp(int32_t id) const { return id >= tb_ && id < V_; }
  // The end token's default id, 50257, lies above kLastTextId, so neither it nor a timestamp
  // reaches the text.
  bool is_text(int32_t id) const { return id >= 0 && id <= kLastTextId && !is_timestamp(id); }
  // Items that finish_item() passed on to the single run are still counted, because their
  // `batched` flag stays set.
  int batched_count() const {
    return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.batched; }));
  }

  WhisperSession& s_;
  const WhisperModel& m_;
  const WhisperHParams& hp_;
  const Tokenizer& tok_;
  const float* const* pcm_;
  const int32_t* counts_;
  int n_;
  const transcribe_run_params* params_;
  // Holds initialised defaults when the caller gives no extension, so thresholds and options can
  // be read without a null check; has_ext_ tells the two cases apart.
  transcribe_whisper_run_ext ext_{};
  bool has_ext_ = false;

  int32_t eot_ = 50257;
  int32_t tb_ = 0;
  int32_t no_speech_id_ = -1;
  int32_t V_ = 0;
  int window_frames_ = 3000;
  int window_samples_ = 480000;
  bool multilingual_ = false;
  bool want_ts_ = false;
  int32_t task_token_ = -1;
  int32_t language_token_ = -1;  // -1: detected per utterance
  int32_t startofprev_ = -1;
  // Empty, or the start-of-previous token followed by context tokens. Being the same for all rows,
  // it puts the start token at position prefix_.size() everywhere.
  std::vector<int32_t> prefix_;
  std::vector<float> temperatures_;
  int cap_ = -1;

  std::vector<Item> items_;
  int64_t mel_us_ = 0;
  int64_t encode_us_ = 0;
  int64_t decode_us_ = 0;
  // Longest encoder output seen; shorter ones are padded to it and the padding is masked.
  int T_max_ = 0;
  // P_ is the prompt length, U_ the capacity of the self-attention cache and W_ the part of it the
  // current graph attends to, with W_ at most U_.
  int P_ = 0;
  int U_ = 0;
  int W_ = 0;
  // n_ rows of W_ entries, 0 for a visible cache position and minus infinity for a hidden one. Its
  // width must change together with W_ and the graph.
  std::vector<ggml_fp16_t> self_mask_;
  std::vector<ggml_fp16_t> cross_mask_;
  std::vector<int32_t> ids_;
  std::vector<int32_t> positions_;
  std::vector<int64_t> rows_;
  std::vector<float> logits_;
  // Scratch copy of one row's logits, so that suppression and the timestamp rules leave logits_ as
  // it was read.
  std::vector<float> row_;
  // One generator per row, so the draws of one utterance do not depend on how many tokens another
  // one takes.
  std::vector<std::mt19937> rng_;
  WhisperStepGraph graph_;
};

// Decides before any work is done, so a switch to the serial path costs nothing and leaves no
// results behind. It reads ext_, which must be filled in first.
Plan Batch::plan() {
  const transcribe_run_params* p = params_;
  const int32_t kind = m_.devices.primary_kind;
  const bool gpu_kind = kind != kKindUnknown && kind != kKindCpu && kind != kKindAccel;
  const int32_t timestamps = p != nullptr ? p->timestamps : TRANSCRIBE_TIMESTAMPS_NONE;
  if (n_ == 1 || !s_.flash_attn_dec || !(gpu_kind || s_.batch_any_backend) || dump_active() ||
      timestamps == TRANSCRIBE_TIMESTAMPS_WORD || (ext_.prompt_condition == 1 && ext_.condition_on_prev_tokens == 0))
    return Plan::kSerial;
  // A transcript prefix is decoded after the start tokens of the first
  // window only; the lock-step prompt has no place for it.
  if (p != nullptr && p->prefix != nullptr && p->prefix[0] != '\0') return Plan::kSerial;
  dump_init();
  want_ts_ = timestamps == TRANSCRIBE_TIMESTAMPS_AUTO || timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT;
  // Must come before plan_prefix(), whose length check depends on multilingual_. startofprev_ is
  // needed there too, for both kinds of prompt.
  if (plan_language() == Plan::kSerial) return Plan::kSerial;
  startofprev_ = whisper_startofprev_id(m_);
  // The single run refuses conditioning without <|startofprev|>; its answer
  // is the one to give.
  if (startofprev_ < 0 && ext_.condition_on_prev_tokens != 0) return Plan::kSerial;
  return plan_prefix();
}

// Leaves language_token_ at -1 when the caller names no language, which makes encode_all() detect
// it per utterance. A language or task that the prompt cannot express goes to the single run.
Plan Batch::plan_language() {
  const transcribe_run_params* p = params_;
  multilingual_ = m_.caps.supports_language_detect != 0;
  const bool translate = p != nullptr && p->task == TRANSCRIBE_TASK_TRANSLATE;
  if (multilingual_) {
    task_token_ = translate ? hp_.translate_token_id : hp_.transcribe_token_id;
    if (task_token_ < 0) return Plan::kSerial;
  } else if (translate) {
    return Plan::kSerial;
  }
  const char* language = p != nullptr ? p->language : nullptr;
  if (language == nullptr || language[0] == '\0') return Plan::kBatched;
  if (!multilingual_) return std::strcmp(language, "en") == 0 ? Plan::kBatched : Plan::kSerial;
  // Names and token ids are parallel lists that may differ in length, so the index is checked
  // against the id list before use.
  const auto it = std::find(m_.language_names.begin(), m_.language_names.end(), std::string(language));
  const size_t index = static_cast<size_t>(it - m_.language_names.begin());
  if (it == m_.language_names.end() || index >= m_.language_token_ids.size()) return Plan::kSerial;
  language_token_ = m_.language_token_ids[index];
  return language_token_ >= 0 ? Plan::kBatched : Plan::kSerial;
}

Plan Batch::plan_prefix() {
  const transcribe_run_params* p = params_;
  // With 448 positions and no explicit limit, the budget is 448 / 2 - 1 = 223 context tokens.
  const int budget = ext_.max_prev_context_tokens > 0 ? ext_.max_prev_context_tokens : hp_.max_target_positions / 2 - 1;
  const WhisperPromptInputs in{&m_, p, has_ext_ ? &ext_ : nullptr, startofprev_, eot_};
  std::vector<int32_t> tokens;
  const bool generic = p != nullptr && (p->n_vocabulary > 0 || (p->prompt != nullptr && p->prompt[0] != '\0'));
  const bool ext_prompt = (ext_.prompt_tokens != nullptr && ext_.n_prompt_tokens != 0) ||
                          (ext_.initial_prompt != nullptr && ext_.initial_prompt[0] != '\0');
  // The general prompt or vocabulary takes precedence; the extension's prompt is looked at only
  // when neither is given.
  if (generic) {
    if (startofprev_ < 0 || whisper_glossary_prompt(in, budget, tokens) != TRANSCRIBE_OK) return Plan::kSerial;
  } else if (ext_prompt) {
    // The extension's tokens are checked against the vocabulary here: an id
    // outside it must never reach the step graph's row lookup.
    if (startofprev_ < 0 || whisper_extension_prompt(in, tokens) != TRANSCRIBE_OK) return Plan::kSerial;
    // Keeps the newest tokens and drops the oldest: 300 tokens under a budget of 223 lose their
    // first 77. `keep` never exceeds the list size, so the erased range stays valid.
    const size_t keep = std::min(static_cast<size_t>(std::max(budget, 0)), tokens.size());
    tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(keep));
  }
  prefix_.clear();
  if (!tokens.empty()) {
    prefix_.push_back(startofprev_);
    prefix_.insert(prefix_.end(), tokens.begin(), tokens.end());
  }
  // The single run refuses a prompt that leaves no room in the decoder.
  const int64_t P = static_cast<int64_t>(prefix_.size()) + 1 + (multilingual_ ? 2 : 0) + (want_ts_ ? 0 : 1);
  if (P + 1 > hp_.max_target_positions) return Plan::kSerial;
  return Plan::kBatched;
}

// Runs on several threads at once and writes only to its own item. A failure is recorded by
// clearing `batched`, not by the return value, so one bad utterance does not disturb the others.
bool Batch::mel_item(int i) {
  Item& item = items_[static_cast<size_t>(i)];
  if (!item.batched) return true;
  const int32_t count = counts_[i];
  // Short audio is padded with silence to a full window, so that each utterance yields the same
  // number of frames.
  std::vector<float> padded(static_cast<size_t>(window_samples_), 0.0f);
  std::copy_n(pcm_[i], std::min(count, window_samples_), padded.begin());
  std::vector<float> band_major;
  int mels = 0;
  int frames = 0;
  const transcribe_status st = m_.frontend->compute(padded.data(), padded.size(), band_major, &mels, &frames, 1, 0);
  if (st != TRANSCRIBE_OK || mels != hp_.num_mel_bins || frames != window_frames_) {
    item.batched = false;
    return true;
  }
  const size_t F = static_cast<size_t>(frames);
  const size_t M = static_cast<size_t>(mels);
  // Turns band-major data into frame-major. With 80 bands and 3000 frames, band 2 of frame 5 moves
  // from index 2 * 3000 + 5 = 6005 to 5 * 80 + 2 = 402.
  item.features.resize(F * M);
  for (size_t b = 0; b < M; ++b)
    for (size_t t = 0; t < F; ++t) item.features[t * M + b] = band_major[b * F + t];
  return true;
}

// Audio longer than one window goes to the single run. A null pointer or non-positive count is
// completed at once with an error status, so the rest of the batch still runs.
void Batch::classify_and_compute_features() {
  items_.assign(static_cast<size_t>(n_), Item{});
  for (int i = 0; i < n_; ++i) {
    Item& item = items_[static_cast<size_t>(i)];
    if (pcm_[i] == nullptr || counts_[i] <= 0) {
      item.complete = true;
      item.result.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    } else if (counts_[i] > window_samples_) {
      item.serial = true;
    } else {
      item.batched = true;
    }
  }
  const int64_t start = graph::now_us();
  const int threads = s_.n_threads >= 1 ? s_.n_threads : resolve_n_threads(8);
  parallel_for(n_, threads, [this](int i) { return mel_item(i); });
  mel_us_ = graph::now_us() - start;
  // An item with none of the three flags is one whose features failed in mel_item(); it gets its
  // chance in the single run.
  for (Item& item : items_)
    if (!item.batched && !item.serial && !item.complete) item.serial = true;
}

// Decodes just the start token against this utterance's encoder output and takes the language
// token with the highest logit. When the model lists no usable language id, the prompt is left
// alone and the status is still OK; encode_all() notices the missing token by the prompt's length.
transcribe_status Batch::detect_language(Item& item) {
  s_.enc_out_host = item.enc_out;
  if (!ensure_compute_ctx(s_, 16 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  WhisperDecoderGraph g = build_decoder(s_.compute_ctx, m_.weights, hp_, 1, item.T_enc, s_.flash_attn_dec);
  if (g.graph == nullptr || g.logits_raw == nullptr || g.token_ids == nullptr || g.encoder_out == nullptr)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  // Marking the logits as an output keeps the allocator from reusing their memory before they are
  // read back.
  ggml_set_output(g.logits_raw);
  ggml_backend_sched_reset(s_.sched);
  if (!alloc_graph_logged(s_.sched, g.graph, "whisper", kSiteLanguage, item.T_enc)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  upload(g.token_ids, std::vector<int32_t>{hp_.decoder_start_token_id});
  upload(g.encoder_out, s_.enc_out_host);
  // A single token has nothing after it to hide, so the mask is all zeros.
  if (g.causal_mask != nullptr)
    upload(g.causal_mask, std::vector<float>(static_cast<size_t>(ggml_nelements(g.causal_mask)), 0.0f));
  if (ggml_backend_sched_graph_compute(s_.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  logits_.resize(static_cast<size_t>(V_));
  ggml_backend_tensor_get(g.logits_raw, logits_.data(), 0, logits_.size() * sizeof(float));
  float best = kNegInf;
  size_t best_index = m_.language_token_ids.size();
  for (size_t i = 0; i < m_.language_token_ids.size(); ++i) {
    const int32_t id = m_.language_token_ids[i];
    if (id < 0 || id >= V_) continue;
    // The first valid id is accepted whatever its logit, and on a tie the earlier language stays.
    if (best_index == m_.language_token_ids.size() || logits_[static_cast<size_t>(id)] > best) {
      best = logits_[static_cast<size_t>(id)];
      best_index = i;
    }
  }
  if (best_index < m_.language_token_ids.size()) {
    item.prompt.push_back(m_.language_token_ids[best_index]);
    if (best_index < m_.language_names.size()) item.language = m_.language_names[best_index];
  }
  return TRANSCRIBE_OK;
}

// An abort or an error from language detection ends the call, while a failed encode only moves
// that utterance to the single run.
transcribe_status Batch::encode_all() {
  for (Item& item : items_) {
    if (!item.batched) continue;
    if (s_.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int64_t start = graph::now_us();
    int T_enc = 0;
    if (encode(s_, m_, item.features.data(), hp_.num_mel_bins, window_frames_, false, &T_enc) != TRANSCRIBE_OK ||
        T_enc < 1) {
      item.batched = false;
      item.serial = true;
      continue;
    }
    const size_t count = static_cast<size_t>(T_enc) * static_cast<size_t>(s_.enc_out_ne0);
    item.enc_out.resize(count);
    // The output is copied out before the next utterance is encoded, because s_.enc_out belongs to
    // the session and is shared by all of them.
    ggml_backend_tensor_get(s_.enc_out, item.enc_out.data(), 0, count * sizeof(float));
    item.T_enc = T_enc;
    T_max_ = std::max(T_max_, T_enc);
    encode_us_ += graph::now_us() - start;

    item.prompt = prefix_;
    item.prompt.push_back(hp_.decoder_start_token_id);
    if (multilingual_) {
      if (language_token_ >= 0) {
        item.prompt.push_back(language_token_);
      } else if (!m_.language_names.empty()) {
        if (auto st = detect_language(item)) return st;
      }
      // Prefix, start token and language token should be there by now. A shorter prompt means no
      // language was found, and would break the common length P_.
      if (item.prompt.size() != prefix_.size() + 2) {
        item.batched = false;
        item.serial = true;
        continue;
      }
      item.prompt.push_back(task_token_);
    }
    if (!want_ts_) item.prompt.push_back(hp_.no_timestamps_token_id);
  }
  return TRANSCRIBE_OK;
}

// A failed run becomes the status of this utterance alone; the returned status is OK either way,
// so the remaining ones go on.
transcribe_status Batch::run_single(Item& item, int i) {
  const transcribe_status st = run(&s_, pcm_[i], counts_[i], params_);
  item.result = UtteranceResult{};
  if (st == TRANSCRIBE_OK) session_copy_result(s_, item.result, TRANSCRIBE_OK);
  else item.result.status = st;
  item.complete = true;
  return TRANSCRIBE_OK;
}

// Called by set_up() and again whenever the window grows. The cache has a buffer of its own, so
// rows already filled survive the rebuild.
transcribe_status Batch::build_step_graph() {
  if (!ensure_compute_ctx(s_, 32 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  graph_ = build_step_batched(s_.compute_ctx, m_.weights, hp_, s_.kv, W_, T_max_, n_, s_.flash_attn_dec);
  if (graph_.graph == nullptr || graph_.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s_.sched);
  if (!alloc_graph_logged(s_.sched, graph_.graph, "whisper", kSiteBatchStep, W_)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  return TRANSCRIBE_OK;
}

transcribe_status Batch::set_up() {
  // Same sum as in plan_prefix(). For 223 context tokens, a multilingual model and no timestamps
  // it is 224 + 1 + 2 + 1 = 228. It must agree with the prompts built in encode_all().
  P_ = static_cast<int>(prefix_.size()) + 1 + (multilingual_ ? 2 : 0) + (want_ts_ ? 0 : 1);
  U_ = whisper_batch_capacity(P_, hp_.max_target_positions);
  const ggml_type type = kv_cache_type(s_, m_);
  WhisperKvCache& kv = s_.kv;
  // A cache from an earlier call is reused only if its row count, encoder length and capacity all
  // match; otherwise it is freed and made anew below.
  if (kv.buffer != nullptr && (kv.n_seq != n_ || kv.n_cross != T_max_ || kv.n_ctx != U_)) kv_cache_free(kv);
  if (kv.buffer != nullptr) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = kv.n_filled = 0;
    kv.cross_filled = false;
  } else if (!kv_cache_init_batched(kv, m_.devices.primary, U_, T_max_, hp_.dec_d_model, hp_.dec_n_layers, n_,
                                    type)) {
    transcribe_log(kLogError, "whisper run_batch: kv_cache_init_batched failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }

  // Every row's encoder output into the cross caches, in one computation.
  if (!ensure_compute_ctx(s_, 16 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  WhisperDecoderGraph cross = build_cross_kv_batched(s_.compute_ctx, m_.weights, hp_, kv, T_max_, n_);
  if (cross.graph == nullptr || cross.encoder_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s_.sched);
  if (!alloc_graph_logged(s_.sched, cross.graph, "whisper", kSiteBatchCross, T_max_))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const size_t d = static_cast<size_t>(hp_.dec_d_model);
  const size_t row = d * static_cast<size_t>(T_max_);
  // Rows of utterances outside the batch, and the tail of short ones, stay zero. Each row takes d
  // * T_max_ values, so a shorter output fills the front of its row.
  std::vector<float> enc(row * static_cast<size_t>(n_), 0.0f);
  for (int i = 0; i < n_; ++i) {
    const Item& item = items_[static_cast<size_t>(i)];
    if (item.batched) std::copy(item.enc_out.begin(), item.enc_out.end(), enc.begin() + static_cast<std::ptrdiff_t>(row * i));
  }
  upload(cross.encoder_out, enc);
  if (ggml_backend_sched_graph_compute(s_.sched, cross.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  // Set only after the computation succeeded, so a failed call does not leave the cache marked as
  // filled.
  kv.cross_filled = true;

  const ggml_fp16_t off = ggml_fp32_to_fp16(kNegInf);
  const ggml_fp16_t on = ggml_fp32_to_fp16(0.0f);
  cross_mask_.assign(static_cast<size_t>(n_) * static_cast<size_t>(T_max_), off);
  for (int i = 0; i < n_; ++i) {
    const Item& item = items_[static_cast<size_t>(i)];
    // An idle row still sees one position: with each entry at minus infinity, the softmax would
    // produce NaN.
    const int visible = item.batched ? std::min(T_max_, item.T_enc) : 1;
    std::fill_n(cross_mask_.begin() + static_cast<std::ptrdiff_t>(i) * T_max_, visible, on);
  }
  W_ = whisper_batch_first_window(U_);
  self_mask_.assign(static_cast<size_t>(n_) * static_cast<size_t>(W_), off);
  if (auto st = build_step_graph()) return st;

  const uint32_t seed = ext_.seed != 0 ? ext_.seed : kDefaultSeed;
  rng_.clear();
  // Seeded once, before the first pass, so a retry at a higher temperature continues the row's
  // sequence instead of repeating its draws. Neighbouring rows get neighbouring seeds.
  for (int i = 0; i < n_; ++i) rng_.emplace_back(seed + static_cast<uint32_t>(i));
  ids_.assign(static_cast<size_t>(n_), 0);
  positions_.assign(static_cast<size_t>(n_), 0);
  rows_.assign(static_cast<size_t>(n_), 0);
  logits_.assign(static_cast<size_t>(n_) * static_cast<size_t>(V_), 0.0f);
  return TRANSCRIBE_OK;
}

// Widens the mask and rebuilds the graph when p no longer fits. Going from 64 to 128 at p = 64
// opens columns 0 to 63 of each row, which this pass has already written, and step() then opens
// column 64. W_ does not shrink again, so later passes start with the wider graph.
transcribe_status Batch::grow_window(int p) {
  const int grown = whisper_batch_grow_window(W_, p, U_);
  if (grown == W_) return TRANSCRIBE_OK;
  const ggml_fp16_t off = ggml_fp32_to_fp16(kNegInf);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_) * static_cast<size_t>(grown), off);
  for (int r = 0; r < n_; ++r)
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r) * grown, p, ggml_fp32_to_fp16(0.0f));
  self_mask_ = std::move(mask);
  W_ = grown;
  return build_step_graph();
}

// Feeds ids_ at position p to every row and reads the logits back.
transcribe_status Batch::step(int p) {
  // Has to run first, since growing replaces graph_ and self_mask_ and the mask index below uses
  // W_.
  if (auto st = grow_window(p)) return st;
  for (int r = 0; r < n_; ++r) {
    positions_[static_cast<size_t>(r)] = p;
    rows_[static_cast<size_t>(r)] = p;
    self_mask_[static_cast<size_t>(r) * static_cast<size_t>(W_) + static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
  }
  upload(graph_.token_id, ids_);
  upload(graph_.pos_id, positions_);
  upload(graph_.kv_idx, rows_);
  upload(graph_.mask, self_mask_);
  // The allocator hands an input's memory to later nodes once its last
  // reader has run, so every input is written again before each compute,
  // the cross mask too although it never changes within a pass.
  upload(graph_.cross_mask, cross_mask_);
  if (ggml_backend_sched_graph_compute(s_.sched, graph_.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  if (s_.trace != nullptr) ++s_.trace->batch_steps;
  return TRANSCRIBE_OK;
}

// Filters a copy of row r's logits, then chooses a token and updates the item. The order matters:
// suppression and timestamp rules must be applied before the choice, so that a forbidden token can
// be neither picked nor counted in the probabilities.
void Batch::pick(Item& item, int r, float T, bool first) {
  row_.assign(logits_.begin() + static_cast<std::ptrdiff_t>(r) * V_,
              logits_.begin() + static_cast<std::ptrdiff_t>(r + 1) * V_);
  std::span<float> row(row_);
  whisper_suppress(row, hp_.suppress_tokens);
  if (first) whisper_suppress(row, hp_.begin_suppress_tokens);
  // The rules see only the tokens picked in this pass, not the prompt.
  whisper_apply_timestamp_rules(row, item.tokens, want_ts_, hp_.no_timestamps_token_id, tb_, V_, eot_, cap_);
  float logprob = 0.0f;
  int32_t id = 0;
  // Sampling takes the log-probability at the same temperature T; at zero the highest logit wins
  // and the generator is left untouched.
  if (T > 0.0f) {
    id = whisper_sample_temperature(row, T, rng_[static_cast<size_t>(r)], &s_.sampling_scratch);
    logprob = whisper_token_logprob(row, id, T);
  } else {
    id = whisper_sample_greedy(row, &logprob);
  }
  item.sum += logprob;
  ++item.count;
  item.last = id;
  // The end token counts towards the mean but is not stored; evaluate() adds it back for the
  // compression ratio.
  if (id == eot_) {
    item.done = item.ended = true;
    return;
  }
  item.tokens.push_back(id);
  if (is_text(id)) item.text_tokens.push_back(id);
}

// Decodes the whole batch once at temperature T, starting again from position 0. The cross caches
// from set_up() are reused, and k is the index of the temperature.
transcribe_status Batch::pass(float T, size_t k) {
  // Hiding each position makes the previous pass's cache entries unreachable until step()
  // overwrites them, so the cache itself need not be cleared.
  std::fill(self_mask_.begin(), self_mask_.end(), ggml_fp32_to_fp16(kNegInf));
  for (Item& item : items_) {
    item.tokens.clear();
    item.text_tokens.clear();
    item.sum = 0.0;
    item.count = 0;
    item.ended = false;
    item.last = 0;
    // Idle rows count as done from the start, so they never hold up the loop. Rows already
    // finished do run again, but evaluate() skips them.
    item.done = !item.batched;
  }
  const size_t V = static_cast<size_t>(V_);
  const int sot_position = static_cast<int>(prefix_.size());
  for (int p = 0; p < P_; ++p) {
    if (s_.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    for (int r = 0; r < n_; ++r) {
      const Item& item = items_[static_cast<size_t>(r)];
      // An idle row is still computed, so it needs an id the lookup accepts; the end token serves
      // as filler.
      ids_[static_cast<size_t>(r)] = item.batched ? item.prompt[static_cast<size_t>(p)] : eot_;
    }
    if (auto st = step(p)) return st;
    // The silence probability is read at the start token, and only in the first pass; later passes
    // keep the value, as the prompt does not change.
    if (k == 0 && p == sot_position && no_speech_id_ >= 0 && no_speech_id_ < V_) {
      ggml_backend_tensor_get(graph_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
      for (int r = 0; r < n_; ++r) {
        Item& item = items_[static_cast<size_t>(r)];
        if (!item.batched) continue;
        item.no_speech = whisper_token_probability(
            std::span<const float>(logits_.data() + static_cast<size_t>(r) * V, V), no_speech_id_);
      }
    }
  }
  // Only the logits after the last prompt token matter for the first pick, so the other prompt
  // steps skip the read-back, the silence test aside.
  ggml_backend_tensor_get(graph_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
  for (int r = 0; r < n_; ++r)
    if (items_[static_cast<size_t>(r)].batched) pick(items_[static_cast<size_t>(r)], r, T, true);

  // Each step feeds the token picked before it at position p. It ends at 256 picked tokens or when
  // the cache is full, whichever comes first.
  for (int p = P_, steps = 1; steps < kMaxSampled && p < U_; ++p, ++steps) {
    if (std::all_of(items_.begin(), items_.end(), [](const Item& i) { return i.done; })) break;
    if (s_.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    for (int r = 0; r < n_; ++r) {
      const Item& item = items_[static_cast<size_t>(r)];
      ids_[static_cast<size_t>(r)] = item.done ? eot_ : item.last;
    }
    if (auto st = step(p)) return st;
    ggml_backend_tensor_get(graph_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
    for (int r = 0; r < n_; ++r)
      if (!items_[static_cast<size_t>(r)].done) pick(items_[static_cast<size_t>(r)], r, T, false);
  }
  return TRANSCRIBE_OK;
}

// Judges the pass for each open utterance: accept it as silence, accept its text, or leave it open
// for the next temperature.
void Batch::evaluate() {
  for (int i = 0; i < n_; ++i) {
    Item& item = items_[static_cast<size_t>(i)];
    if (!item.batched || item.finished) continue;
    std::vector<int32_t> measured = item.tokens;
    if (item.ended) measured.push_back(eot_);
    const float ratio = whisper_compression_ratio(measured, V_);
    const float avg = item.count > 0 ? static_cast<float>(item.sum / item.count) : kNegInf;
    item.attempt_tokens = item.tokens;
    item.attempt_text = item.text_tokens;
    // Silence is tested first and gives an empty result. With thresholds 0.6 and -1.0, a silence
    // probability of 0.8 and a mean of -1.4 end as silence; with 0.3 and the same mean the
    // utterance stays open.
    if (item.no_speech > ext_.no_speech_thold && avg < ext_.logprob_thold)
      finish_item(i, {}, {});
    else if (ratio <= ext_.compression_ratio_thold && avg >= ext_.logprob_thold)
      finish_item(i, item.attempt_tokens, item.attempt_text);
  }
}

// Builds the result from the chosen tokens; empty spans stand for silence. An advance of 0 or of a
// full window counts as complete, and anything between sends the utterance to the single run
// without a batched result.
void Batch::finish_item(int i, std::span<const int32_t> tokens, std::span<const int32_t> text_tokens) {
  Item& item = items_[static_cast<size_t>(i)];
  item.finished = true;
  WindowSegments cut = whisper_tokens_to_segments(tokens, 0, window_frames_, want_ts_, tb_, V_, tok_);
  if (cut.seek_advance > 0 && cut.seek_advance < window_frames_) {
    // The text goes on after its last closing timestamp: the single run
    // decodes the rest in a window of its own.
    item.serial = true;
    return;
  }
  UtteranceResult& r = item.result;
  r = UtteranceResult{};
  r.text = whisper_segment_text(text_tokens, 0, static_cast<int>(text_tokens.size()), tb_, V_, tok_);
  if (want_ts_) {
    r.segments = std::move(cut.segments);
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  } else {
    // Without timestamps the whole text becomes one segment.
    ResultSegment whole;
    whole.text = r.text;
    r.segments.push_back(std::move(whole));
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  }
  r.raw_text = whisper_detokenize(tok_, tokens, tb_);
  r.language = item.language;
  r.valid = 1;
  r.status = TRANSCRIBE_OK;
  // The shared times are split evenly, so 800 us of features over 4 batched utterances are
  // reported as 200 us each.
  const int64_t batched = std::max(batched_count(), 1);
  r.mel_us = mel_us_ / batched;
  r.encode_us = encode_us_ / batched;
  item.complete = true;
}

// Runs only after the last pass, because run() works on the same session as the batched decode.
transcribe_status Batch::serial_remainder() {
  for (int i = 0; i < n_; ++i) {
    Item& item = items_[static_cast<size_t>(i)];
    if (!item.serial || item.complete) continue;
    if (s_.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    run_single(item, i);
  }
  return TRANSCRIBE_OK;
}

void Batch::debug_summary() const {
  if (!env_flag("TRANSCRIBE_PERF_DEBUG")) return;
  const int batched = batched_count();
  const int serial =
      static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.serial; }));
  transcribe_log(kLogDebug,
                 "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                 "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                 n_, batched, serial, static_cast<int>(temperatures_.size()), want_ts_ ? 1 : 0, T_max_, W_, U_, P_,
                 static_cast<double>(mel_us_) / 1000.0, static_cast<double>(encode_us_) / 1000.0, batched,
                 static_cast<double>(decode_us_) / 1000.0);
}

// Results go out in input order and only at the very end, so a failure on the batched path appends
// nothing.
void Batch::append() {
  for (Item& item : items_) s_.batch_results.push_back(std::move(item.result));
}

transcribe_status Batch::execute() {
  const void* family = params_ != nullptr ? params_->family : nullptr;
  // The extension's header is checked before its content is copied.
  if (auto st = ext_struct_check(family, kRunTag, kRunExtMinSize)) return st;
  if (s_.trace != nullptr) s_.trace->batch_steps = 0;
  transcribe_whisper_run_ext_init(&ext_);
  if (family != nullptr) {
    std::memcpy(&ext_, family, sizeof ext_);
    has_ext_ = true;
  }
  eot_ = tok_.eos_id >= 0 ? tok_.eos_id : 50257;
  // Both ids are taken from the neighbours of the no-timestamps token: if that is 50363,
  // timestamps begin at 50364 and the silence token is 50362.
  tb_ = hp_.no_timestamps_token_id + 1;
  no_speech_id_ = hp_.no_timestamps_token_id - 1;
  V_ = hp_.vocab_size;
  window_frames_ = hp_.nb_max_frames > 0 ? hp_.nb_max_frames : 3000;
  window_samples_ = hp_.n_samples > 0 ? hp_.n_samples : 480000;
  if (plan() == Plan::kSerial) return run_batch_serial(&s_, pcm_, counts_, n_, params_);
  // A first temperature of 0 and a step of 0.2 give six passes at most, from 0 to 1.0.
  temperatures_ = whisper_temperature_list(ext_.temperature, ext_.temperature_inc);
  cap_ = whisper_initial_timestamp_cap(ext_.max_initial_timestamp, V_);

  classify_and_compute_features();
  if (auto st = encode_all()) return st;
  // With no row left to decode there is nothing to set up, so each utterance without a result goes
  // through the single run.
  if (batched_count() == 0 || T_max_ <= 0) {
    for (int i = 0; i < n_; ++i)
      if (!items_[static_cast<size_t>(i)].complete) run_single(items_[static_cast<size_t>(i)], i);
    append();
    return TRANSCRIBE_OK;
  }

  const int64_t decode_start = graph::now_us();
  if (auto st = set_up()) return st;
  for (size_t k = 0; k < temperatures_.size(); ++k) {
    // Further temperatures are tried only while some batched utterance has no accepted attempt.
    if (std::none_of(items_.begin(), items_.end(), [](const Item& i) { return i.batched && !i.finished; })) break;
    if (auto st = pass(temperatures_[k], k)) return st;
    evaluate();
  }
  for (int i = 0; i < n_; ++i) {
    Item& item = items_[static_cast<size_t>(i)];
    // No temperature met the thresholds, so the last attempt is used as it is.
    if (item.batched && !item.finished) finish_item(i, item.attempt_tokens, item.attempt_text);
  }
  decode_us_ = graph::now_us() - decode_start;
  const int64_t per_item = decode_us_ / std::max(batched_count(), 1);
  // Utterances bound for the single run are left out; their timing comes from that run.
  for (Item& item : items_)
    if (item.batched && !item.serial) item.result.decode_us = per_item;
  if (auto st = serial_remainder()) return st;
  debug_summary();
  append();
  return TRANSCRIBE_OK;
}

// The session and model of a batch call, or null for invalid arguments.
WhisperSession* batch_session(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                              int32_t n) {
  if (session == nullptr || pcm == nullptr || n_samples == nullptr || n <= 0) return nullptr;
  auto* s = dynamic_cast<WhisperSession*>(session);
  // Casting a pointer gives null for a foreign type, so a session or model of another family is
  // refused here instead of failing later.
  const auto* m = s != nullptr ? dynamic_cast<const WhisperModel*>(s->model) : nullptr;
  if (m == nullptr || m->devices.backends.empty() || !m->frontend.has_value()) return nullptr;
  return s;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  WhisperSession* s = batch_session(session, pcm, n_samples, n);
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = check_run_texts_decode(params)) return st;
  // The reference cast cannot fail, since batch_session() has already tested the same conversion.
  Batch batch(*s, *dynamic_cast<const WhisperModel*>(s->model), pcm, n_samples, n, params);
  return batch.execute();
}

// Appends each result as it is made, so after an abort the earlier ones remain in batch_results,
// unlike on the batched path. A bad utterance or a failed run only marks its own entry, and the
// call still returns OK.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                   int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || pcm == nullptr || n_samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  for (int32_t i = 0; i < n; ++i) {
    if (session->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    UtteranceResult result;
    const transcribe_status st = pcm[i] != nullptr && n_samples[i] > 0 ? run(session, pcm[i], n_samples[i], params)
                                                                        : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (st == TRANSCRIBE_OK) session_copy_result(*session, result, TRANSCRIBE_OK);
    else result.status = st;
    session->batch_results.push_back(std::move(result));
  }
  return TRANSCRIBE_OK;
}

}  // namespace whisper
}  // namespace transcribe
