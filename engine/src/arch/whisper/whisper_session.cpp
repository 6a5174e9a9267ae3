// The Whisper session: creation, run checks, the transcript prefix, teardown.
#include "whisper.hpp"

#include "c_interface.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "prompt_budget.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <memory>

namespace transcribe {
namespace whisper {

namespace {
// Read from the low byte up, the value spells the four letters in order. Both supports_ext and
// check_run match an extension struct against it.
constexpr uint32_t kRunTag = 0x4E524857;  // "WHRN"
constexpr uint64_t kRunExtMinSize = 80;
}  // namespace

// Each pointer is cleared after its release, and enc_out is only cleared because it is never freed
// on its own here.
WhisperSession::~WhisperSession() {
  kv_cache_free(kv);
  safe_buffer_free(enc_out_buffer);
  enc_out_buffer = nullptr;
  if (enc_out_ctx != nullptr) ggml_free(enc_out_ctx);
  enc_out_ctx = nullptr;
  enc_out = nullptr;
  enc_out_ne0 = enc_out_ne1 = 0;
}

void WhisperSession::on_release() { compute_ctx_size = 0; }

// The architecture is compared by descriptor address, so a model of another family is refused. On
// any refusal *out stays untouched; on success the caller owns the session.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->arch == nullptr || model->arch != &kDescriptor)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<WhisperSession>();
  session->model = model;
  read_session_params(params, *session, ContextLength::kLeaveZero);
  flash_attn_env(session->flash_attn_enc, session->flash_attn_dec);
  *out = session.release();
  return TRANSCRIBE_OK;
}

bool supports_ext(const transcribe_model*, int32_t kind, uint32_t tag) { return kind == 0 && tag == kRunTag; }

// The extension check runs before the null test on params, so a null params passes a null family
// through it and is then accepted even without a session.
transcribe_status check_run(transcribe_session* session, const transcribe_run_params* params) {
  const void* family = params != nullptr ? params->family : nullptr;
  if (auto st = ext_struct_check(family, kRunTag, kRunExtMinSize)) return st;
  if (params == nullptr) return TRANSCRIBE_OK;
  const auto* model = session != nullptr ? dynamic_cast<const WhisperModel*>(session->model) : nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Only the first byte is tested, so a prefix of blanks still conflicts with segment timestamps,
  // though it would encode to no tokens.
  if (params->prefix != nullptr && params->prefix[0] != '\0') {
    if (params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
      transcribe_log(kLogError, "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> tokens;
    if (auto st = whisper_encode_prefix(model, params->prefix, tokens)) return st;
    // Half the decoder positions less one: with 448 positions the limit is 223, so 223 tokens pass
    // and 224 are refused.
    const int limit = model->hparams.max_target_positions / 2 - 1;
    if (static_cast<int64_t>(tokens.size()) > limit) {
      transcribe_log(kLogError, "whisper run: transcript prefix is %zu tokens; the limit is %d", tokens.size(), limit);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  const bool generic = params->n_vocabulary > 0 || (params->prompt != nullptr && params->prompt[0] != '\0');
  if (generic && family != nullptr) {
    const auto* ext = static_cast<const transcribe_whisper_run_ext*>(family);
    // An empty string, or a token pointer with a zero count, counts as no prompt, so such an
    // extension may accompany the generic fields.
    const bool ext_prompt = (ext->initial_prompt != nullptr && ext->initial_prompt[0] != '\0') ||
                            (ext->prompt_tokens != nullptr && ext->n_prompt_tokens > 0);
    if (ext_prompt) {
      transcribe_log(kLogError,
                     "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                     "initial_prompt/prompt_tokens");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace whisper

// The output is emptied first and again on each failure, so a caller never sees tokens of a
// refused prefix.
transcribe_status whisper_encode_prefix(const whisper::WhisperModel* model, const char* prefix,
                                        std::vector<int32_t>& out) {
  out.clear();
  if (prefix == nullptr || model == nullptr) return TRANSCRIBE_OK;
  const std::string text = trim_whitespace(prefix);
  if (text.empty()) return TRANSCRIBE_OK;
  const Tokenizer& tok = model->tokenizer_;
  // Trimming and then adding one space makes "hello" and "  hello " encode alike, as a word that
  // follows other text.
  if (auto st = tok.encode_checked(" " + text, out, "prefix")) {
    out.clear();
    return st;
  }
  // Ids from end-of-text upwards are treated as special. With the fallback, 50256 passes and 50257
  // is refused.
  const int32_t eot = tok.eos_id >= 0 ? tok.eos_id : 50257;
  for (int32_t id : out) {
    if (id >= eot) {
      transcribe_log(kLogError, "whisper run: prefix encodes to special token id %d", id);
      out.clear();
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
