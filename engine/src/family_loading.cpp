/*
 * Supplies the steps a model family combines to load its file: reading typed keys, limiting the
 * sizes a file may ask for, binding tensors, placing the weights and releasing them. KeyReader and
 * TensorBinder both hold on to their first failure, so a family can chain calls and test the
 * status once at the end. open_tensor_directory has to come before place_weights, which uses the
 * second file handle and then closes it. release_model_weights takes everything down again in an
 * order that respects which resource depends on which.
 */
#include "family_loading.hpp"

#include "checked_math.hpp"
#include "graph_helpers.hpp"
#include "teardown.hpp"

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
  // The finished text goes through "%s" so that a percent sign in it, from a path or key for
  // instance, is not read as a format again.
  transcribe_log(kLogError, "%s", text);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// --- KeyReader -----------------------------------------------------------------

namespace {

// A family's own text: a format of the family, the key and, for a value
// beyond range, the value and the limit. The formats are the families'
// constants; printf ignores the arguments a format does not use.
transcribe_status refuse_with(const char* format, const char* family, const std::string& key, uint32_t value = 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  char text[1024];
  // All four arguments are passed every time, and a format takes them from the left: one that
  // wants the value must take family and key first. "%s: %s (%u) exceeds %d" with 3000000000 ends
  // in "(3000000000) exceeds 2147483647".
  std::snprintf(text, sizeof text, format, family, key.c_str(), value, INT32_MAX);
#pragma GCC diagnostic pop
  return refuse("%s", text);
}

// Covers both an absent and a wrongly typed required key, when the family has no text of its own
// for the case.
constexpr const char* kSharedRequiredText = "%s: required KV \"%s\" missing or wrong type";
constexpr const char* kSharedWrongTypeText = "%s: KV %s has wrong type";

}  // namespace

// The family pointer is kept, not copied, so its text must outlive the reader; the prefix is
// owned. Without texts, own_texts() is false and most reads go to the shared readers.
KeyReader::KeyReader(const gguf_context* g, const char* family, std::string prefix)
    : g_(g), family_(family), prefix_(std::move(prefix)) {}

// The pointers inside `texts` are kept as well, so the formats must live as long as the reader.
KeyReader::KeyReader(const gguf_context* g, const char* family, std::string prefix, const KeyTexts& texts)
    : g_(g), family_(family), prefix_(std::move(prefix)), texts_(texts) {}

// The two negative results let optional reads tell the cases apart: they apply their default on -1
// only, because -2 has already recorded a failure. A null file counts as one without keys.
int64_t KeyReader::find_typed(const std::string& k, gguf_type type, bool required) {
  const int64_t id = g_ != nullptr ? gguf_find_key(g_, k.c_str()) : -1;
  if (id < 0) {
    if (required) take(refuse_with(texts_.missing != nullptr ? texts_.missing : kSharedRequiredText, family_, k));
    return -1;
  }
  if (gguf_get_kv_type(g_, id) != type) {
    const char* text = texts_.wrong_type != nullptr ? texts_.wrong_type
                       : required                   ? kSharedRequiredText
                                                    : kSharedWrongTypeText;
    take(refuse_with(text, family_, k));
    return -2;
  }
  return id;
}

// With 3000000000, kAsIs stores -1294967296, kMinusOne stores -1, and kRefuseAbove records a
// failure and leaves `out` alone. Values up to INT32_MAX are stored unchanged under each of them.
KeyReader& KeyReader::store_u32(const std::string& k, uint32_t v, IntFit fit, int32_t& out) {
  if (v > static_cast<uint32_t>(INT32_MAX)) {
    if (fit == IntFit::kRefuseAbove)
      return take(refuse_with(texts_.above_int32 != nullptr ? texts_.above_int32 : "%s: %s (%u) exceeds %d", family_,
                              k, v));
    if (fit == IntFit::kMinusOne) {
      out = -1;
      return *this;
    }
  }
  out = static_cast<int32_t>(v);
  return *this;
}

KeyReader& KeyReader::u32(const char* name, uint32_t& out) {
  // take overwrites the status, even with success, so this test, repeated in the other reads, is
  // what preserves the first failure.
  if (!ok()) return *this;
  const std::string k = key(name);
  // With own texts the key is looked up here by its exact type; otherwise the shared reader does
  // the lookup and writes its own message. The other typed reads split the same way.
  if (own_texts()) {
    const int64_t id = find_typed(k, GGUF_TYPE_UINT32, true);
    if (id >= 0) out = gguf_get_val_u32(g_, id);
    return *this;
  }
  return take(kv_req_u32(g_, k.c_str(), family_, out));
}

KeyReader& KeyReader::i32(const char* name, int32_t& out, IntFit fit) {
  if (!ok()) return *this;
  // Read into a local first, so a failed read leaves `out` unchanged and the fit is applied to the
  // full unsigned value.
  uint32_t v = 0;
  if (!u32(name, v).ok()) return *this;
  return store_u32(key(name), v, fit, out);
}

KeyReader& KeyReader::i32_checked(const char* name, int32_t& out) { return i32(name, out, IntFit::kRefuseAbove); }

KeyReader& KeyReader::f32(const char* name, float& out) {
  if (!ok()) return *this;
  const std::string k = key(name);
  if (own_texts()) {
    const int64_t id = find_typed(k, GGUF_TYPE_FLOAT32, true);
    if (id >= 0) out = gguf_get_val_f32(g_, id);
    return *this;
  }
  return take(kv_req_f32(g_, k.c_str(), family_, out));
}

KeyReader& KeyReader::str(const char* name, std::string& out) {
  if (!ok()) return *this;
  const std::string k = key(name);
  if (own_texts()) {
    const int64_t id = find_typed(k, GGUF_TYPE_STRING, true);
    if (id >= 0) out = gguf_get_val_str(g_, id);
    return *this;
  }
  return take(kv_req_str(g_, k.c_str(), family_, out));
}

KeyReader& KeyReader::opt_bool(const char* name, bool default_value, bool& out) {
  if (!ok()) return *this;
  const std::string k = key(name);
  if (own_texts()) {
    const int64_t id = find_typed(k, GGUF_TYPE_BOOL, false);
    // Only absence brings the default. After a wrong type `out` keeps its old value and the reader
    // has failed.
    if (id == -1) out = default_value;
    if (id >= 0) out = gguf_get_val_bool(g_, id);
    return *this;
  }
  return take(kv_opt_bool(g_, k.c_str(), family_, default_value, out));
}

KeyReader& KeyReader::opt_str(const char* name, const char* default_value, std::string& out) {
  if (!ok()) return *this;
  const std::string k = key(name);
  if (own_texts()) {
    const int64_t id = find_typed(k, GGUF_TYPE_STRING, false);
    // Assigning a null pointer to a std::string is undefined, so a null default becomes the empty
    // string.
    if (id == -1) out = default_value != nullptr ? default_value : "";
    if (id >= 0) out = gguf_get_val_str(g_, id);
    return *this;
  }
  return take(kv_opt_str(g_, k.c_str(), family_, default_value, out));
}

KeyReader& KeyReader::opt_i32(const char* name, int32_t default_value, int32_t& out) {
  if (!ok()) return *this;
  const std::string k = key(name);
  if (own_texts()) {
    const int64_t id = find_typed(k, GGUF_TYPE_INT32, false);
    if (id == -1) out = default_value;
    if (id >= 0) out = gguf_get_val_i32(g_, id);
    return *this;
  }
  return take(kv_opt_i32(g_, k.c_str(), family_, default_value, out));
}

KeyReader& KeyReader::opt_u32(const char* name, int32_t default_value, int32_t& out) {
  if (!ok()) return *this;
  // wrong_type may be null here, when the family gave only a `missing` text; the longer overload
  // then uses the shared one.
  if (own_texts()) return opt_u32(name, default_value, out, IntFit::kAsIs, texts_.wrong_type);
  return take(gguf_get_i32_opt(g_, key(name).c_str(), family_, default_value, out));
}

KeyReader& KeyReader::opt_u32(const char* name, int32_t default_value, int32_t& out, IntFit fit,
                              const char* wrong_type_format) {
  if (!ok()) return *this;
  const std::string k = key(name);
  uint32_t v = 0;
  // kv_get_u32 answers 1 for read, 0 for absent and 2 for another type. This overload takes that
  // path whether or not the family has own texts.
  switch (kv_get_u32(g_, k.c_str(), v)) {
    case 1: return store_u32(k, v, fit, out);
    case 0: out = default_value; return *this;
    default:
      return take(
          refuse_with(wrong_type_format != nullptr ? wrong_type_format : kSharedWrongTypeText, family_, k));
  }
}

KeyReader& KeyReader::keep_u32(const char* name, int32_t& out, const char* wrong_type_format) {
  if (!ok()) return *this;
  const std::string k = key(name);
  uint32_t v = 0;
  const int found = kv_get_u32(g_, k.c_str(), v);
  // No fit is applied: a value above INT32_MAX wraps to a negative number, as with kAsIs.
  if (found == 1) out = static_cast<int32_t>(v);
  if (found == 2)
    return take(refuse_with(wrong_type_format != nullptr ? wrong_type_format : "%s: \"%s\" has wrong type", family_, k));
  return *this;
}

KeyReader& KeyReader::opt_f32(const char* name, float default_value, float& out) {
  if (!ok()) return *this;
  const std::string k = key(name);
  if (own_texts()) {
    const int64_t id = find_typed(k, GGUF_TYPE_FLOAT32, false);
    if (id == -1) out = default_value;
    if (id >= 0) out = gguf_get_val_f32(g_, id);
    return *this;
  }
  return take(gguf_get_f32_opt(g_, k.c_str(), family_, default_value, out));
}

int KeyReader::probe_u32(const char* name, uint32_t& out) {
  if (!ok()) return 0;
  const std::string k = key(name);
  const int found = kv_get_u32(g_, k.c_str(), out);
  // The message is fixed here; the family's wrong_type text is not used.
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
  // Absent and read both count as success, so a caller that must tell them apart has to ask has().
  if (kv_get_str_array(g_, k.c_str(), out) == 2) return take(refuse("%s: KV %s has wrong type", family_, k.c_str()));
  return *this;
}

KeyReader& KeyReader::opt_i32_array(const char* name, std::vector<int32_t>& out, bool* found,
                                    const char* wrong_type_format) {
  // Cleared before the status test, so the flag is false and not stale when an earlier read has
  // failed.
  if (found != nullptr) *found = false;
  if (!ok()) return *this;
  const std::string k = key(name);
  // Filled apart from `out`, which therefore changes only when the whole array was read.
  std::vector<int32_t> values;
  const int r = kv_get_i32_array(g_, k.c_str(), values);
  if (r == 2)
    return take(refuse_with(wrong_type_format != nullptr ? wrong_type_format : kSharedWrongTypeText, family_, k));
  if (r == 1) {
    out = std::move(values);
    if (found != nullptr) *found = true;
  }
  return *this;
}

// Does not look at the status, so it still answers after a failed read.
bool KeyReader::has(const char* name) const { return g_ != nullptr && gguf_find_key(g_, key(name).c_str()) >= 0; }

// --- stored tables -------------------------------------------------------------

namespace {

// 0 when the table was read or may be left out, else 4 after the messages.
transcribe_status read_table(const gguf_context* g, const LoadContext& ctx, const char* family, const char* tensor,
                             size_t expected, const TableRule& rule, bool slaney, std::vector<float>& out) {
  // The result 0 means read and 1 absent; anything else is a table that is present but unusable.
  const int r = read_f32_tensor(g, ctx, tensor, expected, family, out);
  if (r == 0) return TRANSCRIBE_OK;
  const bool absent = r == 1;
  if (absent) {
    // Leaves an empty vector as the sign that the file brought no table, instead of values from
    // before.
    out.clear();
    if (rule.need == TableNeed::kOptional) return TRANSCRIBE_OK;
    if (rule.need == TableNeed::kRequiredUnlessSlaney && slaney) return TRANSCRIBE_OK;
  }
  // The family's text is logged for an absent table, and for an unusable one only with
  // missing_on_fault. The load fails in both cases, also when there is no text.
  if (rule.missing != nullptr && (absent || rule.missing_on_fault)) return refuse("%s", rule.missing);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

// Only upper limits are tested, so zero and negative sizes are for the caller to refuse.
transcribe_status check_mel_geometry(const char* family, const MelConfig& config) {
  if (config.n_fft > kMaxMelFft || config.win_length > kMaxMelFft)
    return refuse("%s: frontend n_fft %d or win_length %d exceeds the limit %d", family, config.n_fft,
                  config.win_length, kMaxMelFft);
  // Clamping a negative n_fft to 0 keeps the bin count at 1 or more, so the division below cannot
  // be by zero.
  const int64_t bins = std::max(0, config.n_fft) / 2 + 1;
  // Dividing the limit avoids forming the product. An n_fft of 400 has 201 bins and allows up to
  // 83468 mels; the largest n_fft, 65536, has 32769 bins and allows 511.
  if (config.n_mels > kMaxMelFilterValues / bins)
    return refuse("%s: frontend num_mels %d with n_fft %d exceeds the limit of %lld filter values", family,
                  config.n_mels, config.n_fft, static_cast<long long>(kMaxMelFilterValues));
  return TRANSCRIBE_OK;
}

transcribe_status read_stored_tables(const gguf_context* g, const LoadContext& ctx, const char* family,
                                     MelConfig& config, const StoredTableRules& rules) {
  if (auto st = check_mel_geometry(family, config)) return st;
  // Compares the text, not the pointers; a null mel_norm counts as not Slaney.
  const bool slaney = rules.mel_norm != nullptr && std::string(rules.mel_norm) == "slaney";
  // The geometry check above keeps these sizes small. An n_fft of 400 gives 201 bins, so with 80
  // mels the bank must hold 16080 values.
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
  // Stops at the first graph beyond the ceiling, so only that one is reported.
  for (const GraphDepth& g : graphs)
    if (!graph_within_ceiling(family, g.layers, g.nodes)) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

bool tensors_fit(int64_t n_file_tensors, std::initializer_list<TensorGroup> groups, int64_t fixed) noexcept {
  // Holds a value at the top of every round, because an overflow returns at once. Ten tensors a
  // layer over 32 layers plus 5 fixed ones need 325, so a file with 324 does not fit.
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
  // The list's array lives until this call returns, so the span over it stays valid throughout.
  return (*this)(slot, name, types, std::span<const int64_t>(shape.begin(), shape.size()));
}

ggml_tensor* TensorBinder::operator()(ggml_tensor*& slot, const std::string& name, std::span<const ggml_type> types,
                                      std::span<const int64_t> shape) {
  if (!ok_) return nullptr;
  const std::string full = prefix_ + name;
  // The extra lookup runs only when the family has its own text for an absent tensor. Wrong types
  // and shapes are still left to check_tensor.
  if (missing_format_ != nullptr && find_weight(ctx_, full.c_str()) == nullptr) {
    transcribe_log(kLogError, missing_format_, family_, full.c_str());
    // The failing call clears its slot, whereas calls skipped after it leave theirs as they were.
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
  // Holds 127 characters; a longer name is cut and would then be looked up in its cut form. The
  // prefix is added later and does not count.
  char name[128];
  std::snprintf(name, sizeof name, pattern, i);
  return (*this)(slot, name, types, shape);
}

// --- load steps ----------------------------------------------------------------

LoadClock::LoadClock() noexcept : start_us_(ggml_time_us()) {}

void LoadClock::finish(transcribe_model& model) const noexcept {
  // open_family_descriptor sets load_us to 0, so the minimum of 1 keeps a finished load distinct
  // from an unfinished one, even when the clock shows no difference.
  model.load_us = std::max<int64_t>(ggml_time_us() - start_us_, 1);
}

void open_family_descriptor(const LoadContext& ctx, transcribe_model& model, const transcribe_arch* arch,
                            const char* default_variant) {
  model.arch = arch;
  model.load_us = 0;
  model.variant = ctx.variant.empty() ? default_variant : ctx.variant;
  model.backend_name.clear();
}

transcribe_status read_family_capabilities(const LoadContext& ctx, transcribe_model& model,
                                           void (*set_capabilities)(transcribe_model*),
                                           const CapabilityHook& after_capabilities) {
  // The order sets the precedence: the family's defaults first, the file's keys over them, then
  // the hook, which sees the merged result and has the last word before the languages are read.
  if (set_capabilities != nullptr) set_capabilities(&model);
  // Cleared after the defaults, so a language list set there does not survive; read_language_kvs
  // runs last.
  model.caps.n_languages = 0;
  model.caps.languages = nullptr;
  const gguf_context* g = ctx.gguf.get();
  if (auto st = read_capability_kvs(g, &model.caps)) return st;
  // An empty std::function throws when called, so it is tested first.
  if (after_capabilities)
    if (auto st = after_capabilities(model)) return st;
  return read_language_kvs(g, &model);
}

transcribe_status open_family_model(const LoadContext& ctx, transcribe_model& model, const transcribe_arch* arch,
                                    const char* default_variant, void (*set_capabilities)(transcribe_model*)) {
  return open_family_model(ctx, model, arch, default_variant, set_capabilities, {});
}

transcribe_status open_family_model(const LoadContext& ctx, transcribe_model& model, const transcribe_arch* arch,
                                    const char* default_variant, void (*set_capabilities)(transcribe_model*),
                                    const CapabilityHook& after_capabilities) {
  open_family_descriptor(ctx, model, arch, default_variant);
  return read_family_capabilities(ctx, model, set_capabilities, after_capabilities);
}

transcribe_status open_tensor_directory(const LoadContext& ctx, const char* family, ggml_context*& weights_ctx,
                                        GgufHandle& second) {
  gguf_init_params gp{};
  // The context receives tensor descriptions only; the data gets its memory in place_weights.
  gp.no_alloc = true;
  gp.ctx = &weights_ctx;
  second.reset(gguf_init_from_file(ctx.path.c_str(), gp));
  // Both are needed: the handle for the file's directory and the context for the tensors made from
  // it. They are registered only when both exist.
  if (second && weights_ctx != nullptr) {
    ctx.indexes.add(second.get());
    ctx.indexes.add(weights_ctx);
    return TRANSCRIBE_OK;
  }
  return refuse("%s: failed to read the tensor directory of %s", family, ctx.path.c_str());
}

transcribe_status place_weights(const LoadContext& ctx, const transcribe_load_params* params, const char* family,
                                GgufHandle& second, ggml_context* weights_ctx, transcribe_model& model,
                                ModelDevices& devices, WeightStorage& storage) {
  // The public device type is an opaque cover for ggml's device handle, so the pointer is only
  // cast back. Null params mean no particular device and backend request 0.
  ggml_backend_dev_t device =
      params != nullptr ? reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device))
                        : nullptr;
  // A failure here returns with `second` still open, which leaves it to the caller's handle.
  if (auto st = select_model_devices(params != nullptr ? params->backend_request : 0, device, family, devices))
    return st;
  model.backend_name = ggml_backend_name(devices.primary);
  model.primary_backend = devices.primary;
  // The status is held in a variable so that the second handle is closed after a failed placement
  // as well as a good one.
  const transcribe_status placed = load_weights(ctx, second.get(), weights_ctx, devices, params, family, storage);
  second.reset();
  return placed;
}

void ReleaseStep::free_context(void* p) noexcept {
  // `p` is the address of the owner's pointer, not the context itself, so the owner sees null
  // afterwards and a second run frees nothing.
  auto& ctx = *static_cast<ggml_context**>(p);
  forget_tensor_index(ctx);
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
}

void ReleaseStep::free_buffer(void* p) noexcept {
  auto& buffer = *static_cast<ggml_backend_buffer_t*>(p);
  safe_buffer_free(buffer);
  buffer = nullptr;
}

void release_model_weights(ggml_context*& weights_ctx, WeightStorage& storage, ModelDevices& devices,
                           ggml_backend_t& primary) noexcept {
  release_model_weights(weights_ctx, storage, devices, primary, WeightRelease{});
}

void release_model_weights(ggml_context*& weights_ctx, WeightStorage& storage, ModelDevices& devices,
                           ggml_backend_t& primary, const WeightRelease& order) noexcept {
  for (const ReleaseStep& step : order.first) step.run();
  // The index entry goes before the context it was made for, so that none is left pointing at
  // freed tensors.
  forget_tensor_index(weights_ctx);
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  weights_ctx = nullptr;
  for (const ReleaseStep& step : order.after_context) step.run();
  // The storage can outlast the context, since the tensors there were created without memory of
  // their own, but it must go before the backends its buffers belong to.
  storage.release();
  for (const ReleaseStep& step : order.after_storage) step.run();
  free_model_backends(devices);
  // Only cleared, not freed: place_weights sets the model's primary backend to the one in
  // `devices`, which free_model_backends has just released.
  primary = nullptr;
}

}  // namespace transcribe
