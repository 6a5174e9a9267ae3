/*
 * Stands in for a speech engine behind its C interface: no audio is read and no model is run, and
 * answers come from a Script held in one process-wide State. The script arrives through reset(),
 * through script(), or as JSON in an environment variable. Many entries record their name, struct
 * size and arguments before they validate or answer, so a test can check what the caller passed.
 * Streaming is the part with real state: each session moves through begin, feed and finalize by
 * itself and takes its feed answers from the script in order. The State mutex is not recursive, so
 * record() and status_of() must be called with it released.
 */
#include "fake_engine/fake_engine.hpp"

#include "status_texts.hpp"
#include "transcribe.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <format>
#include <fstream>
#include <mutex>
#include <thread>

// The handle carries only a position in the script's device list; names and memory sizes are
// looked up at query time, so a handle reflects whatever script is current.
struct transcribe_device {
  int index;
};

// The id exists so that recorded calls can tell one loaded model from another.
struct transcribe_model {
  int id;
};

// The model is borrowed: freeing the session leaves it alone. The texts belong to the session and
// are what transcribe_stream_text points into.
struct transcribe_session {
  transcribe_model* model;
  // 0 is idle, 1 accepts feeds, 2 follows a successful finalize and 3 follows a failure. A script
  // step may also set the value directly.
  std::int32_t stream_state = 0;
  // Counts the feeds accepted since the last begin or reset; it doubles as the index of the next
  // scripted step and as the revision reported to the caller.
  std::size_t feeds = 0;
  std::string text;
  std::string committed;
  std::string tentative;
};

namespace fake_engine {

namespace {

using nlohmann::json;

// Top-level keys are optional and a missing one keeps the Script default, so a test can write only
// what it changes. Inside a device, a result or a feed step the fields are read with at(), which
// throws when a key is missing; the exception is a feed's state.
Script from_json(const json& j) {
  Script s;
  auto get = [&](const char* key, auto& out) {
    if (j.contains(key)) j.at(key).get_to(out);
  };
  get("version", s.version);
  if (j.contains("status")) {
    for (auto& [k, v] : j.at("status").items()) s.status[k] = v.get<std::int32_t>();
  }
  if (j.contains("null_status_text")) {
    for (auto& v : j.at("null_status_text")) s.null_status_text.insert(v.get<std::int32_t>());
  }
  if (j.contains("devices")) {
    // A given list replaces the default devices instead of adding to them, so an empty array means
    // an engine without devices.
    s.devices.clear();
    for (auto& d : j.at("devices")) {
      Device dev;
      d.at("name").get_to(dev.name);
      d.at("description").get_to(dev.description);
      d.at("backend").get_to(dev.backend);
      // The id key has to be there, but null is a legal value and means the device reports no id.
      if (d.at("id").is_null())
        dev.id.reset();
      else
        dev.id = d.at("id").get<std::string>();
      d.at("memory_total").get_to(dev.memory_total);
      d.at("memory_free").get_to(dev.memory_free);
      d.at("type").get_to(dev.type);
      s.devices.push_back(std::move(dev));
    }
  }
  get("model_device", s.model_device);
  get("arch", s.arch);
  get("variant", s.variant);
  get("backend_name", s.backend_name);
  get("native_sample_rate", s.native_sample_rate);
  get("languages", s.languages);
  get("translate_target_languages", s.translate_target_languages);
  get("max_timestamp_kind", s.max_timestamp_kind);
  get("supports_language_detect", s.supports_language_detect);
  get("supports_translate", s.supports_translate);
  get("supports_streaming", s.supports_streaming);
  get("supports_spec_decode", s.supports_spec_decode);
  get("max_audio_ms", s.max_audio_ms);
  get("features", s.features);
  // Only these four fields of the result travel as JSON. Tokens, words, segments, speaker segments
  // and timings keep their defaults here and have to be set in-process through reset() or
  // script().
  if (j.contains("result")) {
    const json& r = j.at("result");
    r.at("text").get_to(s.result.text);
    r.at("raw_text").get_to(s.result.raw_text);
    if (!r.at("language").is_null()) s.result.language = r.at("language").get<std::string>();
    // The enum travels as its integer value, matching the cast in to_json, and the number is not
    // checked against the known kinds.
    s.result.timestamp_kind = static_cast<vocarin::protocol::TimestampKind>(r.at("timestamp_kind").get<int>());
  }
  if (j.contains("log_lines")) {
    // Each line is a two-element array of level and text, the form to_json writes.
    for (auto& l : j.at("log_lines")) s.log_lines.emplace_back(l.at(0).get<int>(), l.at(1).get<std::string>());
  }
  get("stdout_text", s.stdout_text);
  get("run_sleep_ms", s.run_sleep_ms);
  if (j.contains("stream_feeds")) {
    for (auto& f : j.at("stream_feeds")) {
      StreamFeedStep step;
      f.at("status").get_to(step.status);
      f.at("text").get_to(step.text);
      f.at("committed").get_to(step.committed);
      f.at("tentative").get_to(step.tentative);
      // Absent and null both leave the state unset, which lets transcribe_stream_feed derive it
      // from the step's status.
      if (f.contains("state") && !f.at("state").is_null()) step.state = f.at("state").get<std::int32_t>();
      s.stream_feeds.push_back(std::move(step));
    }
  }
  return s;
}

// Everything the entries share, apart from the per-session stream data. The mutex guards the
// script, the call list and the storage behind returned pointers.
struct State {
  std::mutex mutex;
  Script script;
  std::vector<Call> calls;
  std::string calls_file;
  // A deque because push_back leaves existing elements where they are, so handles already given
  // out stay valid while the list grows.
  std::deque<transcribe_device> device_handles;
  transcribe_log_callback log = nullptr;
  void* log_user = nullptr;
  // Numbering starts at 1 and continues across reset(), so an id is not reused within the process.
  int next_model = 1;
  // Texts handed out by the entries live here until the next reset.
  std::deque<std::string> texts;
  // Pointer arrays behind the last capabilities answer; the strings they point to are held in
  // texts.
  std::vector<const char*> languages;
  std::vector<const char*> targets;

  // Lets a separate process be scripted without calling reset(). The variables are read once, when
  // state() is first used, so they must be set before that; an empty script variable counts as
  // unset.
  State() {
    if (const char* s = std::getenv("FAKE_ENGINE_SCRIPT"); s != nullptr && *s != '\0')
      script = from_json(json::parse(s));
    // With no path the calls are kept in memory only.
    if (const char* f = std::getenv("FAKE_ENGINE_CALLS"); f != nullptr) calls_file = f;
  }
};

// A function-local static is built on first use and its initialisation is thread-safe, so entries
// may be called from any thread without a set-up call.
State& state() {
  static State s;
  return s;
}

// Turns a temporary or script-owned string into a pointer the caller can hold: the copy goes to a
// deque, whose elements do not move as it grows, so later script changes do not touch it. The
// caller must already hold the mutex.
const char* keep(State& st, std::string text) {
  st.texts.push_back(std::move(text));
  return st.texts.back().c_str();
}

// Takes the mutex itself, so an entry that also needs the lock must release it first or take it
// afterwards. Size is the struct_size the caller filled in, or 0 where there is no struct.
void record(std::string entry, std::uint64_t size, std::map<std::string, std::string> fields = {}) {
  State& st = state();
  std::lock_guard lock(st.mutex);
  if (!st.calls_file.empty()) {
    json line{{"entry", entry}, {"struct_size", size}, {"fields", fields}};
    // The temporary stream opens in append mode and closes at the end of the statement, so the
    // line has been handed to the file before the entry goes on, and another process can follow
    // the calls. This has to come before the moves below, which empty entry and fields.
    std::ofstream(st.calls_file, std::ios::app) << line.dump() << '\n';
  }
  st.calls.push_back(Call{std::move(entry), size, std::move(fields)});
}

// An entry the script does not mention gets 0, which the callers treat as success. Locks the
// mutex, so it must not be called while holding it.
std::int32_t status_of(std::string_view entry) {
  State& st = state();
  std::lock_guard lock(st.mutex);
  auto it = st.script.status.find(entry);
  return it == st.script.status.end() ? 0 : it->second;
}

// Constructing a std::string from a null pointer is not allowed, so null is spelled out; a
// recorded "null" may therefore also be a caller's literal text.
std::string text_or_null(const char* s) { return s == nullptr ? "null" : std::string(s); }

// Clears the whole struct and then stamps the size passed in, not sizeof(T), so the literals at
// the calls are what a caller sees in struct_size. Null is ignored.
template <class T>
void zero_init(T* p, std::uint64_t size) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(T));
  p->struct_size = size;
}

// Takes no lock, because several callers already hold the mutex and locking it twice would
// deadlock.
const vocarin::protocol::Transcript& result() { return state().script.result; }

}  // namespace

// Hands out the live script, so an edit through the reference shows in the next entry that reads
// it, without clearing the recorded calls as reset() does.
Script& script() { return state().script; }

// Replaces the script and forgets the calls in memory. The log callback, device handles, model
// numbering, kept texts and the calls file all carry over, so pointers given out earlier still
// work.
void reset(Script s) {
  State& st = state();
  std::lock_guard lock(st.mutex);
  st.script = std::move(s);
  st.calls.clear();
}

// Returns a copy, so the caller can walk the list while other threads go on recording.
std::vector<Call> calls() {
  State& st = state();
  std::lock_guard lock(st.mutex);
  return st.calls;
}

// Filters the snapshot from calls(), which does the locking; the order of the calls is kept.
std::vector<Call> calls_of(std::string_view entry) {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.entry == entry) out.push_back(c);
  return out;
}

// Lets a test ignore its set-up calls and keep the script. Lines already written to the calls file
// stay there.
void clear_calls() {
  State& st = state();
  std::lock_guard lock(st.mutex);
  st.calls.clear();
}

// Writes the form from_json reads, for passing a script to another process in the environment. A
// field added to Script needs a line in both functions, or it silently falls back to its default
// on the other side.
std::string to_json(const Script& s) {
  json j;
  j["version"] = s.version;
  j["status"] = json::object();
  for (auto& [k, v] : s.status) j["status"][k] = v;
  j["null_status_text"] = s.null_status_text;
  j["devices"] = json::array();
  // Optional values are written as an explicit null, because from_json demands the id key.
  for (auto& d : s.devices) {
    j["devices"].push_back({{"name", d.name},
                            {"description", d.description},
                            {"backend", d.backend},
                            {"id", d.id ? json(*d.id) : json(nullptr)},
                            {"memory_total", d.memory_total},
                            {"memory_free", d.memory_free},
                            {"type", d.type}});
  }
  j["model_device"] = s.model_device;
  j["arch"] = s.arch;
  j["variant"] = s.variant;
  j["backend_name"] = s.backend_name;
  j["native_sample_rate"] = s.native_sample_rate;
  j["languages"] = s.languages;
  j["translate_target_languages"] = s.translate_target_languages;
  j["max_timestamp_kind"] = s.max_timestamp_kind;
  j["supports_language_detect"] = s.supports_language_detect;
  j["supports_translate"] = s.supports_translate;
  j["supports_streaming"] = s.supports_streaming;
  j["supports_spec_decode"] = s.supports_spec_decode;
  j["max_audio_ms"] = s.max_audio_ms;
  j["features"] = s.features;
  j["result"] = {{"text", s.result.text},
                 {"raw_text", s.result.raw_text},
                 {"language", s.result.language ? json(*s.result.language) : json(nullptr)},
                 {"timestamp_kind", static_cast<int>(s.result.timestamp_kind)}};
  j["log_lines"] = json::array();
  // The first element is a number, so the JSON library builds an array here; a pair starting with
  // a string could be taken for an object member elsewhere.
  for (auto& [level, text] : s.log_lines) j["log_lines"].push_back({level, text});
  j["stdout_text"] = s.stdout_text;
  j["run_sleep_ms"] = s.run_sleep_ms;
  j["stream_feeds"] = json::array();
  for (auto& f : s.stream_feeds)
    j["stream_feeds"].push_back({{"status", f.status},
                                 {"text", f.text},
                                 {"committed", f.committed},
                                 {"tentative", f.tentative},
                                 {"state", f.state ? json(*f.state) : json(nullptr)}});
  return j.dump();
}

}  // namespace fake_engine

using fake_engine::record;
using fake_engine::state;
using fake_engine::status_of;
using fake_engine::zero_init;

extern "C" {

// Not recorded. The kept copy means the returned pointer survives a later reset().
const char* transcribe_version(void) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return fake_engine::keep(st, st.script.version);
}

const char* transcribe_status_str(transcribe_status status) {
  {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    // Lets a script imitate an engine that has no text for a code, so the caller's null handling
    // can be tested; other codes get the shared status text.
    if (st.script.null_status_text.contains(status)) return nullptr;
  }
  return transcribe::status_text(status);
}

void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  auto& st = state();
  {
    // The lock ends with this block because record() below takes the same mutex. Callback and user
    // pointer change together, so a load never sees one without the other.
    std::lock_guard lock(st.mutex);
    st.log = callback;
    st.log_user = user_data;
  }
  record("transcribe_log_set", 0, {{"callback", callback ? "set" : "null"}});
}

transcribe_status transcribe_init_backends_ex(const transcribe_init_backends_params* params) {
  // A null struct is refused without being recorded, since there is no struct_size to read.
  if (params == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  record("transcribe_init_backends_ex", params->struct_size,
         {{"backend_dir", fake_engine::text_or_null(params->backend_dir)},
          {"allowed_backends", std::to_string(params->allowed_backends)},
          {"reserved", std::to_string(params->reserved)}});
  return status_of("transcribe_init_backends_ex");
}

int32_t transcribe_device_count(void) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return static_cast<int32_t>(st.script.devices.size());
}

transcribe_device* transcribe_device_get(int32_t index) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  // Checked against the current script, so an index that was valid before a reset() may give null
  // now.
  if (index < 0 || static_cast<std::size_t>(index) >= st.script.devices.size()) return nullptr;
  // Handles are created on demand up to the index asked for. With none yet, index 2 adds handles
  // 0, 1 and 2; asking for 1 afterwards adds nothing and returns the same pointer as any earlier
  // request for 1.
  while (st.device_handles.size() <= static_cast<std::size_t>(index))
    st.device_handles.push_back(transcribe_device{static_cast<int>(st.device_handles.size())});
  return &st.device_handles[static_cast<std::size_t>(index)];
}

transcribe_status transcribe_device_get_info(const transcribe_device* device, transcribe_device_info* info) {
  if (info == nullptr || device == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  record("transcribe_device_get_info", info->struct_size, {{"device", std::to_string(device->index)}});
  // A scripted failure returns before the struct is touched, so the caller keeps its initialised
  // values.
  if (auto s = status_of("transcribe_device_get_info"); s != 0) return s;
  auto& st = state();
  std::lock_guard lock(st.mutex);
  // The handle may be older than the current script. If a reset() shortened the list from three
  // devices to one, handle 2 still exists but is refused here.
  if (static_cast<std::size_t>(device->index) >= st.script.devices.size()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& d = st.script.devices[static_cast<std::size_t>(device->index)];
  info->name = fake_engine::keep(st, d.name);
  info->description = fake_engine::keep(st, d.description);
  info->backend = fake_engine::keep(st, d.backend);
  info->device_id = d.id ? fake_engine::keep(st, *d.id) : nullptr;
  info->memory_total = d.memory_total;
  info->memory_free = d.memory_free;
  info->type = d.type;
  return TRANSCRIBE_OK;
}

void transcribe_capabilities_init(transcribe_capabilities* p) { zero_init(p, 56); }
void transcribe_load_params_init(transcribe_load_params* p) { zero_init(p, 32); }
void transcribe_init_backends_params_init(transcribe_init_backends_params* p) {
  zero_init(p, 24);
  // After zeroing, the mask alone needs a value: the default is the full mask, not an empty one.
  if (p) p->allowed_backends = TRANSCRIBE_BACKEND_MASK_ALL;
}
void transcribe_device_info_init(transcribe_device_info* p) { zero_init(p, 64); }
void transcribe_session_params_init(transcribe_session_params* p) { zero_init(p, 24); }
void transcribe_run_params_init(transcribe_run_params* p) {
  zero_init(p, 104);
  // zero_init accepts null, so the defaults that differ from zero need their own check.
  if (p) {
    p->timestamps = 1;
    p->spec_k_drafts = -1;
  }
}
// The defaults are plain literals, and run_param_fields records the same fields, so a test can
// tell untouched values from ones the caller set.
void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* p) {
  zero_init(p, 80);
  if (!p) return;
  p->tag = TRANSCRIBE_WHISPER_RUN_EXT_TAG;
  p->max_prev_context_tokens = 223;
  p->temperature = 0.0f;
  p->temperature_inc = 0.2f;
  p->compression_ratio_thold = 2.4f;
  p->logprob_thold = -1.0f;
  p->no_speech_thold = 0.6f;
  p->seed = 0;
  p->max_initial_timestamp = 1.0f;
}
// Serves structs known here only by size: it clears 24 bytes and writes the size into the first
// eight, where the typed structs' size is read as well. The 32 and 48 byte versions below work
// alike.
void transcribe_init_struct24(void* p) {
  if (!p) return;
  std::memset(p, 0, 24);
  *static_cast<uint64_t*>(p) = 24;
}
void transcribe_init_struct32(void* p) {
  if (!p) return;
  std::memset(p, 0, 32);
  *static_cast<uint64_t*>(p) = 32;
}
void transcribe_init_struct48(void* p) {
  if (!p) return;
  std::memset(p, 0, 48);
  *static_cast<uint64_t*>(p) = 48;
}

// Records the call, replays the scripted log lines and standard output, and only then decides on
// success. A load scripted to fail therefore still logs, as does one with a null out.
transcribe_status transcribe_model_load_file(const char* path, const transcribe_load_params* params,
                                             transcribe_model** out) {
  auto& st = state();
  std::map<std::string, std::string> fields{{"path", fake_engine::text_or_null(path)}};
  if (params != nullptr) {
    fields["backend_request"] = std::to_string(params->backend_request);
    fields["device"] = params->device ? std::to_string(params->device->index) : "null";
    fields["no_mmap"] = std::to_string(params->no_mmap);
  }
  record("transcribe_model_load_file", params ? params->struct_size : 0, fields);
  std::vector<std::pair<int, std::string>> lines;
  std::string printed;
  transcribe_log_callback log;
  void* user;
  {
    // Everything needed is copied under the lock and used after its release, so the log callback
    // may itself call entries that take the mutex.
    std::lock_guard lock(st.mutex);
    lines = st.script.log_lines;
    printed = st.script.stdout_text;
    log = st.log;
    user = st.log_user;
  }
  for (auto& [level, text] : lines)
    if (log) log(level, text.c_str(), user);
  if (!printed.empty()) {
    std::fputs(printed.c_str(), stdout);
    // Flushed at once, so text printed by the engine reaches a redirected stdout at this point and
    // not at some later write.
    std::fflush(stdout);
  }
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // The out pointer is already null here, so a failed load leaves no stale handle. status_of()
  // must run before the lock below is taken.
  if (auto s = status_of("transcribe_model_load_file"); s != 0) return s;
  std::lock_guard lock(st.mutex);
  *out = new transcribe_model{st.next_model++};
  return TRANSCRIBE_OK;
}

void transcribe_model_free(transcribe_model* model) {
  // The id is read for the record before the delete; freeing null is recorded too and otherwise
  // does nothing.
  record("transcribe_model_free", 0, {{"model", model ? std::to_string(model->id) : "null"}});
  delete model;
}

const char* transcribe_model_arch(const transcribe_model*) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return fake_engine::keep(st, st.script.arch);
}
const char* transcribe_model_variant(const transcribe_model*) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return fake_engine::keep(st, st.script.variant);
}
const char* transcribe_model_backend_name(const transcribe_model*) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return fake_engine::keep(st, st.script.backend_name);
}

// A negative model_device means the model reports no device. The index is copied and the lock
// released first, because transcribe_device_get locks again; an index past the device list gives
// null there.
transcribe_device* transcribe_model_device(const transcribe_model*) {
  int index;
  {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    index = st.script.model_device;
  }
  return index < 0 ? nullptr : transcribe_device_get(index);
}

transcribe_status transcribe_model_capabilities(const transcribe_model* model, transcribe_capabilities* caps) {
  if (model == nullptr || caps == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  record("transcribe_model_capabilities", caps->struct_size);
  if (auto s = status_of("transcribe_model_capabilities"); s != 0) return s;
  auto& st = state();
  std::lock_guard lock(st.mutex);
  const auto& s = st.script;
  // The two arrays are rebuilt on each successful call, so an array from an earlier call must not
  // be read after the next one. The strings themselves stay.
  st.languages.clear();
  for (auto& l : s.languages) st.languages.push_back(fake_engine::keep(st, l));
  st.targets.clear();
  for (auto& l : s.translate_target_languages) st.targets.push_back(fake_engine::keep(st, l));
  caps->native_sample_rate = s.native_sample_rate;
  caps->n_languages = static_cast<int32_t>(st.languages.size());
  // data() of an empty vector need not be null, so null is given explicitly to go with the count
  // of 0.
  caps->languages = st.languages.empty() ? nullptr : st.languages.data();
  caps->max_timestamp_kind = s.max_timestamp_kind;
  caps->supports_language_detect = s.supports_language_detect;
  caps->supports_translate = s.supports_translate;
  caps->supports_streaming = s.supports_streaming;
  caps->supports_spec_decode = s.supports_spec_decode;
  caps->max_audio_ms = s.max_audio_ms;
  caps->n_translate_target_languages = static_cast<int32_t>(st.targets.size());
  caps->translate_target_languages = st.targets.empty() ? nullptr : st.targets.data();
  return TRANSCRIBE_OK;
}

bool transcribe_model_supports(const transcribe_model* model, uint32_t bit) {
  // Shifting by the width of the type or more is undefined, hence the limit. With features 5,
  // binary 101, bits 0 and 2 are supported and bit 1 is not.
  if (model == nullptr || bit >= 64) return false;
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return (st.script.features >> bit) & 1u;
}

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  std::map<std::string, std::string> fields;
  if (params != nullptr) {
    fields["n_threads"] = std::to_string(params->n_threads);
    fields["kv_type"] = std::to_string(params->kv_type);
    fields["n_ctx"] = std::to_string(params->n_ctx);
  }
  // Recorded before the argument checks, so a refused call also shows up in the list; without
  // params there are no fields and the size is 0.
  record("transcribe_session_init", params ? params->struct_size : 0, fields);
  if (out == nullptr || model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // A new session starts with stream state 0 and empty texts from its member initialisers, so
  // feeding it before begin is refused.
  if (auto s = status_of("transcribe_session_init"); s != 0) return s;
  *out = new transcribe_session{};
  (*out)->model = model;
  return TRANSCRIBE_OK;
}

void transcribe_session_free(transcribe_session* session) {
  record("transcribe_session_free", 0);
  delete session;
}

}  // extern "C"

namespace fake_engine {
namespace {

// Flattens run parameters into text fields, shared by transcribe_run and transcribe_stream_begin.
// A null pointer adds no fields at all, which a test can tell from a struct full of defaults.
void run_param_fields(const transcribe_run_params* p, std::map<std::string, std::string>& f) {
  if (p != nullptr) {
    f["task"] = std::to_string(p->task);
    f["timestamps"] = std::to_string(p->timestamps);
    f["pnc"] = std::to_string(p->pnc);
    f["itn"] = std::to_string(p->itn);
    f["diarize"] = std::to_string(p->diarize);
    f["language"] = fake_engine::text_or_null(p->language);
    f["target_language"] = fake_engine::text_or_null(p->target_language);
    f["keep_special_tags"] = std::to_string(p->keep_special_tags);
    f["spec_k_drafts"] = std::to_string(p->spec_k_drafts);
    f["vocabulary"] = p->vocabulary ? "set" : "null";
    f["n_vocabulary"] = std::to_string(p->n_vocabulary);
    // Entries become vocabulary[0], vocabulary[1] and so on; the pointer is tested in the
    // condition, so a count without an array reads nothing.
    for (int32_t i = 0; p->vocabulary && i < p->n_vocabulary; ++i)
      f[std::format("vocabulary[{}]", i)] = p->vocabulary[i];
    f["prompt"] = fake_engine::text_or_null(p->prompt);
    f["prefix"] = fake_engine::text_or_null(p->prefix);
    if (p->family == nullptr) {
      f["family"] = "null";
    } else {
      const auto* w = static_cast<const transcribe_whisper_run_ext*>(p->family);
      f["family"] = w->tag == TRANSCRIBE_WHISPER_RUN_EXT_TAG ? "WHRN" : "other";
      f["family.struct_size"] = std::to_string(w->struct_size);
      f["family.initial_prompt"] = fake_engine::text_or_null(w->initial_prompt);
      f["family.prompt_tokens"] = w->prompt_tokens ? "set" : "null";
      f["family.n_prompt_tokens"] = std::to_string(w->n_prompt_tokens);
      f["family.prompt_condition"] = std::to_string(w->prompt_condition);
      f["family.condition_on_prev_tokens"] = std::to_string(w->condition_on_prev_tokens);
      f["family.max_prev_context_tokens"] = std::to_string(w->max_prev_context_tokens);
      // std::format gives the shortest text that reads back as the same float: 0.2f becomes "0.2",
      // where std::to_string would give "0.200000".
      f["family.temperature"] = std::format("{}", w->temperature);
      f["family.temperature_inc"] = std::format("{}", w->temperature_inc);
      f["family.compression_ratio_thold"] = std::format("{}", w->compression_ratio_thold);
      f["family.logprob_thold"] = std::format("{}", w->logprob_thold);
      f["family.no_speech_thold"] = std::format("{}", w->no_speech_thold);
      f["family.seed"] = std::to_string(w->seed);
      f["family.max_initial_timestamp"] = std::format("{}", w->max_initial_timestamp);
    }
  }
}

}  // namespace
}  // namespace fake_engine

extern "C" {

// Computes nothing from the samples: only their count is recorded, and the transcript is whatever
// the script holds when the result entries are called. The call is recorded before the sleep, so a
// test can see that a run has begun while it is still in progress.
transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* p) {
  (void)pcm;
  std::map<std::string, std::string> f{{"n_samples", std::to_string(n_samples)}};
  fake_engine::run_param_fields(p, f);
  record("transcribe_run", p ? p->struct_size : 0, f);
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int sleep_ms;
  {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    sleep_ms = st.script.run_sleep_ms;
  }
  // Sleeps without the lock, so other threads can go on calling entries during a slow run.
  if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  return status_of("transcribe_run");
}

const char* transcribe_result_text(const transcribe_session*) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return fake_engine::keep(st, fake_engine::result().text);
}
const char* transcribe_result_raw_text(const transcribe_session*) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return fake_engine::keep(st, fake_engine::result().raw_text);
}
const char* transcribe_result_language(const transcribe_session*) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  // A missing language still gives a non-null pointer, so this entry cannot tell the caller that
  // none was scripted.
  return fake_engine::keep(st, fake_engine::result().language.value_or(""));
}
int32_t transcribe_result_timestamp_kind(const transcribe_session*) {
  return static_cast<int32_t>(fake_engine::result().timestamp_kind);
}
// The session is ignored in the counts as in the rows: all sessions share the one scripted result.
int32_t transcribe_result_n_tokens(const transcribe_session*) {
  return static_cast<int32_t>(fake_engine::result().tokens.size());
}
int32_t transcribe_result_n_words(const transcribe_session*) {
  return static_cast<int32_t>(fake_engine::result().words.size());
}
int32_t transcribe_result_n_segments(const transcribe_session*) {
  return static_cast<int32_t>(fake_engine::result().segments.size());
}
int32_t transcribe_result_n_speaker_segments(const transcribe_session*) {
  return static_cast<int32_t>(fake_engine::result().speaker_segments.size());
}

transcribe_status transcribe_result_token(const transcribe_session*, int32_t index, transcribe_token* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  record("transcribe_result_token", out->struct_size);
  const auto& list = fake_engine::result().tokens;
  // An index outside the list is not an error: the call succeeds and leaves the struct as the
  // caller initialised it. The word, segment and speaker segment entries do the same.
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return TRANSCRIBE_OK;
  const auto& t = list[static_cast<std::size_t>(index)];
  auto& st = state();
  std::lock_guard lock(st.mutex);
  out->id = t.id;
  out->p = t.p;
  out->t0_ms = t.t0_ms;
  out->t1_ms = t.t1_ms;
  out->seg_index = t.seg_index;
  out->word_index = t.word_index;
  out->text = fake_engine::keep(st, t.text);
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_result_word(const transcribe_session*, int32_t index, transcribe_word* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  record("transcribe_result_word", out->struct_size);
  const auto& list = fake_engine::result().words;
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return TRANSCRIBE_OK;
  const auto& w = list[static_cast<std::size_t>(index)];
  auto& st = state();
  std::lock_guard lock(st.mutex);
  out->t0_ms = w.t0_ms;
  out->t1_ms = w.t1_ms;
  out->seg_index = w.seg_index;
  out->first_token = w.first_token;
  out->n_tokens = w.n_tokens;
  out->text = fake_engine::keep(st, w.text);
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_result_segment(const transcribe_session*, int32_t index, transcribe_segment* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  record("transcribe_result_segment", out->struct_size);
  const auto& list = fake_engine::result().segments;
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return TRANSCRIBE_OK;
  const auto& s = list[static_cast<std::size_t>(index)];
  auto& st = state();
  std::lock_guard lock(st.mutex);
  out->t0_ms = s.t0_ms;
  out->t1_ms = s.t1_ms;
  out->first_word = s.first_word;
  out->n_words = s.n_words;
  out->first_token = s.first_token;
  out->n_tokens = s.n_tokens;
  out->text = fake_engine::keep(st, s.text);
  out->speaker_id = s.speaker_id;
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_result_speaker_segment(const transcribe_session*, int32_t index,
                                                    transcribe_speaker_segment* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  record("transcribe_result_speaker_segment", out->struct_size);
  const auto& list = fake_engine::result().speaker_segments;
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return TRANSCRIBE_OK;
  const auto& s = list[static_cast<std::size_t>(index)];
  out->t0_ms = s.t0_ms;
  out->t1_ms = s.t1_ms;
  out->speaker_id = s.speaker_id;
  out->p = s.p;
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_result_timings(const transcribe_session* s, transcribe_timings* out) {
  // Unlike the row entries above, this one insists on a session, although the timings come from
  // the shared script.
  if (s == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  record("transcribe_result_timings", out->struct_size);
  const auto& t = fake_engine::result().timings;
  out->load_ms = t.load_ms;
  out->mel_ms = t.mel_ms;
  out->encode_ms = t.encode_ms;
  out->decode_ms = t.decode_ms;
  return TRANSCRIBE_OK;
}

// Records both parameter structs in one call, then opens the stream if none is active. A refused
// or failed begin leaves the session's state and texts as they were.
transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* params,
                                          const transcribe_stream_params* stream) {
  std::map<std::string, std::string> f;
  fake_engine::run_param_fields(params, f);
  // The record's own size slot is used for the stream params, so the run params' size gets a field
  // of its own.
  f["run_params.struct_size"] = std::to_string(params ? params->struct_size : 0);
  if (stream != nullptr) {
    f["mode"] = std::to_string(stream->mode);
    f["agreement"] = std::to_string(stream->agreement);
    if (stream->ext == nullptr) {
      f["ext"] = "null";
    } else {
      // The extension's type is unknown here, so it is read as bytes: a 64-bit size at offset 0, a
      // four-byte tag at offset 8, then 32-bit values from offset 16. memcpy avoids alignment and
      // aliasing trouble.
      const auto* bytes = static_cast<const unsigned char*>(stream->ext);
      std::uint64_t size = 0;
      std::memcpy(&size, bytes, sizeof size);
      f["ext"] = std::string(reinterpret_cast<const char*>(bytes + 8), 4);
      f["ext.struct_size"] = std::to_string(size);
      // The values are named by byte offset. A size of 24 yields ext@16 and ext@20; a size of 32
      // adds ext@24 and ext@28. A remainder shorter than four bytes is not read.
      for (std::uint64_t off = 16; off + 4 <= size; off += 4) {
        std::int32_t v = 0;
        std::memcpy(&v, bytes + off, sizeof v);
        f[std::format("ext@{}", off)] = std::to_string(v);
      }
    }
  }
  record("transcribe_stream_begin", stream ? stream->struct_size : 0, f);
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Only an active stream blocks a new one; after a finalize or a failure, begin may be called
  // again without a reset.
  if (session->stream_state == 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto s = status_of("transcribe_stream_begin"); s != 0) return s;
  session->stream_state = 1;
  session->feeds = 0;
  session->text.clear();
  session->committed.clear();
  session->tentative.clear();
  return TRANSCRIBE_OK;
}

// Each accepted feed uses up one scripted step, whatever the samples are. Steps are counted per
// session, so two sessions both start at the first one.
transcribe_status transcribe_stream_feed(transcribe_session* session, const float* pcm, int32_t n_samples,
                                         transcribe_stream_update* update) {
  (void)pcm;
  record("transcribe_stream_feed", update ? update->struct_size : 0, {{"n_samples", std::to_string(n_samples)}});
  if (session == nullptr || session->stream_state != 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  fake_engine::StreamFeedStep step;
  bool scripted = false;
  {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    if (session->feeds < st.script.stream_feeds.size()) {
      // Copied under the lock, so the rest of the function can work without it.
      step = st.script.stream_feeds[session->feeds];
      scripted = true;
    }
  }
  ++session->feeds;
  // Once the steps run out, feeds still succeed and are counted, but the texts, the state and the
  // update struct stay as they are.
  if (!scripted) return TRANSCRIBE_OK;
  // A state given by the step wins; otherwise failure gives 3 and success keeps 1. A step with
  // status 0 and state 2 thus succeeds, yet the next feed is refused.
  session->stream_state = step.state.value_or(step.status != 0 ? 3 : 1);
  // A failing step has used its place in the script and set the state, but the texts from the
  // previous feed remain readable.
  if (step.status != 0) return step.status;
  // Has to be compared before the text is overwritten. Only the full text counts: moving words
  // from tentative to committed with the same text reports no change.
  const bool changed = step.text != session->text;
  session->text = step.text;
  session->committed = step.committed;
  session->tentative = step.tentative;
  if (update != nullptr) {
    update->changed = changed ? 1 : 0;
    // The counter was raised above, so the first feed after begin reports revision 1.
    update->revision = static_cast<int32_t>(session->feeds);
  }
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  record("transcribe_stream_finalize", update ? update->struct_size : 0);
  if (update != nullptr) update->final = 1;
  if (session == nullptr || session->stream_state != 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto s = status_of("transcribe_stream_finalize");
  // Either outcome ends the feeding: a second finalize or a further feed is refused until begin is
  // called again.
  session->stream_state = s != 0 ? 3 : 2;
  return s;
}

// Returns to idle from any state, and drops the texts, so pointers from transcribe_stream_text
// must not be used afterwards.
void transcribe_stream_reset(transcribe_session* session) {
  record("transcribe_stream_reset", 0);
  if (session == nullptr) return;
  session->stream_state = 0;
  session->feeds = 0;
  session->text.clear();
  session->committed.clear();
  session->tentative.clear();
}

// A null session reads as idle.
int32_t transcribe_stream_state(const transcribe_session* session) {
  return session != nullptr ? session->stream_state : 0;
}

transcribe_status transcribe_stream_text(const transcribe_session* session, transcribe_stream_text_info* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  record("transcribe_stream_text", out->struct_size);
  // The size is checked before any write, because the fields below need a struct of at least 64
  // bytes; a caller that skipped the initialiser is turned away here.
  if (out->struct_size < 64) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // Filled in first so that a null session yields valid, non-null texts of length 0.
  out->text = out->committed = out->tentative = "";
  out->text_len = out->committed_len = out->tentative_len = out->stable_len = 0;
  if (session == nullptr) return TRANSCRIBE_OK;
  // These point straight into the session's strings and are not kept copies, so they hold only
  // until the next feed, begin, reset or free on this session. Lengths are in bytes.
  out->text = session->text.c_str();
  out->text_len = session->text.size();
  out->committed = session->committed.c_str();
  out->committed_len = session->committed.size();
  out->tentative = session->tentative.c_str();
  out->tentative_len = session->tentative.size();
  // The stable part is by definition the committed text here, so the two lengths are equal.
  out->stable_len = session->committed.size();
  return TRANSCRIBE_OK;
}

void transcribe_stream_params_init(transcribe_stream_params* p) { zero_init(p, 24); }
void transcribe_stream_update_init(transcribe_stream_update* p) { zero_init(p, 48); }

void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* p) {
  zero_init(p, 24);
  if (!p) return;
  p->tag = TRANSCRIBE_PARAKEET_STREAM_EXT_TAG;
  // This field starts at -1 instead of zero, so a test can see whether the caller replaced it; the
  // other extension initialisers below treat their fields likewise.
  p->att_context_right = -1;
}
void transcribe_parakeet_buffered_ext_init(transcribe_parakeet_buffered_ext* p) {
  zero_init(p, 32);
  if (!p) return;
  p->tag = TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG;
  p->left_ms = p->chunk_ms = p->right_ms = -1;
}
void transcribe_moonshine_stream_ext_init(transcribe_moonshine_stream_ext* p) {
  zero_init(p, 24);
  if (!p) return;
  p->tag = TRANSCRIBE_MOONSHINE_STREAM_EXT_TAG;
  p->update_ms = -1;
}
void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* p) {
  zero_init(p, 24);
  if (!p) return;
  p->tag = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TAG;
  p->delay_tokens = p->step_ms = -1;
}

}  // extern "C"
