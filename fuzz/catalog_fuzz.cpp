// A model catalog document through the catalog's strict reader and its
// checks; an accepted catalog holds only safe names and https mirrors.
#include "fuzz_kit.hpp"
#include "models/catalog/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto catalog = vocarin::models::load_catalog(fuzzkit::as_text(data, size));
  if (!catalog) {
    FUZZ_CHECK(!catalog.error().empty(), "a refusal says why");
    return 0;
  }
  for (const auto& mirror : catalog->mirrors) FUZZ_CHECK(mirror.starts_with("https://"), "mirrors are https");
  for (const auto& model : catalog->models) {
    FUZZ_CHECK(vocarin::models::is_safe_name(model.id), "ids are safe names");
    FUZZ_CHECK(vocarin::models::is_safe_name(model.file.filename), "file names are safe names");
    FUZZ_CHECK(catalog->find(model.id) != nullptr, "every id is found");
  }
  return 0;
}
