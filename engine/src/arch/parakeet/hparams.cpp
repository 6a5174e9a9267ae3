// Reading and checking a Parakeet file's hyper-parameters.
#include "arch/parakeet/parakeet.hpp"

#include "conformer/fastconformer.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::parakeet {

namespace {

// Fills ParakeetHParams from GGUF keys, refuses settings the engine does not implement, and
// derives graph sizes from the result. load_hparams first reads each group, then cross-checks the
// values, since some rules span several groups. check_hparams_bounds is meant for values that have
// passed it, and adds the limits that need the file's tensor count or the graph budgets. The size
// functions share one base node count, so the depth check and the encoder budget start from the
// same figure.
constexpr const char* kOwner = "parakeet";
// Upper limit, itself allowed, for the context and streaming lengths that check_hparams_bounds
// looks at.
constexpr int32_t kMaxContextFrames = 10000;

// The family's texts for an optional key of another type.
constexpr const char* kOptionalWrongType = "%s: optional KV \"%s\" has wrong type";
constexpr const char* kArrayWrongType = "%s: %s has wrong type (expected int32 array)";

}  // namespace

// Stops at the first problem and returns its status, leaving hp partly filled, so a caller must
// drop hp on failure. Flags such as has_prompt, has_vad_head and use_length_masking are only ever
// set to true here, so hp should be freshly constructed.
transcribe_status load_hparams(const gguf_context* g, ParakeetHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KeyReader r(g, kOwner, "stt.parakeet.");
  // 1.
  r.i32("encoder.n_layers", hp.n_layers)
      .i32("encoder.d_model", hp.d_model)
      .i32("encoder.n_heads", hp.n_heads)
      .i32("encoder.d_ff", hp.d_ff)
      .i32("encoder.conv_kernel", hp.conv_kernel)
      .i32("encoder.subsampling_factor", hp.subsampling_factor)
      .i32("encoder.subsampling_channels", hp.subsampling_channels)
      .i32("encoder.pos_emb_max_len", hp.pos_emb_max_len)
      .opt_bool("encoder.use_bias", false, hp.use_bias)
      .opt_bool("encoder.xscaling", false, hp.xscaling)
      .opt_i32("encoder.att_context_left", -1, hp.att_context_left)
      .opt_i32("encoder.att_context_right", -1, hp.att_context_right);
  // The reads are chained and the status is asked once per group, before the code relies on the
  // group's values.
  if (auto st = r.status()) return st;
  // 2.
  {
    const char* key = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> v;
    bool found = false;
    if (auto st = r.opt_i32_array("encoder.att_context_size_choices", v, &found, kArrayWrongType).status()) return st;
    hp.att_context_size_choices.clear();
    if (!found) {
      // Without the key the single left/right pair becomes the only choice, so the list is never
      // empty after this step.
      hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
    } else {
      // The array is flat: 70, 0, 70, 1 stands for the pairs (70, 0) and (70, 1). An empty array
      // is refused as well, because front() below needs one pair.
      if (v.empty() || v.size() % 2 != 0)
        return refuse("parakeet: %s has odd length %zu (expected pairs)", key, v.size());
      for (size_t i = 0; i + 1 < v.size(); i += 2) hp.att_context_size_choices.emplace_back(v[i], v[i + 1]);
      // The first choice must repeat the left/right keys, so that code using either source starts
      // from the same context.
      const auto first = hp.att_context_size_choices.front();
      if (first.first != hp.att_context_left || first.second != hp.att_context_right)
        return refuse(
            "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
            "inconsistent",
            first.first, first.second, hp.att_context_left, hp.att_context_right);
    }
  }
  // 3.
  hp.att_chunk_left_choices.clear();
  // The three lists start empty and are optional at this point. Step 4 decides by their emptiness
  // whether the chosen attention style can work.
  hp.att_chunk_chunk_choices.clear();
  hp.att_chunk_right_choices.clear();
  r.opt_i32_array("encoder.att_chunk_left_choices", hp.att_chunk_left_choices, nullptr, kArrayWrongType)
      .opt_i32_array("encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices, nullptr, kArrayWrongType)
      .opt_i32_array("encoder.att_chunk_right_choices", hp.att_chunk_right_choices, nullptr, kArrayWrongType);
  if (auto st = r.status()) return st;
  // 4.
  {
    std::string style;
    // A missing key means regular attention.
    if (auto st = r.opt_str("encoder.att_context_style", "regular", style).status()) return st;
    if (style == "regular") hp.att_context_style = kStyleRegular;
    else if (style == "chunked_limited") hp.att_context_style = kStyleChunkedLimited;
    else if (style == "chunked_limited_with_rc") hp.att_context_style = kStyleChunkedLimitedRc;
    else
      return refuse(
          "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
          "chunked_limited_with_rc)",
          style.c_str());
    // Only this style needs the chunk lists, so other files may omit them.
    if (hp.att_context_style == kStyleChunkedLimitedRc &&
        (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
         hp.att_chunk_right_choices.empty()))
      return refuse(
          "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
          "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
          hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(), hp.att_chunk_right_choices.size());
  }
  // 5, 6, 7.
  {
    std::string norm;
    // -1 stands for unset. When either side is unset, check_hparams_bounds wants an odd kernel
    // instead of a matching pair of pads.
    r.opt_i32("encoder.conv_context_left", -1, hp.conv_context_left)
        .opt_i32("encoder.conv_context_right", -1, hp.conv_context_right)
        .opt_str("encoder.conv_norm_type", "batch_norm", norm);
    if (auto st = r.status()) return st;
    if (norm == "batch_norm") hp.conv_norm_type = kBatchNorm;
    else if (norm == "layer_norm") hp.conv_norm_type = kLayerNorm;
    else return refuse("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
  }
  r.opt_i32("encoder.streaming.pre_encode_cache_size", 0, hp.pre_encode_cache_size)
      .opt_i32("encoder.streaming.drop_extra_pre_encoded", 0, hp.drop_extra_pre_encoded)
      .opt_i32("encoder.streaming.sampling_frames_first", 0, hp.sampling_frames_first);
  if (auto st = r.status()) return st;
  // 8.
  {
    std::string head;
    // A file without the key is taken as TDT, which makes the predictor, joint and duration keys
    // below mandatory.
    if (auto st = r.opt_str("head_kind", "tdt", head).status()) return st;
    if (head == "tdt") hp.head_kind = kHeadTdt;
    else if (head == "rnnt") hp.head_kind = kHeadRnnt;
    else if (head == "ctc") hp.head_kind = kHeadCtc;
    else return refuse("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
  }
  // 9.
  if (hp.head_kind != kHeadCtc) {
    // None of these keys has a default. A CTC head uses neither predictor nor joint, so for it
    // they are not read and keep the values hp came with.
    r.i32("predictor.hidden", hp.predictor_hidden)
        .i32("predictor.n_layers", hp.predictor_n_layers)
        .i32("predictor.vocab", hp.predictor_vocab)
        .i32("joint.hidden", hp.joint_hidden)
        .i32("joint.num_extra_outputs", hp.joint_num_extra_outputs)
        .str("joint.activation", hp.joint_activation);
    if (auto st = r.status()) return st;
  }
  // 10.
  if (hp.head_kind == kHeadTdt) {
    std::vector<int32_t> v;
    // The reader returns 1 on success, so this one test catches both a missing key and one of
    // another type.
    if (kv_get_i32_array(g, "stt.parakeet.tdt.durations", v) != 1)
      return refuse("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    hp.tdt_durations = std::move(v);
    if (auto st = r.opt_u32("tdt.max_symbols", 10, hp.max_symbols, IntFit::kAsIs, kOptionalWrongType).status())
      return st;
  } else {
    // Other heads have no durations. The symbol limit is fixed at 10 for RNNT and 0 for CTC, and
    // the tdt key is not consulted.
    hp.tdt_durations.clear();
    hp.max_symbols = hp.head_kind == kHeadRnnt ? 10 : 0;
  }
  // 11.
  KeyReader front(g, kOwner);
  // The frontend keys are read through a second reader, built without the family's key prefix.
  if (auto st = read_mel_keys(front, hp,
                              {{MelKey::type},
                               {MelKey::num_mels},
                               {MelKey::sample_rate},
                               {MelKey::n_fft},
                               {MelKey::win_length},
                               {MelKey::hop_length},
                               {MelKey::window},
                               {MelKey::normalize},
                               {MelKey::dither},
                               {MelKey::pre_emphasis},
                               {MelKey::f_min},
                               {MelKey::f_max}}))
    return st;
  // 12.
  if (r.has("prompt.num_prompts")) {
    if (auto st = r.i32("prompt.num_prompts", hp.num_prompts).status()) return st;
    // A count of zero or below leaves has_prompt false, and the remaining prompt keys are not
    // looked at.
    if (hp.num_prompts > 0) {
      hp.has_prompt = true;
      r.i32("prompt.hidden", hp.prompt_hidden)
          .str("prompt.field", hp.prompt_field)
          .str("prompt.activation", hp.prompt_activation);
      if (auto st = r.status()) return st;
      // As the messages below show, 0 means the key is missing and 2 means it has another type.
      const int rl = kv_get_str_array(g, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales);
      if (rl == 0)
        return refuse("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
      if (rl == 2)
        return refuse("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
      const int ri = kv_get_i32_array(g, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices);
      if (ri == 0)
        return refuse("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
      if (ri == 2)
        return refuse("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
      // The arrays run in parallel: locale i belongs to index i, so a length difference would
      // leave entries without a partner.
      if (hp.prompt_locales.size() != hp.prompt_indices.size())
        return refuse("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                      hp.prompt_locales.size(), hp.prompt_indices.size());
      // The default of -1 means no automatic prompt. For that reason only the upper bound of this
      // id is checked below.
      if (auto st = r.opt_u32("prompt.auto_id", -1, hp.prompt_auto_id, IntFit::kAsIs, kOptionalWrongType).status())
        return st;
      if (hp.prompt_activation != "relu")
        return refuse("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                      hp.prompt_activation.c_str());
      if (hp.prompt_hidden <= 0) return refuse("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
      // With 128 prompts the valid indices are 0 to 127.
      for (int32_t index : hp.prompt_indices)
        if (index < 0 || index >= hp.num_prompts)
          return refuse("parakeet: prompt dictionary index %d out of range [0, %d)", index, hp.num_prompts);
      if (hp.prompt_auto_id >= hp.num_prompts)
        return refuse("parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
    }
  }
  // 13, 14.
  {
    std::string masking, budget;
    // The defaults, none and per_frame, leave the related flags unset.
    r.opt_str("encoder.length_masking", "none", masking).opt_str("tdt.symbol_budget", "per_frame", budget);
    if (auto st = r.status()) return st;
    // Both named modes turn length masking on; transformers sets a second flag on top of it.
    if (masking == "tirvane") {
      hp.use_length_masking = true;
    } else if (masking == "transformers") {
      hp.use_length_masking = true;
      hp.transformers_masking = true;
    } else if (masking != "none") {
      return refuse("parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
    }
    if (budget == "global") hp.symbol_budget_global = true;
    else if (budget != "per_frame") return refuse("parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
  }
  // 15.
  if (hp.att_context_style == kStyleRegular && hp.att_context_left < 0 && hp.att_context_right < 0 &&
      !hp.use_length_masking) {
    // Replaces unlimited context on both sides with 256 frames each. This must come after step 13,
    // since files with length masking keep their full attention, and after step 2, which compared
    // the list with the file's own values. The list is rewritten too, so its first pair still
    // equals left and right.
    hp.att_context_left = hp.att_context_right = 256;
    hp.att_context_size_choices.assign(1, {256, 256});
    transcribe_log(kLogInfo, "parakeet: full-attention checkpoint; using local attention [%d, %d]", 256, 256);
  }
  // 16.
  if (r.has("vad.hidden")) {
    hp.has_vad_head = true;
    std::string activation;
    // Once vad.hidden is present, all of these keys are required, the segmenter ones included.
    r.i32("vad.hidden", hp.vad_hidden)
        .i32("vad.context_kernel", hp.vad_context_kernel)
        .str("vad.activation", activation)
        .f32("vad.speech_threshold", hp.speech_threshold)
        .f32("vad.min_speech_seconds", hp.min_speech_seconds)
        .f32("vad.min_gap_seconds", hp.min_gap_seconds)
        .f32("segmenter.max_segment_seconds", hp.max_segment_seconds)
        .f32("segmenter.min_segment_seconds", hp.min_segment_seconds)
        .f32("segmenter.min_pause_seconds", hp.min_pause_seconds)
        .f32("segmenter.scan_block_seconds", hp.scan_block_seconds);
    if (auto st = r.status()) return st;
    // The kernel must be odd, so that it has a centre frame with equal context on both sides. The
    // negated comparisons also refuse NaN, for which every comparison is false. A minimum of 1, a
    // maximum of 30 and a block of 60 seconds pass; a maximum of 90 with that block does not.
    if (activation != "silu" || hp.vad_hidden <= 0 || hp.vad_context_kernel <= 0 || hp.vad_context_kernel % 2 == 0 ||
        !(hp.min_segment_seconds < hp.max_segment_seconds) || !(hp.max_segment_seconds <= hp.scan_block_seconds))
      return refuse("parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                    activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
  }
  // 17, 18.
  if ((hp.use_length_masking || hp.has_vad_head) && hp.att_context_style != kStyleRegular)
    return refuse("parakeet: tirvane masking / VAD head require regular attention");
  if (hp.symbol_budget_global && hp.head_kind != kHeadTdt)
    return refuse("parakeet: tdt.symbol_budget=global requires a TDT head");
  // 19.
  if (r.has("encoder.spk_kernel_layers")) {
    std::vector<int32_t> layers;
    if (kv_get_i32_array(g, "stt.parakeet.encoder.spk_kernel_layers", layers) != 1)
      return refuse("parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
    hp.spk_kernel_layers = layers;
    // An empty list is valid and leaves the speaker kernel off, just like a missing key.
    if (!layers.empty()) {
      hp.has_spk_kernel = true;
      if (auto st = r.str("encoder.spk_kernel_type", hp.spk_kernel_type).status()) return st;
      if (hp.spk_kernel_type != "ff")
        return refuse("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                      hp.spk_kernel_type.c_str());
      if (auto st = r.opt_bool("encoder.add_bg_spk_kernel", false, hp.add_bg_spk_kernel).status()) return st;
      // Entries other than 0 are refused, so the list can only name the first layer.
      for (int32_t l : layers)
        if (l != 0) return refuse("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", l);
    }
  }
  // 20.
  if (hp.n_layers <= 0 || hp.d_model <= 0 || hp.n_heads <= 0 || hp.d_ff <= 0 || hp.conv_kernel <= 0 ||
      hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0)
    return refuse("parakeet: encoder hparams must be positive");
  // Each head gets an equal share of the width: 1024 over 8 heads gives 128, while 1000 over 12 is
  // refused. The test above has ruled out zero heads, so the remainder is defined.
  if (hp.d_model % hp.n_heads != 0)
    return refuse("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  // 21.
  if (hp.head_kind != kHeadCtc) {
    if (hp.predictor_hidden < 1 || hp.predictor_n_layers < 1 || hp.predictor_vocab < 2)
      return refuse("parakeet: predictor hparams must be positive");
    // Zero extra outputs are legal here, because an RNNT head has none; step 22 settles the exact
    // number for each head.
    if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) return refuse("parakeet: joint hparams invalid");
    // Unknown names must stop here, since build_joint_graph would run them as tanh without
    // complaint.
    if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh")
      return refuse("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                    hp.joint_activation.c_str());
  }
  // 22.
  if (hp.head_kind == kHeadTdt) {
    if (hp.tdt_durations.empty()) return refuse("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
    // The joint has one extra output per duration, so durations 0, 1, 2, 3, 4 need exactly 5. The
    // comparison is done in 64 bits, so a huge list cannot wrap into a match.
    if (static_cast<int64_t>(hp.tdt_durations.size()) != hp.joint_num_extra_outputs)
      return refuse("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                    hp.tdt_durations.size(), hp.joint_num_extra_outputs);
    // Zero is a valid duration; only negative ones are refused.
    for (int32_t d : hp.tdt_durations)
      if (d < 0) return refuse("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
    if (hp.max_symbols < 0) return refuse("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
  } else if (hp.head_kind == kHeadRnnt && hp.joint_num_extra_outputs != 0) {
    return refuse("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_num_extra_outputs);
  }
  // 23.
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
    return refuse("parakeet: frontend dimensions must be positive");
  // The window has to fit into one FFT frame: 400 samples fit into 512.
  if (hp.win_length > hp.n_fft) return refuse("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // Written as a negated condition so that NaN is refused along with negative or reversed bounds.
  // The dither test below does the same.
  if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
    return refuse("parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                  static_cast<double>(hp.f_max));
  if (!(hp.dither >= 0.0f)) return refuse("parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(hp.dither));
  if (hp.frontend_type != "mel")
    return refuse("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann")
    return refuse("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
  if (hp.normalize != "per_feature" && hp.normalize != "none")
    return refuse(
        "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
        hp.normalize.c_str());
  // A power of two has a single bit set, so 512 & 511 is 0, while 400 & 399 is 384 and is refused.
  // Zero would also pass this test, but the positive check above has excluded it.
  if ((hp.n_fft & (hp.n_fft - 1)) != 0)
    return refuse("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
  return TRANSCRIBE_OK;
}

// The graph size of ordinary files.
constexpr int64_t kEncoderGraphNodes = 8192;

// Node count for an encoder of this depth, which check_hparams_bounds hands to the depth check.
int64_t encoder_graph_nodes(const ParakeetHParams& hp) noexcept {
  return fastconformer_graph_nodes(hp.n_layers, kEncoderGraphNodes);
}

int64_t encoder_sched_size(const ParakeetHParams& hp) noexcept {
  return fastconformer_sched_size(hp.n_layers, kEncoderGraphNodes);
}

// The floor is given in MiB and shifted to bytes, so 64 becomes 67108864. A negative floor counts
// as zero, because casting it to size_t would give an enormous number.
GraphBudget encoder_budget(const ParakeetHParams& hp, int floor_mib, int64_t extra_nodes) noexcept {
  return fastconformer_budget(hp.n_layers, kEncoderGraphNodes, static_cast<size_t>(std::max(floor_mib, 0)) << 20,
                              extra_nodes);
}

// With a diarizer attached the larger of the two sizes is taken, so that one scheduler size covers
// both graphs.
int64_t session_sched_size(const ParakeetModel& model) noexcept {
  const int64_t encoder = encoder_sched_size(model.hparams);
  return model.diarizer != nullptr ? std::max(encoder, sortformer::sched_size(model.diarizer->hparams)) : encoder;
}

// Bounds values that load_hparams checked mostly for sign and consistency: layer counts,
// convolution padding, context lengths and the VAD settings. It changes nothing in hp and returns
// at the first violation.
transcribe_status check_hparams_bounds(const ParakeetHParams& hp, int64_t n_file_tensors) {
  // Ties the claimed depth to what the file holds, at 26 tensors per encoder layer and 3 per
  // predictor layer. A header claiming 1000 encoder layers would need some 26000 tensors, so a
  // small file cannot ask for a huge model.
  if (!tensors_fit(n_file_tensors, {{26, hp.n_layers}, {3, hp.predictor_n_layers}}, 12))
    return refuse("parakeet: %d encoder and %d predictor layers need more tensors than the file holds (%lld)",
                  hp.n_layers, hp.predictor_n_layers, static_cast<long long>(n_file_tensors));
  // Uses the node counts that the encoder sizing and the predictor step graph are based on, so a
  // depth is judged by the graph it leads to.
  if (auto st = check_graph_depths(kOwner, {{hp.n_layers, encoder_graph_nodes(hp)},
                                            {hp.predictor_n_layers, predictor_step_budget(hp.predictor_n_layers).nodes}}))
    return st;
  // A convolution keeps the frame count when its pads add up to kernel - 1. For kernel 9 the pairs
  // (4, 4) and (8, 0) pass, and (8, 1) does not. If either pad is unset, the padding is taken as
  // symmetric, which needs an odd kernel. The sum is done in 64 bits because two large int32 pads
  // could overflow.
  const bool explicit_pads = hp.conv_context_left >= 0 && hp.conv_context_right >= 0;
  const bool frame_kept = explicit_pads
                              ? int64_t{hp.conv_context_left} + hp.conv_context_right == int64_t{hp.conv_kernel} - 1
                              : hp.conv_kernel % 2 == 1;
  if (!frame_kept)
    return refuse("parakeet: conv_kernel %d with conv context (%d, %d) changes the frame count", hp.conv_kernel,
                  hp.conv_context_left, hp.conv_context_right);
  // Pairs each value with its key name, so that one loop can check them all and still name the
  // culprit.
  struct Limited {
    const char* name;
    int32_t value;
  };
  std::vector<Limited> limited = {{"att_context_left", hp.att_context_left},
                                  {"att_context_right", hp.att_context_right},
                                  {"conv_context_left", hp.conv_context_left},
                                  {"conv_context_right", hp.conv_context_right},
                                  {"streaming.pre_encode_cache_size", hp.pre_encode_cache_size},
                                  {"streaming.drop_extra_pre_encoded", hp.drop_extra_pre_encoded},
                                  {"streaming.sampling_frames_first", hp.sampling_frames_first}};
  for (const auto& [l, r] : hp.att_context_size_choices) {
    limited.push_back({"att_context_size_choices", l});
    limited.push_back({"att_context_size_choices", r});
  }
  for (int32_t v : hp.att_chunk_left_choices) limited.push_back({"att_chunk_left_choices", v});
  for (int32_t v : hp.att_chunk_chunk_choices) limited.push_back({"att_chunk_chunk_choices", v});
  for (int32_t v : hp.att_chunk_right_choices) limited.push_back({"att_chunk_right_choices", v});
  // Only the upper side is limited, so -1, used for unset or unlimited context, passes.
  for (const Limited& l : limited)
    if (l.value > kMaxContextFrames)
      return refuse("parakeet: %s %d exceeds the limit of %d frames", l.name, l.value, kMaxContextFrames);
  if (hp.has_vad_head) {
    const std::pair<const char*, float> settings[] = {
        {"vad.speech_threshold", hp.speech_threshold},
        {"vad.min_speech_seconds", hp.min_speech_seconds},
        {"vad.min_gap_seconds", hp.min_gap_seconds},
        {"segmenter.max_segment_seconds", hp.max_segment_seconds},
        {"segmenter.min_segment_seconds", hp.min_segment_seconds},
        {"segmenter.min_pause_seconds", hp.min_pause_seconds},
        {"segmenter.scan_block_seconds", hp.scan_block_seconds}};
    // The comparisons in load_hparams stop NaN in the segment lengths but not infinity: an
    // infinite maximum with an infinite scan block satisfies them. The thresholds and the other
    // durations are not compared there at all.
    for (const auto& [name, value] : settings)
      if (!std::isfinite(value)) return refuse("parakeet: %s is not finite", name);
    // Tested after the finite check, since NaN would slip through this comparison. Exactly 0.5 is
    // accepted.
    if (hp.scan_block_seconds < 0.5f)
      return refuse("parakeet: segmenter.scan_block_seconds %g is below 0.5", static_cast<double>(hp.scan_block_seconds));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
