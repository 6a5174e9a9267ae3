// A fake speech engine: defines every transcribe_* entry the engine wrapper
// calls, so that tests link it instead of the real `engine`. It is scripted
// in-process through `script()`, or for worker processes from the
// environment:
//   FAKE_ENGINE_SCRIPT  a JSON object (keys as in Script, see from_json)
//   FAKE_ENGINE_CALLS   a file to which every call is appended as a JSON line
// and records every call with the struct_size and the fields it received.
#pragma once

#include "engine/protocol/messages.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_engine {

struct Device {
  std::string name = "CPU";
  std::string description = "Fake processor";
  std::string backend = "cpu";
  std::optional<std::string> id = std::string("0");
  std::uint64_t memory_total = 8ull << 30;
  std::uint64_t memory_free = 4ull << 30;
  std::int32_t type = 0;
};

// What one transcribe_stream_feed call does.
struct StreamFeedStep {
  std::int32_t status = 0;
  std::string text;
  std::string committed;
  std::string tentative;
  std::optional<std::int32_t> state;  // after the feed; default 1, or 3 on failure
};

struct Script {
  std::string version = "0.4.1";
  // Status of an entry by its name ("transcribe_run", ...); 0 when absent.
  std::map<std::string, std::int32_t, std::less<>> status;
  // Statuses whose transcribe_status_str is null.
  std::set<std::int32_t> null_status_text;
  std::vector<Device> devices{Device{}};
  int model_device = 0;  // index into devices; -1: the model has none
  std::string arch = "whisper";
  std::string variant = "tiny";
  std::string backend_name = "CPU";
  std::int32_t native_sample_rate = 16000;
  std::vector<std::string> languages{"en", "ru"};
  std::vector<std::string> translate_target_languages{"en"};
  std::int32_t max_timestamp_kind = 3;
  bool supports_language_detect = true;
  bool supports_translate = true;
  bool supports_streaming = false;
  bool supports_spec_decode = false;
  std::int64_t max_audio_ms = 30000;
  std::uint64_t features = 0;  // feature bits of transcribe_model_supports
  vocarin::protocol::Transcript result;
  // Log lines sent through the installed callback at each load.
  std::vector<std::pair<int, std::string>> log_lines;
  // Text printed to standard output at each load.
  std::string stdout_text;
  int run_sleep_ms = 0;
  // Streams: one step per feed since the last begin (past the end the
  // texts stay); begin and finalize answer `status` by their entry names.
  std::vector<StreamFeedStep> stream_feeds;
};

// One recorded call.
struct Call {
  std::string entry;
  std::uint64_t struct_size = 0;
  std::map<std::string, std::string> fields;
};

// The current script (initially read from FAKE_ENGINE_SCRIPT when set).
Script& script();
void reset(Script s = {});

std::vector<Call> calls();
std::vector<Call> calls_of(std::string_view entry);
void clear_calls();

// The script as the environment form reads it, for worker processes.
std::string to_json(const Script& s);

}  // namespace fake_engine
