// vocarin-ui-served FOLDER
// Writes into FOLDER what the web view gets from the program for "/" and for
// every file of the embedded page: the decoded body (body/<n>), and in
// manifest.json per request path its body file, content type and, for an
// HTML page, the Content-Security-Policy header. Browser tests answer their
// requests from this dump, so they see the program's own bytes and policy.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_tables/vocarin_page.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "lib/base/app_context/app_context.hpp"

namespace fs = std::filesystem;

namespace {

bool write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vocarin-ui-served FOLDER\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder / "body", ec);
  if (ec) {
    std::fprintf(stderr, "vocarin-ui-served: %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  const auto config = vocarin::build_app_context(vocarin_page());
  std::vector<std::string> paths{"/"};
  for (const auto& [key, stream] : config.assets.files) paths.push_back(key);

  nlohmann::json manifest = nlohmann::json::object();
  for (std::size_t n = 0; n < paths.size(); ++n) {
    auto answer = desktop::gtk::answer_page_request(config, paths[n]);
    if (!answer) {
      std::fprintf(stderr, "vocarin-ui-served: %s: %s\n", paths[n].c_str(), answer.error().c_str());
      return 1;
    }
    const std::string body = "body/" + std::to_string(n);
    if (!write_file(folder / body, answer->asset.body)) {
      std::fprintf(stderr, "vocarin-ui-served: cannot write %s\n", (folder / body).c_str());
      return 1;
    }
    nlohmann::json entry{{"key", answer->asset.key}, {"body", body}, {"content_type", answer->asset.content_type}};
    if (!answer->csp.empty()) entry["csp"] = answer->csp;
    manifest[paths[n]] = std::move(entry);
  }
  std::ofstream out(folder / "manifest.json", std::ios::trunc);
  out << manifest.dump(2) << "\n";
  return out ? 0 : 1;
}
