// Loading a language identifier: hyper-parameters with their checks, the
// label table, the front end with its stored filterbank, the weight binding,
// the widening of Q8_0 weights to F16, the reading of the data and the one
// derived weight.
#include "ecapa_tdnn.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace transcribe::ecapa_tdnn {
namespace {

// Values per Q8_0 block. Block b therefore starts at byte b·34 of the stored data and at value
// b·32 of the F16 output.
constexpr int64_t kQ8Block = 32;
constexpr size_t kQ8BlockBytes = 34;  // one F16 scale, 32 signed bytes

// Lets read_weights hold the file in a unique_ptr, so that each of its early returns closes it.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};

// The types "any" stands for in the binding table.
constexpr auto kAnyTypes = kMatrixTypes;
constexpr auto kFloatTypes = kKernelTypes;
// Used for the biases and BatchNorm vectors, and for the stored mel filterbank too.
constexpr auto kF32Only = kVectorTypes;

using Binder = TensorBinder;

// A unit's four tensors: its weight (of the given types and shape) and the
// per-channel bias, BatchNorm scale and shift.
void bind_affine(Binder& bind, AffineWeights& p, const std::string& prefix, const char* weight_suffix,
                 const char* bias_suffix, std::span<const ggml_type> types, std::initializer_list<int64_t> shape,
                 int64_t out) {
  // The weight and bias suffixes are parameters because the point-wise units store ".weight" where
  // the Res2Net convolutions store ".conv.weight"; the BatchNorm suffixes are the same for both.
  bind(p.weight, prefix + weight_suffix, types, shape);
  bind(p.bias, prefix + bias_suffix, kF32Only, {out});
  bind(p.scale, prefix + ".bn.scale", kF32Only, {out});
  bind(p.shift, prefix + ".bn.shift", kF32Only, {out});
}

// The shape is [w, w, kernel], so the matrix of tap j lies j·nb[2] bytes into the weight, which is
// how res2net views it.
void bind_res2_conv(Binder& bind, AffineWeights& p, const std::string& prefix, int64_t w, int64_t kernel) {
  bind_affine(bind, p, prefix, ".conv.weight", ".conv.bias", kFloatTypes, {w, w, kernel}, w);
}

// The squeeze maps C channels to se and the excitation maps them back to C, giving one factor per
// channel to multiply the block's output by.
void bind_se(Binder& bind, LangIdBlockWeights& b, const std::string& prefix, int64_t C, int64_t se) {
  bind(b.se_c1_weight, prefix + ".c1.weight", kAnyTypes, {C, se});
  bind(b.se_c1_bias, prefix + ".c1.bias", kF32Only, {se});
  bind(b.se_c2_weight, prefix + ".c2.weight", kAnyTypes, {se, C});
  bind(b.se_c2_bias, prefix + ".c2.bias", kF32Only, {C});
}

// A tensor's values as floats, whatever its float type.
std::vector<float> read_back_f32(const ggml_tensor* t) {
  const size_t n = static_cast<size_t>(ggml_nelements(t));
  std::vector<float> out(n);
  // F32 needs its own branch: ggml's type traits hold no to_float for it. The values are fetched
  // through the backend call because the tensor may live in a device buffer.
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    return out;
  }
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
  return out;
}

}  // namespace

// load keeps the model in a unique_ptr, so this also runs for a model whose loading stopped
// halfway, when the derived buffer and context may still be null. The derived pair is separate
// from the weights' storage and has to be handed over explicitly.
Model::~Model() {
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.after_context = {ReleaseStep::buffer(derived_buffer), ReleaseStep::context(derived_ctx)}});
  frontend.reset();
}

// Fixed-length arrays with this family's own texts: the kit's array readers take any length.
transcribe_status read_int_array(const gguf_context* g, const char* key, size_t count, int32_t* out) {
  std::vector<int32_t> values;
  // The reader returns 1 only for a usable array, so a missing key and a wrong type end in the
  // same message.
  if (kv_get_i32_array(g, key, values) != 1)
    return refuse("%s: required KV \"%s\" missing or not an int32 array", kFamily, key);
  // The exact count is checked before the copy because `out` has room for `count` values only. On
  // either failure `out` is left untouched.
  if (values.size() != count)
    return refuse("%s: KV \"%s\" has %zu entries, expected %zu", kFamily, key, values.size(), count);
  std::memcpy(out, values.data(), count * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

// Reads all the keys first, then checks the values in an order that later checks rely on. n_labels
// is not read here; load sets it from the label table.
transcribe_status load_hparams(const gguf_context* g, LangIdHParams& hp) {
  KeyReader front(g, kFamily, "stt.frontend.");
  front.i32("sample_rate", hp.sample_rate)
      .i32("n_fft", hp.n_fft)
      .i32("hop_length", hp.hop_length)
      .i32("win_length", hp.win_length)
      .i32("num_mels", hp.num_mels)
      .str("window", hp.window)
      .str("pad_mode", hp.pad_mode)
      .f32("log_clamp_min", hp.log_clamp_min)
      .f32("top_db", hp.top_db)
      .str("normalize", hp.normalize);
  transcribe_status st = front.status();
  // The chain stops at the first failing array and leaves its status in st; success counts as
  // false.
  if (st || (st = read_int_array(g, "stt.ecapa_tdnn.channels", 5, hp.channels)) ||
      (st = read_int_array(g, "stt.ecapa_tdnn.kernel_sizes", 5, hp.kernel_sizes)) ||
      (st = read_int_array(g, "stt.ecapa_tdnn.dilations", 5, hp.dilations)))
    return st;
  KeyReader r(g, kFamily, "stt.ecapa_tdnn.");
  r.i32("res2net_scale", hp.res2net_scale)
      .i32("se_channels", hp.se_channels)
      .i32("attention_channels", hp.attention_channels)
      .f32("asp_eps", hp.asp_eps)
      .i32("embedding_dim", hp.embedding_dim)
      .i32("classifier_hidden", hp.classifier_hidden)
      .f32("classifier_leaky_slope", hp.classifier_leaky_slope);
  if (auto status = r.status()) return status;

  if (hp.sample_rate != 16000)
    return refuse("%s: stt.frontend.sample_rate is %d; only 16000 is supported", kFamily, hp.sample_rate);
  if (hp.n_fft <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.num_mels <= 0)
    return refuse("%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                  kFamily, hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
  // The window has to fit inside one FFT frame.
  if (hp.win_length > hp.n_fft)
    return refuse("%s: frontend win_length (%d) > n_fft (%d)", kFamily, hp.win_length, hp.n_fft);
  if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean")
    return refuse("%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", kFamily, hp.window.c_str(),
                  hp.pad_mode.c_str(), hp.normalize.c_str());
  for (int s = 0; s < 5; ++s) {
    // An odd kernel makes (k − 1)·d even, so the padding splits evenly. With k=3, d=2 the padding
    // is 2, res2net gathers T + 4 frames, and the last tap starts at row 4 with T rows left. With
    // k=4, d=1 the padding would round down to 1, and tap 3 would run past the T + 2 gathered
    // frames.
    if (hp.kernel_sizes[s] <= 0 || hp.kernel_sizes[s] % 2 == 0 || hp.dilations[s] <= 0)
      return refuse("%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", kFamily, s,
                    hp.kernel_sizes[s], hp.dilations[s]);
  }
  // build_pooling applies this stage as plain matrix products frame by frame, with no padding and
  // no taps, so no other kernel or dilation can be expressed.
  if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1)
    return refuse("%s: MFA stage must be k=1 d=1, got k=%d d=%d", kFamily, hp.kernel_sizes[4], hp.dilations[4]);
  // The blocks' convolutions unroll into one product per tap.
  if (auto st = check_graph_depths(kFamily, {{branch_taps(hp), encoder_budget(hp).nodes}})) return st;
  // Each block adds its input to its output, and its point-wise units are bound as C x C, so the
  // width must not change from stage to stage.
  for (int i = 1; i <= 3; ++i) {
    if (hp.channels[i] != hp.channels[0])
      return refuse("%s: channels[%d] = %d differs from channels[0] = %d", kFamily, i, hp.channels[i], hp.channels[0]);
  }
  // In 64 bits: three times a large channel count does not fit in 32.
  if (int64_t{hp.channels[4]} != 3 * int64_t{hp.channels[0]})
    return refuse("%s: MFA channels %d must equal %d x block channels %d", kFamily, hp.channels[4], 3, hp.channels[0]);
  // The sign test is needed here: channels of 0 pass both comparisons above, since 3 · 0 = 0.
  // Divisibility makes the branch width exact, for example 1024 / 8 = 128.
  if (hp.res2net_scale != kRes2Scale || hp.channels[0] <= 0 || hp.channels[0] % kRes2Scale != 0)
    return refuse("%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kFamily, kRes2Scale,
                  hp.res2net_scale, hp.channels[0]);
  // These sizes become tensor dimensions in load_weights.
  if (hp.se_channels < 1 || hp.attention_channels < 1 || hp.embedding_dim < 1 || hp.classifier_hidden < 1)
    return refuse("%s: pooling and classifier sizes must be positive (se=%d attention=%d embedding=%d hidden=%d)",
                  kFamily, hp.se_channels, hp.attention_channels, hp.embedding_dim, hp.classifier_hidden);
  return TRANSCRIBE_OK;
}

transcribe_status validate_labels(const std::vector<std::string>& codes, const std::vector<std::string>& names,
                                  const std::vector<std::string>& aliases, const char* family,
                                  LangIdLabelTable& table) {
  auto fail = [&](const char* reason, const std::string& text) {
    transcribe_log(kLogError, "%s: label table: %s '%s'", family, reason, text.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  };
  // Codes and names are parallel arrays, entry i of one belonging to entry i of the other. An
  // empty table is refused as well, since its size becomes the classifier's output count.
  if (codes.empty() || codes.size() != names.size()) {
    transcribe_log(kLogError, "%s: label table: %zu codes vs %zu names", family, codes.size(), names.size());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Built apart from `table` and moved in at the end, which is what keeps `table` unchanged on
  // failure.
  std::unordered_map<std::string, int32_t> index;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i].empty()) return fail("empty code at index", std::to_string(i));
    // emplace does not overwrite: a repeated code reports false and is refused, so each code keeps
    // one position, the one its score has in the classifier's output.
    if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return fail("duplicate code", codes[i]);
  }
  for (const std::string& entry : aliases) {
    const size_t eq = entry.find('=');
    // Splits at the first '=': "iw=he" gives alias "iw" and code "he", while "=he", "iw=" and "iw"
    // are refused. A further '=' would stay in the target text.
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
      return fail("malformed alias (want alias=code)", entry);
    const std::string alias = entry.substr(0, eq);
    const std::string target = entry.substr(eq + 1);
    // The map already holds earlier aliases, so finding the target is not enough. After "iw=he",
    // an entry "xx=iw" finds the position of "he", whose code differs from "iw", and is refused:
    // aliases do not chain.
    const auto found = index.find(target);
    // A code's index names itself; an alias's entry points at another text.
    if (found == index.end() || codes[static_cast<size_t>(found->second)] != target)
      return fail("alias names an unknown code", entry);
    // Tested explicitly because emplace would silently keep the older entry. An alias equal to its
    // own code, such as "he=he", is refused here too.
    if (index.contains(alias)) return fail("alias collides with a code or another alias", entry);
    // The insertion may rehash the map and invalidate `found`, so the iterator must not be used
    // after this line.
    index.emplace(alias, found->second);
  }
  table.codes = codes;
  table.names = names;
  table.index = std::move(index);
  return TRANSCRIBE_OK;
}

transcribe_status load_labels(const gguf_context* g, LangIdLabelTable& table) {
  std::vector<std::string> codes;
  std::vector<std::string> names;
  std::vector<std::string> aliases;
  if (kv_get_str_array(g, "stt.langid.labels.codes", codes) != 1 ||
      kv_get_str_array(g, "stt.langid.labels.names", names) != 1)
    return refuse("%s: stt.langid.labels.codes / names missing or not string arrays", kFamily);
  // Aliases are optional: only the reader's result 2, a value of the wrong type, is an error.
  // Without the key the list stays empty and only the codes are indexed.
  if (kv_get_str_array(g, "stt.langid.labels.aliases", aliases) == 2)
    return refuse("%s: stt.langid.labels.aliases is not a string array", kFamily);
  return validate_labels(codes, names, aliases, kFamily, table);
}

// load passes an empty filterbank and has read_stored_tables work on the returned config before
// the front end is constructed from it.
MelConfig frontend_config(const LangIdHParams& hp, std::vector<float> filterbank) {
  MelConfig c = mel_config_from(hp);
  c.pre_emphasis = 0.0f;
  c.f_min = 0.0f;
  // Half the 16000 Hz sample rate, the only rate load_hparams accepts.
  c.f_max = 8000.0f;
  c.mel_filterbank = std::move(filterbank);
  c.log_clamp_min = hp.log_clamp_min;
  c.top_db = hp.top_db;
  // The config carries no explicit window samples; the only window name load_hparams lets through
  // is hamming_periodic.
  c.window_values.clear();
  return c;
}

// Shapes are in ggml order, inputs first and outputs second. No bind call is checked by itself;
// the binder's status at the end covers them all. hp.n_labels must already be set, and the tensors
// must still have their file types, so this runs before the widening.
transcribe_status load_weights(ggml_context* ctx, const LangIdHParams& hp, LangIdWeights& w) {
  const QuantisableScope quantisable(kQuantisable);
  Binder bind(ctx, kFamily);
  const int64_t C = hp.block_channels();
  const int64_t Cm = hp.mfa_channels();
  const int64_t wd = hp.branch_width();
  const int64_t A = hp.attention_channels;
  // One row of n_fft/2 + 1 frequency bins per mel band: an n_fft of 400 gives 201 bins.
  bind(w.mel_filterbank, "frontend.mel_filterbank", kF32Only, {int64_t{hp.n_fft} / 2 + 1, hp.num_mels});
  // The graph does not use this tensor directly; it is the source from which build_derived_weights
  // makes conv0_im2col.
  bind(w.conv0_weight, "blk.0.conv.weight", kFloatTypes, {hp.num_mels, C, hp.kernel_sizes[0]});
  bind(w.conv0_bias, "blk.0.conv.bias", kF32Only, {C});
  bind(w.conv0_scale, "blk.0.bn.scale", kF32Only, {C});
  bind(w.conv0_shift, "blk.0.bn.shift", kF32Only, {C});
  for (int n = 1; n <= 3; ++n) {
    LangIdBlockWeights& b = w.blocks[n - 1];
    const std::string blk = "blk." + std::to_string(n);
    bind_affine(bind, b.tdnn1, blk + ".tdnn1", ".weight", ".bias", kAnyTypes, {C, C}, C);
    // One convolution fewer than there are chunks, because res2net passes chunk 0 through
    // unchanged. Stored index i serves chunk i + 1.
    for (int i = 0; i < kRes2Scale - 1; ++i)
      bind_res2_conv(bind, b.res2[i], blk + ".res2." + std::to_string(i), wd, hp.kernel_sizes[n]);
    bind_affine(bind, b.tdnn2, blk + ".tdnn2", ".weight", ".bias", kAnyTypes, {C, C}, C);
    bind_se(bind, b, blk + ".se", C, hp.se_channels);
  }
  // Part i multiplies the output of block i, and the three products are summed before the single
  // shared bias and BatchNorm.
  bind(w.mfa_w[0], "mfa.w1.weight", kAnyTypes, {C, Cm});
  bind(w.mfa_w[1], "mfa.w2.weight", kAnyTypes, {C, Cm});
  bind(w.mfa_w[2], "mfa.w3.weight", kAnyTypes, {C, Cm});
  bind(w.mfa_bias, "mfa.bias", kF32Only, {Cm});
  bind(w.mfa_scale, "mfa.bn.scale", kF32Only, {Cm});
  bind(w.mfa_shift, "mfa.bn.shift", kF32Only, {Cm});
  bind(w.asp_x_weight, "asp.tdnn.x.weight", kAnyTypes, {Cm, A});
  bind(w.asp_mean_weight, "asp.tdnn.mean.weight", kAnyTypes, {Cm, A});
  bind(w.asp_std_weight, "asp.tdnn.std.weight", kAnyTypes, {Cm, A});
  bind(w.asp_bias, "asp.tdnn.bias", kF32Only, {A});
  bind(w.asp_scale, "asp.tdnn.bn.scale", kF32Only, {A});
  bind(w.asp_shift, "asp.tdnn.bn.shift", kF32Only, {A});
  bind(w.attn_weight, "asp.attn.weight", kAnyTypes, {A, Cm});
  bind(w.attn_bias, "asp.attn.bias", kF32Only, {Cm});
  // Twice Cm inputs, because the pooling concatenates a mean and a standard deviation per channel.
  bind(w.fc_weight, "fc.weight", kAnyTypes, {2 * Cm, hp.embedding_dim});
  bind(w.fc_bias, "fc.bias", kF32Only, {hp.embedding_dim});
  bind(w.l1_weight, "cls.l1.weight", kAnyTypes, {hp.embedding_dim, hp.classifier_hidden});
  bind(w.l1_bias, "cls.l1.bias", kF32Only, {hp.classifier_hidden});
  // The output count comes from the label table, so a table whose length does not match the
  // classifier fails to bind.
  bind(w.out_weight, "cls.out.weight", kAnyTypes, {hp.classifier_hidden, hp.n_labels});
  bind(w.out_bias, "cls.out.bias", kF32Only, {hp.n_labels});
  return bind.status();
}

// Changes the description only, not data, so it must run before storage is assigned: afterwards
// the tensors would have been placed with their smaller Q8_0 size.
int32_t widen_q8_0_tensors(ggml_context* ctx) {
  int32_t count = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    if (t->type != GGML_TYPE_Q8_0) continue;
    t->type = GGML_TYPE_F16;
    t->nb[0] = ggml_type_size(GGML_TYPE_F16);
    // F16 has one value per block, so plain products give the strides. A [64, 10] tensor goes from
    // 34 and 68 bytes for nb[0] and nb[1] to 2 and 128.
    for (int i = 1; i < GGML_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * static_cast<size_t>(t->ne[i - 1]);
    ++count;
  }
  return count;
}

// Each thread should get at least 64 blocks: 320 blocks with 16 usable threads give 5, 100 blocks
// give 1. A usable count of zero or less still gives one thread.
int widen_thread_count(int64_t blocks, int usable) {
  const int64_t by_size = std::max<int64_t>(1, blocks / 64);
  const int limit = std::min(8, std::max(1, usable));
  return static_cast<int>(std::min<int64_t>(by_size, limit));
}

// A slice ends by the same formula with which the next one starts, so rounding leaves no gap or
// overlap: 10 blocks on 3 threads split into 0..3, 3..6 and 6..10.
std::pair<int64_t, int64_t> widen_slice(int64_t blocks, int threads, int index) {
  return {blocks * index / threads, blocks * (index + 1) / threads};
}

void widen_q8_0_slice(const uint8_t* q8, ggml_fp16_t* f16, int64_t first, int64_t last) {
  const auto to_float = ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float;
  constexpr int64_t kChunk = 256;  // blocks converted per step
  std::vector<float> scratch(static_cast<size_t>(kChunk * kQ8Block));
  // The conversion goes through floats in steps of at most 256 blocks, which holds the scratch at
  // 8192 values however large the tensor is. The last step takes what remains, and an empty range
  // does nothing.
  for (int64_t b = first; b < last; b += kChunk) {
    const int64_t n = std::min(kChunk, last - b);
    to_float(q8 + static_cast<size_t>(b) * kQ8BlockBytes, scratch.data(), n * kQ8Block);
    ggml_fp32_to_fp16_row(scratch.data(), f16 + b * kQ8Block, n * kQ8Block);
  }
}

void widen_q8_0(const uint8_t* q8, ggml_fp16_t* f16, int64_t blocks, int usable) {
  const int threads = widen_thread_count(blocks, usable);
  // Worker a writes only the values of its own blocks and has its own scratch, so the shared
  // output needs no lock.
  run_parallel(threads, [&](int a) {
    const auto [first, last] = widen_slice(blocks, threads, a);
    widen_q8_0_slice(q8, f16, first, last);
  });
}

transcribe_status read_weights(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                               const WeightStorage& storage) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(ctx.path.c_str(), "rb"));
  if (file == nullptr) return refuse("%s: failed to reopen %s for tensor data", kFamily, ctx.path.c_str());
  const uint64_t data_offset = gguf_get_data_offset(gguf);
  const int usable = resolve_n_threads(0);
  // Both buffers are reused from tensor to tensor and grow to the largest one read.
  std::vector<uint8_t> stored;
  std::vector<ggml_fp16_t> widened;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    // Tensors served by the mapping already have their data, and a view shares the data of its
    // source.
    if (storage.holds(t) || t->view_src != nullptr) continue;
    const char* name = ggml_get_name(t);
    const int64_t id = find_file_tensor(gguf, name);
    if (id < 0) return refuse("%s: tensor \"%s\" not in gguf data", kFamily, name);
    const ggml_type file_type = gguf_get_tensor_type(gguf, id);
    const size_t stored_size = gguf_get_tensor_size(gguf, id);
    // Q8_0 in the file and F16 in the context is the one type difference allowed, the one
    // widen_q8_0_tensors creates.
    const bool is_widened = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
    if (!is_widened) {
      if (file_type != t->type)
        return refuse("%s: tensor \"%s\" is %s in the file but bound as %s", kFamily, name, ggml_type_name(file_type),
                      ggml_type_name(t->type));
      // ggml_backend_tensor_set below writes stored_size bytes, so the size must match the tensor
      // exactly.
      if (stored_size != ggml_nbytes(t)) return refuse("%s: tensor \"%s\" size mismatch", kFamily, name);
    }
    const uint64_t offset = gguf_get_tensor_offset(gguf, id);
    stored.resize(stored_size);
    // The first test rules out wrap-around before the sum is formed, and the second keeps the sum
    // within a signed 64-bit file position. Only then does the seek take place.
    if (offset > UINT64_MAX - data_offset || data_offset + offset > static_cast<uint64_t>(INT64_MAX) ||
        fseeko(file.get(), static_cast<off_t>(data_offset + offset), SEEK_SET) != 0 ||
        std::fread(stored.data(), 1, stored_size, file.get()) != stored_size)
      return refuse("%s: short read for tensor \"%s\" (%zu bytes)", kFamily, name, stored_size);
    if (!is_widened) {
      ggml_backend_tensor_set(t, stored.data(), 0, stored_size);
      continue;
    }
    const int64_t elements = ggml_nelements(t);
    // A widened tensor's stored size cannot be compared with ggml_nbytes, which now counts F16
    // bytes. It is checked against the Q8_0 size instead: 64 values must take 68 bytes. Whole
    // blocks are required because the division below would drop a remainder.
    if (elements % kQ8Block != 0 || stored_size != ggml_row_size(GGML_TYPE_Q8_0, elements))
      return refuse("%s: Q8_0 tensor \"%s\" size mismatch", kFamily, name);
    widened.resize(static_cast<size_t>(elements));
    widen_q8_0(stored.data(), widened.data(), elements / kQ8Block, usable);
    ggml_backend_tensor_set(t, widened.data(), 0, widened.size() * sizeof(ggml_fp16_t));
  }
  return TRANSCRIBE_OK;
}

// Needs conv0_weight's data in place, so it runs after read_weights. The context and buffer are
// stored in the model at once, which leaves their release to its destructor if a later step fails.
transcribe_status build_derived_weights(Model& model) {
  const LangIdHParams& hp = model.hparams;
  const ggml_tensor* conv = model.weights.conv0_weight;
  model.derived_ctx = new_tensor_context(4, 0, true, nullptr);
  if (model.derived_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int64_t K = hp.im2col_width();
  const int64_t C = hp.block_channels();
  const int64_t M = hp.num_mels;
  const int64_t taps = hp.kernel_sizes[0];
  // Takes the source's type. The upload below knows two cases, F32 and halves, so the source must
  // be F32 or F16 by now.
  ggml_tensor* t = ggml_new_tensor_2d(model.derived_ctx, conv->type, K, C);
  ggml_set_name(t, "blk.0.conv.weight.im2col");
  model.derived_buffer = ggml_backend_alloc_ctx_tensors(model.derived_ctx, model.devices.primary);
  if (model.derived_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Marks the buffer as holding weights, which ggml's scheduler considers when it assigns
  // operations to backends.
  ggml_backend_buffer_set_usage(model.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  // The stored weight is [num_mels, C, taps]; row c of the derived one holds
  // tap 0's num_mels values, then tap 1's, ..., then zeros up to K.
  const std::vector<float> source = read_back_f32(conv);
  // The zero fill supplies the padding columns: 80 mels and 5 taps make 400 values, K is 416, and
  // the last 16 of each row stay zero and add nothing to the product.
  std::vector<float> rows(static_cast<size_t>(K * C), 0.0f);
  // Reorders from tap-major to channel-major. With M=80, C=1024 and K=416, channel 2 at tap 1 is
  // copied from value (1024 + 2)·80 = 82080 to value 2·416 + 80 = 912.
  for (int64_t c = 0; c < C; ++c)
    for (int64_t tau = 0; tau < taps; ++tau)
      std::memcpy(&rows[static_cast<size_t>(c * K + tau * M)], &source[static_cast<size_t>((tau * C + c) * M)],
                  static_cast<size_t>(M) * sizeof(float));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_set(t, rows.data(), 0, rows.size() * sizeof(float));
  } else {
    std::vector<ggml_fp16_t> half(rows.size());
    ggml_fp32_to_fp16_row(rows.data(), half.data(), static_cast<int64_t>(rows.size()));
    ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  }
  model.weights.conv0_im2col = t;
  return TRANSCRIBE_OK;
}

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  // `params` may be null and then means automatic backend choice with no given device. `out` is
  // written only once everything has succeeded.
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<Model>();
  open_family_descriptor(*ctx, *model, &kDescriptor, kDefaultVariant);
  const gguf_context* meta = ctx->gguf.get();
  if (auto st = load_hparams(meta, model->hparams)) return st;
  if (auto st = load_labels(meta, model->labels)) return st;
  // Must precede load_weights, which sizes the classifier's output by it.
  model->hparams.n_labels = static_cast<int32_t>(model->labels.codes.size());

  const LangIdHParams& hp = model->hparams;
  const size_t fb_count = static_cast<size_t>(hp.num_mels) * (static_cast<size_t>(hp.n_fft) / 2 + 1);
  // The table rules keep a pointer to this text, so it has to live until read_stored_tables
  // returns.
  char missing[160];
  std::snprintf(missing, sizeof missing, "%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)",
                kFamily, fb_count);
  MelConfig config = frontend_config(hp, {});
  const StoredTableRules tables{{TableNeed::kRequired, missing, true}, {}, false, nullptr};
  if (auto st = read_stored_tables(meta, *ctx, kFamily, config, tables)) return st;
  model->frontend = std::make_unique<MelFrontend>(std::move(config));

  gguf_init_params gp{};
  // Only tensor descriptions are created here; the data arrives later through map_file or
  // read_weights. The context is stored straight into the model, which owns it from then on.
  gp.no_alloc = true;
  gp.ctx = &model->weights_ctx;
  GgufHandle second(gguf_init_from_file(ctx->path.c_str(), gp));
  if (!second || model->weights_ctx == nullptr)
    return refuse("%s: failed to reopen \"%s\" for tensor data", kFamily, ctx->path.c_str());
  ctx->indexes.add(second.get());
  ctx->indexes.add(model->weights_ctx);
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;

  // Between binding and placement: load_weights has checked the file's own types, and map_file
  // must see the widened ones.
  model->n_widened = widen_q8_0_tensors(model->weights_ctx);
  if (model->n_widened > 0)
    transcribe_log(kLogInfo, "%s: %d Q8_0 weights widened to F16 at load", kFamily, model->n_widened);

  const int32_t request = params != nullptr ? params->backend_request : TRANSCRIBE_BACKEND_AUTO;
  ggml_backend_dev_t device =
      params != nullptr ? reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device)) : nullptr;
  if (auto st = select_model_devices(request, device, kFamily, model->devices)) return st;
  model->backend_name = ggml_backend_name(model->devices.primary);
  model->primary_backend = model->devices.primary;

  if (auto st = model->storage.map_file(*ctx, second.get(), model->weights_ctx, model->devices, params, kFamily))
    return st;
  if (auto st = read_weights(*ctx, second.get(), model->weights_ctx, model->storage)) return st;
  // The tensor context is separate from the gguf handle and outlives it; the offsets and file
  // types are no longer needed once the data is read.
  second.reset();
  if (auto st = build_derived_weights(*model)) {
    transcribe_log(kLogError, "%s: derived weight allocation failed", kFamily);
    return st;
  }
  model->roles = TRANSCRIBE_ROLE_LANGID;
  model->features |= kFamilyFeatures;
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::ecapa_tdnn
