// The one-line diagnostic form of messages and records, used in error texts
// such as "unexpected worker response: {}".
#include "engine/protocol/json.hpp"

#include <format>
#include <type_traits>

namespace vocarin::protocol {

namespace {

// Appends to one string. Each value() overload writes one kind of value and calls the others for
// what is nested inside it, down to plain strings and numbers. Inside a class the bodies see all
// members, so the order of the overloads does not matter.
class Out {
 public:
  std::string text;

  // Writes the string in double quotes on a single line: a"b becomes "a\"b", and a line break
  // becomes the two characters \n.
  void quoted(std::string_view s) {
    text += '"';
    // Read as unsigned, so the bytes of UTF-8 letters, 0x80 and up, are not negative and do not
    // fall into the control character branch; they are copied as they are.
    for (unsigned char c : s) {
      switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
          if (c < 0x20)
            text += std::format("\\u{{{:x}}}", static_cast<unsigned>(c));
          else
            text += static_cast<char>(c);
      }
    }
    text += '"';
  }
  void value(const std::string& s) { quoted(s); }
  // bool is an integral type too, but on an equal match a plain function wins over the template
  // below, so flags print as words.
  void value(bool b) { text += b ? "true" : "false"; }
  // Kept apart from double so the shortest text for the float is used: 0.1f prints as 0.1, while
  // the same value widened to double would print as 0.10000000149011612.
  void value(float f) { text += std::format("{}", f); }
  void value(double f) { text += std::format("{}", f); }
  template <class I>
    requires std::is_integral_v<I>
  void value(I i) {
    text += std::format("{}", i);
  }
  // Enums print their bare name without quotes, which tells them apart from strings.
  template <class E>
    requires std::is_enum_v<E>
  void value(E e) {
    text += enum_name(e);
  }
  // An absent value and an empty one stay distinct: None against Some(""). The inner value follows
  // its own overload, so a string keeps its quotes, as in Some("ru").
  template <class T>
  void value(const std::optional<T>& o) {
    if (!o) {
      text += "None";
      return;
    }
    text += "Some(";
    value(*o);
    text += ')';
  }
  // Two numbers give [1, 2] and an empty list gives [].
  template <class T>
  void value(const std::vector<T>& list) {
    text += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) text += ", ";
      value(list[i]);
    }
    text += ']';
  }
  // Keys and values alternate and print in the order given here. A new field of the struct does
  // not show up by itself; it must be added as another pair. A key left without its value does not
  // compile.
  void value(const WhisperRunOptions& w) {
    record("WhisperRunOptions", "initial_prompt", w.initial_prompt, "condition_on_prev_tokens",
           w.condition_on_prev_tokens, "temperature", w.temperature, "temperature_inc", w.temperature_inc,
           "compression_ratio_thold", w.compression_ratio_thold, "logprob_thold", w.logprob_thold,
           "no_speech_thold", w.no_speech_thold, "max_prev_context_tokens", w.max_prev_context_tokens, "seed",
           w.seed, "max_initial_timestamp", w.max_initial_timestamp);
  }
  // Adds the name of the alternative around the record: Whisper(WhisperRunOptions { ... }). The
  // visitor takes only this type, so an alternative that does not convert to it fails to compile
  // until it is handled here.
  void value(const FamilyRunOptions& f) {
    std::visit(
        [&](const WhisperRunOptions& w) {
          text += "Whisper(";
          value(w);
          text += ')';
        },
        f.value);
  }
  void value(const RunOptions& o) {
    record("RunOptions", "task", o.task, "timestamps", o.timestamps, "pnc", o.pnc, "itn", o.itn, "diarize",
           o.diarize, "language", o.language, "target_language", o.target_language, "keep_special_tags",
           o.keep_special_tags, "spec_k_drafts", o.spec_k_drafts, "family", o.family, "vocabulary", o.vocabulary,
           "prompt", o.prompt, "prefix", o.prefix);
  }
  void value(const Capabilities& c) {
    record("Capabilities", "native_sample_rate", c.native_sample_rate, "languages", c.languages,
           "translate_target_languages", c.translate_target_languages, "max_timestamp_kind", c.max_timestamp_kind,
           "supports_language_detect", c.supports_language_detect, "supports_translate", c.supports_translate,
           "supports_streaming", c.supports_streaming, "supports_spec_decode", c.supports_spec_decode,
           "max_audio_ms", c.max_audio_ms);
  }
  void value(const LoadedInfo& i) {
    record("LoadedInfo", "arch", i.arch, "variant", i.variant, "backend", i.backend, "device", i.device,
           "device_memory_mb", i.device_memory_mb, "capabilities", i.capabilities, "supports_vocabulary",
           i.supports_vocabulary, "supports_long_form", i.supports_long_form, "supports_context_prompt",
           i.supports_context_prompt, "supports_initial_prompt", i.supports_initial_prompt);
  }
  void value(const Segment& s) {
    record("Segment", "t0_ms", s.t0_ms, "t1_ms", s.t1_ms, "first_word", s.first_word, "n_words", s.n_words,
           "first_token", s.first_token, "n_tokens", s.n_tokens, "text", s.text, "speaker_id", s.speaker_id);
  }
  void value(const SpeakerSegment& s) {
    record("SpeakerSegment", "t0_ms", s.t0_ms, "t1_ms", s.t1_ms, "speaker_id", s.speaker_id, "p", s.p);
  }
  void value(const Word& w) {
    record("Word", "t0_ms", w.t0_ms, "t1_ms", w.t1_ms, "seg_index", w.seg_index, "first_token", w.first_token,
           "n_tokens", w.n_tokens, "text", w.text);
  }
  void value(const Token& t) {
    record("Token", "id", t.id, "p", t.p, "t0_ms", t.t0_ms, "t1_ms", t.t1_ms, "seg_index", t.seg_index,
           "word_index", t.word_index, "text", t.text);
  }
  void value(const Timings& t) {
    record("Timings", "load_ms", t.load_ms, "mel_ms", t.mel_ms, "encode_ms", t.encode_ms, "decode_ms",
           t.decode_ms);
  }
  // The nested lists are written in full with no limit on length, so the text grows with the
  // transcript.
  void value(const Transcript& t) {
    record("Transcript", "text", t.text, "raw_text", t.raw_text, "language", t.language, "timestamp_kind",
           t.timestamp_kind, "segments", t.segments, "speaker_segments", t.speaker_segments, "words", t.words,
           "tokens", t.tokens, "timings", t.timings);
  }
  void value(const ComputeDevice& d) {
    record("ComputeDevice", "key", d.key, "description", d.description, "kind", d.kind, "is_gpu", d.is_gpu,
           "memory_mb", d.memory_mb);
  }

  // Name { a: 1, b: 2 }
  template <class... Rest>
  void record(std::string_view name, Rest&&... rest) {
    text += name;
    text += " { ";
    // `true` marks the first pair, the one without a comma before it.
    members(true, rest...);
    text += " }";
  }

 private:
  // Ends the recursion once the pairs are used up.
  void members(bool) {}
  // Takes one pair and passes on the rest. For "a", 1, "b", 2 the first call writes "a: 1", the
  // second, no longer first, writes ", b: 2", and the third has no pairs left.
  template <class V, class... Rest>
  void members(bool first, std::string_view key, const V& v, Rest&&... rest) {
    if (!first) text += ", ";
    text += key;
    text += ": ";
    value(v);
    members(false, rest...);
  }
};

}  // namespace

// Picks the form by the type the request holds. Hello and the feed, finish and abort messages give
// just their name; the others show their fields. The last branch takes whatever type is left, so a
// new request type needs its own branch or it prints as "StreamAbort".
std::string debug_text(const Request& request) {
  Out o;
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Hello>) {
          o.text = "Hello";
        } else if constexpr (std::is_same_v<R, request::Load>) {
          // Passed as a string because there is no overload for paths; it is printed in quotes
          // like other text.
          o.record("Load", "path", r.path.string(), "backend", r.backend, "device", r.device);
        } else if constexpr (std::is_same_v<R, request::Run>) {
          o.record("Run", "options", r.options);
        } else if constexpr (std::is_same_v<R, request::StreamBegin>) {
          o.record("StreamBegin", "options", r.options);
        } else if constexpr (std::is_same_v<R, request::StreamFeed>) {
          o.text = "StreamFeed";
        } else if constexpr (std::is_same_v<R, request::StreamFinish>) {
          o.text = "StreamFinish";
        } else {
          o.text = "StreamAbort";
        }
      },
      request);
  return o.text;
}

// As with requests, the last branch takes the type that is left, here the error, so a new response
// type needs a branch before it.
std::string debug_text(const Response& response) {
  Out o;
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        // Used for responses with a single payload, whose field name is left out: an error with
        // the message no model prints as Error("no model").
        auto wrap = [&](std::string_view name, const auto& v) {
          o.text += name;
          o.text += '(';
          o.value(v);
          o.text += ')';
        };
        if constexpr (std::is_same_v<R, response::Hello>) {
          o.text = "Hello";
        } else if constexpr (std::is_same_v<R, response::Loaded>) {
          wrap("Loaded", r.info);
        } else if constexpr (std::is_same_v<R, response::Transcript>) {
          wrap("Transcript", r.transcript);
        } else if constexpr (std::is_same_v<R, response::StreamOk>) {
          o.text = "StreamOk";
        } else if constexpr (std::is_same_v<R, response::StreamText>) {
          // Two texts need telling apart, so this one uses the form with field names: StreamText {
          // committed: "a", tentative: "b" }.
          o.record("StreamText", "committed", r.committed, "tentative", r.tentative);
        } else if constexpr (std::is_same_v<R, response::StreamFinal>) {
          wrap("StreamFinal", r.transcript);
        } else {
          wrap("Error", r.message);
        }
      },
      response);
  return o.text;
}

// These overloads give a record on its own the same text it has inside a message, because both go
// through the same value().
std::string debug_text(const Transcript& transcript) {
  Out o;
  o.value(transcript);
  return o.text;
}
std::string debug_text(const RunOptions& options) {
  Out o;
  o.value(options);
  return o.text;
}
std::string debug_text(const LoadedInfo& info) {
  Out o;
  o.value(info);
  return o.text;
}
std::string debug_text(const ComputeDevice& device) {
  Out o;
  o.value(device);
  return o.text;
}

// Forwards to debug_text(), so a change to the response form shows here as well.
std::string fmt_response_debug(const Response& response) { return debug_text(response); }

}  // namespace vocarin::protocol
