// A scripted model family for tests of the engine core: a descriptor with a
// chosen set of hooks, a model that reads its keys with the core's readers
// and may place its weights, a session, and a run hook that fills a scripted
// result (or fails as told) and records what it was given.
#pragma once

#include "devices.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "session.hpp"
#include "tokenizer.hpp"
#include "transcribe.h"
#include "weight_storage.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

enum class Throw { none, bad_alloc, runtime_error, integer };

struct FakeTensorSpec {
  std::string name;
  ggml_type type;
  std::vector<int64_t> ne;
};

// What one call of a stream hook does. The text, validity, tokens and hint
// counters become the session's current result; the update fields are
// written when the caller passed an update.
struct FakeStreamStep {
  std::string text{};
  uint8_t valid = 1;
  std::vector<std::string> tokens{};  // token texts of the result
  int32_t n_words = 0;              // word and segment records of the result
  int32_t n_segments = 0;
  int32_t commit_tokens = 0;
  int32_t final_words = 0;
  int32_t final_segments = 0;
  int64_t audio_ms = 0;
  int64_t decoded_ms = 0;
  int64_t pending_ms = 0;
  uint8_t changed = 0;          // the hook's own change flag
  bool bump_revision = false;   // the hook counts the revision itself
  bool keep_result = false;     // leave the session's result as it is
  transcribe_status status = 0;
  Throw throws = Throw::none;
};

// What the fake hooks do and what they saw. Reset it per test:
// fake_script() = {}.
struct FakeScript {
  // load
  int32_t roles = 0;
  uint64_t features = 0;
  int32_t max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  uint8_t supports_translate = 0;
  uint8_t supports_streaming = 0;
  transcribe_status load_status = 0;  // non-zero: the hook fails (freeing its model)
  bool load_stores_no_model = false;
  Throw load_throw = Throw::none;
  Throw load_throw_after_weights = Throw::none;
  bool place_weights = false;                     // one weight per tensor of the file
  std::map<std::string, ggml_type> memory_types;  // in-memory type instead of the file's
  std::vector<FakeTensorSpec> extra_tensors;      // weights the file may lack
  std::vector<std::string> promote_f16;           // weights to promote with promote_conv_pw_f16
  // session
  transcribe_status init_status = 0;  // non-zero: a session is made, then refused
  bool init_creates_sched = false;
  // run
  transcribe_status run_status = 0;
  Throw run_throw = Throw::none;
  bool run_creates_sched = true;
  std::string text = "scripted text";
  std::vector<std::string> segments = {"scripted", "text"};
  transcribe_status check_run_status = 0;
  std::vector<uint32_t> accepted_tags;
  // streams
  std::vector<uint32_t> accepted_stream_tags;
  transcribe_status stream_check_status = 0;
  transcribe_status begin_status = 0;
  Throw begin_throw = Throw::none;
  std::vector<FakeStreamStep> feed_steps;  // one per feed; past the end the result is kept
  FakeStreamStep finalize_step{.keep_result = true};
  Throw reset_throw = Throw::none;

  // observed
  int loads = 0;
  int inits = 0;
  int runs = 0;
  int check_runs = 0;
  int releases = 0;
  transcribe_run_params last_params{};
  int32_t last_n_samples = 0;
  std::vector<std::string> last_vocabulary;
  bool last_prompt_null = true;
  std::string last_prompt;
  bool last_prefix_null = true;
  int stream_checks = 0;
  int begins = 0;
  int feeds = 0;
  int finalizes = 0;
  int resets = 0;
  int batch_runs = 0;
  // The run parameters the begin hook received; its texts are read again
  // at every feed into the fields below.
  transcribe_run_params begin_params{};
  std::string begin_language;
  std::string begin_target_language;
  std::vector<std::string> begin_vocabulary;
  std::string begin_prompt;
  std::vector<std::string> feed_seen;  // language|target|prompt|vocabulary... per feed
  transcribe_stream_params begin_stream{};
};
FakeScript& fake_script();

// Which hooks the descriptor has.
struct FakeArchSpec {
  const char* name = "fake";
  bool load = true;
  bool init_context = true;
  bool run = true;
  bool streams = false;
  bool stream_check = false;
  bool reset_stream = false;
  bool run_batch = false;  // run_batch_serial over the fake run
  bool supports_ext = true;
  bool check_run = true;
  bool diarize_ops = false;
  bool langid_ops = false;
  bool vad_ops = false;
};

// A live fake descriptor; the load hook finds its model's descriptor among
// the live ones by name.
class FakeFamily {
 public:
  explicit FakeFamily(const FakeArchSpec& spec = {});
  ~FakeFamily();
  FakeFamily(const FakeFamily&) = delete;
  FakeFamily& operator=(const FakeFamily&) = delete;

  const transcribe_arch* arch() const { return &arch_; }
  // A registry holding the engine's architectures and this one (first).
  transcribe::LoadSeams seams();
  // Loads through the seams.
  transcribe_status load(const std::string& path, const transcribe_load_params* params, transcribe_model** out);

 private:
  transcribe_arch arch_;
  std::vector<const transcribe_arch*> registry_;
};

class FakeModel : public transcribe_model {
 public:
  ~FakeModel() override;
  transcribe::ModelDevices devices;
  transcribe::WeightStorage storage;
  ggml_context* weights = nullptr;
  std::map<std::string, ggml_tensor*> tensors;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
  // Loaded when the file has "tokenizer.ggml.model"; answers tokenizer().
  std::unique_ptr<transcribe::Tokenizer> tok;
  transcribe::Tokenizer* tokenizer() const override { return tok.get(); }
};

class FakeSession : public transcribe_session {
 public:
  void on_release() override;
};

// Registers the CPU backend only (mask 1), so no test outside the Vulkan
// label starts Vulkan; fails the test when that is refused.
void init_cpu_only_backends();

// A scheduler and graph context on the model's primary backend, as a family
// makes them during a run.
void make_compute_state(transcribe::SessionCore& session);

}  // namespace testkit
