/*
 * Runs one input through the engine on the CPU: the bytes become a scratch file, which is loaded,
 * given a session and run on silence, then streamed if the model supports it. Backends must be
 * registered once before the first load. A refused model or session is an ordinary outcome that
 * ends the input early.
 */
#include "model_load.hpp"

#include "fuzz_kit.hpp"
#include "transcribe.h"

#include <vector>

namespace fuzzkit {

void init_engine_cpu_only() {
  // Installed before the backends are registered, so the messages of that step are dropped too.
  transcribe_log_set([](int, const char*, void*) {}, nullptr);
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  params.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
  FUZZ_CHECK(transcribe_init_backends_ex(&params) == TRANSCRIBE_OK, "CPU backend registers");
}

void load_and_run_model(const std::uint8_t* data, std::size_t size, const char* file_name) {
  const auto path = write_scratch(file_name, {data, size});
  transcribe_load_params load;
  transcribe_load_params_init(&load);
  load.backend_request = TRANSCRIBE_BACKEND_CPU;
  // Starts as null so that the check after the load can tell whether the loader handed out a
  // model.
  transcribe_model* model = nullptr;
  const transcribe_status status = transcribe_model_load_file(path.c_str(), &load, &model);
  FUZZ_CHECK((status == TRANSCRIBE_OK) == (model != nullptr), "a model exactly when the load succeeds");
  if (model != nullptr) {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 1;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &params, &session) == TRANSCRIBE_OK && session != nullptr) {
      const std::vector<float> silence(1600, 0.0f);
      (void)transcribe_run(session, silence.data(), static_cast<int32_t>(silence.size()), nullptr);
      (void)transcribe_result_text(session);
      // A model that streams also takes the same audio as a stream.
      transcribe_capabilities caps{};
      caps.struct_size = sizeof caps;
      // The order of the conditions matters: the streaming flag is read only after the query
      // succeeded, and feeding happens only once a stream has begun.
      if (transcribe_model_capabilities(model, &caps) == TRANSCRIBE_OK && caps.supports_streaming != 0 &&
          transcribe_stream_begin(session, nullptr, nullptr) == TRANSCRIBE_OK) {
        (void)transcribe_stream_feed(session, silence.data(), static_cast<int32_t>(silence.size()), nullptr);
        (void)transcribe_stream_finalize(session, nullptr);
        transcribe_stream_reset(session);
      }
      // The session was made from the model, so it is freed first.
      transcribe_session_free(session);
    }
    transcribe_model_free(model);
  }
}

}  // namespace fuzzkit
