// The FastConformer encoder graph, its lengths and its mask inputs.
#include "conformer/fastconformer_encoder.hpp"

#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace transcribe::parakeet {

namespace {

// Added to an attention score it gives a softmax weight of exactly 0, but a row made of nothing
// else would turn into NaN. The block mask fillers below therefore leave an entry open even in
// padding rows.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Creates a named leaf that the host fills after allocation and before compute. The input flag
// makes the graph allocator give it memory of its own from the start.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> v(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(v.size()), v.data());
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* mark(ggml_tensor* t, const char* name) {
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  dump_mark_output(t);
  return t;
}

// Copies the smaller of the two element counts, so a size mismatch overruns neither side. A null
// tensor means the graph was built without that input and is skipped, which lets callers upload
// every mask without asking which ones exist.
void upload(ggml_tensor* t, const std::vector<float>& v) {
  if (t == nullptr) return;
  const size_t n = std::min(v.size(), static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_set(t, v.data(), 0, n * sizeof(float));
}

// The per-block extra tap of the named layer list: its four stages.
struct TapCtx {
  EncoderGraph* g;
  int block;
  bool first;
};

// Called by the block builder with the tensor of each stage. Block 0 stores its stages at fixed
// places in block0_taps; any other tapped block appends to named_taps under a shortened stage
// name.
void tap_fn(void* user, const char* stage, ggml_tensor* t) {
  auto* tc = static_cast<TapCtx*>(user);
  char name[64];
  if (tc->first) {
    // The order is the index order of block0_taps, so readers of that array depend on it.
    static const char* const kStages[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
    for (int i = 0; i < 5; ++i)
      if (std::strcmp(stage, kStages[i]) == 0) {
        std::snprintf(name, sizeof name, "enc.block.0.%s", stage);
        tc->g->block0_taps[static_cast<size_t>(i)] = mark(t, name);
      }
    return;
  }
  // "out" has no short name and is dropped for these blocks; their outputs are already kept in
  // layer_outputs.
  const char* short_name = std::strcmp(stage, "after_ff1") == 0    ? "ff1"
                           : std::strcmp(stage, "after_attn") == 0 ? "attn"
                           : std::strcmp(stage, "after_conv") == 0 ? "conv"
                           : std::strcmp(stage, "after_ff2") == 0  ? "ff2"
                                                                   : nullptr;
  if (short_name == nullptr) return;
  std::snprintf(name, sizeof name, "enc.block.%d.%s", tc->block, short_name);
  mark(t, name);
  tc->g->named_taps.emplace_back(name, t);
}

}  // namespace

// Chooses the convolution forms from the backend name and the environment, and the causal and mask
// variants from the model's settings.
PreEncodeOptions encoder_conv_options(const ParakeetHParams& hp, const char* backend_name) {
  PreEncodeOptions o;
  const bool metal = backend_name != nullptr && (std::strstr(backend_name, "Metal") != nullptr ||
                                                 std::strstr(backend_name, "metal") != nullptr);
  o.direct_pw = use_direct_pw_conv(backend_name);
  o.direct_conv0 = true;
  // One pair of variables governs both depth-wise switches. They differ in their default: direct
  // in the blocks everywhere, direct in the pre-encode except on Metal.
  o.direct_dw = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  o.direct_dw_pre_encode = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
  o.causal = hp.att_context_style == kStyleChunkedLimited;
  o.separate_masks = hp.use_length_masking && !hp.transformers_masking;
  return o;
}

// Frame counts before the pre-encode and after each of its three halvings. For 100 frames the
// usual form gives 100, 50, 25, 13 and the chunked-limited form, which adds one after each
// division, gives 100, 51, 26, 14. A count of 0 still yields 1 at every later stage.
std::array<int32_t, 4> pre_encode_lengths(const ParakeetHParams& hp, int64_t n_samples, int32_t n_frames) {
  // With length masking the count comes from the samples, 16000 with a hop of 160 being 100, and
  // can differ from the number of mel frames passed in.
  int64_t n = hp.use_length_masking && hp.hop_length > 0 ? n_samples / hp.hop_length : n_frames;
  std::array<int32_t, 4> r{};
  r[0] = static_cast<int32_t>(n);
  if (hp.att_context_style == kStyleChunkedLimited) {
    r[1] = static_cast<int32_t>(n / 2 + 1);
    r[2] = r[1] / 2 + 1;
    r[3] = r[2] / 2 + 1;
  } else {
    r[1] = static_cast<int32_t>((n - 1) / 2 + 1);
    // (n - 1) / 4 + 1 equals halving twice with rounding up, so no intermediate value is needed.
    r[2] = static_cast<int32_t>((n - 1) / 4 + 1);
    r[3] = static_cast<int32_t>((n - 1) / 4 / 2 + 1);
  }
  return r;
}

// Adds a small two-layer network's output to the encoder features, once for the speaker and, where
// the kernel has one, once for the background. Kernels of layers other than 0 are passed over, and
// without a speaker mask the network sees the features unmasked.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& w,
                                    const ParakeetHParams& hp, ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
  if (!hp.has_spk_kernel) return x;
  for (const SpeakerKernelWeights& k : w.spk_kernels) {
    if (k.layer != 0) continue;
    ggml_tensor* a = spk_mask != nullptr ? ggml_mul(ctx, x, spk_mask) : x;
    ggml_tensor* h = ggml_relu(ctx, graph::linear(ctx, a, k.w0, k.b0));
    x = ggml_add(ctx, x, graph::linear(ctx, h, k.w3, k.b3));
    if (!k.has_bg) continue;
    if (bg_mask != nullptr) {
      // Works on x after the speaker term has been added, so the order of the two steps affects
      // the result.
      ggml_tensor* b = ggml_mul(ctx, x, bg_mask);
      ggml_tensor* hb = ggml_relu(ctx, graph::linear(ctx, b, k.bg_w0, k.bg_b0));
      x = ggml_add(ctx, x, graph::linear(ctx, hb, k.bg_w3, k.bg_b3));
    } else if (spk_mask == nullptr) {
      // With neither mask the background input counts as all zero, so its first layer reduces to
      // its bias. The term is then the same for every frame: it is computed once as a single row,
      // and the add broadcasts it over time.
      ggml_tensor* hb = ggml_relu(ctx, k.bg_b0);
      ggml_tensor* term = graph::linear(ctx, ggml_reshape_2d(ctx, hb, ggml_nelements(hb), 1), k.bg_w3, k.bg_b3);
      x = ggml_add(ctx, x, term);
    }
  }
  return x;
}

// Builds the graph from mel input to encoder output without touching any data. Inputs are created
// just for the features in use, the others stay null, and the upload functions skip them. A
// failure returns an empty EncoderGraph, so callers should test `graph` before using the rest.
EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, const EncoderGraphOptions& opt) {
  EncoderGraph g;
  // 1.
  const int64_t B = std::max(1, opt.batch);
  // A single item without length masking has no padding to hide, so it gets no masks even when
  // they are asked for.
  const bool want_masks = opt.pad_masks && (B > 1 || hp.use_length_masking);
  // 2.
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(kLogError, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                   n_mel_frames);
    return {};
  }
  if (hp.subsampling_factor != 8) {
    transcribe_log(kLogError, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
    return {};
  }
  if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
    transcribe_log(kLogError, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels,
                   hp.subsampling_factor);
    return {};
  }
  // 3.
  g.mel_in = input(ctx, GGML_TYPE_F32, {n_mel_frames, hp.num_mels, 1, B}, "mel.in");
  if (g.mel_in == nullptr) {
    transcribe_log(kLogError, "parakeet encoder: failed to allocate mel_in tensor");
    return {};
  }
  dump_mark_output(g.mel_in);
  // 4.
  const PreEncodeOptions conv = encoder_conv_options(hp, opt.backend_name);
  PreEncodeMasks masks;
  ggml_tensor* x =
      conformer_pre_encode(ctx, w.pre_encode, g.mel_in, conv, "enc.pre_encode", "parakeet", want_masks ? &masks : nullptr);
  if (x == nullptr) return {};
  if (want_masks) g.pre_encode_masks = masks;
  g.pre_encode_out = x;
  dump_mark_output(x);
  // 5.
  if (hp.xscaling) {
    // Multiplies by the square root of the model width, 32 for d_model 1024.
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    ggml_set_name(x, "enc.pre_encode.xscaled");
  }
  // 6.
  if (opt.speaker_masks && B == 1 && opt.keep_frames > 0) {
    // Keeps just the chosen frames. This shortens the sequence, so every input sized from x below
    // has to be created after this step.
    g.mt_keep_in = input(ctx, GGML_TYPE_I32, {opt.keep_frames}, "mt_keep.in");
    // ggml_get_rows picks rows of a matrix, here one row per frame, so the batch dimension of 1 is
    // removed first and put back afterwards.
    x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), g.mt_keep_in);
    x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
    ggml_set_name(x, "enc.pre_encode.mt_gathered");
  }
  // 7.
  if (hp.has_spk_kernel) {
    if (opt.speaker_masks && B == 1) {
      // One value per frame, broadcast over the features.
      g.spk_mask_in = input(ctx, GGML_TYPE_F32, {1, x->ne[1]}, "spk_mask.in");
      g.bg_mask_in = input(ctx, GGML_TYPE_F32, {1, x->ne[1]}, "bg_mask.in");
    }
    x = inject_speaker_kernels(ctx, x, w, hp, g.spk_mask_in, g.bg_mask_in);
    ggml_set_name(x, "enc.pre_encode.spk_injected");
  }
  // 8.
  const int64_t T = x->ne[1];
  const int32_t n_blocks = static_cast<int32_t>(w.blocks.size());
  if (n_blocks > 0) {
    // A negative context stands for no limit on that side.
    const int32_t L = hp.att_context_left, R = hp.att_context_right;
    const bool chunked = hp.att_context_style == kStyleChunkedLimited ||
                         (hp.att_context_style == kStyleChunkedLimitedRc && opt.window != nullptr);
    bool local = false;
    if (!chunked) {
      // When both sides reach T - 1 frames, each frame sees every other and the limit has no
      // effect: contexts of 128 do not restrict 100 frames.
      g.full_context = L >= 0 && R >= 0 && int64_t{std::min(L, R)} >= T - 1;
      local = L >= 0 && R >= 0 && !g.full_context;
    }
    int32_t cw = 0, cc = 0, cs = 0;
    if (hp.att_context_style == kStyleChunkedLimited && L >= 0 && R >= 0) {
      // A chunk is a frame group of R + 1, and the left context is rounded down to whole chunks. L
      // = 20 and R = 5 give a width of 6, 18 frames on the left and a span of 24.
      cw = R + 1;
      cc = L - (L % cw);
      cs = cc + cw;
    } else if (local && R <= L) {
      // The block width starts at 16 and doubles until eight blocks cover the window or it reaches
      // 256. L = R = 128 make s = 257, so it goes 16, 32, 64 and stops, with a span of 128 + 128 +
      // 64 = 320.
      const int32_t s = L + R + 1;
      cw = 16;
      if (s > 128)
        while (cw < 256 && 8 * cw < s) cw *= 2;
      cc = L;
      cs = L + R + cw;
    }
    // Short sequences keep the unblocked form. Local attention switches once T exceeds one span,
    // 320 in the example above; chunked attention waits for twelve.
    const bool blocked = cw > 0 && T > int64_t{cs} * (local ? 1 : 12);
    // The zeros also tell fill_pos_emb and fill_chunked_mask that the graph is unblocked.
    if (!blocked) cw = cc = cs = 0;
    g.chunk_width = cw;
    g.chunk_left = cc;
    g.chunk_span = cs;
    // Number of distinct relative positions. In a block, cw queries against cs keys give cw - 1 +
    // cs offsets, 63 + 320 = 383 for the example above. Unblocked local attention needs L + R + 1
    // and the rest 2T - 1. fill_pos_emb picks the first position for the same table, so the two
    // must change together.
    const int64_t P = blocked ? int64_t{cw} - 1 + cs : (local ? int64_t{L} + R + 1 : 2 * T - 1);
    g.pos_emb_in = input(ctx, GGML_TYPE_F32, {hp.d_model, P}, "pos_emb.in");
    // Blocked masks hold one [cs, cw] piece per block, those of all batch items one after another.
    // The dense mask is a single [T, T] shared by the batch.
    if (blocked)
      g.chunked_mask_in = input(ctx, GGML_TYPE_F32, {cs, cw, 1, (T + cw - 1) / cw * B}, "attn.chunked_mask.in");
    else if (chunked)
      g.chunked_mask_in = input(ctx, GGML_TYPE_F32, {T, T, 1, 1}, "attn.chunked_mask.in");
    if (opt.window != nullptr && opt.window->valid_frames >= 0 && opt.window->valid_frames < T)
      g.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, {T, 1, 1, 1}, "conv.pad_mask.in");
    if (want_masks) {
      // A blocked mask already hides padding, because its fillers take the valid lengths; the
      // separate attention mask is needed just for the dense forms.
      if (!blocked) g.attn_pad_mask_in = input(ctx, GGML_TYPE_F32, {T, 1, 1, B}, "attn.pad_mask.in");
      // Replaces the window's convolution mask if one was created above.
      g.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, {T, 1, B, 1}, "conv.pad_mask.batch.in");
    }
    ConformerBlockParams p;
    p.d_model = hp.d_model;
    p.n_head = hp.n_heads;
    p.conv_kernel = hp.conv_kernel;
    p.kv_cast_type = opt.attn_kv_type;
    // Flash attention is on unless the environment changes it; the second result is not used here.
    bool flash = true, unused = true;
    flash_attn_env(flash, unused);
    p.use_flash = flash;
    p.pw_as_matmul = conv.direct_pw;
    p.direct_conv0 = conv.direct_conv0;
    p.dw_direct = conv.direct_dw;
    p.direct_dw_pre_encode = conv.direct_dw_pre_encode;
    if (blocked) {
      p.chunk_size = cw;
      p.chunk_pad = cc;
      p.window = cs;
      p.att_mask = g.chunked_mask_in;
    } else if (chunked) {
      p.mask_mode = 1;
      p.att_mask = g.chunked_mask_in;
    } else if (local) {
      p.att_left = L;
      p.att_right = R;
    }
    p.extra_mask = g.attn_pad_mask_in;
    p.conv_pad_left = hp.conv_context_left;
    p.conv_pad_right = hp.conv_context_right;
    p.conv_time_mask = g.conv_pad_mask_in;
    p.conv_norm_kind = hp.conv_norm_type == kLayerNorm ? 1 : 0;
    const std::vector<int32_t> extra = parse_layer_list(nullptr, n_blocks);
    // Twenty-four blocks give a middle of 12 and a last of 23.
    g.mid_index = n_blocks / 2;
    g.last_index = n_blocks - 1;
    for (int32_t i = 0; i < n_blocks; ++i) {
      // The context and hook live for one iteration, so the block builder has to call the hook
      // while it builds and must not keep it.
      TapCtx tc{&g, i, i == 0};
      ConformerStageHook hook{&tap_fn, &tc};
      const bool tapped = i == 0 || std::find(extra.begin(), extra.end(), i) != extra.end();
      x = conformer_block(ctx, x, g.pos_emb_in, block_view(w.blocks[static_cast<size_t>(i)], ctx), p,
                          tapped ? &hook : nullptr);
      if (x == nullptr) return {};
      g.layer_outputs.push_back(x);
      // Block 0 is left out because its output has its own tap. With a single block mid_out and
      // last_out stay null; with two, both are block 1.
      if (i >= 1 && i == g.mid_index) g.mid_out = x;
      if (i >= 1 && i == g.last_index) g.last_out = x;
      if (i >= 1 && (i == g.mid_index || i == g.last_index)) dump_mark_output(x);
    }
  }
  // 9.
  ggml_set_name(x, "enc.final");
  dump_mark_output(x);
  g.blocks_out = x;
  ggml_tensor* out = x;
  // 10.
  if (hp.has_prompt) {
    // The prompt layers consume x, so it is flagged as an output too; otherwise its memory could
    // be reused before blocks_out is read.
    ggml_set_output(x);
    g.prompt_one_hot_in = input(ctx, GGML_TYPE_F32, {hp.num_prompts, T, B, 1}, "prompt.one_hot.in");
    if (g.prompt_one_hot_in == nullptr) {
      transcribe_log(kLogError, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
      return {};
    }
    // Joins along the feature dimension, so each frame becomes d_model + num_prompts wide.
    ggml_tensor* y = ggml_concat(ctx, x, ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.num_prompts, T, B), 0);
    y = ggml_relu(ctx, graph::linear(ctx, y, w.prompt_mlp.w0, w.prompt_mlp.b0));
    y = graph::linear(ctx, y, w.prompt_mlp.w2, w.prompt_mlp.b2);
    out = g.prompted = mark(y, "enc.prompted");
  }
  // 11.
  ggml_set_output(out);
  // extra_nodes reserves room for what the caller appends to this graph later.
  g.graph = new_budget_graph(ctx, encoder_budget(hp, 0, opt.extra_nodes), "parakeet encoder: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return {};
  ggml_build_forward_expand(g.graph, out);
  if (hp.has_prompt) ggml_build_forward_expand(g.graph, g.blocks_out);
  for (ggml_tensor* t : g.block0_taps)
    if (t != nullptr && dump_active()) ggml_build_forward_expand(g.graph, t);
  g.output = out;
  return g;
}

// Fills the padding masks of a batch and returns in `out` the valid encoder frames of each item,
// capped at t_enc. `lengths` holds the four counts of pre_encode_lengths per item, `base` the
// frame count from which the extent masks are derived.
void EncoderGraph::upload_batch_masks(const std::vector<std::array<int32_t, 4>>& lengths,
                                      const std::vector<int32_t>& base, int32_t t_enc,
                                      std::vector<int32_t>& out) const {
  const int B = static_cast<int>(lengths.size());
  out.resize(static_cast<size_t>(B));
  for (int i = 0; i < B; ++i) out[static_cast<size_t>(i)] = std::min(t_enc, lengths[static_cast<size_t>(i)][3]);
  // This mask is added to scores: with t_enc 4 and 3 valid frames a row is 0, 0, 0, -1e30. The
  // value is finite, so a fully masked row does not become NaN.
  if (attn_pad_mask_in != nullptr) {
    std::vector<float> m(static_cast<size_t>(t_enc) * static_cast<size_t>(B));
    for (int i = 0; i < B; ++i)
      for (int t = 0; t < t_enc; ++t)
        m[static_cast<size_t>(i) * static_cast<size_t>(t_enc) + static_cast<size_t>(t)] =
            t < out[static_cast<size_t>(i)] ? 0.0f : -1e30f;
    upload(attn_pad_mask_in, m);
  }
  // Opposite convention to the attention mask: 1 for a valid frame and 0 for padding.
  if (conv_pad_mask_in != nullptr) {
    std::vector<float> m(static_cast<size_t>(t_enc) * static_cast<size_t>(B));
    for (int i = 0; i < B; ++i)
      for (int t = 0; t < t_enc; ++t)
        m[static_cast<size_t>(i) * static_cast<size_t>(t_enc) + static_cast<size_t>(t)] =
            t < out[static_cast<size_t>(i)] ? 1.0f : 0.0f;
    upload(conv_pad_mask_in, m);
  }
  upload_stage_valid_mask(pre_encode_masks.valid_s1, lengths, 1);
  upload_stage_valid_mask(pre_encode_masks.valid_s2, lengths, 2);
  upload_stage_valid_mask(pre_encode_masks.valid_s3, lengths, 3);
  upload_extent_mask(pre_encode_masks.extent_s2, base, 2);
  upload_extent_mask(pre_encode_masks.extent_s3, base, 3);
}

// Writes one row of F values per item, ones up to the item's length at that stage and zeros after
// it. Lengths are held between 0 and F, so an overlong one cannot spill into the next item's row.
void upload_stage_valid_mask(ggml_tensor* t, const std::vector<std::array<int32_t, 4>>& lengths, int stage) {
  if (t == nullptr) return;
  const int64_t F = t->ne[1];
  std::vector<float> m(static_cast<size_t>(F) * lengths.size(), 0.0f);
  for (size_t i = 0; i < lengths.size(); ++i) {
    const int64_t n = std::min<int64_t>(F, std::max(0, lengths[i][static_cast<size_t>(stage)]));
    std::fill_n(m.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(F)), n, 1.0f);
  }
  upload(t, m);
}

// Like the stage mask, but derives the length itself: a base of 100 with two halvings gives 50,
// then 25 ones.
void upload_extent_mask(ggml_tensor* t, const std::vector<int32_t>& base, int halvings) {
  if (t == nullptr) return;
  const int64_t F = t->ne[1];
  std::vector<float> m(static_cast<size_t>(F) * base.size(), 0.0f);
  for (size_t i = 0; i < base.size(); ++i) {
    int64_t g = base[i];
    for (int h = 0; h < halvings; ++h) g = (g - 1) / 2 + 1;
    const int64_t n = std::clamp<int64_t>(g, 0, F);
    std::fill_n(m.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(F)), n, 1.0f);
  }
  upload(t, m);
}

// Single-item form: the extent masks are not written.
void upload_pre_encode_masks(const PreEncodeMasks& masks, const std::array<int32_t, 4>& lengths) {
  const std::vector<std::array<int32_t, 4>> one{lengths};
  upload_stage_valid_mask(masks.valid_s1, one, 1);
  upload_stage_valid_mask(masks.valid_s2, one, 2);
  upload_stage_valid_mask(masks.valid_s3, one, 3);
}

// Lays out n values per frame, then frames, then items; n = 3 and id 1 give 0, 1, 0 in every
// frame. Returns false for an empty list or an id outside 0 to n - 1, and `out` must not be used
// then, as it may be partly filled.
bool fill_prompt_one_hot(std::vector<float>& out, int32_t n, int32_t frames, int32_t items,
                         const std::vector<int32_t>& ids) {
  out.assign(static_cast<size_t>(n) * static_cast<size_t>(frames) * static_cast<size_t>(items), 0.0f);
  if (ids.empty()) return false;
  for (int32_t i = 0; i < items; ++i) {
    // Items without an id of their own take the first one.
    const int32_t id = static_cast<size_t>(i) < ids.size() ? ids[static_cast<size_t>(i)] : ids[0];
    if (id < 0 || id >= n) return false;
    for (int32_t j = 0; j < frames; ++j)
      out[(static_cast<size_t>(i) * frames + j) * static_cast<size_t>(n) + static_cast<size_t>(id)] = 1.0f;
  }
  return true;
}

void upload_speaker_mask(ggml_tensor* t, const std::vector<int32_t>& keep, const std::vector<float>& values,
                         float fill) {
  if (t == nullptr) return;
  const int64_t M = ggml_nelements(t);
  std::vector<float> v(static_cast<size_t>(M), fill);
  // Values are aligned to the end: 3 values in 5 places leave two fills in front, and of 7 values
  // the last 5 are used.
  const int64_t n = std::min<int64_t>(M, static_cast<int64_t>(values.size()));
  for (int64_t k = 0; k < n; ++k)
    v[static_cast<size_t>(M - n + k)] = values[static_cast<size_t>(static_cast<int64_t>(values.size()) - n + k)];
  if (keep.empty()) {
    upload(t, v);
    return;
  }
  std::vector<float> kept;
  kept.reserve(keep.size());
  for (int32_t k : keep) kept.push_back(k >= 0 && k < M ? v[static_cast<size_t>(k)] : fill);
  upload(t, kept);
}

void fill_pos_emb(const EncoderGraph& g, const ParakeetHParams& hp, std::vector<float>& table,
                  std::vector<float>& freqs) {
  if (g.pos_emb_in == nullptr) return;
  const int64_t P = g.pos_emb_in->ne[1];
  const int32_t D = hp.d_model;
  const int32_t L = hp.att_context_left, R = hp.att_context_right;
  int64_t S = 0;
  // Blocked tables start at the farthest left offset, that of a block's last query against its
  // first key: 64 + 128 - 1 = 191, running down over 383 rows to -191.
  if (g.chunk_width >= 1) S = int64_t{g.chunk_width} + g.chunk_left - 1;
  else if (!g.full_context && hp.att_context_style != kStyleChunkedLimited && L >= 0 && R >= 0) S = L;
  else S = (P - 1) / 2;
  fill_rel_pos_table(P, D, S, PosPrecision::kSingle, table, freqs);
  upload(g.pos_emb_in, table);
}

// Writes 0 where a frame may attend and minus infinity elsewhere, in the layout
// build_encoder_graph chose. `valid` holds one length per batch item and matters for the blocked
// form alone.
void fill_chunked_mask(const EncoderGraph& g, const ParakeetHParams& hp, int32_t t_enc,
                       const std::vector<int32_t>& valid, std::vector<float>& out) {
  ggml_tensor* m = g.chunked_mask_in;
  if (m == nullptr) return;
  const int32_t L = hp.att_context_left, R = hp.att_context_right;
  out.assign(static_cast<size_t>(ggml_nelements(m)), kNegInf);
  if (g.chunk_width >= 1) {
    const int32_t w = g.chunk_width;
    // Floats per item: the frames rounded up to whole blocks, times the span. The loop stops
    // before an item that would not fit.
    const size_t block = static_cast<size_t>((t_enc + w - 1) / w) * static_cast<size_t>(w) *
                         static_cast<size_t>(g.chunk_span);
    for (size_t i = 0; i < valid.size() && (i + 1) * block <= out.size(); ++i) {
      // An empty item counts as one frame, so its first row keeps a real key.
      const int32_t v = std::max(1, valid[i]);
      float* dst = out.data() + i * block;
      if (hp.att_context_style == kStyleChunkedLimited)
        fill_chunked_block_mask(dst, v, t_enc, R + 1, R + 1 > 0 ? L / (R + 1) : 0);
      else
        fill_local_block_mask(dst, v, t_enc, w, L, R);
    }
  } else {
    const int64_t n = m->ne[0];
    // Without a right context the chunk is the whole sequence.
    const int64_t V = R >= 0 ? int64_t{R} + 1 : n;
    const int64_t W = L >= 0 ? L / V : n;
    // Frame i sees its own chunk and W chunks before it. With R = 1 and L = 4, V and W are 2, so
    // frame 7 in chunk 3 sees frames 2 to 7.
    for (int64_t i = 0; i < n; ++i) {
      const int64_t X = i / V;
      const int64_t lo = std::max<int64_t>(0, X - W) * V, hi = (X + 1) * V;
      for (int64_t j = 0; j < n; ++j)
        if (j >= lo && j < hi) out[static_cast<size_t>(i * n + j)] = 0.0f;
    }
  }
  upload(m, out);
}

// Each row is a query and each column a key, starting left_chunks chunks before the query's own.
// `out` must have room for blocks * v * S floats, the last block being padded to full width.
void fill_chunked_block_mask(float* out, int32_t valid, int32_t t, int32_t v, int32_t left_chunks) {
  if (out == nullptr || v < 1) return;
  const int64_t w = v, S = int64_t{v} * (left_chunks + 1), blocks = (int64_t{t} + w - 1) / w;
  std::fill_n(out, blocks * w * S, kNegInf);
  for (int64_t b = 0; b < blocks; ++b)
    for (int64_t r = 0; r < w; ++r) {
      float* row = out + (b * w + r) * S;
      const int64_t q = b * w + r;
      // A padding query keeps one open column, since a softmax over nothing but minus infinity
      // yields NaN.
      if (q >= valid) {
        row[0] = 0.0f;
        continue;
      }
      for (int64_t c = 0; c < S; ++c) {
        // Column to frame: with width 2 and one left chunk, block 1 covers frames 0 to 3, while
        // block 0 covers -2 to 1 and its first two columns stay closed.
        const int64_t k = (b - left_chunks) * w + c;
        if (k >= 0 && k < valid) row[c] = 0.0f;
      }
    }
}

// Sliding-window counterpart: every query sees l frames back and r ahead, so the open columns move
// right by one per row inside a block.
void fill_local_block_mask(float* out, int32_t valid, int32_t t, int32_t w, int32_t l, int32_t r) {
  if (out == nullptr || w < 1) return;
  const int64_t S = int64_t{l} + w + r, blocks = (int64_t{t} + w - 1) / w;
  std::fill_n(out, blocks * w * S, kNegInf);
  for (int64_t b = 0; b < blocks; ++b)
    for (int64_t rr = 0; rr < w; ++rr) {
      float* row = out + (b * w + rr) * S;
      const int64_t q = b * w + rr;
      if (q >= valid) {
        row[0] = 0.0f;
        continue;
      }
      // With l = 2, r = 1 and w = 4, row 1 of block 1 is frame 5; columns 1 to 4 map to frames 3
      // to 6, which is 5 - 2 to 5 + 1.
      for (int64_t c = rr; c <= rr + l + r && c < S; ++c) {
        const int64_t k = b * w - l + c;
        if (k >= 0 && k < valid) row[c] = 0.0f;
      }
    }
}

// Returns the layer numbers below n_layers, sorted and without duplicates: "3,1 3,9" with 4 layers
// gives 1, 3. Null text gives an empty list.
std::vector<int32_t> parse_layer_list(const char* text, int32_t n_layers) {
  std::vector<int32_t> out;
  if (text == nullptr) return out;
  const char* p = text;
  while (*p != '\0') {
    if (*p == ' ' || *p == '\t' || *p == ',') {
      ++p;
      continue;
    }
    // Any other character separates numbers as well, so a minus sign is skipped and "-3" reads as
    // 3.
    if (*p < '0' || *p > '9') {
      ++p;
      continue;
    }
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      // Digits stop adding once v reaches INT32_MAX, which keeps the 64-bit value from
      // overflowing; so large a number then fails the n_layers test.
      if (v < INT32_MAX) v = v * 10 + (*p - '0');
      ++p;
    }
    if (v < n_layers) out.push_back(static_cast<int32_t>(v));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace transcribe::parakeet
