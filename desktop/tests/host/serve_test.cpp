/*
 * Checks how request paths are matched to the embedded test page's files, how the stored bytes are
 * decoded, and how the page's content security policy is put together. Each test works on its own
 * table, so one that erases or damages an entry doesn't disturb the others. Expected bodies come
 * from the source files in TEST_PAGE_DIR, which ties the embedded table to what it was made from.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "asset_tables/desktop_test_page.hpp"
#include "desktop/assets/serve.hpp"

namespace {

// A file that can't be opened yields an empty string, which shows up as a mismatch in the
// comparison.
std::string source_file(const std::string& key) {
  std::ifstream in(std::string(TEST_PAGE_DIR) + key, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string body(const desktop::ServedAsset& asset) { return std::string(asset.body.begin(), asset.body.end()); }

desktop::AssetTable table_with_extras() {
  auto table = desktop_test_page();
  const auto& page = table.files.at("/index.html");
  table.files["/about.html"] = page;
  table.files["/docs/index.html"] = page;
  // Holds the stylesheet's bytes under an extension with no known type, so the type expected below
  // can't come from the content.
  table.files["/data.bin"] = table.files.at("/assets/page.css");
  return table;
}

TEST(Serve, PathsFallbacksAndContentTypes) {
  const auto table = table_with_extras();
  // A row is the requested path, the key that must be served and its type. A trailing slash is
  // dropped and %2E is decoded to a dot. "/about" finds "/about.html", "/docs" finds
  // "/docs/index.html", and a path that matches nothing or has a broken escape gets "/index.html".
  struct Case {
    std::string path, key, type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/page.js", "/assets/page.js", "text/javascript"},
      {"/assets/page.js/", "/assets/page.js", "text/javascript"},
      {"/assets/page%2Ejs", "/assets/page.js", "text/javascript"},
      {"/assets/page.css", "/assets/page.css", "text/css"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/data.bin", "/data.bin", "application/octet-stream"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/no/such/file.js", "/index.html", "text/html"},
      {"/%ZZ", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = desktop::serve(table, c.path);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
  }
}

TEST(Serve, DecodesTheStoredBytes) {
  const auto table = desktop_test_page();
  for (std::string key : {"/index.html", "/assets/page.js", "/logo.png"}) {
    auto served = desktop::serve(table, key);
    ASSERT_TRUE(served);
    EXPECT_EQ(body(*served), source_file(key)) << key;
  }
  EXPECT_EQ(table.page_hashes.at("/index.html"), std::vector<std::string>{});
}

TEST(Serve, MissingPageAndDamagedStreamFail) {
  auto table = desktop_test_page();
  table.files.erase("/index.html");
  // With the fallback page gone, the error names the decoded path without its outer slashes.
  EXPECT_EQ(desktop::serve(table, "/nothing%20here/").error(), "asset not found: nothing here");
  EXPECT_EQ(desktop::serve(table, "").error(), "asset not found: index.html");

  // These bytes are no valid compressed stream. The key exists, so the failure is reported as a
  // decoding error, not as a missing asset.
  table.files["/index.html"] = {1, 2, 3};
  auto damaged = desktop::serve(table, "/");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("asset /index.html cannot be decoded")) << damaged.error();
}

TEST(Serve, PagePolicyCarriesTheHashSources) {
  const std::vector<desktop::CspDirective> csp = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "asset:", "http://asset.localhost"}},
      {"connect-src", {"ipc:", "http://ipc.localhost"}}};
  auto table = desktop_test_page();
  table.global_script_hashes = {"'sha256-global'"};
  table.page_hashes["/index.html"] = {"'sha256-page'"};
  const std::string shim = desktop::sha256_hash_source("");
  EXPECT_EQ(shim, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // Hashes are added to script-src alone, after its own sources: first the global ones, then those
  // passed in, then the page's. The other directives keep their text and order.
  EXPECT_EQ(desktop::page_csp(csp, table, "/index.html", {shim}),
            "default-src 'self'; script-src 'self' 'sha256-global' "
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' 'sha256-page'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: http://asset.localhost; "
            "connect-src ipc: http://ipc.localhost");
}

}  // namespace
