/* Speech engine C interface.
 *
 * Every operation that can fail returns a transcribe_status; no exception
 * ever crosses this interface. Structs passed by pointer are owned by the
 * caller: each starts with struct_size (the byte size of the layout the
 * caller was built against) and has an initialiser that writes the full size
 * and the defaults. The engine accepts any struct_size from the struct's
 * minimum upwards, copies or writes at most min(struct_size, full size)
 * bytes, and answers 14 below the minimum.
 *
 * Strings are NUL-terminated UTF-8. Pointers that the engine returns point
 * into engine-owned storage and stay valid until the next operation that
 * changes their owner. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define TRANSCRIBE_API
#else
#  define TRANSCRIBE_API __attribute__((visibility("default")))
#endif

/* ---- handles ---------------------------------------------------------- */

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
/* A compute device of the backend registry; valid for the life of the
 * process. */
typedef struct transcribe_device transcribe_device;

/* ---- statuses --------------------------------------------------------- */

typedef int32_t transcribe_status;

enum {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_GGUF_LOAD = 4,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_SAMPLE_RATE = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_STRUCT_SIZE = 14,
  TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15, /* reserved, never returned */
  TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16, /* reserved, never returned */
  TRANSCRIBE_ERR_AUDIO_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18,
  TRANSCRIBE_ERR_OUTPUT_REPETITION = 19,
  TRANSCRIBE_ERR_ROLE_NOT_SERVED = 20,
  TRANSCRIBE_ERR_AUDIO_TOO_SHORT = 21
};

/* ---- log -------------------------------------------------------------- */

/* Levels: 1 info, 2 warning, 3 error, 4 debug, 5 continuation (0 only
 * arrives from the tensor library). The text is valid only during the call.
 * The callback may be called from several threads at once. */
typedef void (*transcribe_log_callback)(int level, const char* text, void* user_data);

enum {
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5
};

/* ---- enumerations ----------------------------------------------------- */

enum {
  TRANSCRIBE_TASK_TRANSCRIBE = 0,
  TRANSCRIBE_TASK_TRANSLATE = 1,
  TRANSCRIBE_TASK_INSTRUCT = 2 /* the prompt is the instruction */
};

enum {
  TRANSCRIBE_TIMESTAMPS_NONE = 0,
  TRANSCRIBE_TIMESTAMPS_AUTO = 1,
  TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
  TRANSCRIBE_TIMESTAMPS_WORD = 3,
  TRANSCRIBE_TIMESTAMPS_TOKEN = 4
};

/* pnc, itn and diarize controls */
enum {
  TRANSCRIBE_CONTROL_DEFAULT = 0,
  TRANSCRIBE_CONTROL_OFF = 1,
  TRANSCRIBE_CONTROL_ON = 2
};

/* transcribe_backend_request */
typedef int32_t transcribe_backend_request;
enum {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
  TRANSCRIBE_BACKEND_CUDA = 5,
  TRANSCRIBE_BACKEND_ROCM = 6
};

/* allowed-backend mask bits */
#define TRANSCRIBE_BACKEND_MASK_CPU 0x1u
#define TRANSCRIBE_BACKEND_MASK_METAL 0x2u
#define TRANSCRIBE_BACKEND_MASK_VULKAN 0x4u
#define TRANSCRIBE_BACKEND_MASK_CUDA 0x8u
#define TRANSCRIBE_BACKEND_MASK_ROCM 0x10u
#define TRANSCRIBE_BACKEND_MASK_OTHER 0x80000000u
#define TRANSCRIBE_BACKEND_MASK_ALL 0xFFFFFFFFu

/* model roles */
enum {
  TRANSCRIBE_ROLE_ASR = 1,
  TRANSCRIBE_ROLE_DIARIZE = 2,
  TRANSCRIBE_ROLE_LANGID = 4,
  TRANSCRIBE_ROLE_VAD = 8
};

/* feature bit numbers (transcribe_model_supports); bits 1 and 3 are set by
 * families and carry no name */
enum {
  TRANSCRIBE_FEATURE_INITIAL_PROMPT = 0,
  TRANSCRIBE_FEATURE_LONG_FORM = 2,
  TRANSCRIBE_FEATURE_PNC = 4,
  TRANSCRIBE_FEATURE_ITN = 5,
  TRANSCRIBE_FEATURE_DIARIZATION = 6,
  TRANSCRIBE_FEATURE_VOCABULARY = 7,
  TRANSCRIBE_FEATURE_CONTEXT_PROMPT = 8,
  TRANSCRIBE_FEATURE_INSTRUCT = 9,
  TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX = 10
};

/* device types in transcribe_device_info.type */
enum {
  TRANSCRIBE_DEVICE_CPU = 0,
  TRANSCRIBE_DEVICE_GPU = 1,
  TRANSCRIBE_DEVICE_IGPU = 2,
  TRANSCRIBE_DEVICE_ACCEL = 3
};

/* Extension tags are four ASCII letters read as a little-endian u32. */
#define TRANSCRIBE_TAG(a, b, c, d) \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | \
   ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))
#define TRANSCRIBE_WHISPER_RUN_EXT_TAG TRANSCRIBE_TAG('W', 'H', 'R', 'N')
#define TRANSCRIBE_PARAKEET_STREAM_EXT_TAG TRANSCRIBE_TAG('P', 'K', 'S', 'T')
#define TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG TRANSCRIBE_TAG('P', 'K', 'B', 'S')
#define TRANSCRIBE_MOONSHINE_STREAM_EXT_TAG TRANSCRIBE_TAG('M', 'S', 'S', 'T')
#define TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TAG TRANSCRIBE_TAG('V', 'R', 'S', 'T')

/* ---- caller-owned structs --------------------------------------------- */

/* full 56 bytes, accepted from 31 */
typedef struct transcribe_capabilities {
  uint64_t struct_size;
  int32_t native_sample_rate;
  int32_t n_languages;
  const char** languages;
  int32_t max_timestamp_kind;
  uint8_t supports_language_detect;
  uint8_t supports_translate;
  uint8_t supports_streaming;
  uint8_t supports_spec_decode;
  int64_t max_audio_ms;
  int32_t n_translate_target_languages;
  uint8_t pad0[4];
  const char** translate_target_languages;
} transcribe_capabilities;

/* full 32 bytes, accepted from 24 */
typedef struct transcribe_load_params {
  uint64_t struct_size;
  int32_t backend_request;
  uint8_t pad0[4];
  const transcribe_device* device;
  uint8_t no_mmap; /* any non-zero byte is true */
  uint8_t pad1[7];
} transcribe_load_params;

/* full 24 bytes, accepted from 20 */
typedef struct transcribe_init_backends_params {
  uint64_t struct_size;
  const char* backend_dir;
  uint32_t allowed_backends;
  int32_t reserved;
} transcribe_init_backends_params;

/* full 64 bytes, accepted from 32 */
typedef struct transcribe_device_info {
  uint64_t struct_size;
  const char* name;
  const char* description;
  const char* backend;
  const char* device_id;
  uint64_t memory_total;
  uint64_t memory_free;
  int32_t type;
  int32_t reserved;
} transcribe_device_info;

/* full 24 bytes, accepted from 16 */
typedef struct transcribe_session_params {
  uint64_t struct_size;
  int32_t n_threads;
  int32_t kv_type;
  int32_t n_ctx; /* read only when struct_size >= 20 */
  uint8_t pad0[4];
} transcribe_session_params;

/* full 104 bytes, accepted from 68 */
typedef struct transcribe_run_params {
  uint64_t struct_size;
  int32_t task;
  int32_t timestamps;
  int32_t pnc;
  int32_t itn;
  int32_t diarize;
  uint8_t pad0[4];
  const char* language;
  const char* target_language;
  uint8_t keep_special_tags;
  uint8_t pad1[7];
  const void* family;
  int32_t spec_k_drafts;
  uint8_t pad2[4];
  const char* const* vocabulary;
  int32_t n_vocabulary;
  uint8_t pad3[4];
  const char* prompt;
  const char* prefix;
} transcribe_run_params;

/* full 24 bytes, accepted from 16 */
typedef struct transcribe_stream_params {
  uint64_t struct_size;
  const void* ext;
  int32_t mode;      /* read when struct_size >= 20 */
  int32_t agreement; /* read when struct_size >= 24 */
} transcribe_stream_params;

/* full 48 bytes, accepted from 40 */
typedef struct transcribe_stream_update {
  uint64_t struct_size;
  uint8_t changed;
  uint8_t final;
  uint8_t pad0[2];
  int32_t revision;
  int64_t audio_ms;
  int64_t decoded_ms;
  int64_t pending_ms;
  uint8_t committed_changed; /* written when struct_size >= 41 */
  uint8_t tentative_changed; /* written when struct_size >= 42 */
  uint8_t pad1[6];
} transcribe_stream_update;

/* 64 bytes, accepted from 64 */
typedef struct transcribe_stream_text_info {
  uint64_t struct_size;
  const char* text;
  uint64_t text_len;
  const char* committed;
  uint64_t committed_len;
  const char* tentative;
  uint64_t tentative_len;
  uint64_t stable_len;
} transcribe_stream_text_info;

/* 48 bytes, accepted from 48 */
typedef struct transcribe_token {
  uint64_t struct_size;
  int32_t id;
  float p;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t seg_index;
  int32_t word_index; /* -1 when the token belongs to no word */
  const char* text;
} transcribe_token;

/* 48 bytes, accepted from 48 */
typedef struct transcribe_word {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t seg_index;
  int32_t first_token;
  int32_t n_tokens;
  uint8_t pad0[4];
  const char* text;
} transcribe_word;

/* full 56 bytes, accepted from 48 */
typedef struct transcribe_segment {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t first_word;
  int32_t n_words;
  int32_t first_token;
  int32_t n_tokens;
  const char* text;
  int32_t speaker_id;
  uint8_t pad0[4];
} transcribe_segment;

/* 32 bytes, accepted from 32 */
typedef struct transcribe_speaker_segment {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t speaker_id;
  float p;
} transcribe_speaker_segment;

/* 24 bytes, accepted from 24 */
typedef struct transcribe_timings {
  uint64_t struct_size;
  float load_ms;
  float mel_ms;
  float encode_ms;
  float decode_ms;
} transcribe_timings;

/* Whisper run extension, tag "WHRN", 80 bytes */
typedef struct transcribe_whisper_run_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint8_t reserved[4];
  const char* initial_prompt;
  const int32_t* prompt_tokens;
  uint64_t n_prompt_tokens;
  int32_t prompt_condition;
  uint8_t condition_on_prev_tokens;
  uint8_t pad0[3];
  int32_t max_prev_context_tokens;
  float temperature;
  float temperature_inc;
  float compression_ratio_thold;
  float logprob_thold;
  float no_speech_thold;
  uint32_t seed;
  float max_initial_timestamp;
} transcribe_whisper_run_ext;

/* Stream extensions of the streaming families. A value of -1 selects the
 * model's own setting; what the values mean is the family's. */

/* cache-aware Parakeet, tag "PKST", 24 bytes */
typedef struct transcribe_parakeet_stream_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint8_t pad0[4];
  int32_t att_context_right;
  int32_t reserved;
} transcribe_parakeet_stream_ext;

/* buffered Parakeet, tag "PKBS", 32 bytes */
typedef struct transcribe_parakeet_buffered_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint8_t pad0[4];
  int32_t left_ms;
  int32_t chunk_ms;
  int32_t right_ms;
  int32_t reserved;
} transcribe_parakeet_buffered_ext;

/* streaming Moonshine, tag "MSST", 24 bytes */
typedef struct transcribe_moonshine_stream_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint8_t pad0[4];
  int32_t update_ms;
  int32_t reserved;
} transcribe_moonshine_stream_ext;

/* realtime Voxtral, tag "VRST", 24 bytes */
typedef struct transcribe_voxtral_realtime_stream_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint8_t pad0[4];
  int32_t delay_tokens;
  int32_t step_ms;
} transcribe_voxtral_realtime_stream_ext;

/* ---- layout checks ---------------------------------------------------- */

#ifdef __cplusplus
#  define TRANSCRIBE_LAYOUT_CHECK(cond, msg) static_assert(cond, msg)
#else
#  define TRANSCRIBE_LAYOUT_CHECK(cond, msg) _Static_assert(cond, msg)
#endif
#define TRANSCRIBE_AT(type, field, off) \
  TRANSCRIBE_LAYOUT_CHECK(offsetof(type, field) == (off), #type "." #field " offset")
#define TRANSCRIBE_SIZE(type, size) \
  TRANSCRIBE_LAYOUT_CHECK(sizeof(type) == (size), #type " size")

TRANSCRIBE_AT(transcribe_capabilities, struct_size, 0);
TRANSCRIBE_AT(transcribe_capabilities, native_sample_rate, 8);
TRANSCRIBE_AT(transcribe_capabilities, n_languages, 12);
TRANSCRIBE_AT(transcribe_capabilities, languages, 16);
TRANSCRIBE_AT(transcribe_capabilities, max_timestamp_kind, 24);
TRANSCRIBE_AT(transcribe_capabilities, supports_language_detect, 28);
TRANSCRIBE_AT(transcribe_capabilities, supports_translate, 29);
TRANSCRIBE_AT(transcribe_capabilities, supports_streaming, 30);
TRANSCRIBE_AT(transcribe_capabilities, supports_spec_decode, 31);
TRANSCRIBE_AT(transcribe_capabilities, max_audio_ms, 32);
TRANSCRIBE_AT(transcribe_capabilities, n_translate_target_languages, 40);
TRANSCRIBE_AT(transcribe_capabilities, translate_target_languages, 48);
TRANSCRIBE_SIZE(transcribe_capabilities, 56);

TRANSCRIBE_AT(transcribe_load_params, backend_request, 8);
TRANSCRIBE_AT(transcribe_load_params, device, 16);
TRANSCRIBE_AT(transcribe_load_params, no_mmap, 24);
TRANSCRIBE_SIZE(transcribe_load_params, 32);

TRANSCRIBE_AT(transcribe_init_backends_params, backend_dir, 8);
TRANSCRIBE_AT(transcribe_init_backends_params, allowed_backends, 16);
TRANSCRIBE_AT(transcribe_init_backends_params, reserved, 20);
TRANSCRIBE_SIZE(transcribe_init_backends_params, 24);

TRANSCRIBE_AT(transcribe_device_info, name, 8);
TRANSCRIBE_AT(transcribe_device_info, description, 16);
TRANSCRIBE_AT(transcribe_device_info, backend, 24);
TRANSCRIBE_AT(transcribe_device_info, device_id, 32);
TRANSCRIBE_AT(transcribe_device_info, memory_total, 40);
TRANSCRIBE_AT(transcribe_device_info, memory_free, 48);
TRANSCRIBE_AT(transcribe_device_info, type, 56);
TRANSCRIBE_AT(transcribe_device_info, reserved, 60);
TRANSCRIBE_SIZE(transcribe_device_info, 64);

TRANSCRIBE_AT(transcribe_session_params, n_threads, 8);
TRANSCRIBE_AT(transcribe_session_params, kv_type, 12);
TRANSCRIBE_AT(transcribe_session_params, n_ctx, 16);
TRANSCRIBE_SIZE(transcribe_session_params, 24);

TRANSCRIBE_AT(transcribe_run_params, task, 8);
TRANSCRIBE_AT(transcribe_run_params, timestamps, 12);
TRANSCRIBE_AT(transcribe_run_params, pnc, 16);
TRANSCRIBE_AT(transcribe_run_params, itn, 20);
TRANSCRIBE_AT(transcribe_run_params, diarize, 24);
TRANSCRIBE_AT(transcribe_run_params, language, 32);
TRANSCRIBE_AT(transcribe_run_params, target_language, 40);
TRANSCRIBE_AT(transcribe_run_params, keep_special_tags, 48);
TRANSCRIBE_AT(transcribe_run_params, family, 56);
TRANSCRIBE_AT(transcribe_run_params, spec_k_drafts, 64);
TRANSCRIBE_AT(transcribe_run_params, vocabulary, 72);
TRANSCRIBE_AT(transcribe_run_params, n_vocabulary, 80);
TRANSCRIBE_AT(transcribe_run_params, prompt, 88);
TRANSCRIBE_AT(transcribe_run_params, prefix, 96);
TRANSCRIBE_SIZE(transcribe_run_params, 104);

TRANSCRIBE_AT(transcribe_stream_params, ext, 8);
TRANSCRIBE_AT(transcribe_stream_params, mode, 16);
TRANSCRIBE_AT(transcribe_stream_params, agreement, 20);
TRANSCRIBE_SIZE(transcribe_stream_params, 24);

TRANSCRIBE_AT(transcribe_stream_update, changed, 8);
TRANSCRIBE_AT(transcribe_stream_update, final, 9);
TRANSCRIBE_AT(transcribe_stream_update, revision, 12);
TRANSCRIBE_AT(transcribe_stream_update, audio_ms, 16);
TRANSCRIBE_AT(transcribe_stream_update, decoded_ms, 24);
TRANSCRIBE_AT(transcribe_stream_update, pending_ms, 32);
TRANSCRIBE_AT(transcribe_stream_update, committed_changed, 40);
TRANSCRIBE_AT(transcribe_stream_update, tentative_changed, 41);
TRANSCRIBE_SIZE(transcribe_stream_update, 48);

TRANSCRIBE_AT(transcribe_stream_text_info, text, 8);
TRANSCRIBE_AT(transcribe_stream_text_info, text_len, 16);
TRANSCRIBE_AT(transcribe_stream_text_info, committed, 24);
TRANSCRIBE_AT(transcribe_stream_text_info, committed_len, 32);
TRANSCRIBE_AT(transcribe_stream_text_info, tentative, 40);
TRANSCRIBE_AT(transcribe_stream_text_info, tentative_len, 48);
TRANSCRIBE_AT(transcribe_stream_text_info, stable_len, 56);
TRANSCRIBE_SIZE(transcribe_stream_text_info, 64);

TRANSCRIBE_AT(transcribe_token, id, 8);
TRANSCRIBE_AT(transcribe_token, p, 12);
TRANSCRIBE_AT(transcribe_token, t0_ms, 16);
TRANSCRIBE_AT(transcribe_token, t1_ms, 24);
TRANSCRIBE_AT(transcribe_token, seg_index, 32);
TRANSCRIBE_AT(transcribe_token, word_index, 36);
TRANSCRIBE_AT(transcribe_token, text, 40);
TRANSCRIBE_SIZE(transcribe_token, 48);

TRANSCRIBE_AT(transcribe_word, t0_ms, 8);
TRANSCRIBE_AT(transcribe_word, t1_ms, 16);
TRANSCRIBE_AT(transcribe_word, seg_index, 24);
TRANSCRIBE_AT(transcribe_word, first_token, 28);
TRANSCRIBE_AT(transcribe_word, n_tokens, 32);
TRANSCRIBE_AT(transcribe_word, text, 40);
TRANSCRIBE_SIZE(transcribe_word, 48);

TRANSCRIBE_AT(transcribe_segment, t0_ms, 8);
TRANSCRIBE_AT(transcribe_segment, t1_ms, 16);
TRANSCRIBE_AT(transcribe_segment, first_word, 24);
TRANSCRIBE_AT(transcribe_segment, n_words, 28);
TRANSCRIBE_AT(transcribe_segment, first_token, 32);
TRANSCRIBE_AT(transcribe_segment, n_tokens, 36);
TRANSCRIBE_AT(transcribe_segment, text, 40);
TRANSCRIBE_AT(transcribe_segment, speaker_id, 48);
TRANSCRIBE_SIZE(transcribe_segment, 56);

TRANSCRIBE_AT(transcribe_speaker_segment, t0_ms, 8);
TRANSCRIBE_AT(transcribe_speaker_segment, t1_ms, 16);
TRANSCRIBE_AT(transcribe_speaker_segment, speaker_id, 24);
TRANSCRIBE_AT(transcribe_speaker_segment, p, 28);
TRANSCRIBE_SIZE(transcribe_speaker_segment, 32);

TRANSCRIBE_AT(transcribe_timings, load_ms, 8);
TRANSCRIBE_AT(transcribe_timings, mel_ms, 12);
TRANSCRIBE_AT(transcribe_timings, encode_ms, 16);
TRANSCRIBE_AT(transcribe_timings, decode_ms, 20);
TRANSCRIBE_SIZE(transcribe_timings, 24);

TRANSCRIBE_AT(transcribe_whisper_run_ext, tag, 8);
TRANSCRIBE_AT(transcribe_whisper_run_ext, initial_prompt, 16);
TRANSCRIBE_AT(transcribe_whisper_run_ext, prompt_tokens, 24);
TRANSCRIBE_AT(transcribe_whisper_run_ext, n_prompt_tokens, 32);
TRANSCRIBE_AT(transcribe_whisper_run_ext, prompt_condition, 40);
TRANSCRIBE_AT(transcribe_whisper_run_ext, condition_on_prev_tokens, 44);
TRANSCRIBE_AT(transcribe_whisper_run_ext, max_prev_context_tokens, 48);
TRANSCRIBE_AT(transcribe_whisper_run_ext, temperature, 52);
TRANSCRIBE_AT(transcribe_whisper_run_ext, temperature_inc, 56);
TRANSCRIBE_AT(transcribe_whisper_run_ext, compression_ratio_thold, 60);
TRANSCRIBE_AT(transcribe_whisper_run_ext, logprob_thold, 64);
TRANSCRIBE_AT(transcribe_whisper_run_ext, no_speech_thold, 68);
TRANSCRIBE_AT(transcribe_whisper_run_ext, seed, 72);
TRANSCRIBE_AT(transcribe_whisper_run_ext, max_initial_timestamp, 76);
TRANSCRIBE_SIZE(transcribe_whisper_run_ext, 80);

TRANSCRIBE_AT(transcribe_parakeet_stream_ext, tag, 8);
TRANSCRIBE_AT(transcribe_parakeet_stream_ext, att_context_right, 16);
TRANSCRIBE_AT(transcribe_parakeet_stream_ext, reserved, 20);
TRANSCRIBE_SIZE(transcribe_parakeet_stream_ext, 24);

TRANSCRIBE_AT(transcribe_parakeet_buffered_ext, tag, 8);
TRANSCRIBE_AT(transcribe_parakeet_buffered_ext, left_ms, 16);
TRANSCRIBE_AT(transcribe_parakeet_buffered_ext, chunk_ms, 20);
TRANSCRIBE_AT(transcribe_parakeet_buffered_ext, right_ms, 24);
TRANSCRIBE_AT(transcribe_parakeet_buffered_ext, reserved, 28);
TRANSCRIBE_SIZE(transcribe_parakeet_buffered_ext, 32);

TRANSCRIBE_AT(transcribe_moonshine_stream_ext, tag, 8);
TRANSCRIBE_AT(transcribe_moonshine_stream_ext, update_ms, 16);
TRANSCRIBE_AT(transcribe_moonshine_stream_ext, reserved, 20);
TRANSCRIBE_SIZE(transcribe_moonshine_stream_ext, 24);

TRANSCRIBE_AT(transcribe_voxtral_realtime_stream_ext, tag, 8);
TRANSCRIBE_AT(transcribe_voxtral_realtime_stream_ext, delay_tokens, 16);
TRANSCRIBE_AT(transcribe_voxtral_realtime_stream_ext, step_ms, 20);
TRANSCRIBE_SIZE(transcribe_voxtral_realtime_stream_ext, 24);

#undef TRANSCRIBE_AT
#undef TRANSCRIBE_SIZE
#undef TRANSCRIBE_LAYOUT_CHECK

/* ---- entries ---------------------------------------------------------- */

TRANSCRIBE_API const char* transcribe_version(void);
TRANSCRIBE_API const char* transcribe_status_str(transcribe_status status);

/* Installs the process-wide log sink: every engine and tensor-library
 * message goes to the callback with the user data; a null callback drops
 * everything. Call it before other threads use the engine. */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* Registers the compute backends once per process under the allowed-backend
 * mask (narrowed by TRANSCRIBE_BACKENDS; the CPU is always allowed). The mask
 * is fixed by the first registration; a later call with another effective
 * mask gives 8. params may be null (all backends, no folder). */
TRANSCRIBE_API transcribe_status transcribe_init_backends_ex(const transcribe_init_backends_params* params);

TRANSCRIBE_API int32_t transcribe_device_count(void);
TRANSCRIBE_API transcribe_device* transcribe_device_get(int32_t index);
TRANSCRIBE_API transcribe_status transcribe_device_get_info(const transcribe_device* device,
                                                           transcribe_device_info* info);

/* ---- models ------------------------------------------------------------ */

/* Loads a model file (GGUF, or a legacy format). params may be null (the
 * defaults: automatic backend, no device, mapping allowed). On any failure
 * *out is null. */
TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path, const transcribe_load_params* params,
                                                           transcribe_model** out);
/* Frees a model after all its sessions; null does nothing. */
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);
/* Empty strings for a null model or a missing name. */
TRANSCRIBE_API const char* transcribe_model_arch(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_variant(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_backend_name(const transcribe_model* model);
/* The registered device of the model's primary backend, or null. */
TRANSCRIBE_API transcribe_device* transcribe_model_device(const transcribe_model* model);
/* 1 for a null argument, 14 below 31 bytes, 20 without the ASR role. */
TRANSCRIBE_API transcribe_status transcribe_model_capabilities(const transcribe_model* model,
                                                              transcribe_capabilities* caps);
/* Bit `bit` of the model's feature mask; false for a null model or bit >= 64. */
TRANSCRIBE_API bool transcribe_model_supports(const transcribe_model* model, uint32_t bit);

/* ---- sessions and runs ------------------------------------------------- */

/* params may be null; read in place (n_ctx only when struct_size >= 20). */
TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                        const transcribe_session_params* params,
                                                        transcribe_session** out);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);
/* Recognises one utterance into the session's result; params may be null.
 * 13, 18 and 19 leave a readable result. */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                               const transcribe_run_params* params);

/* The last result; empty strings and zero counts without a valid result.
 * The pointers stay valid until the next run, stream call or free. */
TRANSCRIBE_API const char* transcribe_result_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_result_raw_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_result_language(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_result_timestamp_kind(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_result_n_tokens(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_result_n_words(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_result_n_segments(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_result_n_speaker_segments(const transcribe_session* session);
/* 1 for a null struct, 14 below its minimum size; otherwise 0 with the
 * element, or the zero form when the index is out of range. */
TRANSCRIBE_API transcribe_status transcribe_result_token(const transcribe_session* session, int32_t index,
                                                        transcribe_token* out);
TRANSCRIBE_API transcribe_status transcribe_result_word(const transcribe_session* session, int32_t index,
                                                       transcribe_word* out);
TRANSCRIBE_API transcribe_status transcribe_result_segment(const transcribe_session* session, int32_t index,
                                                          transcribe_segment* out);
TRANSCRIBE_API transcribe_status transcribe_result_speaker_segment(const transcribe_session* session, int32_t index,
                                                                  transcribe_speaker_segment* out);
TRANSCRIBE_API transcribe_status transcribe_result_timings(const transcribe_session* session,
                                                          transcribe_timings* out);

/* ---- streams ------------------------------------------------------------ */

/* Opens a stream on a model that streams (capabilities.supports_streaming).
 * Both parameter structs may be null (the defaults: mode 0, agreement 0,
 * i.e. a text is committed once three successive texts agree on it). The
 * request's texts are copied; a transcript prefix and any task but 0 are
 * refused. 1 while a stream is already open. */
TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session* session,
                                                        const transcribe_run_params* params,
                                                        const transcribe_stream_params* stream);
/* Feeds 16 kHz mono samples; update may be null. The committed text only
 * grows; the tentative text is the rest of the current text. A failing
 * family leaves the stream failed (state 3) until the next begin or reset. */
TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session* session, const float* pcm,
                                                       int32_t n_samples, transcribe_stream_update* update);
/* Ends the stream: the current text becomes the result and is committed
 * as far as it still begins with the committed text. update->final is set
 * whatever the status. */
TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session* session,
                                                           transcribe_stream_update* update);
/* Drops the stream and its texts; the session is idle afterwards. */
TRANSCRIBE_API void transcribe_stream_reset(transcribe_session* session);

/* 0 idle, 1 streaming, 2 finalized, 3 failed; 0 for a null session. */
TRANSCRIBE_API int32_t transcribe_stream_state(const transcribe_session* session);
/* 1 for a null struct, 14 below 64 bytes. */
TRANSCRIBE_API transcribe_status transcribe_stream_text(const transcribe_session* session,
                                                       transcribe_stream_text_info* out);

/* Initialisers: a null pointer does nothing. */
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* p);
TRANSCRIBE_API void transcribe_load_params_init(transcribe_load_params* p);
TRANSCRIBE_API void transcribe_init_backends_params_init(transcribe_init_backends_params* p);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info* p);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* p);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* p);
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* p);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* p);
TRANSCRIBE_API void transcribe_token_init(transcribe_token* p);
TRANSCRIBE_API void transcribe_word_init(transcribe_word* p);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* p);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment* p);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* p);
TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* p);
/* Stream extensions: size, tag, every value -1, reserved 0. */
TRANSCRIBE_API void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* p);
TRANSCRIBE_API void transcribe_parakeet_buffered_ext_init(transcribe_parakeet_buffered_ext* p);
TRANSCRIBE_API void transcribe_moonshine_stream_ext_init(transcribe_moonshine_stream_ext* p);
TRANSCRIBE_API void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* p);

/* Generic initialisers: struct_size 24, 32 or 48, the rest zero. */
TRANSCRIBE_API void transcribe_init_struct24(void* p);
TRANSCRIBE_API void transcribe_init_struct32(void* p);
TRANSCRIBE_API void transcribe_init_struct48(void* p);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
