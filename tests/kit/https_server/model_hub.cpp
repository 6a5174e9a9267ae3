/*
 * Serves model files from a loopback HTTPS server and keeps a JSON catalog on disk that describes
 * them. Adding an entry installs its file route, stores the entry and rewrites the whole catalog,
 * so the document follows `entries_`. Request counts are worked out from the server's log rather
 * than kept here.
 */
#include "kit/https_server/model_hub.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kit/https_server/file_routes.hpp"

namespace testkit {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The server member is built first, so its port and CA text exist when the two files are written.
// The first catalog has an empty model list.
ModelHub::ModelHub(fs::path folder)
    : server_(vocarin::testing::HttpsServer::Mode::tls), catalog_(folder / "catalog.json"), ca_(folder / "ca.pem") {
  fs::create_directories(folder);
  std::ofstream(ca_, std::ios::binary) << server_.ca_pem();
  write_catalog();
}

void ModelHub::add(HubEntry entry) {
  // `write_catalog` dereferences `bytes` for the size and digest, so a missing body becomes an
  // empty file.
  if (!entry.bytes) entry.bytes = std::make_shared<const std::string>();
  // Must precede the move of `entry` below; the catalog then names the file only once it can be
  // fetched.
  server_.handle(file_path(entry), vocarin::testing::file_handler(vocarin::testing::whole_file(entry.bytes)));
  entries_.push_back(std::move(entry));
  write_catalog();
}

// The reference points into a vector, so a later `add` may invalidate it. Among equal ids the
// first one added is returned.
const HubEntry& ModelHub::entry(const std::string& id) const {
  for (const auto& e : entries_)
    if (e.id == id) return e;
  throw std::out_of_range("no hub entry " + id);
}

std::string ModelHub::file_path(const HubEntry& entry) {
  return "/hub/" + entry.repository + "/resolve/" + entry.revision + "/" + entry.filename;
}

std::size_t ModelHub::gets(const HubEntry& entry) const {
  const std::string path = file_path(entry);
  std::size_t n = 0;
  // Adds 1 for a match and 0 otherwise. Range requests count as well; a HEAD does not.
  for (const auto& request : server_.requests()) n += request.method == "GET" && request.path == path;
  return n;
}

std::vector<std::string> ModelHub::env() const {
  return {"VOCARIN_TEST_CATALOG=" + catalog_.string(), "VOCARIN_TEST_CA=" + ca_.string()};
}

void ModelHub::write_catalog() const {
  // An explicit array, so a hub without entries writes [] and not null.
  json models = json::array();
  for (const auto& e : entries_) {
    models.push_back({{"id", e.id},
                      {"name", e.name.empty() ? e.id : e.name},
                      {"description", e.description},
                      {"repository", e.repository},
                      {"revision", e.revision},
                      {"license", e.license},
                      {"family", e.family},
                      {"parameters", e.parameters},
                      {"languages", e.languages},
                      {"capabilities",
                       {{"streaming", e.capabilities.streaming},
                        {"translate", e.capabilities.translate},
                        {"language_detection", e.capabilities.language_detection},
                        {"timestamps", e.capabilities.timestamps}}},
                      {"quant", e.quant},
                      {"file",
                       {{"filename", e.filename},
                        {"size_bytes", e.bytes->size()},
                        {"sha256", vocarin::testing::sha256_hex(*e.bytes)}}}});
  }
  const json document{{"schema_version", 1},
                      {"source", "test hub @ 127.0.0.1:" + std::to_string(server_.port())},
                      {"hub", server_.url("/hub")},
                      {"mirrors", json::array()},
                      {"models", std::move(models)}};
  // Written aside and renamed, so a reader never sees half a document.
  const fs::path partial = catalog_.string() + ".new";
  // The temporary stream is flushed and closed at the end of this statement, before the rename
  // puts the file in place.
  std::ofstream(partial, std::ios::binary) << document.dump(2) << '\n';
  fs::rename(partial, catalog_);
}

}  // namespace testkit
