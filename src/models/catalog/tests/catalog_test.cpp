// The built-in catalog and the rules every catalog document is held to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/catalog/catalog.hpp"

namespace vocarin::models {
namespace {

using platform::files::FileKind;
using platform::files::FolderEntry;
using Json = nlohmann::ordered_json;

// One expected model. `repository` lacks the "vocarin/" prefix, which the comparison adds, and
// `languages` is only the number of codes. `caps` is filled by position, so reordering the fields
// of ModelCapabilities would silently change what the rows mean.
struct BuiltInRow {
  std::string id, name, description, repository, family, parameters, license, quant, filename;
  std::uint64_t size;
  ModelCapabilities caps;
  std::size_t languages;
};

// Rows are matched to models by index, so adding, removing or moving a catalog entry means
// changing the table at the same place, and also the fixed indices used after the loop.
TEST(BuiltInCatalog, ThirteenModelsInOrderWithTheirFields) {
  // The four flags stand for streaming, translate, language_detection and timestamps: {false,
  // true, false, false} is a model that only translates. The number after them is the language
  // count.
  const std::vector<BuiltInRow> rows = {
      {"canary-1b-v2", "Canary 1B v2",
       "Точная многоязычная модель для европейских языков, включая русский. Выбор по умолчанию для русского.",
       "canary-1b-v2-gguf", "canary", "980M", "cc-by-4.0", "Q8_0", "canary-1b-v2-Q8_0.gguf", 1144290016,
       {false, true, false, false}, 25},
      {"nemotron-3.5-asr-streaming-0.6b", "Nemotron Streaming 3.5",
       "Быстрая потоковая модель с поддержкой русского и многих других языков. Лицензия «other» — проверьте условия.",
       "nemotron-3.5-asr-streaming-0.6b-gguf", "parakeet", "638M", "other", "Q8_0",
       "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf", 751094240, {true, false, true, true}, 32},
      {"canary-1b-v2-q5_k_m", "Canary 1B v2 (Q5_K_M)",
       "Та же Canary 1B v2, но легче: меньше размер и память при почти той же точности.", "canary-1b-v2-gguf",
       "canary", "980M", "cc-by-4.0", "Q5_K_M", "canary-1b-v2-Q5_K_M.gguf", 836664032, {false, true, false, false},
       25},
      {"parakeet-ultra", "Parakeet Ultra",
       "Быстрая многоязычная модель NVIDIA с поддержкой русского и автоопределением языка.", "parakeet-ultra-gguf",
       "parakeet", "627M", "cc-by-4.0", "Q8_0", "parakeet-ultra-Q8_0.gguf", 740363168, {false, false, true, true}, 25},
      {"Qwen3-ASR-0.6B", "Qwen3-ASR 0.6B",
       "Компактная многоязычная модель Qwen с автоопределением языка, включая русский.", "Qwen3-ASR-0.6B-gguf",
       "qwen3_asr", "782M", "apache-2.0", "Q8_0", "Qwen3-ASR-0.6B-Q8_0.gguf", 850423456, {false, false, true, false},
       30},
      {"gigaam-v3-e2e-ctc", "GigaAM v3 E2E-CTC", "Только русский язык.", "gigaam-v3-e2e-ctc-gguf", "gigaam", "221M",
       "mit", "Q8_0", "gigaam-v3-e2e-ctc-Q8_0.gguf", 272151136, {false, false, false, true}, 1},
      {"gigaam-v3-e2e-rnnt", "GigaAM v3 E2E-RNN-T",
       "Рассчитана на русскую диктовку. Английский может распознаваться ненадёжно.", "gigaam-v3-e2e-rnnt-gguf",
       "gigaam", "223M", "mit", "Q8_0", "gigaam-v3-e2e-rnnt-Q8_0.gguf", 273724832, {false, false, false, true}, 1},
      {"whisper-tiny", "Whisper Tiny", "Самая лёгкая модель Whisper.", "whisper-tiny-gguf", "whisper", "38M",
       "apache-2.0", "Q8_0", "whisper-tiny-Q8_0.gguf", 45981088, {false, true, true, true}, 99},
      {"whisper-base", "Whisper Base", "Широкая поддержка языков при небольшом размере.", "whisper-base-gguf",
       "whisper", "73M", "apache-2.0", "Q8_0", "whisper-base-Q8_0.gguf", 84962880, {false, true, true, true}, 99},
      {"whisper-small", "Whisper Small", "Широкая поддержка языков в сравнительно небольшой модели.",
       "whisper-small-gguf", "whisper", "242M", "apache-2.0", "Q8_0", "whisper-small-Q8_0.gguf", 269751136,
       {false, true, true, true}, 99},
      {"whisper-medium", "Whisper Medium", "Широкая поддержка языков; на CPU работает медленнее.",
       "whisper-medium-gguf", "whisper", "764M", "apache-2.0", "Q8_0", "whisper-medium-Q8_0.gguf", 831538144,
       {false, true, true, true}, 99},
      {"whisper-large-v3", "Whisper Large v3", "Крупная модель Whisper v3: максимум языков, высокие требования к памяти.",
       "whisper-large-v3-gguf", "whisper", "1.5B", "apache-2.0", "Q8_0", "whisper-large-v3-Q8_0.gguf", 1668741440,
       {false, true, true, true}, 100},
      {"whisper-large-v3-turbo", "Whisper Large v3 Turbo",
       "Ускоренная версия Whisper Large v3; без GPU работает медленно.", "whisper-large-v3-turbo-gguf", "whisper",
       "809M", "apache-2.0", "Q8_0", "whisper-large-v3-turbo-Q8_0.gguf", 886381760, {false, false, true, true}, 100},
  };
  auto catalog = load_builtin_catalog();
  // Fatal, because everything after it dereferences the result.
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->schema_version, 1u);
  EXPECT_EQ(catalog->source, "Tolvo catalog @ " + std::string(40, '0'));
  // Holds both when the document names no hub and when it names the default one.
  EXPECT_EQ(catalog->hub, default_hub());
  EXPECT_TRUE(catalog->mirrors.empty());
  // Fatal, because the loop indexes the models by the number of rows.
  ASSERT_EQ(catalog->models.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& row = rows[k];
    const auto& m = catalog->models[k];
    // Adds the model id to each failure reported in this pass of the loop.
    SCOPED_TRACE(row.id);
    EXPECT_EQ(m.id, row.id);
    EXPECT_EQ(m.name, row.name);
    EXPECT_EQ(m.description, row.description);
    EXPECT_EQ(m.repository, "vocarin/" + row.repository);
    EXPECT_EQ(m.family, row.family);
    EXPECT_EQ(m.parameters, row.parameters);
    EXPECT_EQ(m.license, row.license);
    EXPECT_EQ(m.quant, row.quant);
    EXPECT_EQ(m.file.filename, row.filename);
    EXPECT_EQ(m.file.size_bytes, row.size);
    EXPECT_EQ(m.capabilities.streaming, row.caps.streaming);
    EXPECT_EQ(m.capabilities.translate, row.caps.translate);
    EXPECT_EQ(m.capabilities.language_detection, row.caps.language_detection);
    EXPECT_EQ(m.capabilities.timestamps, row.caps.timestamps);
    EXPECT_EQ(m.languages.size(), row.languages);
  }
  // The two Canary files come from one repository revision.
  EXPECT_EQ(catalog->models[0].revision, catalog->models[2].revision);

  // 99 codes, the count given in the rows of the four models compared with it. Vectors compare in
  // order, so the sequence matters too: "haw" stands before "ha" and must stay there to match the
  // document.
  const std::vector<std::string> whisper = {
      "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da", "de",
      "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "haw", "ha", "he", "hi", "hr", "ht",
      "hu", "hy", "id", "is", "it", "ja", "jw", "ka", "kk", "km", "kn", "ko", "la", "lb", "ln", "lo", "lt",
      "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl", "nn", "no", "oc", "pa", "pl",
      "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq", "sr", "su", "sv", "sw", "ta",
      "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi", "yi", "yo", "zh"};
  // Indices 7 to 10 are whisper-tiny, whisper-base, whisper-small and whisper-medium.
  for (std::size_t k = 7; k <= 10; ++k) EXPECT_EQ(catalog->models[k].languages, whisper);
  auto with_yue = whisper;
  // end() - 1 is the position of "zh", so the list now ends "yo", "yue", "zh" and has 100 codes,
  // as the rows of both large-v3 models say.
  with_yue.insert(with_yue.end() - 1, "yue");
  EXPECT_EQ(catalog->models[11].languages, with_yue);
  EXPECT_EQ(catalog->models[12].languages, with_yue);
  // This model's list starts with a code that carries a region, unlike the plain codes of the
  // Whisper lists. Only the first code is compared here; the loop has already checked the count of
  // 32.
  EXPECT_EQ(catalog->models[1].languages.front(), "en-US");
  EXPECT_EQ(catalog->models[0].languages, catalog->models[2].languages);
}

// The address is set at build time, so the test checks its form and not its value.
TEST(BuiltInCatalog, DefaultHubIsHttpsWithoutTrailingSlash) {
  const std::string hub = default_hub();
  EXPECT_TRUE(hub.starts_with("https://")) << hub;
  EXPECT_FALSE(hub.ends_with("/")) << hub;
}

// ------------------------------------------------------------ documents

Json valid_model(const std::string& id = "m") {
  // Meets each rule with little to spare: 40 and 64 hexadecimal digits, a size above 0 and a
  // lower-case extension. The JSON type keeps keys in the order written, and
  // ReaderErrorsNameTheirPosition searches the dumped text for pieces such as "size_bytes":10 and
  // "name":"M", so changing those values here breaks that test.
  return Json{{"id", id},
              {"name", "M"},
              {"description", "d"},
              {"repository", "owner/repo"},
              {"revision", std::string(40, 'a')},
              {"license", "mit"},
              {"family", "whisper"},
              {"parameters", "1M"},
              {"languages", {"en"}},
              {"capabilities",
               {{"streaming", false}, {"translate", false}, {"language_detection", false}, {"timestamps", true}}},
              {"quant", "Q8_0"},
              {"file", {{"filename", "m.gguf"}, {"size_bytes", 10}, {"sha256", std::string(64, 'b')}}}};
}

// Leaves out "hub", so a document gets default_hub() unless the test adds the key.
// "schema_version" must remain the first key, since one expected error column is counted from the
// start of the text.
Json valid_root(Json models) {
  return Json{{"schema_version", 1}, {"source", "test"}, {"mirrors", Json::array()}, {"models", std::move(models)}};
}

std::string text_of(const Json& root) { return root.dump(); }

TEST(CatalogDocument, AcceptedVariants) {
  {
    // The unchanged document has to load; otherwise the refusals in the next test would not show
    // that the single change in each case caused them.
    auto c = load_catalog(text_of(valid_root({valid_model()})));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->hub, default_hub());
    EXPECT_EQ(c->models.at(0).file.size_bytes, 10u);
    EXPECT_TRUE(c->models.at(0).capabilities.timestamps);
  }
  {
    // The hub is taken as written; only mirrors are held to https.
    auto root = valid_root({valid_model()});
    root["hub"] = "http://plain.example";
    root["mirrors"] = {"https://a.example", "https://b.example"};
    auto c = load_catalog(text_of(root));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->hub, "http://plain.example");
    EXPECT_EQ(c->mirrors, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  }
  {
    // Upper-case hex digits; ids differing only in case are two ids;
    // unknown keys with any value are skipped.
    auto a = valid_model("a");
    // 39 + 1 and 63 + 1 characters make up the exact lengths of 40 and 64, with both letter cases
    // mixed in the revision.
    a["revision"] = std::string(39, 'A') + "f";
    a["file"]["sha256"] = std::string(63, 'F') + "0";
    // Unknown keys are placed at three levels: in the model, in its file and at the root. This one
    // nests an object, an array and a null, so skipping has to pass over a whole value and not
    // just one token.
    a["extra"] = {{"nested", {1, 2, {{"x", nullptr}}}}};
    a["file"]["mirror_hint"] = Json::array();
    // Passes the duplicate check beside "a" because ids are compared byte by byte.
    auto b = valid_model("A");
    auto root = valid_root({a, b});
    root["comment"] = {{"k", "v"}};
    auto c = load_catalog(text_of(root));
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->models.size(), 2u);
    EXPECT_EQ(c->models[1].id, "A");
  }
}

// Each case breaks one rule in a document that is otherwise valid and compares the complete error
// text.
TEST(CatalogDocument, EachRuleRefusesWithItsText) {
  // Hands a fresh valid model to `change` by reference, then wraps it in a valid root, so no case
  // sees the edits of another.
  auto with_model = [](auto change) {
    auto m = valid_model();
    change(m);
    return text_of(valid_root({m}));
  };
  auto with_root = [](auto change) {
    auto root = valid_root({valid_model()});
    change(root);
    return text_of(root);
  };
  // The text names the entry but not the rule it broke, so a case can only show that the entry was
  // refused. For that reason a case here must contain no second fault.
  const std::string entry = "invalid or duplicate model entry: m";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // In the first case the first mirror is acceptable, so the error has to name the second. The
  // upper-case scheme is refused because the prefix is compared byte by byte. In the last case "m"
  // and "n" are accepted, and the third entry fails because "m" is already in the set.
  const std::vector<Case> cases = {
      {"http mirror", with_root([](Json& r) { r["mirrors"] = {"https://ok.example", "http://plain.example"}; }),
       "mirror must be https: http://plain.example"},
      {"upper-case scheme", with_root([](Json& r) { r["mirrors"] = {"HTTPS://x.example"}; }),
       "mirror must be https: HTTPS://x.example"},
      {"schema 2", with_root([](Json& r) { r["schema_version"] = 2; }), "unsupported catalog schema 2"},
      {"repository without '/'", with_model([](Json& m) { m["repository"] = "ownerrepo"; }), entry},
      {"repository with two '/'", with_model([](Json& m) { m["repository"] = "owner/repo/x"; }), entry},
      {"dotted owner", with_model([](Json& m) { m["repository"] = ".owner/repo"; }), entry},
      {"empty repository name", with_model([](Json& m) { m["repository"] = "owner/"; }), entry},
      {"upper-case extension", with_model([](Json& m) { m["file"]["filename"] = "m.GGUF"; }), entry},
      {"suffix after .gguf", with_model([](Json& m) { m["file"]["filename"] = "m.gguf.x"; }), entry},
      {"file name with a folder", with_model([](Json& m) { m["file"]["filename"] = "sub/m.gguf"; }), entry},
      {"id with a blank", with_model([](Json& m) { m["id"] = "m 1"; }), "invalid or duplicate model entry: m 1"},
      {"revision of 39", with_model([](Json& m) { m["revision"] = std::string(39, 'a'); }), entry},
      {"revision of 41", with_model([](Json& m) { m["revision"] = std::string(41, 'a'); }), entry},
      {"revision with g", with_model([](Json& m) { m["revision"] = std::string(39, 'a') + "g"; }), entry},
      {"short sha256", with_model([](Json& m) { m["file"]["sha256"] = std::string(63, 'a'); }), entry},
      {"size 0", with_model([](Json& m) { m["file"]["size_bytes"] = 0; }), entry},
      {"duplicate id", text_of(valid_root({valid_model("m"), valid_model("n"), valid_model("m")})), entry},
  };
  for (const auto& c : cases) {
    auto loaded = load_catalog(c.text);
    // Fatal, because error() may only be called on a result that holds no value.
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), c.error) << c.what;
  }
}

TEST(CatalogDocument, ReaderErrorsNameTheirPosition) {
  // Works on its own copy, so `base` is unchanged for the next case. Only the first occurrence is
  // replaced. If `from` is absent, the expectation reports it and std::string::replace then
  // throws, as the position is past the end.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Expected columns are found by searching this text, so they follow when earlier fields grow or
  // shrink. find() counts from 0 and columns from 1, so the n-th character of a match at `at` is
  // in column at + n.
  const std::string base = text_of(valid_root({valid_model()}));
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no mirrors key", "{\"schema_version\":1,\n\"source\":\"s\",\n\"models\":[]}",
       "missing field `mirrors` at line 3 column 12"},
      {"negative size", replace(base, R"("size_bytes":10)", R"("size_bytes":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column " +
           std::to_string(base.find(R"("size_bytes":10)") + 15)},
      {"fractional size", replace(base, R"("size_bytes":10)", R"("size_bytes":1.5)"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column " +
           std::to_string(base.find(R"("size_bytes":10)") + 16)},
      {"repeated known key", replace(base, R"("name":"M")", R"("name":"M","name":"N")"),
       "duplicate field `name` at line 1 column " + std::to_string(base.find(R"("name":"M")") + 18)},
      {"string schema", replace(base, R"("schema_version":1)", R"("schema_version":"1")"),
       "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {"trailing text", base + "\n x", "trailing characters at line 2 column 2"},
      {"not JSON", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto loaded = load_catalog(c.text);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), c.error) << c.what;
  }
}

// ---------------------------------------------------------------- names

TEST(CatalogNames, SafeNames) {
  // Only a leading '.' is refused, so "a..b" passes while "." and ".." do not. The Cyrillic and
  // accented names fail because none of their bytes beyond ASCII is in the allowed set.
  const std::pair<const char*, bool> cases[] = {
      {"whisper-tiny", true}, {"Qwen3-ASR-0.6B", true}, {"a..b", true},   {"a_b.gguf", true},
      {"", false},            {".", false},             {"..", false},    {".x", false},
      {"a b", false},         {"a/b", false},           {"a\\b", false},  {"модель", false},
      {"caf\xC3\xA9", false}, {"a:b", false},           {"a\tb", false},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(is_safe_name(text), safe) << '"' << text << '"';
  // The length is given explicitly because a plain literal would be cut at the NUL and tested as
  // "a", which is a safe name.
  EXPECT_FALSE(is_safe_name(std::string_view("a\0b", 3)));
}

TEST(CatalogNames, CustomModelFiles) {
  // The last '.' decides: "a.gguf.gguf" passes and "x.gguf.bak" does not. In ".." it stands at 1
  // and leaves an empty extension, while "gguf" has none at all. The Cyrillic name passes because
  // custom files are not held to is_safe_name. The "x.gguf" rows that fail do so by their kind
  // alone.
  const std::tuple<std::string, FileKind, bool> cases[] = {
      {"x.gguf", FileKind::regular, true},
      {"B.GGUF", FileKind::regular, true},
      {"mixed.GgUf", FileKind::regular, true},
      {"a.gguf.gguf", FileKind::regular, true},
      {"модель.gguf", FileKind::regular, true},
      {"x.gguf", FileKind::other, false},  // a FIFO, socket or device
      {".gguf", FileKind::regular, false},
      {"..", FileKind::regular, false},
      {"gguf", FileKind::regular, false},
      {"x.gguf.bak", FileKind::regular, false},
      {"x.ggu", FileKind::regular, false},
      {"notes.txt", FileKind::regular, false},
      {"x.gguf", FileKind::folder, false},
      {"x.gguf", FileKind::symbolic_link, false},
  };
  for (const auto& [name, kind, custom] : cases) {
    // The third value of the entry is the same for each case, since the rule looks only at name
    // and kind.
    EXPECT_EQ(is_custom_model_file(FolderEntry{name, kind, 1}), custom) << name << " kind " << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace vocarin::models
