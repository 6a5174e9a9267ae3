/*
 * Holds the list of model families, finds one by its exact name, and checks that the roles a model
 * claims are backed by its family's hooks. The lookup walks the list in order and returns a
 * pointer to the descriptor, or null. The role check works on a model whose arch is already set,
 * and may fill in the model's roles.
 */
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

// Both hooks are required; the role check uses this to grant the default ASR role and to verify a
// claimed one.
bool has_asr_hooks(const transcribe_arch& arch) { return arch.init_context != nullptr && arch.run != nullptr; }

// The families in search order: each defines its descriptor in its own
// hooks.hpp, and a new family adds its line here.
constexpr const transcribe_arch* kFamilies[] = {
    &parakeet::kDescriptor,
    &cohere::kDescriptor,
    &canary::kDescriptor,
    &qwen3_asr::kDescriptor,
    &voxtral::kDescriptor,
    &voxtral_realtime::kDescriptor,
    &canary_qwen::kDescriptor,
    &whisper::kDescriptor,
    &moonshine::kDescriptor,
    &moonshine_streaming::kDescriptor,
    &sensevoice::kDescriptor,
    &funasr_nano::kDescriptor,
    &gigaam::kDescriptor,
    &granite::kDescriptor,
    &granite_nar::kDescriptor,
    &medasr::kDescriptor,
    &moss::kDescriptor,
    &sortformer::kDescriptor,
    &granite5_ctc::kDescriptor,
    &ecapa_tdnn::kDescriptor,
    &silero_vad::kDescriptor,
};

}  // namespace

// constinit makes the compiler insist on constant initialisation, so static initialisers in other
// files can already search the registry.
constinit const ArchRegistry arch_registry{kFamilies};

// Null entries and entries without a name are skipped, and the first match wins if two share a
// name.
const transcribe_arch* find_arch(ArchRegistry registry, const char* name) noexcept {
  if (name == nullptr) return nullptr;
  for (const transcribe_arch* arch : registry) {
    if (arch != nullptr && arch->name != nullptr && std::strcmp(arch->name, name) == 0) return arch;
  }
  return nullptr;
}

const transcribe_arch* find_arch(const char* name) noexcept { return find_arch(arch_registry, name); }

// Checks roles against hooks and logs the first mismatch only. A model with no roles set is given
// the ASR role if its family has both ASR hooks, so this call can change the model; otherwise the
// roles stay as they were.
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
    // The unsigned cast turns a negative value into a large one, so -1 lands here just as 16 does.
    // Only values from 1 to 15 reach the role tests below.
    reason = "sets an unknown role bit";
  } else if ((roles & TRANSCRIBE_ROLE_ASR) != 0 && !has_asr_hooks(arch)) {
    reason = "sets the ASR role without init_context / run hooks";
  } else if ((roles & TRANSCRIBE_ROLE_DIARIZE) != 0 && arch.diarize_ops == nullptr) {
    // Roles combine as bits, so each claimed one needs its own ops table: one missing table
    // refuses the model even if its other roles are served.
    reason = "sets the DIARIZE role without a diarize ops table";
  } else if ((roles & TRANSCRIBE_ROLE_LANGID) != 0 && arch.langid_ops == nullptr) {
    reason = "sets the LANGID role without a langid ops table";
  } else if ((roles & TRANSCRIBE_ROLE_VAD) != 0 && arch.vad_ops == nullptr) {
    reason = "sets the VAD role without a vad ops table";
  }
  if (reason == nullptr) return TRANSCRIBE_OK;
  // The name may be null, which %s must not receive, hence the substitute text.
  transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: arch '%s' %s (roles 0x%x)",
                 arch.name != nullptr ? arch.name : "(unknown)", reason, static_cast<unsigned>(roles));
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

}  // namespace transcribe
