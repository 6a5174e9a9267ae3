// A model hub of the test's own for the program's download road: the
// loopback HTTPS server serving each entry's file (whole or by range) at
// "/hub/{repository}/resolve/{revision}/{filename}", where the program's
// download looks, and a catalog document naming that hub. The program is
// pointed at both by `env()`:
//
//   testkit::ModelHub hub(folder);
//   hub.add({.id = "tiny", .family = "whisper", ..., .bytes = body});
//   run_with(hub.env());       // VOCARIN_TEST_CATALOG, VOCARIN_TEST_CA
//   EXPECT_EQ(hub.gets(hub.entry("tiny")), 1u);
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/https_server/https_server.hpp"

namespace testkit {

struct HubCapabilities {
  bool streaming = false;
  bool translate = false;
  bool language_detection = false;
  bool timestamps = false;
};

// One catalog entry and the bytes of its file; size and digest are the
// bytes' own.
struct HubEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string repository;  // "owner/name"
  std::string revision;    // 40 hexadecimal digits
  std::string license = "mit";
  std::string family;
  std::string parameters = "1M";
  std::vector<std::string> languages{"ru"};
  HubCapabilities capabilities;
  std::string quant = "F32";
  std::string filename;  // ends in ".gguf"
  std::shared_ptr<const std::string> bytes;
};

class ModelHub {
 public:
  // Writes "catalog.json" and "ca.pem" into `folder` (made when missing).
  explicit ModelHub(std::filesystem::path folder);
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  // Serves the entry's file and rewrites the catalog with it, in the order
  // added.
  void add(HubEntry entry);
  const HubEntry& entry(const std::string& id) const;

  // "/hub/{repository}/resolve/{revision}/{filename}" of the entry.
  static std::string file_path(const HubEntry& entry);
  // GET requests of the entry's file so far.
  std::size_t gets(const HubEntry& entry) const;

  const std::filesystem::path& catalog_path() const { return catalog_; }
  const std::filesystem::path& ca_path() const { return ca_; }
  // "VOCARIN_TEST_CATALOG=…" and "VOCARIN_TEST_CA=…".
  std::vector<std::string> env() const;
  vocarin::testing::HttpsServer& server() { return server_; }
  const vocarin::testing::HttpsServer& server() const { return server_; }

 private:
  void write_catalog() const;

  vocarin::testing::HttpsServer server_;
  std::filesystem::path catalog_, ca_;
  std::vector<HubEntry> entries_;
};

}  // namespace testkit
