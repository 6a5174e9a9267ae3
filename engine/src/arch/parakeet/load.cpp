// The family's spine: the descriptor's hooks for loading, sessions, runs
// and extension queries, and the model and session teardown.
#include "arch/parakeet/multitalker.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "log.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <memory>

namespace transcribe::parakeet {

namespace {

// The same label goes to the key reader, the geometry check, the tensor directory, device
// selection and the weight loader.
constexpr const char* kOwner = "parakeet";

// Starts from the file's own settings and then overwrites six of them, so these values win over
// whatever mel_config_from chose. The assignments must stay after that call.
MelConfig recognizer_mel_config(const ParakeetHParams& hp) {
  MelConfig c = mel_config_from(hp);
  c.pad_mode = "constant";
  c.window = "hann_symmetric";
  c.global_log_mel_max = 1.5f;
  c.log_clamp_min = 0.0f;
  c.top_db = 0.0f;
  c.ceil_frames = false;
  return c;
}

// The embedded diarizer's two keys, read with the optional readers so a
// mistyped value refuses the file.
transcribe_status read_diarizer_keys(const gguf_context* g, ParakeetModel& m) {
  // Absent keys leave the diarizer off and its prefix at "sortformer."; the chain's combined
  // outcome is read once, at the end.
  KeyReader r(g, kOwner, "stt.parakeet.diarizer.");
  return r.opt_bool("embedded", false, m.diarizer_embedded)
      .opt_str("tensor_prefix", "sortformer.", m.diarizer_prefix)
      .status();
}

}  // namespace

// Handed to open_family_model as a callback, so it runs before the hyperparameters are read and
// can set only what holds for the whole family. load adds long form and streaming later. The
// feature bits are or-ed in, so bits already set survive.
void set_capabilities(transcribe_model* model) {
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  model->caps.supports_translate = 0;
  model->features |= kFamilyFeatures;
}

// Each derived buffer is listed ahead of the context that describes its tensors. The diarizer
// objects and the decoder's joint and predictor go in the later group, after the main storage. One
// generic lambda serves both diarizer owners.
ParakeetModel::~ParakeetModel() {
  auto reset = [](auto& owner) noexcept { owner.reset(); };
  release_model_weights(
      tensor_ctx, storage, devices, primary_backend,
      {.first = {ReleaseStep::buffer(bn_buffer), ReleaseStep::context(bn_ctx), ReleaseStep::buffer(promote_buffer),
                 ReleaseStep::context(promote_ctx), ReleaseStep::buffer(diar_bn_buffer),
                 ReleaseStep::context(diar_bn_ctx)},
       .after_storage = {ReleaseStep::call(diarizer_frontend, reset), ReleaseStep::call(diarizer, reset),
                         ReleaseStep::call<&ParakeetJoint::release>(decoder.joint),
                         ReleaseStep::call<&ParakeetPredictor::release>(decoder.predictor)}});
}

ParakeetSession::~ParakeetSession() {
  // The compute state belongs to the base; the stream's cache and memo
  // buffers go first, each before its context.
  stream.graph_cache.invalidate();
  // This body runs before any member or the base is destroyed, so the compute state still exists
  // while the stream's buffers go.
  release_stream_caches(stream.block.caches);
  last_enc_out = nullptr;
}

// Drops the cached graphs and the encoder output but, unlike the destructor, leaves the stream's
// block caches in place.
void ParakeetSession::on_release() {
  last_enc_out = nullptr;
  stream.graph_cache.invalidate();
}

// The model stays in a unique_ptr until the last step, so any early return destroys the
// half-loaded model through its destructor, which must therefore cope with members not yet filled.
// *out is written only on success.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1-7.
  const LoadClock clock;
  auto model = std::make_unique<ParakeetModel>();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, "tdt-0.6b-v2", set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  // 8, 9.
  if (auto st = model->tokenizer_.load(g)) return st;
  ParakeetHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  if (auto st = check_hparams_bounds(hp, gguf_get_n_tensors(g))) return st;
  // Another rate only warns and loading goes on.
  if (hp.sample_rate != 16000)
    transcribe_log(kLogWarn, "parakeet: stt.frontend.sample_rate is %d; the engine feeds 16000 Hz audio", hp.sample_rate);
  // 10, 11.
  if (hp.has_vad_head) model->features |= feature_bit(kFeatureLongForm);
  // Both fixed contexts must be non-negative: left 70 with right 0 qualifies, left -1 does not.
  // The other style needs at least one choice in each of its three lists.
  if ((hp.att_context_style == kStyleChunkedLimited && hp.att_context_left >= 0 && hp.att_context_right >= 0) ||
      (hp.att_context_style == kStyleChunkedLimitedRc && !hp.att_chunk_left_choices.empty() &&
       !hp.att_chunk_chunk_choices.empty() && !hp.att_chunk_right_choices.empty()))
    model->caps.supports_streaming = 1;
  // 12.
  MelConfig recognizer = recognizer_mel_config(hp);
  // Checked before the move below, which leaves recognizer unusable.
  if (auto st = check_mel_geometry(kOwner, recognizer)) return st;
  model->frontend.emplace(std::move(recognizer));
  // 13.
  GgufHandle second;
  // The second handle must stay open through the weight data, the diarizer keys and the embedded
  // diarizer, which all read from it.
  if (auto st = open_tensor_directory(*ctx, kOwner, model->tensor_ctx, second)) return st;
  // 14-17.
  if (auto st = load_weights(model->tensor_ctx, hp, model->weights)) return st;
  // Null params mean backend request 0 and no particular device.
  ggml_backend_dev_t device =
      params != nullptr ? reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device)) : nullptr;
  if (auto st = select_model_devices(params != nullptr ? params->backend_request : 0, device, kOwner, model->devices))
    return st;
  model->backend_name = ggml_backend_name(model->devices.primary);
  model->primary_backend = model->devices.primary;
  // Qualified to name the shared loader, which fills the storage; the family's own load_weights
  // above works on the tensor directory and the weight table.
  if (auto st = transcribe::load_weights(*ctx, second.get(), model->tensor_ctx, model->devices, params, kOwner,
                                         model->storage))
    return st;
  // 18.
  if (auto st = read_diarizer_keys(second.get(), *model)) return st;
  // From here on a non-null diarizer is the sign that one is embedded; the finishing step below
  // and run both test the pointer.
  if (model->diarizer_embedded) {
    model->diarizer = std::make_unique<sortformer::SortformerNet>();
    if (auto st = sortformer::load_embedded(second.get(), model->tensor_ctx, model->diarizer_prefix.c_str(),
                                            *model->diarizer))
      return st;
  }
  // 19.
  second.reset();
  // 20-22.
  if (hp.conv_norm_type == kBatchNorm)
    if (auto st = fuse_batch_norm(*model)) return st;
  // Runs for every model, while the fusing above is for batch norm only. Both come after the
  // weight data is loaded.
  if (auto st = promote_conv_weights(*model)) return st;
  if (auto st = decoder_init(*model, model->decoder)) return st;
  // 23.
  if (model->diarizer)
    if (auto st = finish_diarizer_load(*model)) return st;
  // 24.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // Comparing the descriptor's address rejects a model of another family before a session is tied
  // to it.
  if (model == nullptr || out == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<ParakeetSession>();
  // The session keeps this plain pointer and run reads through it, so the model must outlive the
  // session's use.
  session->model = model;
  read_session_params(params, *session, ContextLength::kLeaveZero);
  *out = session.release();
  return TRANSCRIBE_OK;
}

// Each streaming style answers to exactly one tag, and only for kind 1. A null or foreign model
// fails the cast and gives false.
bool supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag) {
  const auto* m = dynamic_cast<const ParakeetModel*>(model);
  if (m == nullptr || kind != 1) return false;
  switch (m->hparams.att_context_style) {
    case kStyleChunkedLimited: return tag == TRANSCRIBE_PARAKEET_STREAM_EXT_TAG;
    case kStyleChunkedLimitedRc: return tag == TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG;
    default: return false;
  }
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const ParakeetModel*>(s->model) : nullptr;
  if (s == nullptr || pcm == nullptr || m == nullptr || n_samples <= 0 || m->devices.backends.empty())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Cleared only after validation, so a rejected call leaves the previous result in place.
  s->clear_result();
  transcribe_run_params defaults;
  transcribe_run_params_init(&defaults);
  const transcribe_run_params& p = params != nullptr ? *params : defaults;
  // Tested before the length check, so a multitalker request is never split at pauses here.
  // Without an embedded diarizer the request falls through to the ordinary paths.
  if (params != nullptr && params->diarize == 2 && m->diarizer) return run_multitalker(*s, *m, pcm, n_samples, p);
  if (needs_long_form(*m, n_samples)) return run_long_form(*s, *m, pcm, n_samples, p);
  return run_single(*s, *m, pcm, n_samples, p, nullptr);
}

}  // namespace transcribe::parakeet
