/*
 * Turns engine status numbers into AsrError values and checks texts before they are handed to the
 * engine. A failed call goes through status_to_error, which picks a kind and builds the message;
 * text() later puts the kind's prefix in front. c_text reports its own failure in the same error
 * type, without an engine status.
 */
#include "engine/sonarix/sonarix.hpp"

#include <format>

namespace sonarix {

namespace {

// The switch has no default, so compilers can warn when a new kind lacks a prefix. The return
// after it covers values outside the enum.
std::string_view prefix(AsrErrorKind kind) {
  switch (kind) {
    case AsrErrorKind::InvalidArgument: return "invalid argument: ";
    case AsrErrorKind::NotImplemented: return "not implemented by this model: ";
    case AsrErrorKind::FileNotFound: return "model file not found: ";
    case AsrErrorKind::LoadFailed: return "model load failed: ";
    case AsrErrorKind::OutOfMemory: return "out of memory: ";
    case AsrErrorKind::BackendFailure: return "backend error: ";
    case AsrErrorKind::Unsupported: return "unsupported request: ";
    case AsrErrorKind::StructSize: return "ABI struct-size mismatch: ";
    case AsrErrorKind::InputTooLong: return "input too long: ";
    case AsrErrorKind::Aborted: return "operation aborted: ";
    case AsrErrorKind::Truncated: return "output truncated before end-of-stream: ";
    case AsrErrorKind::Repetition: return "output began repeating before end-of-stream: ";
    case AsrErrorKind::UnsupportedRole: return "unsupported role: ";
    case AsrErrorKind::InputTooShort: return "input too short: ";
    case AsrErrorKind::VersionMismatch: return "native library version mismatch: ";
    case AsrErrorKind::InteriorNul: return "string contains an interior NUL byte: ";
    case AsrErrorKind::Busy: return "model busy: ";
    case AsrErrorKind::Other: return "";
  }
  return "";
}

// Several statuses share a kind, so the number itself survives only in the message. A status
// outside 1 to 21, including 0, becomes Other. VersionMismatch, InteriorNul and Busy are not
// produced here.
AsrErrorKind kind_of(transcribe_status status) {
  switch (status) {
    case 1:
    case 9: return AsrErrorKind::InvalidArgument;
    case 2: return AsrErrorKind::NotImplemented;
    case 3: return AsrErrorKind::FileNotFound;
    case 4:
    case 5:
    case 6: return AsrErrorKind::LoadFailed;
    case 7: return AsrErrorKind::OutOfMemory;
    case 8: return AsrErrorKind::BackendFailure;
    case 10:
    case 11:
    case 12:
    case 15:
    case 16: return AsrErrorKind::Unsupported;
    case 13: return AsrErrorKind::Aborted;
    case 14: return AsrErrorKind::StructSize;
    case 17: return AsrErrorKind::InputTooLong;
    case 18: return AsrErrorKind::Truncated;
    case 19: return AsrErrorKind::Repetition;
    case 20: return AsrErrorKind::UnsupportedRole;
    case 21: return AsrErrorKind::InputTooShort;
    default: return AsrErrorKind::Other;
  }
}

}  // namespace

std::string AsrError::text() const { return std::format("{}{}", prefix(kind), message); }

// For status 99 with label "run" and no engine text, the message is "run: status 99 (status 99)"
// and the kind is Other. The partial transcript stays empty, so a caller that has one must attach
// it.
AsrError status_to_error(transcribe_status status, std::string_view label) {
  const char* engine_text = transcribe_status_str(status);
  const std::string msg = engine_text != nullptr ? vocarin::protocol::sanitize_c_text(engine_text)
                                                 : std::format("status {}", status);
  AsrError e;
  e.kind = kind_of(status);
  e.message = label.empty() ? std::format("{} (status {})", msg, status)
                            : std::format("{}: {} (status {})", label, msg, status);
  return e;
}

// A C string ends at its first zero byte, so the engine would see a shortened text. The position
// counts from 0: a zero byte after "ab" is reported at 2. Empty text is accepted.
AsrResult<std::string> c_text(std::string_view text) {
  if (const auto at = text.find('\0'); at != std::string_view::npos) {
    return std::unexpected(AsrError{AsrErrorKind::InteriorNul,
                                    std::format("nul byte found in provided data at position: {}", at), {}});
  }
  return std::string(text);
}

}  // namespace sonarix
