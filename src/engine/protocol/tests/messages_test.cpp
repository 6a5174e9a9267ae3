/*
 * Pins the exact JSON text the writers produce and the values or error texts the readers return,
 * then tests the UTF-8 repair helper separately. Two sample builders supply the write, round-trip
 * and read tests, so a changed sample value can break a literal much further down. In the round
 * trip a message is written, read and written again, and the two texts are compared instead of the
 * structs. Malformed input runs through a table whose errors carry line and column. The readers
 * and write_request yield a value or an error text, while write_response returns a plain string.
 */
#include "engine/protocol/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vocarin::protocol {
namespace {

// Compared in two directions: FixedTexts expects it from a default-constructed Run, and Defaults
// expects it after reading a Run with empty options and writing it again. A changed default or
// member order must therefore be changed here too. Absent optionals appear as null and are not
// left out.
constexpr std::string_view kDefaultRun =
    R"({"Run":{"options":{"task":"Transcribe","timestamps":"Auto","pnc":"Default","itn":"Default",)"
    R"("diarize":"Default","language":null,"target_language":null,"keep_special_tags":false,)"
    R"("spec_k_drafts":-1,"family":null,"vocabulary":[],"prompt":null,"prefix":null}}})";

// Mixes Cyrillic text, non-finite probabilities and control characters, so the tests that use it
// cover escaping and null handling as well as plain members.
Transcript sample_transcript() {
  Transcript t;
  t.text = "Привет, мир";
  t.raw_text = " привет мир";
  t.language = "ru";
  t.timestamp_kind = TimestampKind::Word;
  t.segments = {Segment{0, 1200, 0, 2, 0, 3, "Привет, мир", 1}};
  t.speaker_segments = {SpeakerSegment{0, 1200, 1, 0.75f}, SpeakerSegment{1200, 1300, 2, kNoProbability}};
  t.words = {Word{0, 500, 0, 0, 1, "Привет"}, Word{600, 1200, 0, 1, 2, "мир"}};
  t.tokens = {Token{5, 0.2f, 0, 500, 0, 0, "Привет"}, Token{-1, std::numeric_limits<float>::infinity(), 600, 1200, 0, 1, "\t\x01"}};
  t.timings = Timings{12.5f, 1.0f, 0.1f, 8192.0f};
  return t;
}

// Several tests rely on these values literally: the capabilities text in FixedTexts, and
// device_memory_mb 8192, which LoadedInfoRequiresEveryMember searches for as text and
// UnknownMembersAreSkipped reads back.
LoadedInfo sample_info() {
  LoadedInfo i;
  i.arch = "whisper";
  i.variant = "tiny";
  i.backend = "CPU";
  i.device = "Processor";
  i.device_memory_mb = 8192;
  i.capabilities.native_sample_rate = 16000;
  i.capabilities.languages = {"en", "ru"};
  i.capabilities.translate_target_languages = {"en"};
  i.capabilities.max_timestamp_kind = TimestampKind::Token;
  i.capabilities.supports_translate = true;
  i.capabilities.max_audio_ms = 30000;
  i.supports_initial_prompt = true;
  return i;
}

// Compares whole strings, so member order, spacing and number format all count as part of the
// protocol here. Messages without members are written as a bare quoted name, not as an object.
TEST(ProtocolWrite, FixedTexts) {
  EXPECT_EQ(*write_request(request::Hello{}), "\"Hello\"");
  EXPECT_EQ(*write_request(request::StreamFeed{}), "\"StreamFeed\"");
  EXPECT_EQ(*write_request(request::Run{}), kDefaultRun);
  EXPECT_EQ(write_response(response::Error{"a\tb\x01ю\"\\"}), "{\"Error\":\"a\\tb\\u0001ю\\\"\\\\\"}");
  EXPECT_EQ(*write_request(request::Load{"/модели/x.gguf", Backend::Vulkan, std::nullopt}),
            R"({"Load":{"path":"/модели/x.gguf","backend":"Vulkan","device":null}})");
  std::string caps;
  serialize_capabilities(caps, sample_info().capabilities);
  EXPECT_EQ(caps,
            R"({"native_sample_rate":16000,"languages":["en","ru"],"translate_target_languages":["en"],)"
            R"("max_timestamp_kind":"Token","supports_language_detect":false,"supports_translate":true,)"
            R"("supports_streaming":false,"supports_spec_decode":false,"max_audio_ms":30000})");
  std::string e;
  serialize_app_enum_compact(e, "pnc", Toggle::On);
  EXPECT_EQ(e, R"("pnc":"On")");
  // A whole-number float keeps its fraction, so 8192 is written as 8192.0 here, while the integer
  // device_memory_mb in the Loaded message has no decimal point.
  const ComputeDevice d{"vulkan:0000:03:00.0", "GPU", "vulkan", true, 8192.0};
  EXPECT_EQ(write_device_list(std::vector{d}),
            R"([{"key":"vulkan:0000:03:00.0","description":"GPU","kind":"vulkan","is_gpu":true,"memory_mb":8192.0}])");
  EXPECT_EQ(write_device_list({}), "[]");
}

TEST(ProtocolWrite, FloatsAndNonFinite) {
  const std::string t = write_transcript(sample_transcript());
  // The comma in the pattern makes this strict: 0.2f must be written in its short form, and
  // widening it to double first, giving 0.20000000298, would not match.
  EXPECT_NE(t.find(R"("p":0.2,)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("p":null)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("decode_ms":8192.0)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("text":"\t\u0001")"), std::string::npos) << t;
  auto back = read_transcript(t);
  ASSERT_TRUE(back) << back.error();
  // Non-finite values do not survive unchanged. The sample's infinity was written as null, and
  // null reads back as NaN, so the reader cannot tell infinity from a missing probability.
  EXPECT_TRUE(std::isnan(back->tokens[1].p));
  EXPECT_TRUE(std::isnan(back->speaker_segments[1].p));
  EXPECT_EQ(back->tokens[0].p, 0.2f);
}

TEST(ProtocolWrite, NonUtf8PathFails) {
  // The byte 0xFF can occur nowhere in UTF-8, so the path has no valid JSON string form. The
  // writer reports an error instead of repairing the path, since a repaired path would name a
  // different file.
  auto r = write_request(request::Load{std::filesystem::path(std::string("/m/\xff.gguf")), Backend::Auto, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

TEST(ProtocolRoundTrip, EveryMessage) {
  // Sets the options to values other than their defaults, so a member dropped by the writer or
  // reader shows up as a different second text.
  RunOptions rich;
  rich.task = Task::Translate;
  rich.timestamps = TimestampKind::Segment;
  rich.pnc = Toggle::On;
  rich.itn = Toggle::Off;
  rich.language = "de";
  rich.target_language = "en";
  rich.keep_special_tags = true;
  rich.spec_k_drafts = 4;
  WhisperRunOptions w;
  w.temperature = 0.2f;
  // Above the signed 32-bit maximum of 2147483647, so the seed must travel as an unsigned number.
  // The negative context count below needs a signed one.
  w.seed = 4000000000u;
  w.max_prev_context_tokens = -5;
  w.initial_prompt = "hi";
  rich.family = FamilyRunOptions{w};
  rich.vocabulary = {"Vocarin", "ggml"};
  rich.prompt = "p";
  rich.prefix = "q";

  // Holds one request for each name listed in the unknown-variant error of ErrorTable. A new
  // request kind has to be added by hand, as nothing here notices that it is absent.
  const std::vector<Request> requests{request::Hello{},
                                      request::Load{"/a/b.gguf", Backend::CpuAccel, "cpu:x"},
                                      request::Run{rich},
                                      request::StreamBegin{RunOptions{}},
                                      request::StreamFeed{},
                                      request::StreamFinish{},
                                      request::StreamAbort{}};
  // Writing the same request twice must give the same text. The index check then proves that the
  // reader chose the same alternative, and the last comparison that its members came back intact.
  for (const auto& r : requests) {
    const auto text = write_request(r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*write_request(r), *text);
    auto back = read_request(*text);
    ASSERT_TRUE(back) << back.error() << " for " << *text;
    EXPECT_EQ(back->index(), r.index());
    EXPECT_EQ(*write_request(*back), *text);
  }
  const std::vector<Response> responses{response::Hello{},
                                        response::Loaded{sample_info()},
                                        response::Transcript{sample_transcript()},
                                        response::StreamOk{},
                                        response::StreamText{"a", "b"},
                                        response::StreamFinal{Transcript{}},
                                        response::Error{"boom"}};
  // Comparing text matters for the sample transcript: its infinity becomes null, then NaN, then
  // null again, so the texts agree although the values differ, and NaN would not even equal
  // itself.
  for (const auto& r : responses) {
    const std::string text = write_response(r);
    EXPECT_EQ(write_response(r), text);
    auto back = read_response(text);
    ASSERT_TRUE(back) << back.error() << " for " << text;
    EXPECT_EQ(back->index(), r.index());
    EXPECT_EQ(write_response(*back), text);
  }
}

// Shows which members may be left out: run options, the load device and the transcript's members
// fall back to defaults. Compare ErrorTable, where a missing options or backend member is an
// error.
TEST(ProtocolRead, Defaults) {
  auto run = read_request(R"({"Run":{"options":{}}})");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*write_request(*run), kDefaultRun);
  // Blanks around the message and after a colon are accepted. Only further non-blank text after
  // the value counts as trailing characters.
  auto load = read_request(R"( {"Load": {"path":"/x","backend":"Cpu"}} )");
  ASSERT_TRUE(load) << load.error();
  EXPECT_FALSE(std::get<request::Load>(*load).device);
  auto t = read_response(R"({"Transcript":{}})");
  ASSERT_TRUE(t) << t.error();
  const auto& tr = std::get<response::Transcript>(*t).transcript;
  EXPECT_EQ(tr.timestamp_kind, TimestampKind::Auto);
  EXPECT_EQ(tr.timings.decode_ms, 0.0f);
  EXPECT_FALSE(tr.language);
  EXPECT_TRUE(std::holds_alternative<request::Hello>(*read_request(R"({"Hello":null})")));
}

TEST(ProtocolRead, UnknownMembersAreSkipped) {
  std::string info = write_response(response::Loaded{sample_info()});
  // The text ends in two closing braces, for the info object and the outer one. Inserting two
  // characters before the end therefore puts the extra members inside the info object. The brace
  // within the string "c" checks that skipping parses strings and does not just count brackets.
  info.insert(info.size() - 2, R"(,"extra":{"a":[1,{"b":null}],"c":"}"},"more":[[],[{}]])");
  auto r = read_response(info);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<response::Loaded>(*r).info.device_memory_mb, 8192u);
}

// Records can be read from an object with named members or from an array in fixed order. In the
// object form missing members take defaults, while the array form needs its full length, as the
// five-element device error below shows.
TEST(ProtocolRead, ElementForms) {
  auto as_object = deserialize_token(R"({"id":3,"p":null,"text":"x"})");
  ASSERT_TRUE(as_object) << as_object.error();
  EXPECT_EQ(as_object->id, 3);
  EXPECT_TRUE(std::isnan(as_object->p));
  auto as_array = deserialize_token(R"([3,0.5,1,2,0,-1,"x"])");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(as_array->word_index, -1);
  EXPECT_EQ(as_array->p, 0.5f);
  auto word = deserialize_word(R"([1,2,0,0,1,"w"])");
  ASSERT_TRUE(word);
  EXPECT_EQ(word->text, "w");
  auto seg = deserialize_segment(R"({"t0_ms":-5,"text":"s"})");
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->t0_ms, -5);
  auto spk = deserialize_speaker_segment(R"([0,1,2,null])");
  ASSERT_TRUE(spk);
  EXPECT_TRUE(std::isnan(spk->p));
  auto dev = deserialize_compute_device(R"(["cpu:x","CPU","cpu",false,0])");
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(dev->key, "cpu:x");

  // Both forms may be mixed within one list, and a newline after the closing bracket is accepted.
  // The second device gives its memory as the integer 512, which is also valid for a float member.
  auto list = read_device_list("[{\"key\":\"cpu:x\",\"description\":\"CPU\",\"kind\":\"cpu\",\"is_gpu\":false,"
                               "\"memory_mb\":0.0},[\"vulkan:1\",\"G\",\"vulkan\",true,512]]\n");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[1].is_gpu);
  auto bad = read_compute_device_array(R"([["cpu:x","CPU","cpu",false,0],["k"]])");
  ASSERT_FALSE(bad);
  // Column 36 is the closing bracket of the short element ["k"]: the position marks where the
  // missing members were noticed, not where the element began.
  EXPECT_EQ(bad.error(), "invalid length 1, expected struct ComputeDevice with 5 elements at line 1 column 36");
}

TEST(ProtocolRead, Escapes) {
  // A raw literal, so the reader itself sees the backslashes. The pair d83d and de00 joins into
  // one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  auto r = read_response(R"({"Error":"\t\u0001\u0436\ud83d\ude00\/"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<response::Error>(*r).message, "\t\x01ж😀/");
}

TEST(ProtocolRead, NestingCap) {
  // The member x is unknown, so its value is only skipped, yet skipping must obey the depth limit
  // too. The brackets are never closed, so the limit has to trigger before the end of input is
  // reached.
  std::string deep = R"({"Run":{"options":{"x":)";
  for (int i = 0; i < 200; ++i) deep += '[';
  auto r = read_request(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1 column ")) << r.error();
  // Three objects around 100 arrays make 103 open levels, which must still be accepted. The final
  // three braces close those objects.
  std::string fine = R"({"Run":{"options":{"x":)";
  for (int i = 0; i < 100; ++i) fine += '[';
  for (int i = 0; i < 100; ++i) fine += ']';
  fine += "}}}";
  EXPECT_TRUE(read_request(fine));
}

// With response left at false, the text goes to read_request; true sends it to read_response.
struct ErrorCase {
  std::string_view json;
  std::string_view error;
  bool response = false;
};

TEST(ProtocolRead, ErrorTable) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"Hello\" x", "trailing characters at line 1 column 9"},
      {"\"Hello\" \"Hello\"", "trailing characters at line 1 column 9"},
      {"{\"Run\":{}}", "missing field `options` at line 1 column 9"},
      {R"({"Load":{"path":"/x"}})", "missing field `backend` at line 1 column 21"},
      {R"({"Load":{"path":"/x","path":"/y","backend":"Cpu"}})", "duplicate field `path` at line 1 column 28"},
      {"\"Loud\"",
       "unknown variant `Loud`, expected one of `Hello`, `Load`, `Run`, `StreamBegin`, `StreamFeed`, "
       "`StreamFinish`, `StreamAbort` at line 1 column 6"},
      {R"({"Run":{"options":{"pnc":"on"}}})",
       "unknown variant `on`, expected one of `Default`, `Off`, `On` at line 1 column 29"},
      {R"({"Run":{"options":{"family":{"Whisp":{}}}}})",
       "unknown variant `Whisp`, expected `Whisper` at line 1 column 36"},
      {"\"Load\"", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {"\"Loaded\"", "invalid type: unit variant, expected newtype variant at line 1 column 8", true},
      {R"({"Hello":5})", "invalid type: integer `5`, expected unit at line 1 column 10"},
      {R"({"Run":{"options":{"spec_k_drafts":1.5}}})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 38"},
      {R"({"Run":{"options":{"spec_k_drafts":2147483648}}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 45"},
      {R"({"Run":{"options":{"family":{"Whisper":{"seed":-1}}}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 49"},
      {R"({"Run":{"options":{"vocabulary":"x"}}})",
       "invalid type: string \"x\", expected a sequence at line 1 column 35"},
      {R"({"Run":{"options":{"keep_special_tags":null}}})",
       "invalid type: unit value, expected a boolean at line 1 column 43"},
      {R"({"Run":{"options":{"language":true}}})",
       "invalid type: boolean `true`, expected a string at line 1 column 34"},
      {R"({"Run":{"options":{}},"Hello":null})", "expected `}` at line 1 column 22"},
      {R"({"Run":{"options":{})", "EOF while parsing an object at line 1 column 20"},
      {R"({"Error":"x)", "EOF while parsing a string at line 1 column 11", true},
      {"\"He\x01llo\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {R"({"Loaded":{"arch":"a"}})", "missing field `variant` at line 1 column 22", true},
      {R"({"Loaded":[]})", "invalid type: sequence, expected struct LoadedInfo at line 1 column 11", true},
      {"\n{\"Run\":\n{}}", "missing field `options` at line 3 column 2"},
      {"5", "invalid type: integer `5`, expected enum Request at line 1 column 1"},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 2"},
  };
  // An input that is wrongly accepted ends the whole test through ASSERT_FALSE, whereas a
  // differing message is recorded and the loop goes on to the next case.
  for (const auto& c : cases) {
    std::string error;
    if (c.response) {
      auto r = read_response(c.json);
      ASSERT_FALSE(r) << c.json;
      error = r.error();
    } else {
      auto r = read_request(c.json);
      ASSERT_FALSE(r) << c.json;
      error = r.error();
    }
    EXPECT_EQ(error, c.error) << c.json;
  }
}

TEST(ProtocolRead, LoadedInfoRequiresEveryMember) {
  std::string info = write_response(response::Loaded{sample_info()});
  const auto at = info.find(R"("device_memory_mb":8192,)");
  // The comma is removed along with the member, so the rest stays valid JSON and only the missing
  // member can fail. If the text were not found, erase would throw std::out_of_range.
  info.erase(at, std::string_view(R"("device_memory_mb":8192,)").size());
  auto r = read_response(info);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("missing field `device_memory_mb` at line 1 column ")) << r.error();
}

// The debug form differs from the JSON: an absent optional is None, enum values carry no quotes,
// and strings are quoted and escaped. The transcript must also stay on one line.
TEST(ProtocolDebug, TextForm) {
  EXPECT_EQ(debug_text(Request{request::Hello{}}), "Hello");
  EXPECT_EQ(debug_text(Request{request::Load{"/m", Backend::Cpu, std::nullopt}}),
            "Load { path: \"/m\", backend: Cpu, device: None }");
  EXPECT_EQ(fmt_response_debug(response::Error{"x\"y"}), "Error(\"x\\\"y\")");
  EXPECT_EQ(fmt_response_debug(response::StreamText{"a", "b"}), "StreamText { committed: \"a\", tentative: \"b\" }");
  const std::string t = fmt_response_debug(response::Transcript{Transcript{}});
  EXPECT_TRUE(t.starts_with("Transcript(Transcript { text: \"\", raw_text: \"\", language: None, timestamp_kind: Auto"))
      << t;
  EXPECT_EQ(t.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vocarin::protocol

#include "lib/base/wire/utf8.hpp"

namespace vocarin::protocol {
namespace {

TEST(ProtocolUtf8, OneReplacementPerMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  // In the second case the literal is split after \xFF because the letter b is a hex digit and
  // would otherwise join the escape.
  const std::pair<std::string_view, std::string> cases[] = {
      {"ok", "ok"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xF0\x9F\x98", r},                  // a cut-off four-byte sequence
      {"\xE0\x80", r + r},                  // E0 80 can start nothing
      {"\xED\xA0\x80", r + r + r},          // an encoded surrogate
      {"\xC3\xA9\x80", "\xC3\xA9" + r},     // a stray continuation byte
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"ж😀", "ж😀"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(sanitize_utf8(in), want);
    // A text is valid exactly when repair leaves it unchanged, so the expected column serves both
    // functions.
    EXPECT_EQ(utf8_valid(in), in == want);
  }
  EXPECT_EQ(sanitize_c_text(nullptr), "");
}

}  // namespace
}  // namespace vocarin::protocol
