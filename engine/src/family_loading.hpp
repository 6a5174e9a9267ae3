// The steps every family's load hook repeats: the accepted tensor types,
// refusals, key reading, the front-end keys and stored tables, tensor
// binding, and the tail from tensor directory to placed weights. They are
// steps, not a frame: each family calls them in its own order, with its own
// checks in between, and keeps its own keys, messages and tensor tables.
#pragma once

#include "devices.hpp"
#include "gguf_readers.hpp"
#include "log.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "transcribe.h"
#include "weight_storage.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace transcribe {

// --- accepted tensor types ---------------------------------------------------

namespace detail {
inline constexpr ggml_type kMatrixTypeList[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
inline constexpr ggml_type kKernelTypeList[] = {GGML_TYPE_F32, GGML_TYPE_F16};
inline constexpr ggml_type kVectorTypeList[] = {GGML_TYPE_F32};
}  // namespace detail

// Weight matrices: the float types and the quantisations the matrix product
// of every backend takes.
inline constexpr std::span<const ggml_type> kMatrixTypes{detail::kMatrixTypeList};
// Convolution kernels, which im2col reads in F32 or F16 only.
inline constexpr std::span<const ggml_type> kKernelTypes{detail::kKernelTypeList};
// Biases, norms and tables, read on the host or added element-wise.
inline constexpr std::span<const ggml_type> kVectorTypes{detail::kVectorTypeList};

bool is_matrix_type(ggml_type type) noexcept;

// --- refusals ------------------------------------------------------------------

// Logs the formatted text at error level and returns 4, the status of a file
// the family cannot take.
transcribe_status refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- keys ----------------------------------------------------------------------

// Reads one family's keys in the order it calls them. The first failure
// wins: it has logged its message, later reads do nothing, and status()
// keeps it. Every key is the prefix followed by the name given.
// The texts of a family whose keys report otherwise than the shared
// readers: each a printf format that takes the family and the full key (the
// above-range text also the value as %u, then INT32_MAX as %d). A reader
// given a `missing` or `wrong_type` text reads every key by its exact type
// and gives these texts in place of the shared readers' ones.
struct KeyTexts {
  const char* missing = nullptr;      // a required key is absent
  const char* wrong_type = nullptr;   // a key has another type
  const char* above_int32 = nullptr;  // i32_checked beyond INT32_MAX
};

// How a UINT32 value goes into an int32 field.
enum class IntFit {
  kAsIs,          // stored as it is: values above INT32_MAX wrap
  kMinusOne,      // values above INT32_MAX become -1, which checks refuse
  kRefuseAbove,   // values above INT32_MAX refuse (i32_checked's text)
};

class KeyReader {
 public:
  KeyReader(const gguf_context* g, const char* family, std::string prefix = "");
  KeyReader(const gguf_context* g, const char* family, std::string prefix, const KeyTexts& texts);

  // Required UINT32.
  KeyReader& u32(const char* key, uint32_t& out);
  // Required UINT32 stored into an int32 as it is (values above INT32_MAX
  // wrap, which the family's own checks then refuse), or as `fit` says.
  KeyReader& i32(const char* key, int32_t& out, IntFit fit = IntFit::kAsIs);
  // Required UINT32 that must fit an int32: "<family>: <key> (<v>) exceeds
  // INT32_MAX" otherwise.
  KeyReader& i32_checked(const char* key, int32_t& out);
  KeyReader& f32(const char* key, float& out);
  KeyReader& str(const char* key, std::string& out);

  KeyReader& opt_bool(const char* key, bool default_value, bool& out);
  KeyReader& opt_str(const char* key, const char* default_value, std::string& out);
  // Optional INT32.
  KeyReader& opt_i32(const char* key, int32_t default_value, int32_t& out);
  // Optional UINT32 stored into an int32 as it is.
  KeyReader& opt_u32(const char* key, int32_t default_value, int32_t& out);
  // The same with the family's fit and wrong-type text (a format of the
  // family and the key; null: "<family>: KV <key> has wrong type").
  KeyReader& opt_u32(const char* key, int32_t default_value, int32_t& out, IntFit fit,
                     const char* wrong_type_format);
  // Optional UINT32 whose absence leaves `out` as it was (the family's
  // default stays); another type fails with the format's text (family and
  // key; null: "<family>: \"<key>\" has wrong type").
  KeyReader& keep_u32(const char* key, int32_t& out, const char* wrong_type_format = nullptr);
  KeyReader& opt_f32(const char* key, float default_value, float& out);

  // Optional UINT32 without a default: 0 absent (out untouched), 1 read,
  // 2 wrong type, which fails with "<family>: \"<key>\" has wrong type".
  // Also 0 when an earlier read failed.
  int probe_u32(const char* key, uint32_t& out);

  // Required array of UINT32 or INT32.
  KeyReader& i32_array(const char* key, std::vector<int32_t>& out);
  // Array of STRING: absent leaves out untouched; any other type fails with
  // "<family>: KV <key> has wrong type".
  KeyReader& str_array(const char* key, std::vector<std::string>& out);
  // Optional array of INT32: absent leaves out untouched; `found`, when
  // given, says whether it was read; another type fails with the format's
  // text (family and key; null: "<family>: KV <key> has wrong type").
  KeyReader& opt_i32_array(const char* key, std::vector<int32_t>& out, bool* found = nullptr,
                           const char* wrong_type_format = nullptr);

  // Whether the key is in the file, whatever its type.
  bool has(const char* key) const;

  bool ok() const noexcept { return status_ == TRANSCRIBE_OK; }
  transcribe_status status() const noexcept { return status_; }
  const gguf_context* gguf() const noexcept { return g_; }
  const char* family() const noexcept { return family_; }

 private:
  std::string key(const char* name) const { return prefix_ + name; }
  KeyReader& take(transcribe_status st) {
    status_ = st;
    return *this;
  }

  bool own_texts() const noexcept { return texts_.missing != nullptr || texts_.wrong_type != nullptr; }
  // The key's id when it has the type; -1 absent (required: after the
  // missing text); -2 after the wrong-type text. Only with own texts.
  int64_t find_typed(const std::string& k, gguf_type type, bool required);
  KeyReader& store_u32(const std::string& k, uint32_t v, IntFit fit, int32_t& out);

  const gguf_context* g_;
  const char* family_;
  std::string prefix_;
  KeyTexts texts_;
  transcribe_status status_ = TRANSCRIBE_OK;
};

// --- front end -----------------------------------------------------------------

// The "stt.frontend.*" keys a family may read, named after the hparams
// fields that hold them.
enum class MelKey {
  type,
  num_mels,
  sample_rate,
  n_fft,
  win_length,
  hop_length,
  window,
  normalize,
  dither,
  pre_emphasis,
  f_min,
  f_max,
  pad_mode,
  mel_norm,
  center,
  chunk_length,
  n_samples,
  nb_max_frames,
};

// How one key is read. Required keys read by the field's type (uint32_t
// and int32_t fields take UINT32, float FLOAT32, strings STRING); optional
// ones take their default when absent. An int32_t field reads UINT32: a
// required one wraps unless `checked` refuses values beyond INT32_MAX.
struct MelKeyRead {
  // A plain key reads as required.
  constexpr MelKeyRead(MelKey k) noexcept : key(k) {}  // NOLINT(google-explicit-constructor)
  constexpr MelKeyRead(MelKey k, bool req, double num, const char* txt, bool chk) noexcept
      : key(k), required(req), number(num), text(txt), checked(chk) {}
  MelKey key;
  bool required = true;
  double number = 0.0;         // default of an optional number or flag
  const char* text = nullptr;  // default of an optional string
  bool checked = false;
};

// The forms of a key other than a plain required one.
constexpr MelKeyRead mel_optional(MelKey key, double default_value) noexcept {
  return {key, false, default_value, nullptr, false};
}
constexpr MelKeyRead mel_optional(MelKey key, const char* default_value) noexcept {
  return {key, false, 0.0, default_value, false};
}
constexpr MelKeyRead mel_checked(MelKey key) noexcept { return {key, true, 0.0, nullptr, true}; }

// A family's front-end keys, in the order it reads them.
using MelKeySet = std::initializer_list<MelKeyRead>;

inline constexpr const char* mel_key_name(MelKey key) noexcept {
  switch (key) {
    case MelKey::type: return "stt.frontend.type";
    case MelKey::num_mels: return "stt.frontend.num_mels";
    case MelKey::sample_rate: return "stt.frontend.sample_rate";
    case MelKey::n_fft: return "stt.frontend.n_fft";
    case MelKey::win_length: return "stt.frontend.win_length";
    case MelKey::hop_length: return "stt.frontend.hop_length";
    case MelKey::window: return "stt.frontend.window";
    case MelKey::normalize: return "stt.frontend.normalize";
    case MelKey::dither: return "stt.frontend.dither";
    case MelKey::pre_emphasis: return "stt.frontend.pre_emphasis";
    case MelKey::f_min: return "stt.frontend.f_min";
    case MelKey::f_max: return "stt.frontend.f_max";
    case MelKey::pad_mode: return "stt.frontend.pad_mode";
    case MelKey::mel_norm: return "stt.frontend.mel_norm";
    case MelKey::center: return "stt.frontend.center";
    case MelKey::chunk_length: return "stt.frontend.chunk_length";
    case MelKey::n_samples: return "stt.frontend.n_samples";
    case MelKey::nb_max_frames: return "stt.frontend.nb_max_frames";
  }
  return "";
}

namespace detail {

template <typename T>
void read_mel_field(KeyReader& r, const MelKeyRead& k, T& field) {
  const char* name = mel_key_name(k.key);
  if constexpr (std::is_same_v<T, uint32_t>) {
    r.u32(name, field);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    if (k.required && k.checked)
      r.i32_checked(name, field);
    else if (k.required)
      r.i32(name, field);
    else
      r.opt_u32(name, static_cast<int32_t>(k.number), field);
  } else if constexpr (std::is_same_v<T, float>) {
    if (k.required)
      r.f32(name, field);
    else
      r.opt_f32(name, static_cast<float>(k.number), field);
  } else if constexpr (std::is_same_v<T, bool>) {
    r.opt_bool(name, k.number != 0.0, field);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k.required)
      r.str(name, field);
    else
      r.opt_str(name, k.text != nullptr ? k.text : "", field);
  } else {
    static_assert(sizeof(T) == 0, "front-end field of an unsupported type");
  }
}

}  // namespace detail

// A key the hparams hold no field for is a fault of the family's key set:
// it fails to compile only where it is named, through the requires tests.
#define TRANSCRIBE_MEL_FIELD_CASE(field_name)                                              \
  case MelKey::field_name:                                                                 \
    if constexpr (requires { hp.field_name; }) detail::read_mel_field(r, k, hp.field_name); \
    break;

// Reads the set's keys into the like-named fields of `hp`, in the set's
// order, through the reader (which stops at the first failure). The keys
// are named in full: the reader's prefix must be empty. The type
// key goes into `frontend_type`, or `type` where a family names it so.
template <typename HP>
transcribe_status read_mel_keys(KeyReader& r, HP& hp, const MelKeySet& keys) {
  for (const MelKeyRead& k : keys) {
    if (!r.ok()) break;
    switch (k.key) {
      case MelKey::type:
        if constexpr (requires { hp.frontend_type; })
          detail::read_mel_field(r, k, hp.frontend_type);
        else if constexpr (requires { hp.type; })
          detail::read_mel_field(r, k, hp.type);
        break;
        TRANSCRIBE_MEL_FIELD_CASE(num_mels)
        TRANSCRIBE_MEL_FIELD_CASE(sample_rate)
        TRANSCRIBE_MEL_FIELD_CASE(n_fft)
        TRANSCRIBE_MEL_FIELD_CASE(win_length)
        TRANSCRIBE_MEL_FIELD_CASE(hop_length)
        TRANSCRIBE_MEL_FIELD_CASE(window)
        TRANSCRIBE_MEL_FIELD_CASE(normalize)
        TRANSCRIBE_MEL_FIELD_CASE(dither)
        TRANSCRIBE_MEL_FIELD_CASE(pre_emphasis)
        TRANSCRIBE_MEL_FIELD_CASE(f_min)
        TRANSCRIBE_MEL_FIELD_CASE(f_max)
        TRANSCRIBE_MEL_FIELD_CASE(pad_mode)
        TRANSCRIBE_MEL_FIELD_CASE(mel_norm)
        TRANSCRIBE_MEL_FIELD_CASE(center)
        TRANSCRIBE_MEL_FIELD_CASE(chunk_length)
        TRANSCRIBE_MEL_FIELD_CASE(n_samples)
        TRANSCRIBE_MEL_FIELD_CASE(nb_max_frames)
    }
  }
  return r.status();
}

#undef TRANSCRIBE_MEL_FIELD_CASE

// The MelConfig of the like-named hparams fields a family has (num_mels
// into n_mels); every other field keeps the MelConfig default, and the
// family then sets what it fixes itself.
template <typename HP>
MelConfig mel_config_from(const HP& hp) {
  MelConfig c;
  if constexpr (requires { hp.sample_rate; }) c.sample_rate = static_cast<int32_t>(hp.sample_rate);
  if constexpr (requires { hp.num_mels; }) c.n_mels = static_cast<int32_t>(hp.num_mels);
  if constexpr (requires { hp.n_fft; }) c.n_fft = static_cast<int32_t>(hp.n_fft);
  if constexpr (requires { hp.win_length; }) c.win_length = static_cast<int32_t>(hp.win_length);
  if constexpr (requires { hp.hop_length; }) c.hop_length = static_cast<int32_t>(hp.hop_length);
  if constexpr (requires { hp.pre_emphasis; }) c.pre_emphasis = hp.pre_emphasis;
  if constexpr (requires { hp.f_min; }) c.f_min = hp.f_min;
  if constexpr (requires { hp.f_max; }) c.f_max = hp.f_max;
  if constexpr (requires { hp.pad_mode; }) c.pad_mode = hp.pad_mode;
  if constexpr (requires { hp.window; }) c.window = hp.window;
  if constexpr (requires { hp.normalize; }) c.normalize = hp.normalize;
  return c;
}

// Whether a stored table must be in the file.
enum class TableNeed {
  kOptional,              // absent: computed; present but unusable: 4
  kRequired,              // absent: 4 with the family's message
  kRequiredUnlessSlaney,  // as kRequired, unless the filters are Slaney's
};

struct TableRule {
  TableNeed need = TableNeed::kOptional;
  // The family's whole message (already formatted) when a required table is
  // absent; null logs nothing beyond the reader's own message.
  const char* missing = nullptr;
  // Also give `missing` when the table is present but unusable.
  bool missing_on_fault = false;
};

struct StoredTableRules {
  TableRule bank;
  TableRule window;
  bool read_window = true;
  // The family's "stt.frontend.mel_norm", for kRequiredUnlessSlaney.
  const char* mel_norm = nullptr;
};

// The front end's sizes decide what it allocates before any tensor is
// checked (the analysis window and the transform hold n_fft values, the
// filter bank num_mels × (n_fft/2+1)), so a file must not be able to ask for
// gigabytes there. Every family checks its config with this before it reads
// stored tables or builds a front end. 0, or 4 after the message.
inline constexpr int32_t kMaxMelFft = 65536;
inline constexpr int64_t kMaxMelFilterValues = int64_t{1} << 24;
transcribe_status check_mel_geometry(const char* family, const MelConfig& config);

// "frontend.mel_filterbank" (n_mels × (n_fft/2+1) values) and
// "frontend.window" (win_length values) into the config, under the
// family's rules, after check_mel_geometry. 0 or 4.
transcribe_status read_stored_tables(const gguf_context* g, const LoadContext& ctx, const char* family,
                                     MelConfig& config, const StoredTableRules& rules = {});

// --- tensor counts -----------------------------------------------------------

struct TensorGroup {
  int64_t per_layer;
  int64_t layers;
};

// Whether a file of n_file_tensors can hold the groups' tensors plus the
// fixed ones, computed without overflow (an overflow cannot fit). Counts
// from the file size nothing before this holds.
bool tensors_fit(int64_t n_file_tensors, std::initializer_list<TensorGroup> groups, int64_t fixed) noexcept;

// --- depth ---------------------------------------------------------------------

// One graph whose size follows a layer count the file sets.
struct GraphDepth {
  int64_t layers;
  int64_t nodes;
};

// The ceiling check for every graph the model's depth sizes, in the order
// given: 0, or 4 after graph_within_ceiling's message for the first one
// beyond it. Every family that reads a layer count calls it at load, before
// any session can build a graph.
transcribe_status check_graph_depths(const char* family, std::initializer_list<GraphDepth> graphs) noexcept;

// --- tensor binding ------------------------------------------------------------

// Binds weights by name through check_tensor, which writes the messages.
// Stops at the first fault: later calls do nothing and leave their slots.
class TensorBinder {
 public:
  // `missing_format`, when given, replaces check_tensor's text for an absent
  // tensor; it takes the family and the full name ("%s ... %s").
  TensorBinder(const ggml_context* ctx, const char* family, std::string prefix = "",
               const char* missing_format = nullptr);

  ggml_tensor* operator()(ggml_tensor*& slot, const std::string& name, std::span<const ggml_type> types,
                          std::initializer_list<int64_t> shape);
  ggml_tensor* operator()(ggml_tensor*& slot, const std::string& name, std::span<const ggml_type> types,
                          std::span<const int64_t> shape);
  // The name is `pattern` (one %d) formatted with the layer number.
  ggml_tensor* layer(ggml_tensor*& slot, const char* pattern, int i, std::span<const ggml_type> types,
                     std::initializer_list<int64_t> shape);

  bool ok() const noexcept { return ok_; }
  transcribe_status status() const noexcept { return ok_ ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD; }
  const ggml_context* context() const noexcept { return ctx_; }
  const char* family() const noexcept { return family_; }

 private:
  const ggml_context* ctx_;
  const char* family_;
  std::string prefix_;
  const char* missing_format_;
  bool ok_ = true;
};

// --- load steps ----------------------------------------------------------------

// Times one load from its construction.
class LoadClock {
 public:
  LoadClock() noexcept;
  // Sets the model's load_us, at least 1.
  void finish(transcribe_model& model) const noexcept;

 private:
  int64_t start_us_;
};

// What a family does between the file's capability keys and its language
// keys (clear a capability it cannot serve, read capability keys of its
// own); a status other than 0 ends the load with it.
using CapabilityHook = std::function<transcribe_status(transcribe_model&)>;

// The model's descriptor and its variant (the file's, or the family
// default), no load time and no backend name yet.
void open_family_descriptor(const LoadContext& ctx, transcribe_model& model, const transcribe_arch* arch,
                            const char* default_variant);

// The family's capability defaults (when given) with the language lists
// cleared, the file's capability keys over them, the hook (when given),
// then the file's language keys. For families that read them after their
// weights; open_family_model does both steps at once.
transcribe_status read_family_capabilities(const LoadContext& ctx, transcribe_model& model,
                                           void (*set_capabilities)(transcribe_model*),
                                           const CapabilityHook& after_capabilities = {});

// open_family_descriptor, then read_family_capabilities.
transcribe_status open_family_model(const LoadContext& ctx, transcribe_model& model, const transcribe_arch* arch,
                                    const char* default_variant, void (*set_capabilities)(transcribe_model*));
transcribe_status open_family_model(const LoadContext& ctx, transcribe_model& model, const transcribe_arch* arch,
                                    const char* default_variant, void (*set_capabilities)(transcribe_model*),
                                    const CapabilityHook& after_capabilities);

// Opens the file a second time for its tensor directory, which creates the
// weight tensors (without memory) in weights_ctx, and registers both with
// the load's indexes. 4 with "<family>: failed to read the tensor directory of
// <path>".
transcribe_status open_tensor_directory(const LoadContext& ctx, const char* family, ggml_context*& weights_ctx,
                                        GgufHandle& second);

// Chooses the devices the load params ask for, names the primary backend in
// the model, places the weights, then closes the second handle.
transcribe_status place_weights(const LoadContext& ctx, const transcribe_load_params* params, const char* family,
                                GgufHandle& second, ggml_context* weights_ctx, transcribe_model& model,
                                ModelDevices& devices, WeightStorage& storage);

// One resource a family frees with its weights: a context, a backend
// buffer (through the teardown guard), or the family's own release of a
// pack or a fold. Each clears what it frees, so a second release does
// nothing.
class ReleaseStep {
 public:
  static ReleaseStep context(ggml_context*& ctx) noexcept { return {&ctx, &free_context}; }
  static ReleaseStep buffer(ggml_backend_buffer_t& buffer) noexcept { return {&buffer, &free_buffer}; }
  // `Fn` called on `object`: a free function (`weights_ctx_free`) or a
  // member (`&FoldedBatchNorm::release`).
  template <auto Fn, typename T>
  static ReleaseStep call(T& object) noexcept {
    return {&object, [](void* p) noexcept { std::invoke(Fn, *static_cast<T*>(p)); }};
  }
  // A captureless callable on `object`, for what has no function to name
  // (a reset of an owning pointer).
  template <typename T, typename F>
  static ReleaseStep call(T& object, F) noexcept {
    static_assert(std::is_empty_v<F> && std::is_default_constructible_v<F>, "a captureless callable");
    return {&object, [](void* p) noexcept { F{}(*static_cast<T*>(p)); }};
  }
  void run() const noexcept { run_(object_); }

 private:
  ReleaseStep(void* object, void (*run)(void*) noexcept) noexcept : object_(object), run_(run) {}
  static void free_context(void* p) noexcept;
  static void free_buffer(void* p) noexcept;
  void* object_;
  void (*run_)(void*) noexcept;
};

// Where a family's own resources go in the release of its weights, each
// list in its order: before the weight context, between the context and
// the storage, or between the storage and the backends. No family frees
// its backends before its storage: the storage's buffers belong to them.
// The lists refer to arrays that live only as long as the braces that made
// them: build the order inside the release call, never keep or return one.
struct WeightRelease {
  std::initializer_list<ReleaseStep> first = {};
  std::initializer_list<ReleaseStep> after_context = {};
  std::initializer_list<ReleaseStep> after_storage = {};
};

// Frees the weight context, then the storage, then the backends, and clears
// all four; a second call does nothing. The second form puts the family's
// own resources where `order` says.
void release_model_weights(ggml_context*& weights_ctx, WeightStorage& storage, ModelDevices& devices,
                           ggml_backend_t& primary) noexcept;
void release_model_weights(ggml_context*& weights_ctx, WeightStorage& storage, ModelDevices& devices,
                           ggml_backend_t& primary, const WeightRelease& order) noexcept;

}  // namespace transcribe
