/* The interface header compiles as C17 with warnings as errors (the layout
 * checks in it run here too), and every declared entry is defined: taking
 * the address of each links only when the library defines them all. */
#include "transcribe.h"

#include "header_c.h"

/* The cast to one function type lets entries with different signatures share an array. C allows
   such a pointer to be converted and compared, but calling it through the wrong type is undefined,
   so convert an entry back to its own type before any call. The list is kept by hand: an entry
   newly declared in the interface header is covered once it is added here. */
static const c_entry_fn kEntries[] = {
    (c_entry_fn)&transcribe_version,
    (c_entry_fn)&transcribe_status_str,
    (c_entry_fn)&transcribe_log_set,
    (c_entry_fn)&transcribe_init_backends_ex,
    (c_entry_fn)&transcribe_device_count,
    (c_entry_fn)&transcribe_device_get,
    (c_entry_fn)&transcribe_device_get_info,
    (c_entry_fn)&transcribe_model_load_file,
    (c_entry_fn)&transcribe_model_free,
    (c_entry_fn)&transcribe_model_arch,
    (c_entry_fn)&transcribe_model_variant,
    (c_entry_fn)&transcribe_model_backend_name,
    (c_entry_fn)&transcribe_model_device,
    (c_entry_fn)&transcribe_model_capabilities,
    (c_entry_fn)&transcribe_model_supports,
    (c_entry_fn)&transcribe_session_init,
    (c_entry_fn)&transcribe_session_free,
    (c_entry_fn)&transcribe_run,
    (c_entry_fn)&transcribe_result_text,
    (c_entry_fn)&transcribe_result_raw_text,
    (c_entry_fn)&transcribe_result_language,
    (c_entry_fn)&transcribe_result_timestamp_kind,
    (c_entry_fn)&transcribe_result_n_tokens,
    (c_entry_fn)&transcribe_result_n_words,
    (c_entry_fn)&transcribe_result_n_segments,
    (c_entry_fn)&transcribe_result_n_speaker_segments,
    (c_entry_fn)&transcribe_result_token,
    (c_entry_fn)&transcribe_result_word,
    (c_entry_fn)&transcribe_result_segment,
    (c_entry_fn)&transcribe_result_speaker_segment,
    (c_entry_fn)&transcribe_result_timings,
    (c_entry_fn)&transcribe_stream_begin,
    (c_entry_fn)&transcribe_stream_feed,
    (c_entry_fn)&transcribe_stream_finalize,
    (c_entry_fn)&transcribe_stream_reset,
    (c_entry_fn)&transcribe_stream_state,
    (c_entry_fn)&transcribe_stream_text,
    (c_entry_fn)&transcribe_capabilities_init,
    (c_entry_fn)&transcribe_load_params_init,
    (c_entry_fn)&transcribe_init_backends_params_init,
    (c_entry_fn)&transcribe_device_info_init,
    (c_entry_fn)&transcribe_session_params_init,
    (c_entry_fn)&transcribe_run_params_init,
    (c_entry_fn)&transcribe_stream_params_init,
    (c_entry_fn)&transcribe_stream_update_init,
    (c_entry_fn)&transcribe_token_init,
    (c_entry_fn)&transcribe_word_init,
    (c_entry_fn)&transcribe_segment_init,
    (c_entry_fn)&transcribe_speaker_segment_init,
    (c_entry_fn)&transcribe_timings_init,
    (c_entry_fn)&transcribe_whisper_run_ext_init,
    (c_entry_fn)&transcribe_parakeet_stream_ext_init,
    (c_entry_fn)&transcribe_parakeet_buffered_ext_init,
    (c_entry_fn)&transcribe_moonshine_stream_ext_init,
    (c_entry_fn)&transcribe_voxtral_realtime_stream_ext_init,
    (c_entry_fn)&transcribe_init_struct24,
    (c_entry_fn)&transcribe_init_struct32,
    (c_entry_fn)&transcribe_init_struct48,
};

/* Derived from the array, so adding or removing a line above needs no other change. */
size_t c_entry_count(void) { return sizeof kEntries / sizeof kEntries[0]; }

/* The last valid index is c_entry_count() - 1; an index equal to the count, or larger, gives NULL
   instead of reading past the array. */
c_entry_fn c_entry(size_t index) { return index < c_entry_count() ? kEntries[index] : NULL; }

/* Returns the tag that the library's initialiser writes, not the macro, so that the C++ test can
   compare the two. The struct needs no zeroing first, because the initialiser fills it before tag
   is read. */
uint32_t c_whisper_tag(void) {
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  return ext.tag;
}
