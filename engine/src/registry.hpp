// The architecture descriptors through which model families plug into the
// engine, and the fixed registry of the architectures this engine knows.
#pragma once

#include "transcribe.h"

#include <cstdint>
#include <span>

namespace transcribe {
struct LoadContext;
}

// Operation tables of the non-recognition roles; their entries belong to the
// families that serve those roles.
struct transcribe_diarize_ops;
struct transcribe_langid_ops;
struct transcribe_vad_ops;

// One constant descriptor per architecture, defined by its family (in the
// family's hooks.hpp) and listed by the registry. A null slot means the
// family does not provide the operation. Families fill their descriptor with
// designated initialisers, so a hook lands in the slot it names and a slot
// left unnamed stays null; new slots go at the end.
struct transcribe_arch {
  const char* name = nullptr;
  transcribe_status (*load)(transcribe::LoadContext* ctx, const transcribe_load_params* params,
                            transcribe_model** out) = nullptr;
  transcribe_status (*init_context)(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out) = nullptr;
  transcribe_status (*run)(transcribe_session* session, const float* pcm, int32_t n_samples,
                           const transcribe_run_params* params) = nullptr;
  transcribe_status (*run_batch)(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                 int32_t count, const transcribe_run_params* params) = nullptr;
  transcribe_status (*stream_check)(transcribe_session* session, const transcribe_run_params* params,
                                    const transcribe_stream_params* stream) = nullptr;
  transcribe_status (*begin_stream)(transcribe_session* session, const transcribe_run_params* params,
                                    const transcribe_stream_params* stream) = nullptr;
  transcribe_status (*feed_stream)(transcribe_session* session, const float* pcm, int32_t n_samples,
                                   transcribe_stream_update* update) = nullptr;
  transcribe_status (*finalize_stream)(transcribe_session* session, transcribe_stream_update* update) = nullptr;
  void (*reset_stream)(transcribe_session* session) = nullptr;
  // kind 0 run extension, 1 stream extension, 2 diarize extension
  bool (*supports_ext)(const transcribe_model* model, int32_t kind, uint32_t tag) = nullptr;
  transcribe_status (*check_run)(transcribe_session* session, const transcribe_run_params* params) = nullptr;
  const transcribe_diarize_ops* diarize_ops = nullptr;
  const transcribe_langid_ops* langid_ops = nullptr;
  const transcribe_vad_ops* vad_ops = nullptr;
  // Files of the legacy format (they open with the legacy magic): the
  // family's loader of such a file, given its path, and the name its files
  // carry after the magic (a u32 length, then the name). A loader without a
  // name takes the legacy files that no named one claims.
  const char* legacy_name = nullptr;
  transcribe_status (*load_legacy)(const char* path, const transcribe_load_params* params,
                                   transcribe_model** out) = nullptr;
};

namespace transcribe {

using ArchRegistry = std::span<const transcribe_arch* const>;

// The engine's architectures in search order.
extern const ArchRegistry arch_registry;

// The first entry whose descriptor and name are present and whose name
// equals `name` byte for byte; null for a null name or no match.
const transcribe_arch* find_arch(ArchRegistry registry, const char* name) noexcept;
const transcribe_arch* find_arch(const char* name) noexcept;

// Checks a loaded model's roles against its descriptor's hooks (roles 0 with
// the recognition hooks become ASR); 2 with a level-3 reason otherwise.
transcribe_status check_arch_roles(transcribe_model* model);

}  // namespace transcribe
