// The capability bits of a model by name: the interface's TRANSCRIBE_FEATURE_*
// numbers, the two bits it leaves unnamed, and the masks built from them, so
// that no family writes a feature mask as a raw number.
#pragma once

#include "transcribe.h"

#include <cstdint>
#include <initializer_list>

namespace transcribe {

// Bit 1: set by the Whisper family only; nothing reads it.
inline constexpr unsigned kFeatureWhisperMark = 1;
// Bit 3: set by nearly every family at load; nothing reads it.
inline constexpr unsigned kFeatureFamilyMark = 3;

inline constexpr unsigned kFeatureInitialPrompt = TRANSCRIBE_FEATURE_INITIAL_PROMPT;
inline constexpr unsigned kFeatureLongForm = TRANSCRIBE_FEATURE_LONG_FORM;
inline constexpr unsigned kFeaturePnc = TRANSCRIBE_FEATURE_PNC;
inline constexpr unsigned kFeatureItn = TRANSCRIBE_FEATURE_ITN;
inline constexpr unsigned kFeatureDiarization = TRANSCRIBE_FEATURE_DIARIZATION;
inline constexpr unsigned kFeatureVocabulary = TRANSCRIBE_FEATURE_VOCABULARY;
inline constexpr unsigned kFeatureContextPrompt = TRANSCRIBE_FEATURE_CONTEXT_PROMPT;
inline constexpr unsigned kFeatureInstruct = TRANSCRIBE_FEATURE_INSTRUCT;
inline constexpr unsigned kFeatureTranscriptPrefix = TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;

// The mask of one feature; 0 for a number past the mask's 64 bits.
constexpr uint64_t feature_bit(unsigned feature) noexcept { return feature < 64 ? uint64_t{1} << feature : 0; }

// The mask of several features.
constexpr uint64_t feature_set(std::initializer_list<unsigned> features) noexcept {
  uint64_t mask = 0;
  for (unsigned f : features) mask |= feature_bit(f);
  return mask;
}

// The mask that nearly every family adds at load.
inline constexpr uint64_t kFamilyFeatures = feature_bit(kFeatureFamilyMark);

}  // namespace transcribe
