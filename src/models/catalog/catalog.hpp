// The built-in model catalog: the fixed list of models the program offers
// for download, compiled into the program as a JSON document and read and
// validated once, when the model manager is created. Also the two name
// tests of the models folder: safe names (catalog ids, repository parts and
// file names) and custom model files.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog/model_capabilities.hpp"
#include "platform/files/files.hpp"

namespace vocarin::models {

// The model's single file on the hub and in the models folder.
struct CatalogFile {
  std::string filename;  // a safe name ending in ".gguf"
  std::uint64_t size_bytes = 0;  // exact; never 0
  std::string sha256;    // 64 hexadecimal digits
};

struct CatalogModel {
  std::string id;  // a safe name, unique within the catalog
  std::string name;
  std::string description;
  std::string repository;  // "owner/name", both parts safe names
  std::string revision;    // 40 hexadecimal digits
  std::string license;
  std::string family;
  std::string parameters;
  std::vector<std::string> languages;
  ModelCapabilities capabilities;
  std::string quant;
  CatalogFile file;
};

struct Catalog {
  std::uint32_t schema_version = 0;
  std::string source;
  // The document's hub, or `default_hub()` when it names none; not
  // validated (the download client refuses what is not https).
  std::string hub;
  std::vector<std::string> mirrors;  // each begins with "https://"
  std::vector<CatalogModel> models;  // in document order

  // The entry with exactly this id, or null.
  const CatalogModel* find(std::string_view id) const;
};

// Reads and validates a catalog document; the first fault is the error:
// the reader's own text (ending with its line and column), "unsupported
// catalog schema {}", "mirror must be https: {}" or "invalid or duplicate
// model entry: {}".
std::expected<Catalog, std::string> load_catalog(std::string_view document);

// The document compiled into the program, read in place.
std::expected<Catalog, std::string> load_builtin_catalog();
std::string_view builtin_catalog_text();

// The model hub's base address when a catalog names none: an https
// address without a trailing '/', set at build time.
std::string default_hub();

// Not empty, not beginning with '.', and only ASCII letters, digits, '-',
// '_' and '.': one plain path component.
bool is_safe_name(std::string_view text);

// Whether a listing entry of the custom folder is a model file: its
// extension (after the last '.', unless that '.' begins the name) is
// "gguf" in any ASCII case, and the listing reports a regular file (not a
// folder, a symbolic link, a FIFO, a socket or a device). Uses only what
// the listing delivered.
bool is_custom_model_file(const platform::files::FolderEntry& entry);

}  // namespace vocarin::models
