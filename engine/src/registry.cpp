#include "registry.hpp"

#include "arch/canary/hooks.hpp"
#include "arch/canary_qwen/hooks.hpp"
#include "arch/cohere/hooks.hpp"
#include "arch/ecapa_tdnn/hooks.hpp"
#include "arch/funasr_nano/hooks.hpp"
#include "arch/gigaam/hooks.hpp"
#include "arch/granite/hooks.hpp"
#include "arch/granite5_ctc/hooks.hpp"
#include "arch/granite_nar/hooks.hpp"
#include "arch/medasr/hooks.hpp"
#include "arch/moonshine/hooks.hpp"
#include "arch/moonshine_streaming/hooks.hpp"
#include "arch/moss/hooks.hpp"
#include "arch/parakeet/hooks.hpp"
#include "arch/qwen3_asr/hooks.hpp"
#include "arch/sensevoice/hooks.hpp"
#include "arch/silero_vad/hooks.hpp"
#include "arch/sortformer/hooks.hpp"
#include "arch/voxtral/hooks.hpp"
#include "arch/voxtral_realtime/hooks.hpp"
#include "arch/whisper/hooks.hpp"
#include "log.hpp"
#include "model.hpp"

#include <cstring>

namespace transcribe {
namespace {

constexpr transcribe_arch kParakeet{
    .name = "parakeet",
    .load = &parakeet::load,
    .init_context = &parakeet::init_context,
    .run = &parakeet::run,
    .run_batch = &parakeet::run_batch,
    .stream_check = &parakeet::stream_check,
    .begin_stream = &parakeet::stream_begin,
    .feed_stream = &parakeet::stream_feed,
    .finalize_stream = &parakeet::stream_finalize,
    .reset_stream = &parakeet::stream_reset,
    .supports_ext = &parakeet::supports_ext,
};
constexpr transcribe_arch kCohereAsr{
    .name = "cohere_asr",
    .load = &cohere::load,
    .init_context = &cohere::init_context,
    .run = &cohere::run,
    .run_batch = &cohere::run_batch,
};
constexpr transcribe_arch kCanary{
    .name = "canary",
    .load = &canary::load,
    .init_context = &canary::init_context,
    .run = &canary::run,
    .run_batch = &canary::run_batch,
    .check_run = &canary::check_run,
};
constexpr transcribe_arch kQwen3Asr{
    .name = "qwen3_asr",
    .load = &qwen3_asr::load,
    .init_context = &qwen3_asr::init_context,
    .run = &qwen3_asr::run,
    .run_batch = &qwen3_asr::run_batch,
};
constexpr transcribe_arch kVoxtral{
    .name = "voxtral",
    .load = &voxtral::load,
    .init_context = &voxtral::init_context,
    .run = &voxtral::run,
    .run_batch = &voxtral::run_batch,
};
constexpr transcribe_arch kVoxtralRealtime{
    .name = "voxtral_realtime",
    .load = &voxtral_realtime::load,
    .init_context = &voxtral_realtime::init_context,
    .run = &voxtral_realtime::run,
    .run_batch = &voxtral_realtime::run_batch,
    .stream_check = &voxtral_realtime::stream_check,
    .begin_stream = &voxtral_realtime::stream_begin,
    .feed_stream = &voxtral_realtime::stream_feed,
    .finalize_stream = &voxtral_realtime::stream_finalize,
    .reset_stream = &voxtral_realtime::stream_reset,
    .supports_ext = &voxtral_realtime::supports_ext,
};
constexpr transcribe_arch kCanaryQwen{
    .name = "canary_qwen",
    .load = &canary_qwen::load,
    .init_context = &canary_qwen::init_context,
    .run = &canary_qwen::run,
    .run_batch = &canary_qwen::run_batch,
};
// No C entry calls the batch hook; the batch drivers do.
constexpr transcribe_arch kWhisper{
    .name = "whisper",
    .load = &whisper::load,
    .init_context = &whisper::init_context,
    .run = &whisper::run,
    .run_batch = &whisper::run_batch,
    .supports_ext = &whisper::supports_ext,
    .check_run = &whisper::check_run,
};
constexpr transcribe_arch kMoonshine{
    .name = "moonshine",
    .load = &moonshine::load,
    .init_context = &moonshine::init_context,
    .run = &moonshine::run,
    .run_batch = &moonshine::run_batch,
};
constexpr transcribe_arch kMoonshineStreaming{
    .name = "moonshine_streaming",
    .load = &moonshine_streaming::load,
    .init_context = &moonshine_streaming::init_context,
    .run = &moonshine_streaming::run,
    .run_batch = &moonshine_streaming::run_batch,
    .stream_check = &moonshine_streaming::stream_check,
    .begin_stream = &moonshine_streaming::stream_begin,
    .feed_stream = &moonshine_streaming::stream_feed,
    .finalize_stream = &moonshine_streaming::stream_finalize,
    .reset_stream = &moonshine_streaming::stream_reset,
    .supports_ext = &moonshine_streaming::supports_ext,
};
constexpr transcribe_arch kSenseVoice{
    .name = "sensevoice",
    .load = &sensevoice::load,
    .init_context = &sensevoice::init_context,
    .run = &sensevoice::run,
    .run_batch = &sensevoice::run_batch,
};
constexpr transcribe_arch kFunasrNano{
    .name = "funasr_nano",
    .load = &funasr_nano::load,
    .init_context = &funasr_nano::init_context,
    .run = &funasr_nano::run,
    .run_batch = &funasr_nano::run_batch,
};
// No C entry calls the batch hook; the batch drivers do.
constexpr transcribe_arch kGigaam{
    .name = "gigaam",
    .load = &gigaam::load,
    .init_context = &gigaam::init_context,
    .run = &gigaam::run,
    .run_batch = &gigaam::run_batch,
};
constexpr transcribe_arch kGraniteSpeech{
    .name = "granite_speech",
    .load = &granite::load,
    .init_context = &granite::init_context,
    .run = &granite::run,
    .run_batch = &granite::run_batch,
    .check_run = &granite::check_run,
};
constexpr transcribe_arch kGraniteSpeechNar{
    .name = "granite_speech_nar",
    .load = &granite_nar::load,
    .init_context = &granite_nar::init_context,
    .run = &granite_nar::run,
};
constexpr transcribe_arch kMedasr{
    .name = "medasr",
    .load = &medasr::load,
    .init_context = &medasr::init_context,
    .run = &medasr::run,
    .run_batch = &medasr::run_batch,
};
constexpr transcribe_arch kMoss{
    .name = "moss",
    .load = &moss::load,
    .init_context = &moss::init_context,
    .run = &moss::run,
    .run_batch = &moss::run_batch,
};
// Diarization only: the load hook, the extension check and the role's table.
constexpr transcribe_arch kSortformer{
    .name = "sortformer",
    .load = &sortformer::load,
    .supports_ext = &sortformer::supports_ext,
    .diarize_ops = &sortformer::kDiarizeOps,
};
constexpr transcribe_arch kGraniteSpeech5Ctc{
    .name = "granite_speech5_ctc",
    .load = &granite5_ctc::load,
    .init_context = &granite5_ctc::init_context,
    .run = &granite5_ctc::run,
    .run_batch = &granite5_ctc::run_batch,
};
// Language identification only: the load hook and the role's table.
constexpr transcribe_arch kEcapaTdnn{
    .name = "ecapa_tdnn",
    .load = &ecapa_tdnn::load,
    .langid_ops = &ecapa_tdnn::kLangIdOps,
};
// Voice activity only: the load hook and the role's table.
constexpr transcribe_arch kSileroVad{
    .name = "silero_vad",
    .load = &silero_vad::load,
    .vad_ops = &silero_vad::kVadOps,
};

bool has_asr_hooks(const transcribe_arch& arch) { return arch.init_context != nullptr && arch.run != nullptr; }

}  // namespace

const std::array<const transcribe_arch*, 21> arch_registry = {
    &kParakeet,     &kCohereAsr,       &kCanary,    &kQwen3Asr,         &kVoxtral,     &kVoxtralRealtime,
    &kCanaryQwen,   &kWhisper,         &kMoonshine, &kMoonshineStreaming, &kSenseVoice, &kFunasrNano,
    &kGigaam,       &kGraniteSpeech,   &kGraniteSpeechNar, &kMedasr,    &kMoss,        &kSortformer,
    &kGraniteSpeech5Ctc, &kEcapaTdnn,  &kSileroVad,
};

const transcribe_arch* find_arch(ArchRegistry registry, const char* name) noexcept {
  if (name == nullptr) return nullptr;
  for (const transcribe_arch* arch : registry) {
    if (arch != nullptr && arch->name != nullptr && std::strcmp(arch->name, name) == 0) return arch;
  }
  return nullptr;
}

const transcribe_arch* find_arch(const char* name) noexcept { return find_arch(arch_registry, name); }

transcribe_status check_arch_roles(transcribe_model* model) {
  if (model == nullptr || model->arch == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  const transcribe_arch& arch = *model->arch;
  const int32_t roles = model->roles;
  const char* reason = nullptr;
  if (roles == 0) {
    if (has_asr_hooks(arch)) {
      model->roles = TRANSCRIBE_ROLE_ASR;
      return TRANSCRIBE_OK;
    }
    reason = "serves no role";
  } else if (static_cast<uint32_t>(roles) >= 16) {
    reason = "sets an unknown role bit";
  } else if ((roles & TRANSCRIBE_ROLE_ASR) != 0 && !has_asr_hooks(arch)) {
    reason = "sets the ASR role without init_context / run hooks";
  } else if ((roles & TRANSCRIBE_ROLE_DIARIZE) != 0 && arch.diarize_ops == nullptr) {
    reason = "sets the DIARIZE role without a diarize ops table";
  } else if ((roles & TRANSCRIBE_ROLE_LANGID) != 0 && arch.langid_ops == nullptr) {
    reason = "sets the LANGID role without a langid ops table";
  } else if ((roles & TRANSCRIBE_ROLE_VAD) != 0 && arch.vad_ops == nullptr) {
    reason = "sets the VAD role without a vad ops table";
  }
  if (reason == nullptr) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: arch '%s' %s (roles 0x%x)",
                 arch.name != nullptr ? arch.name : "(unknown)", reason, static_cast<unsigned>(roles));
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

}  // namespace transcribe
