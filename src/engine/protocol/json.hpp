// JSON text of the engine messages: a compact writer (declaration order,
// every member written, absent values as null) and a strict reader whose
// every error ends with " at line {} column {}".
#pragma once

#include "engine/devices/compute_device.hpp"
#include "engine/protocol/messages.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocarin::protocol {

template <class T>
using ReadResult = std::expected<T, std::string>;

// ---------------------------------------------------------------- writing

// Fails only for a `Load` whose path is not valid UTF-8.
std::expected<std::string, std::string> write_request(const Request& request);
// Appends to `out` (used by the frame writer to avoid a copy).
std::expected<void, std::string> write_request_to(std::string& out, const Request& request);
std::string write_response(const Response& response);
void write_response_to(std::string& out, const Response& response);

// "key":"Name" of one enumeration member.
void serialize_app_enum_compact(std::string& out, std::string_view key, Backend value);
void serialize_app_enum_compact(std::string& out, std::string_view key, Toggle value);
void serialize_app_enum_compact(std::string& out, std::string_view key, Task value);
void serialize_app_enum_compact(std::string& out, std::string_view key, TimestampKind value);

// The Capabilities object inside LoadedInfo.
void serialize_capabilities(std::string& out, const Capabilities& capabilities);

std::string write_transcript(const Transcript& transcript);
std::string write_run_options(const RunOptions& options);

// One compact JSON array of devices, each as the application writes it.
std::string write_device_list(std::span<const ComputeDevice> devices);

std::string_view enum_name(Backend value);
std::string_view enum_name(Toggle value);
std::string_view enum_name(Task value);
std::string_view enum_name(TimestampKind value);

// ---------------------------------------------------------------- reading

ReadResult<Request> read_request(std::string_view json);
ReadResult<Response> read_response(std::string_view json);

// One element of a list, as an object or as an array of its values in key
// order; the whole text must be that one value.
ReadResult<Segment> deserialize_segment(std::string_view json);
ReadResult<SpeakerSegment> deserialize_speaker_segment(std::string_view json);
ReadResult<Word> deserialize_word(std::string_view json);
ReadResult<Token> deserialize_token(std::string_view json);
ReadResult<ComputeDevice> deserialize_compute_device(std::string_view json);

// Arrays of those; the first failing element fails the whole list.
ReadResult<std::vector<Segment>> read_segment_array(std::string_view json);
ReadResult<std::vector<SpeakerSegment>> read_speaker_segment_array(std::string_view json);
ReadResult<std::vector<Word>> read_word_array(std::string_view json);
ReadResult<std::vector<Token>> read_token_array(std::string_view json);
ReadResult<std::vector<ComputeDevice>> read_compute_device_array(std::string_view json);

// The device list printed by a listing worker (its whole standard output:
// one array, surrounding white space allowed).
ReadResult<std::vector<ComputeDevice>> read_device_list(std::string_view json);

ReadResult<Transcript> read_transcript(std::string_view json);
ReadResult<RunOptions> read_run_options(std::string_view json);

// ------------------------------------------------------------ diagnostics

// One-line diagnostic text: `Name { member: value, ... }`.
std::string debug_text(const Request& request);
std::string debug_text(const Response& response);
std::string debug_text(const Transcript& transcript);
std::string debug_text(const RunOptions& options);
std::string debug_text(const LoadedInfo& info);
std::string debug_text(const ComputeDevice& device);
std::string fmt_response_debug(const Response& response);

}  // namespace vocarin::protocol
