// The reader of the engine messages: each record and message over the
// strict reader (lib/wire/strict_reader), so that every error names the
// line and column where reading stopped.
#include "engine/protocol/json.hpp"

#include "lib/base/wire/errors.hpp"
#include "lib/base/wire/strict_reader.hpp"

#include <array>
#include <format>

namespace vocarin::protocol {

namespace {

using Parser = wire::StrictReader;
using wire::FieldSpec;
using wire::FnRef;
using wire::ValueReader;
namespace syntax = wire::syntax;
using wire::read_whole;

// ------------------------------------------------------------- records

constexpr std::array<std::string_view, 7> kBackendNames{"Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda", "Rocm"};
constexpr std::array<std::string_view, 3> kToggleNames{"Default", "Off", "On"};
constexpr std::array<std::string_view, 3> kTaskNames{"Transcribe", "Translate", "Instruct"};
constexpr std::array<std::string_view, 5> kTimestampNames{"None", "Auto", "Segment", "Word", "Token"};
// Used only for the text of the unknown-variant error. read_family compares the name with its own
// literal, so a further family needs a change in both places.
constexpr std::array<std::string_view, 1> kFamilyNames{"Whisper"};
// The position in this list is the index that read_message stores in `chosen`. The `kinds` table
// and both switches in read_request rely on it: "Run" is 2 in all of them. Reordering or inserting
// a name means changing all of these together.
constexpr std::array<std::string_view, 7> kRequestNames{"Hello",      "Load",         "Run",        "StreamBegin",
                                                        "StreamFeed", "StreamFinish", "StreamAbort"};
// Tied in the same way to the `kinds` table and the switches in read_response, where "StreamText"
// is 4.
constexpr std::array<std::string_view, 7> kResponseNames{"Hello",      "Loaded",      "Transcript", "StreamOk",
                                                         "StreamText", "StreamFinal", "Error"};

// Declares two locals: a lambda that reads the value into its member, and the FieldSpec that pairs
// it with the key. The lambda is a named variable so that it lives until the function returns,
// beyond the read_record call that uses it. It captures by reference, so the specs must not leave
// the function. As the macro expands to two statements, it cannot be the body of an `if` without
// braces.
#define VOC_FIELD_READER(name, key, required, expr) \
  auto name##_fn = [&] { return expr; };            \
  FieldSpec name{key, required, ValueReader(name##_fn)}

// No key is required, and the values go into optional members, so a setting that was not sent can
// be told from one sent with a value. `f32` is shared by the float settings and must stay in scope
// as long as the field lambdas that refer to it.
bool read_whisper(Parser& p, WhisperRunOptions& w) {
  auto f32 = [&](float& v) { return p.read_f32(v); };
  VOC_FIELD_READER(a, "initial_prompt", false, p.read_opt_string(w.initial_prompt));
  VOC_FIELD_READER(b, "condition_on_prev_tokens", false,
                   p.read_optional(w.condition_on_prev_tokens, [&](bool& v) { return p.read_bool(v); }));
  VOC_FIELD_READER(c, "temperature", false, p.read_optional(w.temperature, f32));
  VOC_FIELD_READER(d, "temperature_inc", false, p.read_optional(w.temperature_inc, f32));
  VOC_FIELD_READER(e, "compression_ratio_thold", false, p.read_optional(w.compression_ratio_thold, f32));
  VOC_FIELD_READER(f, "logprob_thold", false, p.read_optional(w.logprob_thold, f32));
  VOC_FIELD_READER(g, "no_speech_thold", false, p.read_optional(w.no_speech_thold, f32));
  VOC_FIELD_READER(h, "max_prev_context_tokens", false,
                   p.read_optional(w.max_prev_context_tokens, [&](std::int32_t& v) { return p.read_i32(v); }));
  VOC_FIELD_READER(i, "seed", false, p.read_optional(w.seed, [&](std::uint32_t& v) { return p.read_u32(v); }));
  VOC_FIELD_READER(j, "max_initial_timestamp", false, p.read_optional(w.max_initial_timestamp, f32));
  std::array fields{a, b, c, d, e, f, g, h, i, j};
  return p.read_record("WhisperRunOptions", fields, false);
}

// Reads {"Whisper":{...}}: the brace, the variant name, the colon, the record by read_whisper,
// then the closing brace. It follows the object branch of read_message, but with a single known
// variant and no bare-name form.
bool read_family(Parser& p, FamilyRunOptions& out) {
  // An object with the single member `Whisper`.
  const int c = p.peek();
  if (c != '{') return p.invalid_type_here("enum FamilyRunOptions");
  p.bump();
  if (p.peek() != '"') {
    // An empty object names no variant. The brace is consumed before failing, which moves the
    // position that the error reports past it.
    if (p.peek() == '}') {
      p.bump();
      return p.fail(wire::invalid_value(wire::unexpected_map, wire::expect_single_key_map));
    }
    p.bump();
    return p.fail(syntax::key_must_be_string);
  }
  std::string name;
  if (!p.parse_string(name)) return false;
  if (name != "Whisper") return p.fail(wire::unknown_variant(name, kFamilyNames));
  if (p.peek() != ':') {
    // Text that stops after the name gets its own error; any other character is consumed and
    // reported as a missing colon.
    if (p.peek() == -1) return p.fail(syntax::eof_object);
    p.bump();
    return p.fail(syntax::expected_colon);
  }
  p.bump();
  // Filled as a local and moved into `out` only after the closing brace, so a failure leaves the
  // caller's value as it was.
  WhisperRunOptions w;
  if (!read_whisper(p, w)) return false;
  const int end = p.peek();
  if (end == -1) return p.fail(syntax::eof_object);
  p.bump();
  // A second member is refused here: after {"Whisper":{} a comma is not the expected brace.
  if (end != '}') return p.fail(syntax::expected_brace);
  out.value = std::move(w);
  return true;
}

// No key is required, so the sender may leave out whatever it does not want to set. Such a member
// is not assigned here and keeps the value the caller's RunOptions started with.
bool read_run_options(Parser& p, RunOptions& o) {
  VOC_FIELD_READER(a, "task", false, p.read_enum(o.task, "Task", kTaskNames));
  VOC_FIELD_READER(b, "timestamps", false, p.read_enum(o.timestamps, "TimestampKind", kTimestampNames));
  VOC_FIELD_READER(c, "pnc", false, p.read_enum(o.pnc, "Toggle", kToggleNames));
  VOC_FIELD_READER(d, "itn", false, p.read_enum(o.itn, "Toggle", kToggleNames));
  VOC_FIELD_READER(e, "diarize", false, p.read_enum(o.diarize, "Toggle", kToggleNames));
  VOC_FIELD_READER(f, "language", false, p.read_opt_string(o.language));
  VOC_FIELD_READER(g, "target_language", false, p.read_opt_string(o.target_language));
  VOC_FIELD_READER(h, "keep_special_tags", false, p.read_bool(o.keep_special_tags));
  VOC_FIELD_READER(i, "spec_k_drafts", false, p.read_i32(o.spec_k_drafts));
  // The outer read_optional deals with an absent family; read_family sees only a value that is
  // present.
  VOC_FIELD_READER(j, "family", false,
                   p.read_optional(o.family, [&](FamilyRunOptions& v) { return read_family(p, v); }));
  VOC_FIELD_READER(k, "vocabulary", false, p.read_strings(o.vocabulary));
  VOC_FIELD_READER(l, "prompt", false, p.read_opt_string(o.prompt));
  VOC_FIELD_READER(m, "prefix", false, p.read_opt_string(o.prefix));
  std::array fields{a, b, c, d, e, f, g, h, i, j, k, l, m};
  return p.read_record("RunOptions", fields, false);
}

// Unlike the run options, every key is required, so a capability left out of the text is an error
// and is not taken for false or 0.
bool read_capabilities(Parser& p, Capabilities& o) {
  VOC_FIELD_READER(a, "native_sample_rate", true, p.read_i32(o.native_sample_rate));
  VOC_FIELD_READER(b, "languages", true, p.read_strings(o.languages));
  VOC_FIELD_READER(c, "translate_target_languages", true, p.read_strings(o.translate_target_languages));
  VOC_FIELD_READER(d, "max_timestamp_kind", true, p.read_enum(o.max_timestamp_kind, "TimestampKind", kTimestampNames));
  VOC_FIELD_READER(e, "supports_language_detect", true, p.read_bool(o.supports_language_detect));
  VOC_FIELD_READER(f, "supports_translate", true, p.read_bool(o.supports_translate));
  VOC_FIELD_READER(g, "supports_streaming", true, p.read_bool(o.supports_streaming));
  VOC_FIELD_READER(h, "supports_spec_decode", true, p.read_bool(o.supports_spec_decode));
  VOC_FIELD_READER(i, "max_audio_ms", true, p.read_i64(o.max_audio_ms));
  std::array fields{a, b, c, d, e, f, g, h, i};
  return p.read_record("Capabilities", fields, false);
}

bool read_loaded_info(Parser& p, LoadedInfo& o) {
  VOC_FIELD_READER(a, "arch", true, p.read_string(o.arch));
  VOC_FIELD_READER(b, "variant", true, p.read_string(o.variant));
  VOC_FIELD_READER(c, "backend", true, p.read_string(o.backend));
  VOC_FIELD_READER(d, "device", true, p.read_string(o.device));
  VOC_FIELD_READER(e, "device_memory_mb", true, p.read_u64(o.device_memory_mb));
  // The nested record is read by the same parser, so an error inside it is located within the
  // whole message and not relative to the capabilities object.
  VOC_FIELD_READER(f, "capabilities", true, read_capabilities(p, o.capabilities));
  VOC_FIELD_READER(g, "supports_vocabulary", true, p.read_bool(o.supports_vocabulary));
  VOC_FIELD_READER(h, "supports_long_form", true, p.read_bool(o.supports_long_form));
  VOC_FIELD_READER(i, "supports_context_prompt", true, p.read_bool(o.supports_context_prompt));
  VOC_FIELD_READER(j, "supports_initial_prompt", true, p.read_bool(o.supports_initial_prompt));
  std::array fields{a, b, c, d, e, f, g, h, i, j};
  return p.read_record("LoadedInfo", fields, false);
}

// The final `true` sets list elements apart from the other records: they may also come as an array
// of values. Values in an array have no keys, so the order in `fields` is then what assigns them:
// the first goes to t0_ms, the second to t1_ms. Reordering the entries would change the meaning of
// such input.
bool read_segment(Parser& p, Segment& o) {
  VOC_FIELD_READER(a, "t0_ms", false, p.read_i64(o.t0_ms));
  VOC_FIELD_READER(b, "t1_ms", false, p.read_i64(o.t1_ms));
  VOC_FIELD_READER(c, "first_word", false, p.read_i32(o.first_word));
  VOC_FIELD_READER(d, "n_words", false, p.read_i32(o.n_words));
  VOC_FIELD_READER(e, "first_token", false, p.read_i32(o.first_token));
  VOC_FIELD_READER(f, "n_tokens", false, p.read_i32(o.n_tokens));
  VOC_FIELD_READER(g, "text", false, p.read_string(o.text));
  VOC_FIELD_READER(h, "speaker_id", false, p.read_i32(o.speaker_id));
  std::array fields{a, b, c, d, e, f, g, h};
  return p.read_record("Segment", fields, true);
}

// Positional input is allowed here as well, so the entries must keep the order t0_ms, t1_ms,
// speaker_id, p.
bool read_speaker_segment(Parser& p, SpeakerSegment& o) {
  VOC_FIELD_READER(a, "t0_ms", false, p.read_i64(o.t0_ms));
  VOC_FIELD_READER(b, "t1_ms", false, p.read_i64(o.t1_ms));
  VOC_FIELD_READER(c, "speaker_id", false, p.read_i32(o.speaker_id));
  VOC_FIELD_READER(d, "p", false, p.read_f32(o.p, true));
  std::array fields{a, b, c, d};
  return p.read_record("SpeakerSegment", fields, true);
}

bool read_word(Parser& p, Word& o) {
  VOC_FIELD_READER(a, "t0_ms", false, p.read_i64(o.t0_ms));
  VOC_FIELD_READER(b, "t1_ms", false, p.read_i64(o.t1_ms));
  VOC_FIELD_READER(c, "seg_index", false, p.read_i32(o.seg_index));
  VOC_FIELD_READER(d, "first_token", false, p.read_i32(o.first_token));
  VOC_FIELD_READER(e, "n_tokens", false, p.read_i32(o.n_tokens));
  VOC_FIELD_READER(f, "text", false, p.read_string(o.text));
  std::array fields{a, b, c, d, e, f};
  return p.read_record("Word", fields, true);
}

// In the positional form the id comes first and the times third and fourth, unlike in Segment and
// Word, where the times lead.
bool read_token(Parser& p, Token& o) {
  VOC_FIELD_READER(a, "id", false, p.read_i32(o.id));
  VOC_FIELD_READER(b, "p", false, p.read_f32(o.p, true));
  VOC_FIELD_READER(c, "t0_ms", false, p.read_i64(o.t0_ms));
  VOC_FIELD_READER(d, "t1_ms", false, p.read_i64(o.t1_ms));
  VOC_FIELD_READER(e, "seg_index", false, p.read_i32(o.seg_index));
  VOC_FIELD_READER(f, "word_index", false, p.read_i32(o.word_index));
  VOC_FIELD_READER(g, "text", false, p.read_string(o.text));
  std::array fields{a, b, c, d, e, f, g};
  return p.read_record("Token", fields, true);
}

bool read_timings(Parser& p, Timings& o) {
  VOC_FIELD_READER(a, "load_ms", false, p.read_f32(o.load_ms));
  VOC_FIELD_READER(b, "mel_ms", false, p.read_f32(o.mel_ms));
  VOC_FIELD_READER(c, "encode_ms", false, p.read_f32(o.encode_ms));
  VOC_FIELD_READER(d, "decode_ms", false, p.read_f32(o.decode_ms));
  std::array fields{a, b, c, d};
  return p.read_record("Timings", fields, false);
}

// The top level for a result: each list gets a lambda that reads one element with the matching
// record reader, on the same parser. An element that fails makes its list fail, and with it the
// whole transcript. No key is required at this level.
bool read_transcript(Parser& p, Transcript& o) {
  VOC_FIELD_READER(a, "text", false, p.read_string(o.text));
  VOC_FIELD_READER(b, "raw_text", false, p.read_string(o.raw_text));
  VOC_FIELD_READER(c, "language", false, p.read_opt_string(o.language));
  VOC_FIELD_READER(d, "timestamp_kind", false, p.read_enum(o.timestamp_kind, "TimestampKind", kTimestampNames));
  VOC_FIELD_READER(e, "segments", false, p.read_list(o.segments, [&](Segment& v) { return read_segment(p, v); }));
  VOC_FIELD_READER(f, "speaker_segments", false,
                   p.read_list(o.speaker_segments, [&](SpeakerSegment& v) { return read_speaker_segment(p, v); }));
  VOC_FIELD_READER(g, "words", false, p.read_list(o.words, [&](Word& v) { return read_word(p, v); }));
  VOC_FIELD_READER(h, "tokens", false, p.read_list(o.tokens, [&](Token& v) { return read_token(p, v); }));
  VOC_FIELD_READER(i, "timings", false, read_timings(p, o.timings));
  std::array fields{a, b, c, d, e, f, g, h, i};
  return p.read_record("Transcript", fields, false);
}

// The one record here that both requires all its keys and may be given as an array of values.
bool read_compute_device(Parser& p, ComputeDevice& o) {
  VOC_FIELD_READER(a, "key", true, p.read_string(o.key));
  VOC_FIELD_READER(b, "description", true, p.read_string(o.description));
  VOC_FIELD_READER(c, "kind", true, p.read_string(o.kind));
  VOC_FIELD_READER(d, "is_gpu", true, p.read_bool(o.is_gpu));
  VOC_FIELD_READER(e, "memory_mb", true, p.read_f64(o.memory_mb));
  std::array fields{a, b, c, d, e};
  return p.read_record("ComputeDevice", fields, true);
}

// The path is read into a plain string and converted only once the whole record has been accepted.
// `backend` and `device` are written as they are read, so after a failure `o` may be partly filled
// and must not be used.
bool read_load(Parser& p, request::Load& o) {
  std::string path;
  VOC_FIELD_READER(a, "path", true, p.read_string(path));
  VOC_FIELD_READER(b, "backend", true, p.read_enum(o.backend, "Backend", kBackendNames));
  VOC_FIELD_READER(c, "device", false, p.read_opt_string(o.device));
  std::array fields{a, b, c};
  if (!p.read_record("Load", fields, false)) return false;
  o.path = std::filesystem::path(path);
  return true;
}

bool read_stream_text(Parser& p, response::StreamText& o) {
  VOC_FIELD_READER(a, "committed", true, p.read_string(o.committed));
  VOC_FIELD_READER(b, "tentative", true, p.read_string(o.tentative));
  std::array fields{a, b};
  return p.read_record("StreamText", fields, false);
}

// Run and StreamBegin carry the same payload, an object with the one member `options`; `variant`
// gives read_record the name to use. The smallest complete request is therefore
// {"Run":{"options":{}}}: `options` itself is required, though nothing inside it is.
bool read_options_payload(Parser& p, std::string_view variant, RunOptions& o) {
  VOC_FIELD_READER(a, "options", true, read_run_options(p, o));
  std::array fields{a};
  return p.read_record(variant, fields, false);
}

#undef VOC_FIELD_READER

// Unit has no payload, Struct has an object with the variant's own named members, and Newtype has
// one complete value, such as the string of Error. Struct and Newtype are both read by
// `read_payload`; they differ only in the error given when the name comes without a payload.
enum class PayloadKind { Unit, Struct, Newtype };

// A message: a bare variant name, or a one-member object named after the
// variant. `read_payload(index)` reads the payload of variant `index`.
template <std::size_t N, class F>
bool read_message(Parser& p, std::string_view type_name, const std::array<std::string_view, N>& names,
                  const std::array<PayloadKind, N>& kinds, std::size_t& chosen, F&& read_payload) {
  const int c = p.peek();
  // Looks the name up and stores its position in `chosen`, or fails with the list of accepted
  // names. `chosen` is already set when a later step fails, so callers may use it only after
  // read_message has returned true.
  auto find = [&](const std::string& name) -> bool {
    for (std::size_t k = 0; k < N; ++k) {
      if (names[k] == name) {
        chosen = k;
        return true;
      }
    }
    return p.fail(wire::unknown_variant(name, names));
  };
  if (c == -1) return p.fail(syntax::eof_value);
  if (c == '"') {
    std::string name;
    if (!p.parse_string(name)) return false;
    if (!find(name)) return false;
    // The bare form is complete only for a variant without payload: "Hello" is accepted, while
    // "Run" names a known variant but fails because its options are missing.
    switch (kinds[chosen]) {
      case PayloadKind::Unit: return true;
      case PayloadKind::Struct: return p.fail(wire::invalid_type("unit variant", "struct variant"));
      case PayloadKind::Newtype: return p.fail(wire::invalid_type("unit variant", "newtype variant"));
    }
    // Not reached, as each enumerator returns in the switch; it gives the function a value on
    // every path.
    return false;
  }
  if (c != '{') return p.invalid_type_here(std::format("enum {}", type_name));
  p.bump();
  const int k = p.peek();
  if (k == -1) return p.fail(syntax::eof_object);
  if (k == '}') {
    p.bump();
    return p.fail(wire::invalid_value(wire::unexpected_map, wire::expect_single_key_map));
  }
  if (k != '"') {
    p.bump();
    return p.fail(syntax::key_must_be_string);
  }
  std::string name;
  if (!p.parse_string(name)) return false;
  if (!find(name)) return false;
  const int colon = p.peek();
  if (colon == -1) return p.fail(syntax::eof_object);
  if (colon != ':') {
    p.bump();
    return p.fail(syntax::expected_colon);
  }
  p.bump();
  // A variant without payload may also be written as an object, but then only with null:
  // {"Hello":null} is the same message as "Hello". Looking at the first letter beforehand makes
  // any value that does not start with n a type error and not a misspelt literal.
  if (kinds[chosen] == PayloadKind::Unit) {
    if (p.peek() != 'n') return p.invalid_type_here(wire::expect_unit);
    if (!p.parse_literal("null")) return false;
  } else if (!read_payload(chosen)) {
    return false;
  }
  // Exactly one member is allowed, so anything but the closing brace fails here, a comma before a
  // second member included.
  const int end = p.peek();
  if (end == -1) return p.fail(syntax::eof_object);
  p.bump();
  if (end != '}') return p.fail(syntax::expected_brace);
  return true;
}


// T cannot be deduced and has to be named by the caller; `element` is a record reader taking the
// parser and the T to fill. The list is read as the whole text, not as a part of a larger value.
template <class T, class F>
ReadResult<std::vector<T>> read_array_of(std::string_view json, F&& element) {
  return read_whole<std::vector<T>>(json, [&](Parser& p, std::vector<T>& out) {
    return p.read_list(out, [&](T& v) { return element(p, v); });
  });
}

}  // namespace

ReadResult<Request> read_request(std::string_view json) {
  using K = PayloadKind;
  // Parallel to kRequestNames: Load, Run and StreamBegin at 1 to 3 have payloads, the others are
  // units. An entry has to agree with the `payload` switch below, which has a reader for just
  // those three.
  static constexpr std::array<K, 7> kinds{K::Unit, K::Struct, K::Struct, K::Struct, K::Unit, K::Unit, K::Unit};
  return read_whole<Request>(json, [&](Parser& p, Request& out) {
    std::size_t chosen = 0;
    // These locals carry the payload from the `payload` lambda, which fills them during
    // read_message, to the second switch, which moves them into `out`. Only the one that belongs
    // to `chosen` has been filled.
    request::Load load;
    RunOptions options;
    auto payload = [&](std::size_t index) {
      switch (index) {
        case 1: return read_load(p, load);
        case 2: return read_options_payload(p, "Run", options);
        case 3: return read_options_payload(p, "StreamBegin", options);
        // Units do not get here, since read_message handles them without calling `payload`.
        default: return true;
      }
    };
    if (!read_message(p, "Request", kRequestNames, kinds, chosen, payload)) return false;
    // Runs only after the closing brace was accepted, so `out` is not touched by a message that
    // fails part-way. `default` stands for index 6, StreamAbort.
    switch (chosen) {
      case 0: out = request::Hello{}; break;
      case 1: out = std::move(load); break;
      case 2: out = request::Run{std::move(options)}; break;
      case 3: out = request::StreamBegin{std::move(options)}; break;
      case 4: out = request::StreamFeed{}; break;
      case 5: out = request::StreamFinish{}; break;
      default: out = request::StreamAbort{}; break;
    }
    return true;
  });
}

ReadResult<Response> read_response(std::string_view json) {
  using K = PayloadKind;
  // Parallel to kResponseNames. StreamText is the only Struct; Loaded, Transcript, StreamFinal and
  // Error are Newtypes, whose value follows the name directly, as in {"Error":"some text"}.
  static constexpr std::array<K, 7> kinds{K::Unit, K::Newtype, K::Newtype, K::Unit, K::Struct, K::Newtype, K::Newtype};
  return read_whole<Response>(json, [&](Parser& p, Response& out) {
    std::size_t chosen = 0;
    LoadedInfo info;
    // Serves both Transcript and StreamFinal. One message holds one variant, so the two never
    // compete for it; the switch on `chosen` decides which response it becomes.
    Transcript transcript;
    response::StreamText text;
    std::string message;
    auto payload = [&](std::size_t index) {
      switch (index) {
        case 1: return read_loaded_info(p, info);
        case 2: return read_transcript(p, transcript);
        case 4: return read_stream_text(p, text);
        case 5: return read_transcript(p, transcript);
        case 6: return p.read_string(message);
        default: return true;
      }
    };
    if (!read_message(p, "Response", kResponseNames, kinds, chosen, payload)) return false;
    switch (chosen) {
      case 0: out = response::Hello{}; break;
      case 1: out = response::Loaded{std::move(info)}; break;
      case 2: out = response::Transcript{std::move(transcript)}; break;
      case 3: out = response::StreamOk{}; break;
      // StreamText is itself the response type, so it is moved in as it is, whereas the info,
      // transcript and message are wrapped in theirs.
      case 4: out = std::move(text); break;
      case 5: out = response::StreamFinal{std::move(transcript)}; break;
      default: out = response::Error{std::move(message)}; break;
    }
    return true;
  });
}

// read_segment already has the shape read_whole calls, parser first and then the value to fill, so
// it is passed without a lambda; the same goes for the other element readers below.
ReadResult<Segment> deserialize_segment(std::string_view json) { return read_whole<Segment>(json, read_segment); }
ReadResult<SpeakerSegment> deserialize_speaker_segment(std::string_view json) {
  return read_whole<SpeakerSegment>(json, read_speaker_segment);
}
ReadResult<Word> deserialize_word(std::string_view json) { return read_whole<Word>(json, read_word); }
ReadResult<Token> deserialize_token(std::string_view json) { return read_whole<Token>(json, read_token); }
ReadResult<ComputeDevice> deserialize_compute_device(std::string_view json) {
  return read_whole<ComputeDevice>(json, read_compute_device);
}

ReadResult<std::vector<Segment>> read_segment_array(std::string_view json) {
  return read_array_of<Segment>(json, read_segment);
}
ReadResult<std::vector<SpeakerSegment>> read_speaker_segment_array(std::string_view json) {
  return read_array_of<SpeakerSegment>(json, read_speaker_segment);
}
ReadResult<std::vector<Word>> read_word_array(std::string_view json) { return read_array_of<Word>(json, read_word); }
ReadResult<std::vector<Token>> read_token_array(std::string_view json) {
  return read_array_of<Token>(json, read_token);
}
ReadResult<std::vector<ComputeDevice>> read_compute_device_array(std::string_view json) {
  return read_array_of<ComputeDevice>(json, read_compute_device);
}
// Forwards unchanged, so a change to the ComputeDevice record affects the output of listing
// workers as well.
ReadResult<std::vector<ComputeDevice>> read_device_list(std::string_view json) {
  return read_compute_device_array(json);
}

// The lambda is needed because read_transcript names two functions, this one and the parser-based
// one above; the bare name would be ambiguous as an argument. The call with two arguments selects
// the parser-based one, so it does not recurse.
ReadResult<Transcript> read_transcript(std::string_view json) {
  return read_whole<Transcript>(json, [](Parser& p, Transcript& t) { return read_transcript(p, t); });
}
// Wrapped in a lambda for the same reason: read_run_options is overloaded too.
ReadResult<RunOptions> read_run_options(std::string_view json) {
  return read_whole<RunOptions>(json, [](Parser& p, RunOptions& o) { return read_run_options(p, o); });
}

}  // namespace vocarin::protocol
