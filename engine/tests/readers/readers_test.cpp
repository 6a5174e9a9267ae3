// The typed GGUF metadata readers over one kit-written file.
#include "gguf_readers.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace transcribe;

// Each test gets a fresh GGUF file with one key per value type, opened for metadata only, and
// calls the readers on the shared context. A check covers three things together: the returned
// status, what the output variable holds afterwards, and what reached the captured log. SetUp must
// have opened the file before a reader runs, and TearDown gives the context back.
class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are picked for mismatches: a negative i32, an f64 beside the f32, a u8 beside the
    // bool, and 0xFFFFFFFF, which turns into -1 when its bits are read as int32.
    testkit::GgufBuilder b;
    b.str("general.architecture", "fake")
        .u32("k.u32", 7)
        .i32("k.i32", -5)
        .f32("k.f32", 1.5f)
        .f64("k.f64", 2.5)
        .boolean("k.bool", true)
        .u8("k.u8", 1)
        .str("k.str", "hello")
        .arr_i32("k.ai32", {1, -2, 3})
        .arr_u32("k.au32", {4, 0xFFFFFFFFu})
        .arr_f32("k.af32", {1.0f})
        .arr_str("k.astr", {"a", "b"})
        .arr_str("k.astr_empty", {})
        .arr_i32("k.ai32_empty", {});
    const auto path = b.write(dir.file("r.gguf"));
    // no_alloc is true and no ggml context is asked for, so only the key-value metadata matters
    // here.
    gguf_init_params p{true, nullptr};
    ctx = gguf_init_from_file(path.c_str(), p);
    // A fatal failure in SetUp makes gtest skip the test body, so no reader is called on a null
    // context.
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override { gguf_free(ctx); }
  testkit::TempFolder dir;
  testkit::LogCapture log;
  gguf_context* ctx = nullptr;
};

TEST_F(Readers, ReportingReadersTable) {
  // For a required key, absent and mistyped share one wording. An optional key is reported only
  // when it is mistyped, since absence yields the default.
  const std::string req = "owner: required KV \"%\" missing or wrong type";
  const std::string opt = "owner: optional KV \"%\" has wrong type";
  const std::string kv = "owner: KV % has wrong type";
  // Each reader writes into an output that starts as a sentinel; the check
  // says what the output must hold afterwards.
  struct Case {
    const char* what;
    // Hides the value type of a reader: the lambda calls it and turns the output into text, so one
    // table can hold them all.
    std::function<transcribe_status(const char* key, std::string& out)> read;
    const char* key;
    transcribe_status status;
    std::string message;  // '%' stands for the key; empty: no message
    std::string out;      // output afterwards, as text
  };
  // 99 differs from the stored 7, so a failed read that still wrote something would show up.
  // "owner" is the text each message starts with.
  auto u32 = [&](const char* k, std::string& o) {
    uint32_t v = 99;
    auto s = kv_req_u32(ctx, k, "owner", v);
    o = std::to_string(v);
    return s;
  };
  // std::to_string prints six decimals, which is why an untouched 99 is expected as "99.000000".
  auto f32 = [&](const char* k, std::string& o) {
    float v = 99;
    auto s = kv_req_f32(ctx, k, "owner", v);
    o = std::to_string(v);
    return s;
  };
  auto str = [&](const char* k, std::string& o) {
    o = "old";
    return kv_req_str(ctx, k, "owner", o);
  };
  // The sentinel is false while both the default and the stored value are true. So "true" proves a
  // write, and "false" after the u8 key proves the output was left alone.
  auto obool = [&](const char* k, std::string& o) {
    bool v = false;
    auto s = kv_opt_bool(ctx, k, "owner", true, v);
    o = v ? "true" : "false";
    return s;
  };
  // Default 42 and sentinel 99 tell two outcomes apart: an absent key writes 42 with status 0, a
  // mistyped one keeps 99 with status 4.
  auto oi32 = [&](const char* k, std::string& o) {
    int32_t v = 99;
    auto s = kv_opt_i32(ctx, k, "owner", 42, v);
    o = std::to_string(v);
    return s;
  };
  auto ostr = [&](const char* k, std::string& o) {
    o = "old";
    return kv_opt_str(ctx, k, "owner", "dflt", o);
  };
  auto gf32 = [&](const char* k, std::string& o) {
    float v = 99;
    auto s = gguf_get_f32_opt(ctx, k, "owner", 0.25f, v);
    o = std::to_string(v);
    return s;
  };
  // Accepts the opposite type to kv_opt_i32: a stored u32 is read as 7, while a stored i32 is
  // refused with status 4.
  auto gi32 = [&](const char* k, std::string& o) {
    int32_t v = 99;
    auto s = gguf_get_i32_opt(ctx, k, "owner", 42, v);
    o = std::to_string(v);
    return s;
  };
  // Every element is followed by a comma, so an empty array gives "" and cannot be mistaken for
  // the untouched "99,".
  auto garr = [&](const char* k, std::string& o) {
    std::vector<int32_t> v = {99};
    auto s = gguf_get_i32_array(ctx, k, "owner", v);
    o.clear();
    for (int32_t x : v) o += std::to_string(x) + ",";
    return s;
  };
  const std::vector<Case> cases = {
      {"u32 ok", u32, "k.u32", 0, "", "7"},
      {"u32 absent", u32, "k.none", 4, req, "99"},
      {"u32 from i32", u32, "k.i32", 4, req, "99"},
      {"f32 ok", f32, "k.f32", 0, "", std::to_string(1.5f)},
      {"f32 from f64", f32, "k.f64", 4, req, "99.000000"},
      {"str ok", str, "k.str", 0, "", "hello"},
      {"str from u32", str, "k.u32", 4, req, "old"},
      {"opt bool ok", obool, "k.bool", 0, "", "true"},
      {"opt bool absent", obool, "k.none", 0, "", "true"},
      {"opt bool from u8", obool, "k.u8", 4, opt, "false"},
      {"opt i32 ok", oi32, "k.i32", 0, "", "-5"},
      {"opt i32 absent", oi32, "k.none", 0, "", "42"},
      {"opt i32 from u32", oi32, "k.u32", 4, opt, "99"},
      {"opt str absent", ostr, "k.none", 0, "", "dflt"},
      {"opt str from bool", ostr, "k.bool", 4, opt, "old"},
      {"f32 opt ok", gf32, "k.f32", 0, "", std::to_string(1.5f)},
      {"f32 opt absent", gf32, "k.none", 0, "", std::to_string(0.25f)},
      {"f32 opt from f64", gf32, "k.f64", 4, kv, "99.000000"},
      {"i32 opt from u32", gi32, "k.u32", 0, "", "7"},
      {"i32 opt absent", gi32, "k.none", 0, "", "42"},
      {"i32 opt from i32", gi32, "k.i32", 4, kv, "99"},
      {"i32 array of i32", garr, "k.ai32", 0, "", "1,-2,3,"},
      {"i32 array of u32", garr, "k.au32", 0, "", "4,-1,"},
      {"i32 array empty", garr, "k.ai32_empty", 0, "", ""},
      {"i32 array absent", garr, "k.none", 4, "owner: missing required KV %", "99,"},
      {"i32 array not array", garr, "k.u32", 4, "owner: KV % is not an array", "99,"},
      {"i32 array of f32", garr, "k.af32", 4, "owner: KV % array element type is not u32/i32 (got 6)", "99,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, messages from an earlier row would break the exact counts below.
    log.clear();
    std::string out;
    EXPECT_EQ(c.read(c.key, out), c.status);
    EXPECT_EQ(out, c.out);
    if (c.message.empty()) {
      EXPECT_TRUE(log.messages().empty()) << log.dump();
    } else {
      std::string message = c.message;
      // Only the first '%' is replaced, and each non-empty message has one. For "k.none" the text
      // becomes: owner: missing required KV k.none.
      message.replace(message.find('%'), 1, c.key);
      EXPECT_EQ(log.count(3, message), 1u) << log.dump();
      // Together with the count above, this shows that a failure is reported once and nothing else
      // is logged.
      EXPECT_EQ(log.messages().size(), 1u);
    }
  }
  std::vector<int32_t> v;
  // A null context has its own status, 1, apart from the 4 for a missing or mistyped key.
  EXPECT_EQ(gguf_get_i32_array(nullptr, "k.ai32", "owner", v), 1);
}

TEST_F(Readers, ProbeReadersTable) {
  // The probes return 0 for absent, 1 for read and 2 for a wrong type. Outputs are carried from
  // one check to the next, so the order matters: u has to be 99 until the first successful read.
  uint32_t u = 99;
  int32_t i = 99;
  float f = 99;
  std::string s = "old";
  std::vector<std::string> sa = {"old"};
  std::vector<int32_t> ia = {99};
  EXPECT_EQ(kv_get_u32(ctx, "k.none", u), 0);
  EXPECT_EQ(kv_get_u32(ctx, "k.i32", u), 2);
  EXPECT_EQ(u, 99u);
  EXPECT_EQ(kv_get_u32(ctx, "k.u32", u), 1);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(kv_get_int(ctx, "k.i32", i), 1);
  EXPECT_EQ(i, -5);
  // kv_get_int takes both signed and unsigned 32-bit values, but not the f32 below.
  EXPECT_EQ(kv_get_int(ctx, "k.u32", i), 1);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(kv_get_int(ctx, "k.f32", i), 2);
  EXPECT_EQ(kv_get_f32(ctx, "k.f64", f), 2);
  EXPECT_EQ(kv_get_f32(ctx, "k.f32", f), 1);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(kv_get_str(ctx, "k.u32", s), 2);
  EXPECT_EQ(s, "old");
  EXPECT_EQ(kv_get_str(ctx, "k.str", s), 1);
  EXPECT_EQ(s, "hello");
  EXPECT_EQ(kv_get_str_array(ctx, "k.str", sa), 2);
  EXPECT_EQ(kv_get_str_array(ctx, "k.ai32", sa), 2);
  EXPECT_EQ(sa, std::vector<std::string>{"old"});
  EXPECT_EQ(kv_get_str_array(ctx, "k.astr", sa), 1);
  EXPECT_EQ(sa, (std::vector<std::string>{"a", "b"}));
  // An empty array counts as found, and it replaces the earlier {"a", "b"} instead of leaving it.
  EXPECT_EQ(kv_get_str_array(ctx, "k.astr_empty", sa), 1);
  EXPECT_TRUE(sa.empty());
  // Stricter than gguf_get_i32_array, which accepts u32 elements; here they are a wrong type and
  // ia stays {99}.
  EXPECT_EQ(kv_get_i32_array(ctx, "k.au32", ia), 2);
  EXPECT_EQ(ia, std::vector<int32_t>{99});
  EXPECT_EQ(kv_get_i32_array(ctx, "k.ai32", ia), 1);
  EXPECT_EQ(ia, (std::vector<int32_t>{1, -2, 3}));
  EXPECT_EQ(kv_get_i32_array(ctx, "k.ai32_empty", ia), 1);
  EXPECT_TRUE(ia.empty());
  EXPECT_EQ(kv_get_i32_array(ctx, "k.none", ia), 0);
  // For a probe, a null context is the same as an absent key.
  EXPECT_EQ(kv_get_u32(nullptr, "k.u32", u), 0);
  // Even the wrong-type results above are silent; the caller has to act on the 2.
  EXPECT_TRUE(log.messages().empty()) << log.dump();
}

// Capability and language keys over small files of their own.
gguf_context* open(const std::filesystem::path& path) {
  // The caller owns the returned context and frees it with gguf_free.
  gguf_init_params p{true, nullptr};
  return gguf_init_from_file(path.c_str(), p);
}

TEST_F(Readers, CapabilityAndLanguageGroups) {
  testkit::GgufBuilder caps_file;
  caps_file.str("general.architecture", "fake")
      .boolean("stt.capability.translate", true)
      .boolean("stt.capability.lang_detect", true)
      .str("stt.capability.streaming", "yes");
  gguf_context* c = open(caps_file.write(dir.file("c.gguf")));
  transcribe_capabilities caps{};
  // Preset to 1 so that the mistyped streaming key can be seen to leave it unchanged.
  caps.supports_streaming = 1;
  // The status is 4, yet the two well-typed flags are stored: one bad key does not undo the
  // others.
  EXPECT_EQ(read_capability_kvs(c, &caps), 4);
  EXPECT_EQ(caps.supports_translate, 1);
  EXPECT_EQ(caps.supports_language_detect, 1);
  EXPECT_EQ(caps.supports_streaming, 1);
  EXPECT_EQ(read_capability_kvs(nullptr, &caps), 1);
  gguf_free(c);

  testkit::FakeModel model;
  std::vector<std::string> targets = {"fr"}, pairs = {"en>fr"};
  model.set_translate_targets(targets);
  model.set_translation_pairs(pairs);
  testkit::GgufBuilder lang_file;
  lang_file.str("general.architecture", "fake")
      .str("general.languages", "en")
      .arr_str("stt.translation.target_languages", {"de"});
  c = open(lang_file.write(dir.file("l.gguf")));
  // The language list is a plain string, which fails the read, and the valid target list {"de"} is
  // not applied: "fr" stays.
  EXPECT_EQ(read_language_kvs(c, &model), 4);
  EXPECT_EQ(model.caps.n_translate_target_languages, 1);
  EXPECT_STREQ(model.caps.translate_target_languages[0], "fr");
  EXPECT_EQ(model.translation_pairs, std::vector<std::string>{"en>fr"});
  gguf_free(c);

  // None of the keys: nothing changes.
  c = ctx;
  // c is only an alias of the fixture's context here, so it is not freed before being reassigned.
  transcribe_capabilities untouched{};
  untouched.supports_translate = 1;
  EXPECT_EQ(read_capability_kvs(c, &untouched), 0);
  EXPECT_EQ(untouched.supports_translate, 1);
  EXPECT_EQ(read_language_kvs(c, &model), 0);
  EXPECT_EQ(model.caps.n_languages, 0);
  EXPECT_STREQ(model.caps.translate_target_languages[0], "fr");

  testkit::GgufBuilder full;
  full.str("general.architecture", "fake")
      .arr_str("general.languages", {"en", "de"})
      .arr_str("stt.translation.target_languages", {})
      .arr_str("stt.translation.pairs", {"en>de"});
  c = open(full.write(dir.file("f.gguf")));
  EXPECT_EQ(read_language_kvs(c, &model), 0);
  EXPECT_EQ(model.caps.n_languages, 2);
  // A present but empty array clears the old targets, unlike an absent key, which kept "fr" above.
  EXPECT_EQ(model.caps.n_translate_target_languages, 0);
  EXPECT_EQ(model.caps.translate_target_languages, nullptr);
  EXPECT_EQ(model.translation_pairs, std::vector<std::string>{"en>de"});
  gguf_free(c);
  // Both group readers report through their status alone, also for the two mistyped keys.
  EXPECT_TRUE(log.messages().empty()) << log.dump();
}

}  // namespace
