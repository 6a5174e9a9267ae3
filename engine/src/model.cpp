/*
 * Keeps a model's string lists in step with the C-style capability struct and answers the public
 * queries about a loaded model. The setters take over a list, and two of them then refresh the
 * pointer arrays that caps exposes. The queries accept a null model and answer it with an empty
 * string, false, null or an error status.
 */
#include "model.hpp"

#include "c_interface.hpp"
#include "devices.hpp"

#include <cstring>

namespace {

// The pointers refer to the strings' own buffers, so they hold only while the vector and its
// strings stay unchanged. Changing a list without calling this again would leave caps pointing at
// freed memory.
void rebuild(std::vector<std::string>& strings, std::vector<const char*>& ptrs, int32_t& count,
             const char**& array) {
  ptrs.clear();
  ptrs.reserve(strings.size());
  for (const std::string& s : strings) ptrs.push_back(s.c_str());
  count = static_cast<int32_t>(ptrs.size());
  array = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

transcribe_model::~transcribe_model() = default;

void transcribe_model::set_languages(std::vector<std::string>& list) {
  languages = std::move(list);
  // A moved-from vector is valid but its contents are unspecified; the clear makes it reliably
  // empty for the caller.
  list.clear();
  rebuild(languages, language_ptrs, caps.n_languages, caps.languages);
}

void transcribe_model::set_translate_targets(std::vector<std::string>& list) {
  translate_targets = std::move(list);
  list.clear();
  rebuild(translate_targets, translate_target_ptrs, caps.n_translate_target_languages,
          caps.translate_target_languages);
}

// No rebuild here: the pairs have no pointer array and are read only through model_supports_pair.
void transcribe_model::set_translation_pairs(std::vector<std::string>& list) {
  translation_pairs = std::move(list);
  list.clear();
}

namespace transcribe {

bool model_supports_pair(const transcribe_model* model, const char* source, const char* target) {
  if (model == nullptr) return false;
  // Comes before the test of the codes, so a model without a list accepts even null codes. With a
  // list, "en" and "de" are joined to "en>de" and must match an entry exactly, including case.
  if (model->translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  const std::string pair = std::string(source) + ">" + target;
  for (const std::string& entry : model->translation_pairs)
    if (entry == pair) return true;
  return false;
}

bool model_supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag) {
  if (model == nullptr || model->arch == nullptr || model->arch->supports_ext == nullptr) return false;
  return model->arch->supports_ext(model, kind, tag);
}

}  // namespace transcribe

extern "C" {

const char* transcribe_model_arch(const transcribe_model* model) {
  if (model == nullptr || model->arch == nullptr || model->arch->name == nullptr) return "";
  return model->arch->name;
}

const char* transcribe_model_variant(const transcribe_model* model) {
  return model != nullptr ? model->variant.c_str() : "";
}

const char* transcribe_model_backend_name(const transcribe_model* model) {
  return model != nullptr ? model->backend_name.c_str() : "";
}

transcribe_status transcribe_model_capabilities(const transcribe_model* model, transcribe_capabilities* caps) {
  if (model == nullptr || caps == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The caller must set struct_size before the call. It is tested ahead of the role, so a struct
  // that is too small is reported even for a model without the ASR role.
  if (caps->struct_size < 31) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_ERR_ROLE_NOT_SERVED;
  transcribe::copy_struct_out(*caps, model->caps);
  return TRANSCRIBE_OK;
}

bool transcribe_model_supports(const transcribe_model* model, uint32_t bit) {
  return model != nullptr && model->has_feature(bit);
}

transcribe_device* transcribe_model_device(const transcribe_model* model) {
  return transcribe::guard_query<transcribe_device*>("transcribe_model_device", nullptr,
                                                    [model]() -> transcribe_device* {
    if (model == nullptr || model->primary_backend == nullptr) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(model->primary_backend);
    if (dev == nullptr || !transcribe::device_registered(dev)) return nullptr;
    // The handle is the ggml device pointer under another type, not a new object, so the caller
    // has nothing to free.
    return reinterpret_cast<transcribe_device*>(dev);
  });
}

}  // extern "C"
