// The compact writer of the engine messages. Numbers and strings go through
// the application's JSON helpers so that both write them alike.
#include "engine/protocol/json.hpp"
#include "lib/base/wire/utf8.hpp"

#include "lib/base/wire/json.hpp"
#include "lib/base/wire/record.hpp"

#include <charconv>
#include <cmath>
#include <format>
#include <type_traits>

namespace vocarin::protocol {

namespace {

// Wraps the text in a temporary JSON value and dumps it, so the quotes and escapes come from the
// helper. Free text such as transcripts, paths and error messages has to go through here. put_key
// and put_enum do no escaping.
void put_string(std::string& out, std::string_view text) { out += wire::dump(wire::Json(std::string(text))); }

// Writes the comma that separates this member from the one before it, then the quoted key and
// colon: put_key(out, "p") appends ,"p": while first=true leaves the comma out. Pass true right
// after an opening brace. The key is copied unescaped, so it must hold no quotes, backslashes or
// control characters.
void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

template <class I>
void put_int(std::string& out, I value) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters,
  // so to_chars cannot run out of room and its error code is dropped.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  // to_chars writes no terminating zero, so the text is appended by its range.
  out.append(buf, end);
}

void put_f32(std::string& out, float value) { out += wire::f32_text(value); }

void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// An absent value becomes null, so the caller can write the key unconditionally and every object
// keeps the same set of keys. put is called as put(out, value) and must write one complete JSON
// value.
template <class T, class F>
void put_optional(std::string& out, const std::optional<T>& value, F&& put) {
  if (value)
    put(out, *value);
  else
    out += "null";
}

// Absent gives null, while a present but empty string still goes through put_string, so the two
// remain distinct in the message.
void put_opt_string(std::string& out, const std::optional<std::string>& value) {
  put_optional(out, value, [](std::string& o, const std::string& s) { put_string(o, s); });
}

void put_strings(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The comma goes before each element but the first, so an empty vector gives [] and no comma
    // trails.
    if (i) out += ',';
    put_string(out, values[i]);
  }
  out += ']';
}

// Same bracket and comma scheme as put_strings, with the element writer passed in. That writer
// must emit exactly one JSON value and no separator of its own.
template <class T, class F>
void put_list(std::string& out, const std::vector<T>& values, F&& put) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    put(out, values[i]);
  }
  out += ']';
}

// The type E picks the enum_name overload. Those names are fixed plain words, which is why they
// are quoted directly instead of going through put_string.
template <class E>
void put_enum(std::string& out, E value) {
  out += '"';
  out += enum_name(value);
  out += '"';
}

// Writes all ten keys whatever is set, so a default WhisperRunOptions gives an object of nulls. It
// writes only the inner object; put_run_options adds the "Whisper" tag around it.
void put_whisper(std::string& out, const WhisperRunOptions& w) {
  auto f32 = [](std::string& o, float v) { put_f32(o, v); };
  out += '{';
  put_key(out, "initial_prompt", true);
  put_opt_string(out, w.initial_prompt);
  put_key(out, "condition_on_prev_tokens");
  put_optional(out, w.condition_on_prev_tokens, [](std::string& o, bool v) { put_bool(o, v); });
  put_key(out, "temperature");
  put_optional(out, w.temperature, f32);
  put_key(out, "temperature_inc");
  put_optional(out, w.temperature_inc, f32);
  put_key(out, "compression_ratio_thold");
  put_optional(out, w.compression_ratio_thold, f32);
  put_key(out, "logprob_thold");
  put_optional(out, w.logprob_thold, f32);
  put_key(out, "no_speech_thold");
  put_optional(out, w.no_speech_thold, f32);
  put_key(out, "max_prev_context_tokens");
  put_optional(out, w.max_prev_context_tokens, [](std::string& o, std::int32_t v) { put_int(o, v); });
  put_key(out, "seed");
  // The parameter stays unsigned so that a seed of 4294967295 is written as that number; passed
  // through int32_t it would come out as -1.
  put_optional(out, w.seed, [](std::string& o, std::uint32_t v) { put_int(o, v); });
  put_key(out, "max_initial_timestamp");
  put_optional(out, w.max_initial_timestamp, f32);
  out += '}';
}

// Writes one object with its braces, used by the Run and StreamBegin requests and by
// write_run_options. Two comma styles meet here: the enum helper writes none, put_key writes its
// own.
void put_run_options(std::string& out, const RunOptions& o) {
  out += '{';
  serialize_app_enum_compact(out, "task", o.task);
  // serialize_app_enum_compact treats its key as the first one, so each enum member after the
  // opening one needs this comma by hand. None follows "diarize", because the put_key for
  // "language" brings it.
  out += ',';
  serialize_app_enum_compact(out, "timestamps", o.timestamps);
  out += ',';
  serialize_app_enum_compact(out, "pnc", o.pnc);
  out += ',';
  serialize_app_enum_compact(out, "itn", o.itn);
  out += ',';
  serialize_app_enum_compact(out, "diarize", o.diarize);
  put_key(out, "language");
  put_opt_string(out, o.language);
  put_key(out, "target_language");
  put_opt_string(out, o.target_language);
  put_key(out, "keep_special_tags");
  put_bool(out, o.keep_special_tags);
  put_key(out, "spec_k_drafts");
  put_int(out, o.spec_k_drafts);
  put_key(out, "family");
  // A set family is written as an object with one key naming the alternative, {"Whisper":{...}},
  // and an unset one as null.
  if (o.family) {
    std::visit(
        [&](const auto& family) {
          // There is no else branch, so an alternative added to FamilyRunOptions needs its own
          // case here; otherwise nothing would follow the "family" key and the JSON would be
          // malformed.
          if constexpr (std::is_same_v<std::decay_t<decltype(family)>, WhisperRunOptions>) {
            out += "{\"Whisper\":";
            put_whisper(out, family);
            out += '}';
          }
        },
        o.family->value);
  } else {
    out += "null";
  }
  put_key(out, "vocabulary");
  put_strings(out, o.vocabulary);
  put_key(out, "prompt");
  put_opt_string(out, o.prompt);
  put_key(out, "prefix");
  put_opt_string(out, o.prefix);
  out += '}';
}

// No member is optional, so a default Segment still gives all eight keys. The signature matches
// what put_list expects, as it does for the speaker segment, word and token writers.
void put_segment(std::string& out, const Segment& s) {
  out += '{';
  put_key(out, "t0_ms", true);
  put_int(out, s.t0_ms);
  put_key(out, "t1_ms");
  put_int(out, s.t1_ms);
  put_key(out, "first_word");
  put_int(out, s.first_word);
  put_key(out, "n_words");
  put_int(out, s.n_words);
  put_key(out, "first_token");
  put_int(out, s.first_token);
  put_key(out, "n_tokens");
  put_int(out, s.n_tokens);
  put_key(out, "text");
  put_string(out, s.text);
  put_key(out, "speaker_id");
  put_int(out, s.speaker_id);
  out += '}';
}

void put_speaker_segment(std::string& out, const SpeakerSegment& s) {
  out += '{';
  put_key(out, "t0_ms", true);
  put_int(out, s.t0_ms);
  put_key(out, "t1_ms");
  put_int(out, s.t1_ms);
  put_key(out, "speaker_id");
  put_int(out, s.speaker_id);
  put_key(out, "p");
  // p is NaN (kNoProbability) until someone sets it, and it is handed to f32_text without a check
  // here. The same holds for the p of a token.
  put_f32(out, s.p);
  out += '}';
}

void put_word(std::string& out, const Word& w) {
  out += '{';
  put_key(out, "t0_ms", true);
  put_int(out, w.t0_ms);
  put_key(out, "t1_ms");
  put_int(out, w.t1_ms);
  put_key(out, "seg_index");
  put_int(out, w.seg_index);
  put_key(out, "first_token");
  put_int(out, w.first_token);
  put_key(out, "n_tokens");
  put_int(out, w.n_tokens);
  put_key(out, "text");
  put_string(out, w.text);
  out += '}';
}

void put_token(std::string& out, const Token& t) {
  out += '{';
  put_key(out, "id", true);
  put_int(out, t.id);
  put_key(out, "p");
  put_f32(out, t.p);
  put_key(out, "t0_ms");
  put_int(out, t.t0_ms);
  put_key(out, "t1_ms");
  put_int(out, t.t1_ms);
  put_key(out, "seg_index");
  put_int(out, t.seg_index);
  put_key(out, "word_index");
  put_int(out, t.word_index);
  put_key(out, "text");
  put_string(out, t.text);
  out += '}';
}

// Produces the bare transcript object without a message tag, so the Transcript and StreamFinal
// responses and write_transcript can share it. Empty lists are written as [], not left out.
void put_transcript(std::string& out, const Transcript& t) {
  out += '{';
  put_key(out, "text", true);
  put_string(out, t.text);
  put_key(out, "raw_text");
  put_string(out, t.raw_text);
  put_key(out, "language");
  put_opt_string(out, t.language);
  out += ',';
  serialize_app_enum_compact(out, "timestamp_kind", t.timestamp_kind);
  put_key(out, "segments");
  put_list(out, t.segments, put_segment);
  put_key(out, "speaker_segments");
  put_list(out, t.speaker_segments, put_speaker_segment);
  put_key(out, "words");
  put_list(out, t.words, put_word);
  put_key(out, "tokens");
  put_list(out, t.tokens, put_token);
  put_key(out, "timings");
  // The timings are nested inline, so the first key after this brace passes true again to avoid a
  // comma straight after it.
  out += '{';
  put_key(out, "load_ms", true);
  put_f32(out, t.timings.load_ms);
  put_key(out, "mel_ms");
  put_f32(out, t.timings.mel_ms);
  put_key(out, "encode_ms");
  put_f32(out, t.timings.encode_ms);
  put_key(out, "decode_ms");
  put_f32(out, t.timings.decode_ms);
  // Closes the timings object, then the transcript.
  out += "}}";
}

void put_loaded_info(std::string& out, const LoadedInfo& i) {
  out += '{';
  put_key(out, "arch", true);
  put_string(out, i.arch);
  put_key(out, "variant");
  put_string(out, i.variant);
  put_key(out, "backend");
  put_string(out, i.backend);
  put_key(out, "device");
  put_string(out, i.device);
  put_key(out, "device_memory_mb");
  put_int(out, i.device_memory_mb);
  put_key(out, "capabilities");
  // serialize_capabilities writes its own braces, so it can directly follow the key.
  serialize_capabilities(out, i.capabilities);
  put_key(out, "supports_vocabulary");
  put_bool(out, i.supports_vocabulary);
  put_key(out, "supports_long_form");
  put_bool(out, i.supports_long_form);
  put_key(out, "supports_context_prompt");
  put_bool(out, i.supports_context_prompt);
  put_key(out, "supports_initial_prompt");
  put_bool(out, i.supports_initial_prompt);
  out += '}';
}

}  // namespace

// These names are the text that goes into the messages, so changing one changes the protocol. The
// switch has no default case, which lets a compiler warn when a new enumerator is not handled.
std::string_view enum_name(Backend value) {
  switch (value) {
    case Backend::Auto: return "Auto";
    case Backend::Cpu: return "Cpu";
    case Backend::CpuAccel: return "CpuAccel";
    case Backend::Metal: return "Metal";
    case Backend::Vulkan: return "Vulkan";
    case Backend::Cuda: return "Cuda";
    case Backend::Rocm: return "Rocm";
  }
  // Reached only by a value outside the enumerators, such as static_cast<Backend>(9), which is
  // written as "Auto".
  return "Auto";
}

std::string_view enum_name(Toggle value) {
  switch (value) {
    case Toggle::Default: return "Default";
    case Toggle::Off: return "Off";
    case Toggle::On: return "On";
  }
  return "Default";
}

std::string_view enum_name(Task value) {
  switch (value) {
    case Task::Transcribe: return "Transcribe";
    case Task::Translate: return "Translate";
    case Task::Instruct: return "Instruct";
  }
  return "Transcribe";
}

std::string_view enum_name(TimestampKind value) {
  switch (value) {
    case TimestampKind::None: return "None";
    case TimestampKind::Auto: return "Auto";
    case TimestampKind::Segment: return "Segment";
    case TimestampKind::Word: return "Word";
    case TimestampKind::Token: return "Token";
  }
  // The fallback here is None, although RunOptions and Transcript start out with Auto.
  return "None";
}

// Appends a bare member such as "backend":"Auto", with neither braces nor a leading comma. The
// caller must write the comma unless the member comes first in its object. The three overloads
// below follow the same rule.
void serialize_app_enum_compact(std::string& out, std::string_view key, Backend value) {
  put_key(out, key, true);
  put_enum(out, value);
}
void serialize_app_enum_compact(std::string& out, std::string_view key, Toggle value) {
  put_key(out, key, true);
  put_enum(out, value);
}
void serialize_app_enum_compact(std::string& out, std::string_view key, Task value) {
  put_key(out, key, true);
  put_enum(out, value);
}
void serialize_app_enum_compact(std::string& out, std::string_view key, TimestampKind value) {
  put_key(out, key, true);
  put_enum(out, value);
}

// Writes a complete object with braces but no key, so it can serve as the value of a member.
void serialize_capabilities(std::string& out, const Capabilities& c) {
  out += '{';
  put_key(out, "native_sample_rate", true);
  put_int(out, c.native_sample_rate);
  put_key(out, "languages");
  put_strings(out, c.languages);
  put_key(out, "translate_target_languages");
  put_strings(out, c.translate_target_languages);
  out += ',';
  serialize_app_enum_compact(out, "max_timestamp_kind", c.max_timestamp_kind);
  put_key(out, "supports_language_detect");
  put_bool(out, c.supports_language_detect);
  put_key(out, "supports_translate");
  put_bool(out, c.supports_translate);
  put_key(out, "supports_streaming");
  put_bool(out, c.supports_streaming);
  put_key(out, "supports_spec_decode");
  put_bool(out, c.supports_spec_decode);
  put_key(out, "max_audio_ms");
  put_int(out, c.max_audio_ms);
  out += '}';
}

// Appends to out without clearing it. Messages without fields become a bare JSON string, such as
// "Hello"; those with fields become an object with one key, such as {"Load":{...}}. Only Load can
// fail.
std::expected<void, std::string> write_request_to(std::string& out, const Request& request) {
  return std::visit(
      [&](const auto& r) -> std::expected<void, std::string> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Hello>) {
          out += "\"Hello\"";
        } else if constexpr (std::is_same_v<R, request::Load>) {
          // Binding native() to a std::string works where paths are made of char, as on POSIX
          // systems.
          const std::string& native = r.path.native();
          // Checked before anything is appended, so a refused path leaves out as it was, with no
          // half-written message.
          if (!utf8_valid(native)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
          out += "{\"Load\":{";
          put_key(out, "path", true);
          put_string(out, native);
          out += ',';
          serialize_app_enum_compact(out, "backend", r.backend);
          put_key(out, "device");
          put_opt_string(out, r.device);
          out += "}}";
        } else if constexpr (std::is_same_v<R, request::Run>) {
          out += "{\"Run\":{\"options\":";
          put_run_options(out, r.options);
          // The first brace closes the Run body, the second the object that holds the tag.
          out += "}}";
        } else if constexpr (std::is_same_v<R, request::StreamBegin>) {
          out += "{\"StreamBegin\":{\"options\":";
          put_run_options(out, r.options);
          out += "}}";
        } else if constexpr (std::is_same_v<R, request::StreamFeed>) {
          out += "\"StreamFeed\"";
        } else if constexpr (std::is_same_v<R, request::StreamFinish>) {
          out += "\"StreamFinish\"";
        } else {
          // An alternative added to Request without a branch stops the build here instead of being
          // sent as "StreamAbort".
          static_assert(std::is_same_v<R, request::StreamAbort>);
          out += "\"StreamAbort\"";
        }
        return {};
      },
      request);
}

std::expected<std::string, std::string> write_request(const Request& request) {
  std::string out;
  // Only a starting capacity that saves early reallocations; longer messages grow the string as
  // usual.
  out.reserve(128);
  if (auto r = write_request_to(out, request); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Uses the same tagging as write_request_to, but no branch can fail, so it returns nothing.
void write_response_to(std::string& out, const Response& response) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, response::Hello>) {
          out += "\"Hello\"";
        } else if constexpr (std::is_same_v<R, response::Loaded>) {
          out += "{\"Loaded\":";
          put_loaded_info(out, r.info);
          out += '}';
        } else if constexpr (std::is_same_v<R, response::Transcript>) {
          out += "{\"Transcript\":";
          put_transcript(out, r.transcript);
          out += '}';
        } else if constexpr (std::is_same_v<R, response::StreamOk>) {
          out += "\"StreamOk\"";
        } else if constexpr (std::is_same_v<R, response::StreamText>) {
          out += "{\"StreamText\":{";
          put_key(out, "committed", true);
          put_string(out, r.committed);
          put_key(out, "tentative");
          put_string(out, r.tentative);
          out += "}}";
        } else if constexpr (std::is_same_v<R, response::StreamFinal>) {
          // The body has the same form as that of a Transcript response; only the tag tells the
          // two apart.
          out += "{\"StreamFinal\":";
          put_transcript(out, r.transcript);
          out += '}';
        } else {
          static_assert(std::is_same_v<R, response::Error>);
          // The message is the tagged value itself, not a member of an inner object: Error{"x"}
          // gives {"Error":"x"}.
          out += "{\"Error\":";
          put_string(out, r.message);
          out += '}';
        }
      },
      response);
}

std::string write_response(const Response& response) {
  std::string out;
  out.reserve(128);
  write_response_to(out, response);
  return out;
}

std::string write_transcript(const Transcript& transcript) {
  std::string out;
  put_transcript(out, transcript);
  return out;
}

std::string write_run_options(const RunOptions& options) {
  std::string out;
  put_run_options(out, options);
  return out;
}

// Each device is written by wire::write, and only the brackets and commas are added here. An empty
// span gives [].
std::string write_device_list(std::span<const ComputeDevice> devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i) out += ',';
    out += wire::write(devices[i]);
  }
  out += ']';
  return out;
}

}  // namespace vocarin::protocol
