// The embedded page as the program ships it: the table's four files, the
// skeleton's references, the logo, and what the web view is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "asset_tables/vocarin_page.hpp"
#include "desktop/assets/serve.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "lib/base/app_context/app_context.hpp"

namespace {

// The table holds its files brotli-compressed. A stream that does not decode is recorded as a
// failure and gives an empty string, so the test goes on and its later checks fail as well.
std::string decoded_text(const desktop::AssetTable& table, const std::string& key) {
  auto bytes = desktop::brotli_decode(table.files.at(key));
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::vector<std::string> keys(const desktop::AssetTable& table) {
  std::vector<std::string> out;
  for (const auto& [key, stream] : table.files) out.push_back(key);
  return out;
}

// Returns the first captured group of each match, in text order. A pattern without a group needs
// group 0, the whole match.
std::vector<std::string> matches(const std::string& text, const std::regex& pattern, int group = 1) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[group].str());
  }
  return out;
}

// Reads four bytes with the highest first, as PNG stores its numbers: 00 00 03 70 gives 880. The
// caller checks that at + 3 is inside the vector. Each byte is widened before the shift, since
// shifting a promoted int by 24 could reach its sign bit.
std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

class PageTable : public ::testing::Test {
 protected:
  desktop::AssetTable table = vocarin_page();
  // Initialised from the table, so it has to stay declared after it.
  std::string html = decoded_text(table, "/index.html");
};

TEST_F(PageTable, HoldsThePageOneScriptOneStylesheetAndTheLogo) {
  const auto all = keys(table);
  ASSERT_EQ(all.size(), 4u) << ::testing::PrintToString(all);
  // The middle of the name is left open, so a rebuilt page with other names still passes. Four
  // files in total and one match for each of the four checks leave no room for a fifth.
  const std::regex script(R"(^/assets/index-[A-Za-z0-9_-]+\.js$)");
  const std::regex style(R"(^/assets/index-[A-Za-z0-9_-]+\.css$)");
  EXPECT_EQ(std::ranges::count(all, std::string("/index.html")), 1);
  EXPECT_EQ(std::ranges::count(all, std::string("/vocarin-logo.png")), 1);
  EXPECT_EQ(std::ranges::count_if(all, [&](const auto& k) { return std::regex_match(k, script); }), 1);
  EXPECT_EQ(std::ranges::count_if(all, [&](const auto& k) { return std::regex_match(k, style); }), 1);
  // The host adds its own script's hash; the page itself has no inline
  // script or style to allow.
  EXPECT_TRUE(table.global_script_hashes.empty());
  ASSERT_TRUE(table.page_hashes.contains("/index.html"));
  EXPECT_TRUE(table.page_hashes.at("/index.html").empty());
}

TEST_F(PageTable, PageNamesExactlyTheFilesOfTheTable) {
  // The pattern contains a bracket followed by a quote, which would end a plain raw string, hence
  // the re delimiter.
  auto refs = matches(html, std::regex(R"re((?:src|href)="([^"]*)")re"));
  // Only the references are sorted, so the comparison relies on the table being walked in key
  // order.
  std::ranges::sort(refs);
  std::vector<std::string> files;
  for (const auto& k : keys(table)) {
    // The page does not refer to itself, and its markup does not name the logo. What is left must
    // equal the references one to one, so a file referenced twice fails as well.
    if (k != "/index.html" && k != "/vocarin-logo.png") files.push_back(k);
  }
  EXPECT_EQ(refs, files);
  for (const auto& ref : refs) EXPECT_TRUE(table.files.contains(ref)) << ref;
  // Every script has a src; there is no style element.
  EXPECT_EQ(matches(html, std::regex(R"(<script\b([^>]*)>)")).size(), 1u);
  EXPECT_EQ(matches(html, std::regex(R"(<script\b[^>]*\bsrc=)"), 0).size(), 1u);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find(" style="), std::string::npos);
}

TEST_F(PageTable, SkeletonIsRussianLightWithTheModuleBeforeTheStylesheet) {
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<html lang="ru">)")));
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<meta charset="UTF-8")")));
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<meta name="color-scheme" content="light")")));
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<title>Vocarin</title>)")));
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<div id="root"></div>)")));
  const auto script = html.find("<script");
  const auto style = html.find("<link rel=\"stylesheet\"");
  ASSERT_NE(script, std::string::npos);
  ASSERT_NE(style, std::string::npos);
  EXPECT_LT(script, style);
  EXPECT_LT(style, html.find("</head>"));
  // Both carry an empty crossorigin attribute.
  const std::regex empty_crossorigin(R"(\bcrossorigin(=""|[\s>]))");
  // Cuts out a single tag, up to the first closing bracket, so that an attribute of another
  // element cannot satisfy the checks. The pattern above accepts the bare attribute and an empty
  // value, but not crossorigin="anonymous".
  const std::string script_tag = html.substr(script, html.find('>', script) - script + 1);
  const std::string style_tag = html.substr(style, html.find('>', style) - style + 1);
  EXPECT_TRUE(std::regex_search(script_tag, std::regex(R"(type="module")"))) << script_tag;
  EXPECT_TRUE(std::regex_search(script_tag, empty_crossorigin)) << script_tag;
  EXPECT_TRUE(std::regex_search(style_tag, empty_crossorigin)) << style_tag;
}

TEST_F(PageTable, LogoIs880SquareRgbaAndIsTheDefaultIcon) {
  auto logo = desktop::brotli_decode(table.files.at("/vocarin-logo.png"));
  ASSERT_TRUE(logo.has_value());
  // The signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13 and checksum 4.
  // With 33 bytes present, the fixed offsets below stay in range.
  ASSERT_GE(logo->size(), 33u);
  const std::vector<std::uint8_t> signature{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), logo->begin()));
  EXPECT_EQ(std::string(logo->begin() + 12, logo->begin() + 16), "IHDR");
  EXPECT_EQ(big_endian(*logo, 16), 880u);
  EXPECT_EQ(big_endian(*logo, 20), 880u);
  EXPECT_EQ((*logo)[24], 8);  // bits per channel
  EXPECT_EQ((*logo)[25], 6);  // RGBA
  // The icon has to be the decoded PNG, not the compressed stream from the table.
  EXPECT_EQ(vocarin::build_app_context(table).default_icon_png, *logo);
}

TEST_F(PageTable, ServeAnswersEveryFileWithItsTypeAndFallsBackToThePage) {
  struct Case {
    std::string path;
    std::string key;  // empty: the one key matching `pattern`
    std::string pattern;
    std::string type;
  };
  // Unknown paths get the page, even one that ends in .js, and percent-encoding is undone, %2D
  // being a hyphen. The last two rows give a pattern because the script and stylesheet names are
  // not fixed.
  const std::vector<Case> cases{
      {"/", "/index.html", "", "text/html"},
      {"", "/index.html", "", "text/html"},
      {"/index.html", "/index.html", "", "text/html"},
      {"/settings/general", "/index.html", "", "text/html"},
      {"/no-such-file.js", "/index.html", "", "text/html"},
      {"/vocarin%2Dlogo.png", "/vocarin-logo.png", "", "image/png"},
      {"", "", R"(^/assets/index-.*\.js$)", "text/javascript"},
      {"", "", R"(^/assets/index-.*\.css$)", "text/css"},
  };
  // Taken by value, because the rows with a pattern get their path and key filled in from the
  // table.
  for (auto c : cases) {
    if (!c.pattern.empty()) {
      for (const auto& k : keys(table)) {
        if (std::regex_match(k, std::regex(c.pattern))) c.path = c.key = k;
      }
      ASSERT_FALSE(c.path.empty()) << c.pattern;
    }
    auto served = desktop::serve(table, c.path);
    ASSERT_TRUE(served.has_value()) << c.path << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    EXPECT_FALSE(served->body.empty()) << c.path;
  }
}

TEST_F(PageTable, WebViewGetsThePolicyWithTheShimHashOnlyForThePage) {
  const auto config = vocarin::build_app_context(table);
  auto page = desktop::gtk::answer_page_request(config, "/");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->asset.key, "/index.html");
  EXPECT_EQ(std::string(page->asset.body.begin(), page->asset.body.end()), html);
  const std::string shim = desktop::gtk::GtkBackend::shim_hash_source();
  ASSERT_EQ(shim.size(), 53u);
  // The host's shim is an inline script, and a policy with only 'self' would block it, so its hash
  // has to stand in script-src.
  EXPECT_NE(page->csp.find("script-src 'self' " + shim), std::string::npos) << page->csp;
  EXPECT_EQ(page->csp.find("default-src 'self'; script-src"), 0u) << page->csp;

  auto logo = desktop::gtk::answer_page_request(config, "/vocarin-logo.png");
  ASSERT_TRUE(logo.has_value());
  // The policy belongs to the HTML answer, and an image is sent without one.
  EXPECT_TRUE(logo->csp.empty());
}

}  // namespace
