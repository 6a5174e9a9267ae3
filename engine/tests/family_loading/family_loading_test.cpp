// The families' shared load steps over small kit-written files: the key
// reader's forms and its first-failure rule, the front-end keys, the stored
// tables under each rule, tensor counts at overflow, tensor binding and its
// messages, the load tail and the release of a model's weights.
#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"
#include "session.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace transcribe;
using testkit::GgufBuilder;

// Reads the keys and tensor descriptions without creating a ggml context or loading data. The
// result is null when the file can't be read, so callers assert on it, and they release it with
// gguf_free.
gguf_context* open_meta(const std::string& path) {
  gguf_init_params p{true, nullptr};
  return gguf_init_from_file(path.c_str(), p);
}

// Holds one small file with a key of each type the reader knows, so that a test can provoke a
// wrong type by asking for a key under another form.
class KeyReaderTest : public ::testing::Test {
 protected:
  // Two values sit on the edge of the signed range: "fam.max" is 2147483647, the largest int32,
  // and "fam.big" is 2147483648, one above it. "fam.u8" holds a 1 that could be mistaken for a
  // bool, which the reader has to refuse.
  void SetUp() override {
    GgufBuilder b;
    b.str("general.architecture", "fake")
        .u32("fam.u32", 7)
        .u32("fam.big", 0x80000000u)
        .u32("fam.max", 0x7FFFFFFFu)
        .i32("fam.i32", -5)
        .f32("fam.f32", 1.5f)
        .boolean("fam.bool", true)
        .str("fam.str", "hello")
        .u8("fam.u8", 1)
        .arr_i32("fam.ai32", {1, -2})
        .arr_str("fam.astr", {"a", "b"});
    ctx = open_meta(b.write(dir.file("k.gguf")).string());
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override { gguf_free(ctx); }
  testkit::TempFolder dir;
  testkit::LogCapture log;
  gguf_context* ctx = nullptr;
};

TEST_F(KeyReaderTest, EachFormOnGoodMissingAndWrongType) {
  // In this table '%' is replaced by the bare key, because the texts already contain "fam.". The
  // first text serves both a missing key and a wrong type, so these required forms don't tell the
  // two apart.
  const std::string req = "fam: required KV \"fam.%\" missing or wrong type";
  const std::string opt = "fam: optional KV \"fam.%\" has wrong type";
  // A second wording for a wrong type, used by opt_u32, opt_f32 and str_array. The table keeps it
  // apart from the "optional KV" text so that a change of either wording is noticed.
  const std::string kv = "fam: KV fam.% has wrong type";
  struct Case {
    const char* what;
    // Runs one reader method on an output that already holds a recognisable value and returns that
    // output as text. This lets one table cover several types, and it shows whether a failed read
    // left the output alone.
    std::function<std::string(KeyReader&, const char* key)> read;  // the output afterwards, as text
    const char* key;
    transcribe_status status;
    std::string message;  // '%' stands for the key's name; empty: none
    std::string out;
  };
  auto u32 = [](KeyReader& r, const char* k) {
    uint32_t v = 99;
    r.u32(k, v);
    return std::to_string(v);
  };
  // The required form reads an unsigned key into a signed output and keeps the bits, so 2147483648
  // arrives as INT32_MIN. The optional form opt_i32, in contrast, refuses an unsigned key.
  auto i32 = [](KeyReader& r, const char* k) {
    int32_t v = 99;
    r.i32(k, v);
    return std::to_string(v);
  };
  // Same source type as i32, but a value that would wrap is an error: 2147483647 passes,
  // 2147483648 is refused and the output stays at 99.
  auto checked = [](KeyReader& r, const char* k) {
    int32_t v = 99;
    r.i32_checked(k, v);
    return std::to_string(v);
  };
  auto f32 = [](KeyReader& r, const char* k) {
    float v = 9.5f;
    r.f32(k, v);
    return std::to_string(v);
  };
  auto str = [](KeyReader& r, const char* k) {
    std::string v = "old";
    r.str(k, v);
    return v;
  };
  // The default is the opposite of the starting value, so "true" for an absent key proves that the
  // default was written, and "false" after a wrong type proves that nothing was.
  auto opt_bool = [](KeyReader& r, const char* k) {
    bool v = false;
    r.opt_bool(k, true, v);
    return std::string(v ? "true" : "false");
  };
  auto opt_str = [](KeyReader& r, const char* k) {
    std::string v = "old";
    r.opt_str(k, "dflt", v);
    return v;
  };
  auto opt_i32 = [](KeyReader& r, const char* k) {
    int32_t v = 99;
    r.opt_i32(k, 3, v);
    return std::to_string(v);
  };
  // The key is stored unsigned while the output is signed. A key stored as INT32 is therefore a
  // wrong type here, although its value might fit.
  auto opt_u32 = [](KeyReader& r, const char* k) {
    int32_t v = 99;
    r.opt_u32(k, 3, v);
    return std::to_string(v);
  };
  auto opt_f32 = [](KeyReader& r, const char* k) {
    float v = 9.5f;
    r.opt_f32(k, 0.25f, v);
    return std::to_string(v);
  };
  // Each element is followed by a comma, so {1, -2} reads "1,-2," and an untouched vector shows as
  // "42,".
  auto ai32 = [](KeyReader& r, const char* k) {
    std::vector<int32_t> v{42};
    r.i32_array(k, v);
    std::string s;
    for (int32_t x : v) s += std::to_string(x) + ",";
    return s;
  };
  // This form has no "required" counterpart in the table: an absent string array is accepted and
  // the old contents stay, whereas an absent i32_array is an error.
  auto astr = [](KeyReader& r, const char* k) {
    std::vector<std::string> v{"old"};
    r.str_array(k, v);
    std::string s;
    for (const auto& x : v) s += x + ",";
    return s;
  };
  // Rows with status 4 expect their output unchanged, and rows with status 0 expect no log line.
  // Together they state the reader's contract: either a value or default is delivered, or one
  // message is logged and the field is left as it was.
  const Case cases[] = {
      {"u32 good", u32, "u32", 0, "", "7"},
      {"u32 missing", u32, "none", 4, req, "99"},
      {"u32 from INT32", u32, "i32", 4, req, "99"},
      {"i32 wraps", i32, "big", 0, "", std::to_string(INT32_MIN)},
      {"i32 missing", i32, "none", 4, req, "99"},
      {"i32 from STRING", i32, "str", 4, req, "99"},
      {"checked at INT32_MAX", checked, "max", 0, "", std::to_string(INT32_MAX)},
      {"checked at 2^31", checked, "big", 4, "fam: fam.big (2147483648) exceeds 2147483647", "99"},
      {"checked missing", checked, "none", 4, req, "99"},
      {"f32 good", f32, "f32", 0, "", std::to_string(1.5f)},
      {"f32 missing", f32, "none", 4, req, std::to_string(9.5f)},
      {"f32 from UINT32", f32, "u32", 4, req, std::to_string(9.5f)},
      {"str good", str, "str", 0, "", "hello"},
      {"str missing", str, "none", 4, req, "old"},
      {"str from UINT32", str, "u32", 4, req, "old"},
      {"opt bool good", opt_bool, "bool", 0, "", "true"},
      {"opt bool default", opt_bool, "none", 0, "", "true"},
      {"opt bool from UINT8", opt_bool, "u8", 4, opt, "false"},
      {"opt str default", opt_str, "none", 0, "", "dflt"},
      {"opt str from UINT32", opt_str, "u32", 4, opt, "old"},
      {"opt i32 good", opt_i32, "i32", 0, "", "-5"},
      {"opt i32 default", opt_i32, "none", 0, "", "3"},
      {"opt i32 from UINT32", opt_i32, "u32", 4, opt, "99"},
      {"opt u32 good", opt_u32, "u32", 0, "", "7"},
      {"opt u32 default", opt_u32, "none", 0, "", "3"},
      {"opt u32 from INT32", opt_u32, "i32", 4, kv, "99"},
      {"opt f32 default", opt_f32, "none", 0, "", std::to_string(0.25f)},
      {"opt f32 from STRING", opt_f32, "str", 4, kv, std::to_string(9.5f)},
      {"i32 array good", ai32, "ai32", 0, "", "1,-2,"},
      {"i32 array missing", ai32, "none", 4, "fam: missing required KV fam.none", "42,"},
      {"i32 array from UINT32", ai32, "u32", 4, "fam: KV fam.u32 is not an array", "42,"},
      {"str array good", astr, "astr", 0, "", "a,b,"},
      {"str array absent", astr, "none", 0, "", "old,"},
      {"str array from STRING", astr, "str", 4, kv, "old,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    // A new reader for each row is necessary because a failure sticks. With a shared one, the rows
    // after the first refusal would read nothing.
    KeyReader r(ctx, "fam", "fam.");
    EXPECT_EQ(c.read(r, c.key), c.out);
    EXPECT_EQ(r.status(), c.status);
    std::string message = c.message;
    if (const auto at = message.find('%'); at != std::string::npos) message.replace(at, 1, c.key);
    if (message.empty()) {
      EXPECT_EQ(log.count(-1, ""), 0u) << log.dump();
    } else {
      EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, message), 1u) << log.dump();
      // The total must be one as well, so that a second line at another level or with another text
      // does not slip through.
      EXPECT_EQ(log.count(-1, ""), 1u) << log.dump();
    }
  }
}

// The chain fails at its second read. The outputs after that point start at values which differ
// from the file's (2.0 against 1.5, false against true, 11 against 7), so a read that went ahead
// would be visible.
TEST_F(KeyReaderTest, FirstFailureStopsLaterReadsAndKeepsItsMessage) {
  KeyReader r(ctx, "fam", "fam.");
  uint32_t a = 0;
  std::string b = "untouched";
  float c = 2.0f;
  bool d = false;
  uint32_t e = 11;
  r.u32("u32", a).str("none", b).f32("f32", c).opt_bool("bool", false, d);
  // After a failure the probe answers 0, the same as for an absent key. A caller that acts on 0
  // therefore still has to look at the reader's status.
  EXPECT_EQ(r.probe_u32("u32", e), 0);
  // This key is missing too, but no second message may appear: the log keeps naming the first
  // cause.
  r.u32("also_missing", a);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, "untouched");
  EXPECT_EQ(c, 2.0f);
  EXPECT_FALSE(d);
  EXPECT_EQ(e, 11u);
  EXPECT_EQ(r.status(), 4);
  ASSERT_EQ(log.count(-1, ""), 1u) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: required KV \"fam.none\" missing or wrong type"));
}

// The probe has three outcomes: 0 for an absent key, 1 for a value read, and 2 for a wrong type.
// The first two leave the reader usable.
TEST_F(KeyReaderTest, ProbeOutcomes) {
  KeyReader r(ctx, "fam", "fam.");
  uint32_t v = 5;
  EXPECT_EQ(r.probe_u32("none", v), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.probe_u32("u32", v), 1);
  EXPECT_EQ(v, 7u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(log.count(-1, ""), 0u);
  // A wrong type is more than an answer to the caller: it also puts the reader into its failed
  // state with status 4 and logs a message, while the output keeps the 7 from the previous probe.
  EXPECT_EQ(r.probe_u32("i32", v), 2);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(r.status(), 4);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: \"fam.i32\" has wrong type")) << log.dump();
}

TEST_F(KeyReaderTest, UntouchedWhenAbsentFitsAndArrays) {
  // Each optional form on an absent key, a good one and a wrong type; the
  // output starts at 99 (the family's default already in the field).
  struct Case {
    const char* what;
    std::function<std::string(KeyReader&, const char* key)> read;
    const char* key;
    transcribe_status status;
    std::string message;  // '%' stands for the key's full name
    std::string out;
  };
  // Builds a reading step for a given message format; a null format selects the built-in wording.
  // keep_u32 takes no default argument, because the field's current value serves as one.
  auto keep = [](const char* format) {
    return [format](KeyReader& r, const char* k) {
      int32_t v = 99;
      r.keep_u32(k, v, format);
      return std::to_string(v);
    };
  };
  // The default of 32 differs from the starting 99, so the table can tell "default written" (32)
  // from "left alone after an error" (99).
  auto opt_fit = [](IntFit fit, const char* format) {
    return [fit, format](KeyReader& r, const char* k) {
      int32_t v = 99;
      r.opt_u32(k, 32, v, fit, format);
      return std::to_string(v);
    };
  };
  // The required i32 takes the same fit rule as the optional form, and the rows below expect the
  // same three results from it.
  auto req_fit = [](IntFit fit) {
    return [fit](KeyReader& r, const char* k) {
      int32_t v = 99;
      r.i32(k, v, fit);
      return std::to_string(v);
    };
  };
  // The flag starts as true, so "absent" in the result proves that the call cleared it. A key of
  // the wrong type also reports "absent", and the vector keeps its 99.
  auto array = [](const char* format) {
    return [format](KeyReader& r, const char* k) {
      std::vector<int32_t> v{99};
      bool found = true;
      r.opt_i32_array(k, v, &found, format);
      std::string t = found ? "found" : "absent";
      for (int32_t x : v) t += " " + std::to_string(x);
      return t;
    };
  };
  // The key "big" shows the three fit rules on 2147483648: kAsIs wraps to -2147483648, kMinusOne
  // gives -1, and kRefuseAbove fails. The key "max" stays 2147483647 under kMinusOne, so the rule
  // begins just above the signed range. One format names the family and not the key, which must
  // work too.
  const Case cases[] = {
      {"keep absent", keep(nullptr), "none", 0, "", "99"},
      {"keep good", keep(nullptr), "u32", 0, "", "7"},
      {"keep wraps", keep(nullptr), "big", 0, "", "-2147483648"},
      {"keep wrong", keep(nullptr), "i32", 4, "fam: \"%\" has wrong type", "99"},
      {"keep own text", keep("%s: KV %s has wrong type"), "str", 4, "fam: KV % has wrong type", "99"},
      {"opt absent", opt_fit(IntFit::kAsIs, nullptr), "none", 0, "", "32"},
      {"opt good", opt_fit(IntFit::kAsIs, nullptr), "u32", 0, "", "7"},
      {"opt minus one", opt_fit(IntFit::kMinusOne, nullptr), "big", 0, "", "-1"},
      {"opt minus one at max", opt_fit(IntFit::kMinusOne, nullptr), "max", 0, "", "2147483647"},
      {"opt refuse above", opt_fit(IntFit::kRefuseAbove, nullptr), "big", 4, "fam: % (2147483648) exceeds 2147483647",
       "99"},
      {"opt wrong", opt_fit(IntFit::kAsIs, nullptr), "f32", 4, "fam: KV % has wrong type", "99"},
      {"opt own text", opt_fit(IntFit::kAsIs, "%s: optional KV \"%s\" has wrong type"), "f32", 4,
       "fam: optional KV \"%\" has wrong type", "99"},
      {"opt text without key", opt_fit(IntFit::kMinusOne, "%s: pad wrong type"), "str", 4, "fam: pad wrong type", "99"},
      {"req minus one", req_fit(IntFit::kMinusOne), "big", 0, "", "-1"},
      {"req as is", req_fit(IntFit::kAsIs), "big", 0, "", "-2147483648"},
      {"req refuse", req_fit(IntFit::kRefuseAbove), "big", 4, "fam: % (2147483648) exceeds 2147483647", "99"},
      {"array absent", array(nullptr), "none", 0, "", "absent 99"},
      {"array good", array(nullptr), "ai32", 0, "", "found 1 -2"},
      {"array of strings", array(nullptr), "astr", 4, "fam: KV % has wrong type", "absent 99"},
      {"array own text", array("%s: %s has wrong type (expected int32 array)"), "u32", 4,
       "fam: % has wrong type (expected int32 array)", "absent 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    KeyReader r(ctx, "fam", "fam.");
    EXPECT_EQ(c.read(r, c.key), c.out);
    EXPECT_EQ(r.status(), c.status);
    if (c.message.empty()) {
      EXPECT_EQ(log.count(-1, ""), 0u) << log.dump();
    } else {
      std::string m = c.message;
      // Here '%' becomes the full key, prefix included, unlike in the earlier table. The guard is
      // needed because one message has no '%', and replacing at npos would throw.
      if (const size_t at = m.find('%'); at != std::string::npos) m.replace(at, 1, std::string("fam.") + c.key);
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, m)) << log.dump();
    }
  }
  KeyReader r(ctx, "fam", "fam.");
  // has() asks about presence alone, so a scalar and an array both count.
  EXPECT_TRUE(r.has("u32"));
  EXPECT_TRUE(r.has("astr"));
  EXPECT_FALSE(r.has("none"));
  // After a failure the new forms read nothing either.
  int32_t v = 5;
  std::vector<int32_t> a{5};
  bool found = true;
  // Serves to put the reader into its failed state. The key is missing, so nothing is written
  // through the cast pointer, and v must still be 5 at the end.
  r.u32("none", *reinterpret_cast<uint32_t*>(&v));
  // The found flag is cleared even though the reader has already failed, so a caller that looks at
  // the flag first does not take the old vector for file data.
  r.keep_u32("u32", v).opt_u32("u32", 1, v, IntFit::kAsIs, nullptr).opt_i32_array("ai32", a, &found);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(a, std::vector<int32_t>{5});
  EXPECT_FALSE(found);
}

TEST_F(KeyReaderTest, OwnTextsReadEveryKeyByItsExactType) {
  // The three formats are for a missing key, a wrong type and a value above the signed limit. The
  // third also receives the value, as an unsigned number after the key.
  const KeyTexts texts{"%s: missing KV %s", "%s: KV %s has wrong type", "%s: invalid hparams: %s=%u above 2147483647"};
  struct Case {
    const char* what;
    std::function<std::string(KeyReader&, const char* key)> read;
    const char* key;
    transcribe_status status;
    std::string message;
    std::string out;
  };
  auto checked = [](KeyReader& r, const char* k) {
    int32_t v = 99;
    r.i32_checked(k, v);
    return std::to_string(v);
  };
  auto f32 = [](KeyReader& r, const char* k) {
    float v = 9.5f;
    r.f32(k, v);
    return std::to_string(v);
  };
  auto str = [](KeyReader& r, const char* k) {
    std::string v = "x";
    r.str(k, v);
    return v;
  };
  // Starts at true with a default of false, so an absent key (false) and a refused one (true) can
  // be told apart.
  auto flag = [](KeyReader& r, const char* k) {
    bool v = true;
    r.opt_bool(k, false, v);
    return std::string(v ? "true" : "false");
  };
  auto opt_str = [](KeyReader& r, const char* k) {
    std::string v = "x";
    r.opt_str(k, "dflt", v);
    return v;
  };
  auto opt_i32 = [](KeyReader& r, const char* k) {
    int32_t v = 99;
    r.opt_i32(k, 3, v);
    return std::to_string(v);
  };
  auto opt_u32 = [](KeyReader& r, const char* k) {
    int32_t v = 99;
    r.opt_u32(k, 3, v);
    return std::to_string(v);
  };
  auto opt_f32 = [](KeyReader& r, const char* k) {
    float v = 9.5f;
    r.opt_f32(k, 0.25f, v);
    return std::to_string(v);
  };
  // With texts supplied by the family, a missing key and a wrong type get separate messages, where
  // the built-in wording merges them for required keys. The optional forms switch to the family's
  // wrong-type text as well.
  const Case cases[] = {
      {"u32 good", checked, "u32", 0, "", "7"},
      {"u32 missing", checked, "none", 4, "fam: missing KV %", "99"},
      {"u32 wrong", checked, "i32", 4, "fam: KV % has wrong type", "99"},
      {"u32 above", checked, "big", 4, "fam: invalid hparams: %=2147483648 above 2147483647", "99"},
      {"f32 good", f32, "f32", 0, "", "1.500000"},
      {"f32 wrong", f32, "u32", 4, "fam: KV % has wrong type", "9.500000"},
      {"str missing", str, "none", 4, "fam: missing KV %", "x"},
      {"str good", str, "str", 0, "", "hello"},
      {"bool absent", flag, "none", 0, "", "false"},
      {"bool wrong", flag, "u8", 4, "fam: KV % has wrong type", "true"},
      {"opt_str absent", opt_str, "none", 0, "", "dflt"},
      {"opt_str wrong", opt_str, "u32", 4, "fam: KV % has wrong type", "x"},
      {"opt_i32 good", opt_i32, "i32", 0, "", "-5"},
      {"opt_i32 wrong", opt_i32, "u32", 4, "fam: KV % has wrong type", "99"},
      {"opt_u32 absent", opt_u32, "none", 0, "", "3"},
      {"opt_u32 wrong", opt_u32, "i32", 4, "fam: KV % has wrong type", "99"},
      {"opt_f32 absent", opt_f32, "none", 0, "", "0.250000"},
      {"opt_f32 wrong", opt_f32, "str", 4, "fam: KV % has wrong type", "9.500000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    KeyReader r(ctx, "fam", "fam.", texts);
    EXPECT_EQ(c.read(r, c.key), c.out);
    EXPECT_EQ(r.status(), c.status);
    if (c.message.empty()) {
      EXPECT_EQ(log.count(-1, ""), 0u) << log.dump();
    } else {
      std::string m = c.message;
      // Unlike in the previous test no check for npos is needed, since each non-empty message in
      // this table contains a '%'.
      m.replace(m.find('%'), 1, std::string("fam.") + c.key);
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, m)) << log.dump();
      EXPECT_EQ(log.count(-1, ""), 1u) << log.dump();
    }
  }
}

// refuse() logs and returns the status in one expression, which lets a load step end with "return
// refuse(...)", as the capability hook further down does.
TEST(Refuse, LogsTheFormattedTextAtErrorLevelAndGivesFour) {
  testkit::LogCapture log;
  EXPECT_EQ(refuse("fam: no arguments, 100%% sure"), 4);
  EXPECT_EQ(refuse("fam: %d blocks of %s", 3, "x"), 4);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: no arguments, 100% sure"));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: 3 blocks of x"));
  EXPECT_EQ(log.count(-1, ""), 2u);
}

TEST(TypeTables, MatrixTypesAreTheElevenTheMatrixProductTakes) {
  // The exact count makes adding or dropping a type a deliberate change, because the loops below
  // check a sample of the types and would not notice.
  EXPECT_EQ(kMatrixTypes.size(), 11u);
  for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q6_K})
    EXPECT_TRUE(is_matrix_type(t)) << ggml_type_name(t);
  // Q2_K and Q3_K are left out although Q6_K is accepted, so a quantized type does not qualify
  // just by belonging to the same group.
  for (ggml_type t : {GGML_TYPE_I32, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_F64})
    EXPECT_FALSE(is_matrix_type(t)) << ggml_type_name(t);
  EXPECT_EQ(kKernelTypes.size(), 2u);
  EXPECT_EQ(kVectorTypes.size(), 1u);
}

// Hparams as families name them: a subset of the front-end fields.
struct FrontHp {
  std::string frontend_type;
  // Unsigned on purpose, while the other integers are signed: the key step has to fill either kind
  // of field.
  uint32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t hop_length = 0;
  std::string window;
  // An unlikely starting value, so the 0.5 expected later can come only from the optional default.
  // The same holds for center, which starts as true and must end as false.
  float dither = -1.0f;
  bool center = true;
  std::string pad_mode;
};

TEST(MelKeys, ReadInTheSetsOrderWithDefaultsAndIntoAMelConfig) {
  testkit::TempFolder dir;
  testkit::LogCapture log;
  // The file leaves out hop_length, dither, center and pad_mode, so those four fields depend on
  // the defaults given in the key set.
  GgufBuilder b;
  b.str("general.architecture", "fake")
      .str("stt.frontend.type", "mel")
      .u32("stt.frontend.num_mels", 80)
      .u32("stt.frontend.sample_rate", 16000)
      .u32("stt.frontend.n_fft", 400)
      .str("stt.frontend.window", "hann_periodic");
  gguf_context* g = open_meta(b.write(dir.file("m.gguf")).string());
  ASSERT_NE(g, nullptr);
  FrontHp hp;
  KeyReader r(g, "fam");
  // A plain entry is a required key, while mel_optional carries a default. Numeric defaults are
  // passed as doubles and converted to the field's type: 160.0 becomes the integer 160, and 0.0
  // becomes false for center.
  EXPECT_EQ(read_mel_keys(r, hp,
                          {{MelKey::type},
                           {MelKey::num_mels},
                           {MelKey::sample_rate},
                           {MelKey::n_fft},
                           {MelKey::window},
                           mel_optional(MelKey::hop_length, 160.0),
                           mel_optional(MelKey::dither, 0.5),
                           mel_optional(MelKey::center, 0.0),
                           mel_optional(MelKey::pad_mode, "constant")}),
            0)
      << log.dump();
  EXPECT_EQ(hp.frontend_type, "mel");
  EXPECT_EQ(hp.num_mels, 80u);
  EXPECT_EQ(hp.n_fft, 400);
  EXPECT_EQ(hp.hop_length, 160);
  EXPECT_EQ(hp.dither, 0.5f);
  EXPECT_FALSE(hp.center);
  EXPECT_EQ(hp.pad_mode, "constant");
  // Copies the fields that the family's struct has and leaves the rest of the config at its
  // defaults. The name changes on the way: num_mels becomes n_mels.
  const MelConfig c = mel_config_from(hp);
  EXPECT_EQ(c.n_mels, 80);
  EXPECT_EQ(c.n_fft, 400);
  EXPECT_EQ(c.hop_length, 160);
  EXPECT_EQ(c.window, "hann_periodic");
  EXPECT_EQ(c.pad_mode, "constant");
  EXPECT_EQ(c.win_length, MelConfig{}.win_length);  // no such field: the default stays
  EXPECT_EQ(c.normalize, MelConfig{}.normalize);

  // A required key missing stops the set there.
  FrontHp later;
  KeyReader r2(g, "fam");
  // pad_mode is listed without a default here, and the file lacks it. The mel count before it is
  // read, and n_fft after it stays 0 although the file holds 400.
  EXPECT_EQ(read_mel_keys(r2, later, {{MelKey::num_mels}, {MelKey::pad_mode}, {MelKey::n_fft}}), 4);
  EXPECT_EQ(later.num_mels, 80u);
  EXPECT_EQ(later.n_fft, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: required KV \"stt.frontend.pad_mode\" missing or wrong type"));
  gguf_free(g);
}

class StoredTables : public ::testing::Test {
 protected:
  // n_mels 2, n_fft 4: a bank of 2 × 3 values; win_length 4.
  std::string write(const std::function<void(GgufBuilder&)>& tables) {
    // The architecture key is there because the file is opened through open_model_gguf, as a real
    // model would be. The callback then adds the tables that a case wants, possibly none.
    GgufBuilder b;
    b.str("general.architecture", "fake");
    tables(b);
    return b.write(dir.file("t.gguf")).string();
  }
  // Opens the file, sets the geometry that the expected sizes derive from, and runs the table
  // reader. With n_fft 4 a filter has 4 / 2 + 1 = 3 values, so two mels need 6, and the window
  // needs 4.
  transcribe_status read(const std::string& path, const StoredTableRules& rules, MelConfig& c) {
    LoadContext ctx;
    EXPECT_EQ(open_model_gguf(ctx, path.c_str()), 0);
    c.n_mels = 2;
    c.n_fft = 4;
    c.win_length = 4;
    // Cleared after opening, so the counts in the test cover the table reader's own lines.
    log.clear();
    return read_stored_tables(ctx.gguf.get(), ctx, "fam", c, rules);
  }
  testkit::TempFolder dir;
  testkit::LogCapture log;
};

TEST_F(StoredTables, EachRuleOnAbsentWrongTypeWrongSizeAndGood) {
  // The default rules tolerate an absent table, but a table that is present with the wrong type or
  // size is still an error.
  const StoredTableRules optional{};
  // The last flag of each table rule asks for the family's text in addition to the tensor's own
  // complaint. With it, a wrong type logs two lines; bank_only has it off and logs one for the
  // same file.
  const StoredTableRules required{{TableNeed::kRequired, "fam: bank is missing or unreadable", true},
                                  {TableNeed::kRequired, "fam: window is missing or unreadable", true},
                                  true,
                                  nullptr};
  const StoredTableRules bank_only{{TableNeed::kRequired, "fam: bank is required", false}, {}, false, nullptr};
  // This rule depends on the norm named at the end: with "htk" an absent bank is refused, with
  // "slaney" it is accepted. A bank that is present but malformed is refused under "slaney" too.
  const StoredTableRules unless_htk{{TableNeed::kRequiredUnlessSlaney, "fam: bank needed for htk", false}, {}, true,
                                    "htk"};
  const StoredTableRules unless_slaney{{TableNeed::kRequiredUnlessSlaney, "fam: bank needed", false}, {}, true,
                                       "slaney"};
  // Tensor dimensions run innermost first, so {3, 2} means three values for each of two mels.
  auto good = [](GgufBuilder& b) {
    b.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {3, 2}, 1).tensor("frontend.window", GGML_TYPE_F32, {4}, 2);
  };
  auto absent = [](GgufBuilder&) {};
  auto no_window = [](GgufBuilder& b) { b.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {3, 2}, 1); };
  auto f16_bank = [](GgufBuilder& b) { b.tensor("frontend.mel_filterbank", GGML_TYPE_F16, {3, 2}, 1); };
  // Five values where the geometry asks for six, which triggers the size check while the type is
  // right.
  auto short_bank = [](GgufBuilder& b) { b.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {5}, 1); };
  const std::string type_msg = "fam: tensor \"frontend.mel_filterbank\" has type 1, expected F32 (0)";
  const std::string size_msg = "fam: tensor \"frontend.mel_filterbank\" has 5 elements, expected 6";
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> file;
    // A reference is enough because the rule objects above are locals that outlive the table.
    const StoredTableRules& rules;
    transcribe_status status;
    std::vector<std::string> messages;
    size_t bank, window;  // values read
  };
  // The two sizes also describe what a failure leaves behind. When the required window is absent,
  // the bank has already been stored with its 6 values, so a config must not be used after an
  // error just because one table is filled.
  const Case cases[] = {
      {"optional good", good, optional, 0, {}, 6, 4},
      {"optional absent", absent, optional, 0, {}, 0, 0},
      {"optional wrong type", f16_bank, optional, 4, {type_msg}, 0, 0},
      {"optional wrong size", short_bank, optional, 4, {size_msg}, 0, 0},
      {"required good", good, required, 0, {}, 6, 4},
      {"required absent", absent, required, 4, {"fam: bank is missing or unreadable"}, 0, 0},
      {"required window absent", no_window, required, 4, {"fam: window is missing or unreadable"}, 6, 0},
      {"required wrong type", f16_bank, required, 4, {type_msg, "fam: bank is missing or unreadable"}, 0, 0},
      {"required wrong size", short_bank, required, 4, {size_msg, "fam: bank is missing or unreadable"}, 0, 0},
      {"bank only absent", absent, bank_only, 4, {"fam: bank is required"}, 0, 0},
      {"bank only wrong type", f16_bank, bank_only, 4, {type_msg}, 0, 0},
      {"bank only without window", no_window, bank_only, 0, {}, 6, 0},
      {"unless slaney, htk absent", absent, unless_htk, 4, {"fam: bank needed for htk"}, 0, 0},
      {"unless slaney, slaney absent", absent, unless_slaney, 0, {}, 0, 0},
      {"unless slaney, wrong size", short_bank, unless_slaney, 4, {size_msg}, 0, 0},
      {"unless slaney, good", good, unless_htk, 0, {}, 6, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MelConfig config;
    EXPECT_EQ(read(write(c.file), c.rules, config), c.status);
    EXPECT_EQ(config.mel_filterbank.size(), c.bank);
    EXPECT_EQ(config.window_values.size(), c.window);
    // Checks the number of lines as well as their texts, which is what separates the rules that
    // add the family's message from those that don't.
    EXPECT_EQ(log.count(-1, ""), c.messages.size()) << log.dump();
    for (const std::string& m : c.messages) EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, m)) << m << "\n" << log.dump();
  }
}

TEST(MelGeometry, SizesThatWouldAllocateGigabytesAreRefusedBeforeAnyTable) {
  struct Case {
    int32_t n_mels, n_fft, win_length;
    transcribe_status status;
    const char* message;
  };
  // A bank has n_mels × (n_fft / 2 + 1) values. For n_fft 65536 that is 511 × 32769 = 16744959,
  // below the limit of 16777216, and 512 × 32769 = 16777728, above it. The row with n_fft 131072
  // would need just 128 × 65537 = 8388736 values, so it is the separate limit on the transform
  // size that refuses it.
  const Case cases[] = {
      {128, 400, 400, 0, nullptr},
      {128, 65536, 65536, 0, nullptr},  // the largest transform, an ordinary bank
      {511, 65536, 400, 0, nullptr},    // 511 × 32769 values, just under the limit
      {512, 65536, 400, 4, "fam: frontend num_mels 512 with n_fft 65536 exceeds the limit of 16777216 filter values"},
      {4128784, 512, 400, 4, "fam: frontend num_mels 4128784 with n_fft 512 exceeds the limit of 16777216 filter values"},
      {128, 131072, 400, 4, "fam: frontend n_fft 131072 or win_length 400 exceeds the limit 65536"},
      {128, 1 << 30, 400, 4, "fam: frontend n_fft 1073741824 or win_length 400 exceeds the limit 65536"},
      {128, 512, 70000, 4, "fam: frontend n_fft 512 or win_length 70000 exceeds the limit 65536"},
  };
  testkit::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_mels);
    SCOPED_TRACE(c.n_fft);
    log.clear();
    MelConfig config;
    config.n_mels = c.n_mels;
    config.n_fft = c.n_fft;
    config.win_length = c.win_length;
    EXPECT_EQ(check_mel_geometry("fam", config), c.status);
    if (c.message != nullptr)
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
    else
      EXPECT_EQ(log.count(-1, ""), 0u) << log.dump();
  }
  // The stored-table reader checks first: a crafted bank size is refused
  // without reading (or sizing) anything.
  MelConfig huge;
  huge.n_mels = 4128784;
  huge.n_fft = 512;
  log.clear();
  // Passing a null gguf context and an empty LoadContext proves the order: the geometry must be
  // refused before either is used. The win_length here is the config's default.
  EXPECT_EQ(read_stored_tables(nullptr, LoadContext{}, "fam", huge), 4);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "exceeds the limit of 16777216 filter values")) << log.dump();
}

// Each pair is a repeat count and a number of tensors per repeat, and the last argument is a fixed
// number added on top. The sum has to stay within what the file holds.
TEST(TensorsFit, CountsAndOverflow) {
  // 3 × 2 + 1 × 2 + 2 = 10, so ten tensors are just enough and the next line's nine are one short.
  EXPECT_TRUE(tensors_fit(10, {{3, 2}, {1, 2}}, 2));
  EXPECT_FALSE(tensors_fit(9, {{3, 2}, {1, 2}}, 2));
  EXPECT_TRUE(tensors_fit(5, {}, 5));
  // A group with nothing per repeat adds nothing, so only the fixed 5 count.
  EXPECT_TRUE(tensors_fit(5, {{34, 0}}, 5));
  // Products and sums beyond 64 bits never fit, whatever the file holds.
  EXPECT_FALSE(tensors_fit(INT64_MAX, {{34, INT64_MAX / 2}}, 0));
  // The product still fits in 64 bits, but adding the fixed 1 overflows. A wrapped, negative sum
  // would look as if it fitted.
  EXPECT_FALSE(tensors_fit(INT64_MAX, {{1, INT64_MAX}}, 1));
  // Here the overflow happens while the groups are added up: INT64_MAX - 1 plus 2.
  EXPECT_FALSE(tensors_fit(INT64_MAX, {{1, INT64_MAX - 1}, {1, 2}}, 0));
  // INT64_MAX - 1 plus 1 lands exactly on the largest value, so the overflow guard must not refuse
  // the boundary itself.
  EXPECT_TRUE(tensors_fit(INT64_MAX, {{1, INT64_MAX - 1}}, 1));
}

// Supplies a context with four named tensors for the binder to look up. The context is built with
// no_alloc, which is enough because binding compares names, types and shapes and reads no data.
class Binder : public ::testing::Test {
 protected:
  void SetUp() override {
    ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
    ctx = ggml_init(p);
    ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 512, 80), "enc.w");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 80), "enc.b");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "enc.blocks.0.norm");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "enc.blocks.1.norm");
  }
  void TearDown() override { ggml_free(ctx); }
  ggml_context* ctx = nullptr;
  testkit::LogCapture log;
};

TEST_F(Binder, CheckTensorTextsAndTheFirstFaultStops) {
  struct Case {
    const char* what;
    const char* name;
    // A view of one of the type tables, which are constants and therefore outlive the cases.
    std::span<const ggml_type> types;
    std::vector<int64_t> shape;
    std::string message;  // empty: binds
  };
  // Each row is wrong in one respect. The shape rows allow the matrix types, which include F16, so
  // that they get past the type check. The last row gives one dimension for a tensor of 512 × 80:
  // dimensions beyond the given shape must be 1, and ne[1] is 80.
  const Case cases[] = {
      {"good", "enc.w", kKernelTypes, {512, 80}, ""},
      {"missing", "enc.none", kKernelTypes, {512, 80}, "fam: missing tensor \"enc.none\""},
      {"wrong type", "enc.w", kVectorTypes, {512, 80},
       "fam: tensor \"enc.w\" type mismatch: expected one of {f32}, got f16"},
      {"wrong shape", "enc.w", kMatrixTypes, {512, 81},
       "fam: tensor \"enc.w\" shape mismatch: expected ne[1]=81, got 80"},
      {"rank too high", "enc.w", kMatrixTypes, {512},
       "fam: tensor \"enc.w\" has unexpected non-1 ne[1]=80 (rank too high)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    TensorBinder bind(ctx, "fam");
    // Any non-null address will do, and it is not dereferenced. It makes the later null check
    // meaningful, because the binder itself has to clear the slot when a bind fails.
    ggml_tensor* slot = reinterpret_cast<ggml_tensor*>(&bind);  // not null before the bind
    bind(slot, c.name, c.types, std::span<const int64_t>(c.shape));
    EXPECT_EQ(bind.ok(), c.message.empty());
    EXPECT_EQ(bind.status(), c.message.empty() ? 0 : 4);
    if (c.message.empty()) {
      EXPECT_EQ(slot, ggml_get_tensor(ctx, c.name));
      EXPECT_EQ(log.count(-1, ""), 0u);
      continue;
    }
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
    // Later binds do nothing: no message, and their slots stay.
    ggml_tensor* later = reinterpret_cast<ggml_tensor*>(&log);
    // Once failed, the binder returns null but doesn't touch the slot. A slot bound after a
    // failure can therefore hold an old pointer, and callers have to test the binder's status
    // before using their tensors.
    EXPECT_EQ(bind(later, "enc.b", kVectorTypes, {80}), nullptr);
    EXPECT_EQ(later, reinterpret_cast<ggml_tensor*>(&log));
    EXPECT_EQ(log.count(-1, ""), 1u) << log.dump();
  }
}

TEST_F(Binder, PrefixLayersAndMissingFormat) {
  // The prefix is put before each name, so "b" finds "enc.b". Messages show the full name, as the
  // missing block below confirms.
  TensorBinder bind(ctx, "fam", "enc.");
  ggml_tensor* b = nullptr;
  ggml_tensor* norms[2] = {};
  bind(b, "b", kVectorTypes, {80});
  // The layer form fills the index into the format first: with i = 1 it looks for
  // "enc.blocks.1.norm".
  for (int i = 0; i < 2; ++i) bind.layer(norms[i], "blocks.%d.norm", i, kVectorTypes, {4});
  EXPECT_TRUE(bind.ok());
  EXPECT_EQ(b, ggml_get_tensor(ctx, "enc.b"));
  EXPECT_EQ(norms[1], ggml_get_tensor(ctx, "enc.blocks.1.norm"));
  ggml_tensor* third = nullptr;
  bind.layer(third, "blocks.%d.norm", 2, kVectorTypes, {4});
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: missing tensor \"enc.blocks.2.norm\"")) << log.dump();

  log.clear();
  // The fourth argument replaces the text for a missing tensor. The other complaints keep the
  // common wording, which the last part of this test checks with a wrong shape.
  TensorBinder own(ctx, "fam", "", "%s: the file lacks \"%s\"");
  ggml_tensor* slot = nullptr;
  own(slot, "enc.gone", kVectorTypes, {4});
  EXPECT_EQ(own.status(), 4);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: the file lacks \"enc.gone\"")) << log.dump();
  EXPECT_FALSE(log.has(-1, "missing tensor"));
  // A present tensor of the wrong shape still gets check_tensor's text.
  log.clear();
  TensorBinder shaped(ctx, "fam", "", "%s: the file lacks \"%s\"");
  shaped(slot, "enc.b", kVectorTypes, {81});
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: tensor \"enc.b\" shape mismatch: expected ne[0]=81, got 80"));
}

// Opens a small model file with two tensors, one capability and two languages, then leaves the
// later load steps to the tests. Several of them run more than one model on the same opened
// context.
class LoadTail : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::init_cpu_only_backends();
    GgufBuilder b;
    b.str("general.architecture", "fake")
        .boolean("stt.capability.streaming", true)
        .arr_str("general.languages", {"en", "de"})
        .tensor("enc.w", GGML_TYPE_F32, {16, 4}, 1)
        .tensor("enc.b", GGML_TYPE_F32, {4}, 2);
    path = b.write(dir.file("w.gguf")).string();
    ASSERT_EQ(open_model_gguf(ctx, path.c_str()), 0);
  }
  testkit::TempFolder dir;
  testkit::LogCapture log;
  std::string path;
  LoadContext ctx;
};

// Owns its weights the way a family's model does, and hands them back in its destructor. Because
// the tests also release explicitly, destroying the object repeats the release, and this works
// only if the first call cleared the members it was given.
struct TailModel : transcribe_model {
  ~TailModel() override { release_model_weights(weights_ctx, storage, devices, primary_backend); }
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
};

// The family's defaults, applied before the file's keys. Streaming is off here and on in the file,
// so a test can see which of the two won.
void tail_capabilities(transcribe_model* m) {
  m->caps.native_sample_rate = 16000;
  m->caps.supports_streaming = 0;
  m->caps.max_timestamp_kind = 2;
}

TEST_F(LoadTail, OpenPlaceReleaseTwiceAndHalfLoaded) {
  // An empty descriptor is enough, since the tests compare its address; static storage keeps it
  // alive longer than the models that point to it.
  static const transcribe_arch arch{};
  {
    TailModel m;
    ASSERT_EQ(open_family_model(ctx, m, &arch, "tail-default", tail_capabilities), 0);
    EXPECT_EQ(m.arch, &arch);
    EXPECT_EQ(m.variant, "tail-default");
    EXPECT_EQ(m.caps.native_sample_rate, 16000);
    EXPECT_EQ(m.caps.supports_streaming, 1);  // the file's key over the default
    EXPECT_EQ(m.caps.n_languages, 2);
    GgufHandle second;
    // Creates the tensor headers in weights_ctx and a second file handle for the placement step.
    // No tensor data is expected to exist until place_weights has run.
    ASSERT_EQ(open_tensor_directory(ctx, "tail", m.weights_ctx, second), 0);
    ASSERT_NE(m.weights_ctx, nullptr);
    EXPECT_NE(ggml_get_tensor(m.weights_ctx, "enc.w"), nullptr);
    transcribe_load_params params;
    transcribe_load_params_init(&params);
    params.backend_request = TRANSCRIBE_BACKEND_CPU;
    ASSERT_EQ(place_weights(ctx, &params, "tail", second, m.weights_ctx, m, m.devices, m.storage), 0) << log.dump();
    // Placement takes the handle over and leaves null behind, so the caller has nothing left to
    // close on success.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(m.primary_backend, m.devices.primary);
    EXPECT_EQ(m.backend_name, ggml_backend_name(m.devices.primary));
    EXPECT_NE(ggml_get_tensor(m.weights_ctx, "enc.w")->data, nullptr);
    LoadClock clock;
    clock.finish(m);
    // At least 1 even for a very short interval, so a finished load can't be confused with the 0
    // of one that was not timed.
    EXPECT_GE(m.load_us, 1);
    // The members are passed by reference and come back empty. This is what makes the destructor's
    // second call harmless.
    release_model_weights(m.weights_ctx, m.storage, m.devices, m.primary_backend);
    EXPECT_EQ(m.weights_ctx, nullptr);
    EXPECT_EQ(m.primary_backend, nullptr);
    EXPECT_TRUE(m.devices.backends.empty());
    // The destructor releases a second time.
  }
  {
    // Half-loaded: tensors and devices exist, the weights were never placed.
    TailModel m;
    // This handle is not consumed here, because the placement step is skipped; it closes itself
    // when the block ends.
    GgufHandle second;
    ASSERT_EQ(open_tensor_directory(ctx, "tail", m.weights_ctx, second), 0);
    ASSERT_EQ(select_model_devices(TRANSCRIBE_BACKEND_CPU, nullptr, "tail", m.devices), 0);
    // In a full load place_weights sets this pointer. The half-loaded case sets it by hand so that
    // the release has a backend to clear.
    m.primary_backend = m.devices.primary;
    release_model_weights(m.weights_ctx, m.storage, m.devices, m.primary_backend);
    release_model_weights(m.weights_ctx, m.storage, m.devices, m.primary_backend);
    EXPECT_EQ(m.weights_ctx, nullptr);
  }
  {
    // Nothing taken at all.
    TailModel m;
    // A load may fail before anything was acquired, so the release has to accept members that are
    // still null or empty.
    release_model_weights(m.weights_ctx, m.storage, m.devices, m.primary_backend);
  }
}

// Records where each of a family's own steps ran: what of the weight
// context, the storage and the backends was still there.
struct ReleaseProbe {
  // Borrowed pointers: the trail and the model belong to the test and have to outlive the release
  // calls that use the probe.
  std::vector<std::string>* trail;
  const char* name;
  const TailModel* model;
};

// Appends one word for each resource that still exists, for example "b storage backends" once the
// weight context has gone. It is noexcept like the step lambdas that call it, since a release also
// runs from destructors.
void record(ReleaseProbe& p) noexcept {
  std::string state = p.name;
  state += p.model->weights_ctx != nullptr ? " ctx" : "";
  // Either kind of buffer counts as storage, because placed weights may sit in an allocated buffer
  // or in a mapped one.
  state += p.model->storage.weight_buffer() != nullptr || p.model->storage.mapped_buffer() != nullptr ? " storage" : "";
  state += !p.model->devices.backends.empty() ? " backends" : "";
  p.trail->push_back(state);
}

struct Pack {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int releases = 0;
  // Clears both pointers after freeing them, so a repeated call does nothing but raise the
  // counter. The test relies on this, because the release runs a family's step again on the second
  // pass.
  void release() noexcept {
    ++releases;
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
  }
};

// A context with one tensor and its buffer on the backend, as a fold or a
// promotion of a family holds them.
void make_extra(ggml_backend_t backend, ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
  // The results go out through reference parameters because gtest's ASSERT macros need a function
  // that returns void.
  ctx = new_tensor_context(1, 0, true, nullptr);
  ASSERT_NE(ctx, nullptr);
  ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
  buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  ASSERT_NE(buffer, nullptr);
}

TEST_F(LoadTail, ReleaseOrdersPutTheFamilysStepsWhereItSays) {
  transcribe_load_params params;
  transcribe_load_params_init(&params);
  params.backend_request = TRANSCRIBE_BACKEND_CPU;
  // Runs the same release after a full load and after one that stopped before the weights were
  // placed. The order of the steps must not change; what differs is whether any storage is seen.
  for (const bool placed : {true, false}) {
    SCOPED_TRACE(placed ? "placed" : "half-loaded: weights never placed");
    TailModel m;
    GgufHandle second;
    ASSERT_EQ(open_tensor_directory(ctx, "tail", m.weights_ctx, second), 0);
    if (placed) {
      ASSERT_EQ(place_weights(ctx, &params, "tail", second, m.weights_ctx, m, m.devices, m.storage), 0) << log.dump();
    } else {
      ASSERT_EQ(select_model_devices(TRANSCRIBE_BACKEND_CPU, nullptr, "tail", m.devices), 0);
      m.primary_backend = m.devices.primary;
    }
    ggml_context* fold_ctx = nullptr;
    ggml_backend_buffer_t fold_buffer = nullptr;
    ggml_context* derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    // Stays null on purpose: a context step for something the family did not get round to creating
    // has to be accepted.
    ggml_context* never_made = nullptr;
    // These buffers are allocated on one of the model's own backends, so their steps have to run
    // before the devices are released.
    make_extra(m.devices.backends.back(), fold_ctx, fold_buffer);
    make_extra(m.devices.backends.back(), derived_ctx, derived_buffer);
    Pack pack;
    make_extra(m.devices.backends.back(), pack.ctx, pack.buffer);
    std::vector<std::string> trail;
    ReleaseProbe a{&trail, "a", &m}, b{&trail, "b", &m}, c{&trail, "c", &m};
    // Wrapped in a lambda because the identical release, on the same references, is needed twice.
    auto release = [&] {
      // The three groups fix when a family's step runs: "first" while everything still exists,
      // "after_context" once the weight context is freed, and "after_storage" when just the
      // backends remain. The fold frees its buffer before its context and the derived pair does
      // the reverse; both orders are allowed, since such a context holds headers and not the
      // buffer.
      release_model_weights(m.weights_ctx, m.storage, m.devices, m.primary_backend, WeightRelease{
          .first = {ReleaseStep::call(a, [](ReleaseProbe& p) noexcept { record(p); }), ReleaseStep::buffer(fold_buffer),
                    ReleaseStep::context(fold_ctx), ReleaseStep::context(never_made)},
          .after_context = {ReleaseStep::call(b, [](ReleaseProbe& p) noexcept { record(p); }),
                            ReleaseStep::context(derived_ctx), ReleaseStep::buffer(derived_buffer)},
          .after_storage = {ReleaseStep::call<&Pack::release>(pack),
                            ReleaseStep::call(c, [](ReleaseProbe& p) noexcept { record(p); })},
      });
    };
    release();
    const std::string storage = placed ? " storage" : "";
    // For placed weights this reads "a ctx storage backends", "b storage backends", "c backends".
    // In the half-loaded run the word "storage" is missing from the first two.
    EXPECT_EQ(trail, (std::vector<std::string>{"a ctx" + storage + " backends", "b" + storage + " backends",
                                               "c backends"}));
    EXPECT_EQ(fold_ctx, nullptr);
    EXPECT_EQ(fold_buffer, nullptr);
    EXPECT_EQ(derived_ctx, nullptr);
    EXPECT_EQ(derived_buffer, nullptr);
    EXPECT_EQ(pack.ctx, nullptr);
    EXPECT_EQ(m.weights_ctx, nullptr);
    EXPECT_EQ(m.primary_backend, nullptr);
    EXPECT_TRUE(m.devices.backends.empty());
    // A second release (the destructor's after a failed load's own) frees
    // nothing twice; the family's own steps run again on what they cleared.
    trail.clear();
    // The probes now find nothing left and record their bare names, in the same order as before.
    release();
    EXPECT_EQ(trail, (std::vector<std::string>{"a", "b", "c"}));
    // The second run did call the pack's release again. A family's own step must therefore
    // tolerate being repeated, as the cleared pointers in Pack do.
    EXPECT_EQ(pack.releases, 2);
  }
}

TEST_F(LoadTail, CapabilityHookRunsBetweenTheCapabilityAndTheLanguageKeys) {
  static const transcribe_arch arch{};
  {
    TailModel m;
    // Both start at values the hook is not expected to see, so the later checks also prove that
    // the hook ran.
    int32_t languages_seen = -1;
    uint8_t streaming_seen = 0;
    ASSERT_EQ(open_family_model(ctx, m, &arch, "tail-default", tail_capabilities,
                                [&](transcribe_model& model) {
                                  streaming_seen = model.caps.supports_streaming;  // the file's key, already read
                                  languages_seen = model.caps.n_languages;         // not yet read
                                  // The file says 1 and the hook says 0. The final value must be
                                  // 0, which shows that the capability keys are not applied again
                                  // after the hook.
                                  model.caps.supports_streaming = 0;
                                  return TRANSCRIBE_OK;
                                }),
              0);
    EXPECT_EQ(streaming_seen, 1);
    EXPECT_EQ(languages_seen, 0);
    EXPECT_EQ(m.caps.supports_streaming, 0);
    EXPECT_EQ(m.caps.n_languages, 2);
  }
  {
    // A refusal from the hook ends the step before the languages.
    TailModel m;
    // The hook's status becomes the status of the whole step, and the language list stays empty
    // because its keys come after the hook.
    EXPECT_EQ(open_family_model(ctx, m, &arch, "tail-default", tail_capabilities,
                                [](transcribe_model&) { return refuse("tail: no"); }),
              4);
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tail: no"));
  }
  {
    // The descriptor alone, and the capabilities later on their own.
    TailModel m;
    // Planted values: opening the descriptor has to reset what an earlier load left in the model.
    m.backend_name = "stale";
    m.load_us = 5;
    // A variant found in the file takes precedence over the family's default name, which the first
    // load test saw in use when the file gave none.
    ctx.variant = "from-file";
    open_family_descriptor(ctx, m, &arch, "tail-default");
    EXPECT_EQ(m.arch, &arch);
    EXPECT_EQ(m.variant, "from-file");
    EXPECT_TRUE(m.backend_name.empty());
    EXPECT_EQ(m.load_us, 0);
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.supports_streaming, 0);
    // A null in place of the defaults function is allowed. The file's streaming key and its two
    // languages are still read, although no family defaults came first.
    ASSERT_EQ(read_family_capabilities(ctx, m, nullptr), 0);
    EXPECT_EQ(m.caps.supports_streaming, 1);
    EXPECT_EQ(m.caps.n_languages, 2);
  }
}

// The path names a file that was not written. The call must fail with a message that contains the
// path and leave both outputs null, so a caller has nothing to release.
TEST_F(LoadTail, UnreadableTensorDirectoryIsNamed) {
  LoadContext other;
  other.path = dir.file("missing.gguf").string();
  ggml_context* weights = nullptr;
  GgufHandle second;
  EXPECT_EQ(open_tensor_directory(other, "tail", weights, second), 4);
  EXPECT_EQ(weights, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tail: failed to read the tensor directory of " + other.path))
      << log.dump();
}

TEST(SessionParams, FieldsByStructSizeAndTheCacheType) {
  transcribe_session s;
  s.n_threads = 5;
  // Null parameters mean "keep what the session has", so the 5 set above survives.
  read_session_params(nullptr, s);
  EXPECT_EQ(s.n_threads, 5);
  transcribe_session_params p;
  transcribe_session_params_init(&p);
  p.n_threads = -3;
  p.kv_type = 1;
  p.n_ctx = 777;
  read_session_params(&p, s);
  EXPECT_EQ(s.n_threads, -3);  // as given: the thread resolution reads it
  EXPECT_EQ(s.kv_type, 1);
  EXPECT_EQ(s.n_ctx, 777);
  // The size tells which fields the caller knows about. At 16 bytes n_ctx lies outside, so the 777
  // still in the struct must be ignored. The session's own n_ctx goes back to 0 and does not keep
  // the value from the previous call.
  p.struct_size = 16;  // an older layout without n_ctx
  p.n_threads = 4;
  read_session_params(&p, s);
  EXPECT_EQ(s.n_threads, 4);
  EXPECT_EQ(s.n_ctx, 0);
  // Without a family default, 1 selects F32, and the other values tried here give F16.
  EXPECT_EQ(kv_element_type(1), GGML_TYPE_F32);
  EXPECT_EQ(kv_element_type(0), GGML_TYPE_F16);
  EXPECT_EQ(kv_element_type(2), GGML_TYPE_F16);
}

TEST(SessionParams, FamiliesWithoutAContextLengthLeaveItAtZero) {
  transcribe_session_params p;
  transcribe_session_params_init(&p);
  p.n_threads = 3;
  p.kv_type = 2;
  p.n_ctx = 4096;
  transcribe_session s;
  // The caller asked for 4096, but with kLeaveZero the request is dropped without an error, while
  // the thread count and the cache type are still taken over.
  read_session_params(&p, s, ContextLength::kLeaveZero);
  EXPECT_EQ(s.n_threads, 3);
  EXPECT_EQ(s.kv_type, 2);
  EXPECT_EQ(s.n_ctx, 0);
  read_session_params(nullptr, s, ContextLength::kLeaveZero);
  EXPECT_EQ(s.n_threads, 3);
  // The cache types of families with a default of their own.
  struct Case {
    // The second type is the family's own default. An explicit request overrides it: 1 gives F32
    // over a default of F16, and 2 gives F16 over a default of F32. The other values in the list
    // (0, 7 and -1) fall back to the default, so an unknown number is not an error.
    int32_t kv_type;
    ggml_type otherwise, want;
  };
  for (const Case c : {Case{1, GGML_TYPE_F16, GGML_TYPE_F32}, Case{2, GGML_TYPE_F32, GGML_TYPE_F16},
                       Case{0, GGML_TYPE_F32, GGML_TYPE_F32}, Case{0, GGML_TYPE_F16, GGML_TYPE_F16},
                       Case{7, GGML_TYPE_F32, GGML_TYPE_F32}, Case{-1, GGML_TYPE_F16, GGML_TYPE_F16}})
    EXPECT_EQ(kv_element_type(c.kv_type, c.otherwise), c.want) << c.kv_type;
}

}  // namespace
