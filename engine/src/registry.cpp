#include "registry.hpp"

#include "arch/canary/canary.hpp"
#include "arch/ecapa_tdnn/ecapa_tdnn.hpp"
#include "arch/canary_qwen/canary_qwen.hpp"
#include "arch/funasr_nano/funasr_nano.hpp"
#include "arch/granite/granite.hpp"
#include "arch/granite5_ctc/granite5_ctc.hpp"
#include "arch/granite_nar/granite_nar.hpp"
#include "arch/cohere/cohere.hpp"
#include "arch/medasr/medasr.hpp"
#include "arch/gigaam/gigaam.hpp"
#include "arch/moonshine/moonshine.hpp"
#include "arch/moonshine_streaming/moonshine_streaming.hpp"
#include "arch/moss/moss.hpp"
#include "arch/qwen3_asr/qwen3_asr.hpp"
#include "arch/voxtral/voxtral.hpp"
#include "arch/parakeet/parakeet.hpp"
#include "arch/sensevoice/sensevoice.hpp"
#include "arch/silero_vad/silero_vad.hpp"
#include "arch/sortformer/sortformer.hpp"
#include "arch/voxtral_realtime/voxtral_realtime.hpp"
#include "arch/whisper/whisper.hpp"
#include "log.hpp"
#include "model.hpp"

#include <cstring>

namespace transcribe {
namespace {

constexpr transcribe_arch kParakeet{"parakeet",
                                    &parakeet::load,
                                    &parakeet::init_context,
                                    &parakeet::run,
                                    &parakeet::run_batch,
                                    &parakeet::stream_check,
                                    &parakeet::stream_begin,
                                    &parakeet::stream_feed,
                                    &parakeet::stream_finalize,
                                    &parakeet::stream_reset,
                                    &parakeet::supports_ext,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};
constexpr transcribe_arch kCohereAsr{"cohere_asr", &cohere::load, &cohere::init_context, &cohere::run,
                                     &cohere::run_batch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr transcribe_arch kCanary{"canary", &canary::load, &canary::init_context, &canary::run,
                                  &canary::run_batch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, &canary::check_run, nullptr, nullptr, nullptr};
constexpr transcribe_arch kQwen3Asr{"qwen3_asr", &qwen3_asr::load, &qwen3_asr::init_context, &qwen3_asr::run,
                                    &qwen3_asr::run_batch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr transcribe_arch kVoxtral{"voxtral", &voxtral::load, &voxtral::init_context, &voxtral::run,
                                  &voxtral::run_batch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr transcribe_arch kVoxtralRealtime{"voxtral_realtime",
                                           &voxtral_realtime::load,
                                           &voxtral_realtime::init_context,
                                           &voxtral_realtime::run,
                                           &voxtral_realtime::run_batch,
                                           &voxtral_realtime::stream_check,
                                           &voxtral_realtime::stream_begin,
                                           &voxtral_realtime::stream_feed,
                                           &voxtral_realtime::stream_finalize,
                                           &voxtral_realtime::stream_reset,
                                           &voxtral_realtime::supports_ext,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr};
constexpr transcribe_arch kCanaryQwen{"canary_qwen", &canary_qwen::load, &canary_qwen::init_context,
                                      &canary_qwen::run, &canary_qwen::run_batch, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// No C entry calls the batch hook (slot 4); the batch drivers do.
constexpr transcribe_arch kWhisper{"whisper",
                                   &whisper::load,
                                   &whisper::init_context,
                                   &whisper::run,
                                   &whisper::run_batch,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   &whisper::supports_ext,
                                   &whisper::check_run,
                                   nullptr,
                                   nullptr,
                                   nullptr};
constexpr transcribe_arch kMoonshine{"moonshine", &moonshine::load, &moonshine::init_context, &moonshine::run,
                                     &moonshine::run_batch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr transcribe_arch kMoonshineStreaming{"moonshine_streaming",
                                              &moonshine_streaming::load,
                                              &moonshine_streaming::init_context,
                                              &moonshine_streaming::run,
                                              &moonshine_streaming::run_batch,
                                              &moonshine_streaming::stream_check,
                                              &moonshine_streaming::stream_begin,
                                              &moonshine_streaming::stream_feed,
                                              &moonshine_streaming::stream_finalize,
                                              &moonshine_streaming::stream_reset,
                                              &moonshine_streaming::supports_ext,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr};
constexpr transcribe_arch kSenseVoice{"sensevoice", &sensevoice::load, &sensevoice::init_context, &sensevoice::run,
                                      &sensevoice::run_batch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr transcribe_arch kFunasrNano{"funasr_nano", &funasr_nano::load, &funasr_nano::init_context,
                                      &funasr_nano::run, &funasr_nano::run_batch, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// No C entry calls the batch hook (slot 4); the batch drivers do.
constexpr transcribe_arch kGigaam{"gigaam", &gigaam::load, &gigaam::init_context, &gigaam::run, &gigaam::run_batch,
                                  nullptr,  nullptr,       nullptr,              nullptr,      nullptr,
                                  nullptr,  nullptr,       nullptr,              nullptr,      nullptr};
constexpr transcribe_arch kGraniteSpeech{"granite_speech", &granite::load, &granite::init_context, &granite::run,
                                         &granite::run_batch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &granite::check_run, nullptr, nullptr, nullptr};
constexpr transcribe_arch kGraniteSpeechNar{"granite_speech_nar", &granite_nar::load, &granite_nar::init_context,
                                            &granite_nar::run, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr transcribe_arch kMedasr{"medasr", &medasr::load, &medasr::init_context, &medasr::run,
                                  &medasr::run_batch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr transcribe_arch kMoss{"moss", &moss::load, &moss::init_context, &moss::run, &moss::run_batch,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr};
// Diarization only: the load hook, the extension check and the role's table.
constexpr transcribe_arch kSortformer{"sortformer", &sortformer::load, nullptr, nullptr, nullptr,
                                      nullptr,      nullptr,           nullptr, nullptr, nullptr,
                                      &sortformer::supports_ext, nullptr, &sortformer::kDiarizeOps, nullptr, nullptr};
constexpr transcribe_arch kGraniteSpeech5Ctc{"granite_speech5_ctc", &granite5_ctc::load, &granite5_ctc::init_context,
                                             &granite5_ctc::run, &granite5_ctc::run_batch, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// Language identification only: the load hook and the role's table.
constexpr transcribe_arch kEcapaTdnn{"ecapa_tdnn", &ecapa_tdnn::load, nullptr, nullptr, nullptr,
                                     nullptr,      nullptr,           nullptr, nullptr, nullptr,
                                     nullptr,      nullptr,           nullptr, &ecapa_tdnn::kLangIdOps, nullptr};
// Voice activity only: the load hook and the role's table.
constexpr transcribe_arch kSileroVad{"silero_vad", &silero_vad::load, nullptr, nullptr, nullptr,
                                     nullptr,      nullptr,           nullptr, nullptr, nullptr,
                                     nullptr,      nullptr,           nullptr, nullptr, &silero_vad::kVadOps};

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
