#include "family_loading.hpp"

#include "checked_math.hpp"
#include "graph_helpers.hpp"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <optional>

namespace transcribe {

bool is_matrix_type(ggml_type type) noexcept {
  return std::find(kMatrixTypes.begin(), kMatrixTypes.end(), type) != kMatrixTypes.end();
}

transcribe_status refuse(const char* format, ...) {
  // The log cuts its messages at 1023 bytes as well.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  transcribe_log(kLogError, "%s", text);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// --- KeyReader -----------------------------------------------------------------

KeyReader::KeyReader(const gguf_context* g, const char* family, std::string prefix)
    : g_(g), family_(family), prefix_(std::move(prefix)) {}

KeyReader& KeyReader::u32(const char* name, uint32_t& out) {
  if (!ok()) return *this;
  return take(kv_req_u32(g_, key(name).c_str(), family_, out));
}

KeyReader& KeyReader::i32(const char* name, int32_t& out) {
  if (!ok()) return *this;
  uint32_t v = 0;
  if (auto st = kv_req_u32(g_, key(name).c_str(), family_, v)) return take(st);
  out = static_cast<int32_t>(v);
  return *this;
}

KeyReader& KeyReader::i32_checked(const char* name, int32_t& out) {
  if (!ok()) return *this;
  const std::string k = key(name);
  uint32_t v = 0;
  if (auto st = kv_req_u32(g_, k.c_str(), family_, v)) return take(st);
  if (v > static_cast<uint32_t>(INT32_MAX))
    return take(refuse("%s: %s (%u) exceeds %d", family_, k.c_str(), v, INT32_MAX));
  out = static_cast<int32_t>(v);
  return *this;
}

KeyReader& KeyReader::f32(const char* name, float& out) {
  if (!ok()) return *this;
  return take(kv_req_f32(g_, key(name).c_str(), family_, out));
}

KeyReader& KeyReader::str(const char* name, std::string& out) {
  if (!ok()) return *this;
  return take(kv_req_str(g_, key(name).c_str(), family_, out));
}

KeyReader& KeyReader::opt_bool(const char* name, bool default_value, bool& out) {
  if (!ok()) return *this;
  return take(kv_opt_bool(g_, key(name).c_str(), family_, default_value, out));
}

KeyReader& KeyReader::opt_str(const char* name, const char* default_value, std::string& out) {
  if (!ok()) return *this;
  return take(kv_opt_str(g_, key(name).c_str(), family_, default_value, out));
}

KeyReader& KeyReader::opt_i32(const char* name, int32_t default_value, int32_t& out) {
  if (!ok()) return *this;
  return take(kv_opt_i32(g_, key(name).c_str(), family_, default_value, out));
}

KeyReader& KeyReader::opt_u32(const char* name, int32_t default_value, int32_t& out) {
  if (!ok()) return *this;
  return take(gguf_get_i32_opt(g_, key(name).c_str(), family_, default_value, out));
}

KeyReader& KeyReader::opt_f32(const char* name, float default_value, float& out) {
  if (!ok()) return *this;
  return take(gguf_get_f32_opt(g_, key(name).c_str(), family_, default_value, out));
}

int KeyReader::probe_u32(const char* name, uint32_t& out) {
  if (!ok()) return 0;
  const std::string k = key(name);
  const int found = kv_get_u32(g_, k.c_str(), out);
  if (found == 2) take(refuse("%s: \"%s\" has wrong type", family_, k.c_str()));
  return found;
}

KeyReader& KeyReader::i32_array(const char* name, std::vector<int32_t>& out) {
  if (!ok()) return *this;
  return take(gguf_get_i32_array(g_, key(name).c_str(), family_, out));
}

KeyReader& KeyReader::str_array(const char* name, std::vector<std::string>& out) {
  if (!ok()) return *this;
  const std::string k = key(name);
  if (kv_get_str_array(g_, k.c_str(), out) == 2) return take(refuse("%s: KV %s has wrong type", family_, k.c_str()));
  return *this;
}

// --- stored tables -------------------------------------------------------------

namespace {

// 0 when the table was read or may be left out, else 4 after the messages.
transcribe_status read_table(const gguf_context* g, const LoadContext& ctx, const char* family, const char* tensor,
                             size_t expected, const TableRule& rule, bool slaney, std::vector<float>& out) {
  const int r = read_f32_tensor(g, ctx, tensor, expected, family, out);
  if (r == 0) return TRANSCRIBE_OK;
  const bool absent = r == 1;
  if (absent) {
    out.clear();
    if (rule.need == TableNeed::kOptional) return TRANSCRIBE_OK;
    if (rule.need == TableNeed::kRequiredUnlessSlaney && slaney) return TRANSCRIBE_OK;
  }
  if (rule.missing != nullptr && (absent || rule.missing_on_fault)) return refuse("%s", rule.missing);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

transcribe_status check_mel_geometry(const char* family, const MelConfig& config) {
  if (config.n_fft > kMaxMelFft || config.win_length > kMaxMelFft)
    return refuse("%s: frontend n_fft %d or win_length %d exceeds the limit %d", family, config.n_fft,
                  config.win_length, kMaxMelFft);
  const int64_t bins = std::max(0, config.n_fft) / 2 + 1;
  if (config.n_mels > kMaxMelFilterValues / bins)
    return refuse("%s: frontend num_mels %d with n_fft %d exceeds the limit of %lld filter values", family,
                  config.n_mels, config.n_fft, static_cast<long long>(kMaxMelFilterValues));
  return TRANSCRIBE_OK;
}

transcribe_status read_stored_tables(const gguf_context* g, const LoadContext& ctx, const char* family,
                                     MelConfig& config, const StoredTableRules& rules) {
  if (auto st = check_mel_geometry(family, config)) return st;
  const bool slaney = rules.mel_norm != nullptr && std::string(rules.mel_norm) == "slaney";
  const size_t bins = static_cast<size_t>(config.n_fft / 2 + 1);
  if (auto st = read_table(g, ctx, family, "frontend.mel_filterbank", bins * static_cast<size_t>(config.n_mels),
                           rules.bank, slaney, config.mel_filterbank))
    return st;
  if (!rules.read_window) return TRANSCRIBE_OK;
  return read_table(g, ctx, family, "frontend.window", static_cast<size_t>(config.win_length), rules.window, slaney,
                    config.window_values);
}

// --- tensor counts -----------------------------------------------------------

transcribe_status check_graph_depths(const char* family, std::initializer_list<GraphDepth> graphs) noexcept {
  for (const GraphDepth& g : graphs)
    if (!graph_within_ceiling(family, g.layers, g.nodes)) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

bool tensors_fit(int64_t n_file_tensors, std::initializer_list<TensorGroup> groups, int64_t fixed) noexcept {
  std::optional<int64_t> needed = fixed;
  for (const TensorGroup& group : groups) {
    const auto part = checked_mul(group.per_layer, group.layers);
    if (!part) return false;
    needed = checked_add(*needed, *part);
    if (!needed) return false;
  }
  return *needed <= n_file_tensors;
}

// --- TensorBinder ----------------------------------------------------------------

TensorBinder::TensorBinder(const ggml_context* ctx, const char* family, std::string prefix,
                           const char* missing_format)
    : ctx_(ctx), family_(family), prefix_(std::move(prefix)), missing_format_(missing_format) {}

ggml_tensor* TensorBinder::operator()(ggml_tensor*& slot, const std::string& name, std::span<const ggml_type> types,
                                      std::initializer_list<int64_t> shape) {
  return (*this)(slot, name, types, std::span<const int64_t>(shape.begin(), shape.size()));
}

ggml_tensor* TensorBinder::operator()(ggml_tensor*& slot, const std::string& name, std::span<const ggml_type> types,
                                      std::span<const int64_t> shape) {
  if (!ok_) return nullptr;
  const std::string full = prefix_ + name;
  if (missing_format_ != nullptr && ggml_get_tensor(const_cast<ggml_context*>(ctx_), full.c_str()) == nullptr) {
    transcribe_log(kLogError, missing_format_, family_, full.c_str());
    slot = nullptr;
    ok_ = false;
    return nullptr;
  }
  slot = check_tensor(ctx_, full.c_str(), types, shape, family_);
  ok_ = slot != nullptr;
  return slot;
}

ggml_tensor* TensorBinder::layer(ggml_tensor*& slot, const char* pattern, int i, std::span<const ggml_type> types,
                                 std::initializer_list<int64_t> shape) {
  if (!ok_) return nullptr;
  char name[128];
  std::snprintf(name, sizeof name, pattern, i);
  return (*this)(slot, name, types, shape);
}

// --- load steps ----------------------------------------------------------------

LoadClock::LoadClock() noexcept : start_us_(ggml_time_us()) {}

void LoadClock::finish(transcribe_model& model) const noexcept {
  model.load_us = std::max<int64_t>(ggml_time_us() - start_us_, 1);
}

transcribe_status open_family_model(const LoadContext& ctx, transcribe_model& model, const transcribe_arch* arch,
                                    const char* default_variant, void (*set_capabilities)(transcribe_model*)) {
  model.arch = arch;
  model.load_us = 0;
  model.variant = ctx.variant.empty() ? default_variant : ctx.variant;
  model.backend_name.clear();
  if (set_capabilities != nullptr) set_capabilities(&model);
  model.caps.n_languages = 0;
  model.caps.languages = nullptr;
  const gguf_context* g = ctx.gguf.get();
  if (auto st = read_capability_kvs(g, &model.caps)) return st;
  return read_language_kvs(g, &model);
}

transcribe_status open_tensor_directory(const LoadContext& ctx, const char* family, ggml_context*& weights_ctx,
                                        GgufHandle& second) {
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &weights_ctx;
  second.reset(gguf_init_from_file(ctx.path.c_str(), gp));
  if (second && weights_ctx != nullptr) return TRANSCRIBE_OK;
  return refuse("%s: failed to read the tensor directory of %s", family, ctx.path.c_str());
}

transcribe_status place_weights(const LoadContext& ctx, const transcribe_load_params* params, const char* family,
                                GgufHandle& second, ggml_context* weights_ctx, transcribe_model& model,
                                ModelDevices& devices, WeightStorage& storage) {
  ggml_backend_dev_t device =
      params != nullptr ? reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device))
                        : nullptr;
  if (auto st = select_model_devices(params != nullptr ? params->backend_request : 0, device, family, devices))
    return st;
  model.backend_name = ggml_backend_name(devices.primary);
  model.primary_backend = devices.primary;
  const transcribe_status placed = load_weights(ctx, second.get(), weights_ctx, devices, params, family, storage);
  second.reset();
  return placed;
}

void release_model_weights(ggml_context*& weights_ctx, WeightStorage& storage, ModelDevices& devices,
                           ggml_backend_t& primary) noexcept {
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  weights_ctx = nullptr;
  storage.release();
  free_model_backends(devices);
  primary = nullptr;
}

}  // namespace transcribe
