/*
 * Turns a JSON catalog document into a checked Catalog in two stages. The record readers nest
 * along one StrictReader, from the root through the model list to the capabilities and file of
 * each model, and test keys and types while filling the structs. Only then does load_catalog test
 * the values, so a fault of form is reported before a fault of content. The built-in document
 * takes the same path as one passed in by a caller.
 */
#include "models/catalog/catalog.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <format>
#include <unordered_set>

#include "lib/base/wire/strict_reader.hpp"

// The bytes are taken by the separate size, so no terminator is needed; the hub is read as a
// NUL-terminated string.
extern const unsigned char vocarin_builtin_catalog[];
extern const std::size_t vocarin_builtin_catalog_size;
extern const char vocarin_default_model_hub[];

namespace vocarin::models {

namespace {

using wire::FieldSpec;
using wire::StrictReader;
using wire::ValueReader;

// Expands to two declarations, the last without its semicolon. The lambda is a named local, so it
// lives as long as the FieldSpec built on it, and it captures the reader and the target by
// reference. The `true` makes the key required.
#define VOC_CATALOG_FIELD(name, key, expr) \
  auto name##_fn = [&] { return expr; };   \
  FieldSpec name { key, true, ValueReader(name##_fn) }

bool read_capabilities(StrictReader& p, ModelCapabilities& o) {
  VOC_CATALOG_FIELD(a, "streaming", p.read_bool(o.streaming));
  VOC_CATALOG_FIELD(b, "translate", p.read_bool(o.translate));
  VOC_CATALOG_FIELD(c, "language_detection", p.read_bool(o.language_detection));
  VOC_CATALOG_FIELD(d, "timestamps", p.read_bool(o.timestamps));
  std::array fields{a, b, c, d};
  return p.read_record("ModelCapabilities", fields, false);
}

bool read_file(StrictReader& p, CatalogFile& o) {
  VOC_CATALOG_FIELD(a, "filename", p.read_string(o.filename));
  VOC_CATALOG_FIELD(b, "size_bytes", p.read_u64(o.size_bytes));
  VOC_CATALOG_FIELD(c, "sha256", p.read_string(o.sha256));
  std::array fields{a, b, c};
  return p.read_record("CatalogFile", fields, false);
}

bool read_model(StrictReader& p, CatalogModel& o) {
  VOC_CATALOG_FIELD(a, "id", p.read_string(o.id));
  VOC_CATALOG_FIELD(b, "name", p.read_string(o.name));
  VOC_CATALOG_FIELD(c, "description", p.read_string(o.description));
  VOC_CATALOG_FIELD(d, "repository", p.read_string(o.repository));
  VOC_CATALOG_FIELD(e, "revision", p.read_string(o.revision));
  VOC_CATALOG_FIELD(f, "license", p.read_string(o.license));
  VOC_CATALOG_FIELD(g, "family", p.read_string(o.family));
  VOC_CATALOG_FIELD(h, "parameters", p.read_string(o.parameters));
  VOC_CATALOG_FIELD(i, "languages", p.read_strings(o.languages));
  // The nested record is read by the same reader, from where the key left it.
  VOC_CATALOG_FIELD(j, "capabilities", read_capabilities(p, o.capabilities));
  VOC_CATALOG_FIELD(k, "quant", p.read_string(o.quant));
  VOC_CATALOG_FIELD(l, "file", read_file(p, o.file));
  std::array fields{a, b, c, d, e, f, g, h, i, j, k, l};
  return p.read_record("CatalogModel", fields, false);
}

// The root; `hub` stays unset when the key is absent.
bool read_catalog(StrictReader& p, Catalog& o, bool& has_hub) {
  VOC_CATALOG_FIELD(a, "schema_version", p.read_u32(o.schema_version));
  VOC_CATALOG_FIELD(b, "source", p.read_string(o.source));
  // Written out because the key is optional and its presence must be recorded: an empty hub in the
  // document still counts as given.
  auto hub_fn = [&] {
    has_hub = true;
    return p.read_string(o.hub);
  };
  FieldSpec c{"hub", false, ValueReader(hub_fn)};
  VOC_CATALOG_FIELD(d, "mirrors", p.read_strings(o.mirrors));
  VOC_CATALOG_FIELD(e, "models", p.read_list(o.models, [&](CatalogModel& m) { return read_model(p, m); }));
  std::array fields{a, b, c, d, e};
  return p.read_record("Catalog", fields, false);
}

#undef VOC_CATALOG_FIELD

// Either case passes, and the text stays as written.
bool is_hex_digits(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Exactly one '/': "owner/repo" splits at 5, while "owner/" leaves an empty second part that
// is_safe_name refuses.
bool is_valid_repository(std::string_view repository) {
  const auto slash = repository.find('/');
  if (slash == std::string_view::npos || repository.find('/', slash + 1) != std::string_view::npos) return false;
  return is_safe_name(repository.substr(0, slash)) && is_safe_name(repository.substr(slash + 1));
}

// The extension must be lower case here, unlike in is_custom_model_file. A bare ".gguf" has the 5
// characters but fails as a safe name.
bool is_valid_entry(const CatalogModel& m) {
  const std::string_view filename = m.file.filename;
  return is_valid_repository(m.repository) && is_safe_name(filename) && filename.size() >= 5 &&
         filename.ends_with(".gguf") && is_safe_name(m.id) && is_hex_digits(m.revision, 40) &&
         is_hex_digits(m.file.sha256, 64) && m.file.size_bytes != 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Compares bytes, so case counts. The pointer refers into `models` and is valid only while that
// vector is unchanged.
const CatalogModel* Catalog::find(std::string_view id) const {
  for (const auto& model : models) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

std::expected<Catalog, std::string> load_catalog(std::string_view document) {
  bool has_hub = false;
  auto read = wire::read_whole<Catalog>(document,
                                        [&](StrictReader& p, Catalog& c) { return read_catalog(p, c, has_hub); });
  if (!read) return std::unexpected(read.error());
  Catalog catalog = std::move(*read);
  if (!has_hub) catalog.hub = default_hub();

  if (catalog.schema_version != 1) return std::unexpected(std::format("unsupported catalog schema {}", catalog.schema_version));
  for (const auto& mirror : catalog.mirrors) {
    if (!mirror.starts_with("https://")) return std::unexpected(std::format("mirror must be https: {}", mirror));
  }
  // The views refer to the id strings inside catalog.models, which must not change while the set
  // is in use.
  std::unordered_set<std::string_view> ids;
  ids.reserve(catalog.models.size());
  for (const auto& model : catalog.models) {
    // The entry is tested first, so only ids of valid entries enter the set; a failed insert means
    // the id was seen before.
    if (!is_valid_entry(model) || !ids.insert(model.id).second)
      return std::unexpected(std::format("invalid or duplicate model entry: {}", model.id));
  }
  return catalog;
}

std::string_view builtin_catalog_text() {
  return {reinterpret_cast<const char*>(vocarin_builtin_catalog), vocarin_builtin_catalog_size};
}

std::expected<Catalog, std::string> load_builtin_catalog() { return load_catalog(builtin_catalog_text()); }

std::string default_hub() { return vocarin_default_model_hub; }

// Without separators or a leading '.', neither "." nor ".." can pass, but "a..b" does. Bytes
// outside ASCII fail.
bool is_safe_name(std::string_view text) {
  if (text.empty() || text.front() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool is_custom_model_file(const platform::files::FolderEntry& entry) {
  using platform::files::FileKind;
  // Only a regular file: a link, and a FIFO, socket or device, could not be
  // loaded as what is really in the folder.
  if (entry.kind != FileKind::regular) return false;
  const std::string_view name = entry.name;
  const auto dot = name.rfind('.');
  // A '.' at 0 begins the name, so ".gguf" has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  constexpr std::string_view gguf = "gguf";
  // The sizes must be compared first, because std::equal is given no end for the second range.
  return extension.size() == gguf.size() &&
         std::equal(extension.begin(), extension.end(), gguf.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

}  // namespace vocarin::models
