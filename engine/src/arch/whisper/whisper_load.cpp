// Loading a Whisper GGUF file into a WhisperModel.
#include "whisper.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "teardown.hpp"

#include <cmath>
#include <memory>
#include <utility>

namespace transcribe {
namespace whisper {
namespace {

// Turns the keys and tensor directory of an opened GGUF file into a ready WhisperModel, refusing
// the file at the first thing that does not fit. load drives the work: load_hparams reads and
// checks the keys, the tokenizer and mel front end are built from them, then load_weights ties
// named tensors to struct fields before their data is placed. Later stages rely on the earlier
// checks for divisors, layer counts and matching widths, so the order matters. Capabilities and
// language tokens come last, and the caller receives the model only when every stage has
// succeeded.
constexpr const char* kOwner = "whisper";

// The binder takes one of these sets per tensor: kMatrix for the projection weights and the token
// embedding, kConv for the two convolution kernels, and kVector for the rest, which includes
// two-dimensional tensors such as the position embeddings and the mel filterbank.
const auto kMatrix = kMatrixTypes;
const auto kConv = kKernelTypes;
const auto kVector = kVectorTypes;

// The text of an optional key or list of another type.
constexpr const char* kWrongType = "%s: KV %s has wrong type";
constexpr const char* kWrongArrayType = "%s: KV %s has wrong type (expected int32 array)";

// Fills hp in three batches and stops after the first batch that fails, so hp may be half filled
// on an error. Only presence and type are settled here; ranges and agreement between values are
// left to check_values and check_model_bounds.
transcribe_status read_keys(const gguf_context* g, WhisperHParams& hp) {
  // The prefix is joined to each name below, so "encoder.d_model" reads
  // stt.whisper.encoder.d_model.
  KeyReader r(g, kOwner, "stt.whisper.");
  r.i32("encoder.n_layers", hp.enc_n_layers)
      .i32("encoder.d_model", hp.enc_d_model)
      .i32("encoder.n_heads", hp.enc_n_heads)
      .i32("encoder.ffn_dim", hp.enc_ffn_dim)
      .i32("encoder.num_mel_bins", hp.num_mel_bins)
      .i32("encoder.max_source_positions", hp.max_source_positions)
      .str("encoder.activation", hp.enc_activation)
      .i32("decoder.n_layers", hp.dec_n_layers)
      .i32("decoder.d_model", hp.dec_d_model)
      .i32("decoder.n_heads", hp.dec_n_heads)
      .i32("decoder.ffn_dim", hp.dec_ffn_dim)
      .i32("decoder.max_target_positions", hp.max_target_positions)
      .i32("decoder.vocab_size", hp.vocab_size)
      .str("decoder.activation", hp.dec_activation)
      .opt_bool("decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
      .opt_bool("decoder.scale_embedding", false, hp.scale_embedding)
      .i32("decoder_start_token_id", hp.decoder_start_token_id)
      .i32("no_timestamps_token_id", hp.no_timestamps_token_id);
  // This form, used throughout the file, relies on TRANSCRIBE_OK being zero: any other status is
  // true and is passed straight up.
  if (auto st = r.status()) return st;
  // The optional ids and the suppress lists refuse a wrong type with
  // messages of their own.
  r.keep_u32("sot_token_id", hp.sot_token_id, kWrongType)
      .keep_u32("transcribe_token_id", hp.transcribe_token_id, kWrongType)
      .keep_u32("translate_token_id", hp.translate_token_id, kWrongType)
      .keep_u32("prev_sot_token_id", hp.prev_sot_token_id, kWrongType)
      .opt_i32_array("suppress_tokens", hp.suppress_tokens, nullptr, kWrongArrayType)
      .opt_i32_array("begin_suppress_tokens", hp.begin_suppress_tokens, nullptr, kWrongArrayType);
  if (auto st = r.status()) return st;
  // A second reader without a prefix, since the front end and capability keys lie outside
  // stt.whisper. and are spelled out in full.
  KeyReader shared(g, kOwner);
  shared.str("stt.frontend.type", hp.fe_type)
      .i32("stt.frontend.num_mels", hp.fe_num_mels)
      .i32("stt.frontend.sample_rate", hp.fe_sample_rate)
      .i32("stt.frontend.n_fft", hp.fe_n_fft)
      .i32("stt.frontend.win_length", hp.fe_win_length)
      .i32("stt.frontend.hop_length", hp.fe_hop_length)
      .str("stt.frontend.window", hp.fe_window)
      .str("stt.frontend.normalize", hp.fe_normalize)
      .opt_f32("stt.frontend.dither", 0.0f, hp.fe_dither)
      .opt_f32("stt.frontend.pre_emphasis", 0.0f, hp.fe_pre_emphasis)
      .opt_f32("stt.frontend.f_min", 0.0f, hp.fe_f_min)
      .opt_f32("stt.frontend.f_max", 8000.0f, hp.fe_f_max)
      .opt_str("stt.frontend.pad_mode", "reflect", hp.fe_pad_mode)
      .opt_bool("stt.frontend.center", true, hp.fe_center)
      .opt_str("stt.frontend.mel_norm", "slaney", hp.fe_mel_norm);
  // For n_samples and nb_max_frames, a value of zero or less is not an error: check_model_bounds
  // puts the usual 30-second window in its place.
  shared.keep_u32("stt.frontend.chunk_length", hp.chunk_length, kWrongType)
      .keep_u32("stt.frontend.n_samples", hp.n_samples, kWrongType)
      .keep_u32("stt.frontend.nb_max_frames", hp.nb_max_frames, kWrongType);
  return shared.opt_bool("stt.capability.lang_detect", false, hp.cap_lang_detect)
      .opt_bool("stt.capability.translate", false, hp.cap_translate)
      .opt_bool("stt.capability.timestamps", false, hp.cap_timestamps)
      .status();
}

// Refuses settings that the graph or front end cannot honour, rather than ignoring them and giving
// wrong text. The positive checks stand ahead of the code that divides by these values, here and
// in check_model_bounds, so they must stay first.
transcribe_status check_values(const WhisperHParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.num_mel_bins <= 0 || hp.max_source_positions <= 0)
    return refuse("whisper: encoder hparams must be positive");
  // Each head works on d_model / n_heads values, so the division must be exact: 384 with 6 heads
  // gives 64 each, while 384 with 5 is refused. The positive check above keeps this from dividing
  // by zero.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
      hp.max_target_positions <= 0 || hp.vocab_size <= 0)
    return refuse("whisper: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return refuse("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  // Cross-attention in the decoder reads the encoder's output, and load_weights binds its key and
  // value matrices as decoder width by decoder width, so the two widths have to agree.
  if (hp.enc_d_model != hp.dec_d_model)
    return refuse("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                  hp.enc_d_model, hp.dec_d_model);
  if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
    return refuse("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", hp.enc_activation.c_str(),
                  hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return refuse(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  if (hp.scale_embedding)
    return refuse(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  // Only the sign is tested here; the upper limit, vocab_size, is applied later by
  // check_token_ids.
  if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
    return refuse("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  if (hp.fe_num_mels <= 0 || hp.fe_sample_rate <= 0 || hp.fe_n_fft <= 0 || hp.fe_win_length <= 0 ||
      hp.fe_hop_length <= 0)
    return refuse("whisper: frontend dimensions must be positive");
  if (hp.fe_win_length != hp.fe_n_fft)
    return refuse("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                  hp.fe_win_length, hp.fe_n_fft);
  // The same number arrives under two keys. The front end is built from fe_num_mels, while the
  // first convolution and the stored filterbank are bound with num_mel_bins, so a difference would
  // feed the encoder the wrong number of channels.
  if (hp.num_mel_bins != hp.fe_num_mels)
    return refuse("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels, hp.num_mel_bins);
  if (hp.fe_type != "mel")
    return refuse("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
  if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic")
    return refuse("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                  hp.fe_window.c_str());
  if (hp.fe_normalize != "whisper_logmel")
    return refuse("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                  hp.fe_normalize.c_str());
  if (hp.fe_mel_norm != "slaney")
    return refuse("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                  hp.fe_mel_norm.c_str());
  if (hp.fe_pad_mode != "reflect")
    return refuse("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                  hp.fe_pad_mode.c_str());
  if (!hp.fe_center) return refuse("whisper: non-centered STFT is not supported");
  // Written as a negated equality so that NaN is refused too: NaN == 0.0f is false, and the
  // negation makes the test true.
  if (!(hp.fe_dither == 0.0f))
    return refuse("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                  static_cast<double>(hp.fe_dither));
  return TRANSCRIBE_OK;
}

}  // namespace

// Checks each special token id against the range 0 to vocab_size - 1. With a vocabulary of 51865,
// id 51864 passes and 51865 is refused. It expects sot_token_id to be filled in already, as
// load_hparams does, because that id is not treated as optional here.
transcribe_status check_token_ids(const WhisperHParams& hp, const char* tag) {
  struct Id {
    const char* key;
    int32_t value;
    bool optional;
  };
  const Id ids[] = {{"decoder_start_token_id", hp.decoder_start_token_id, false},
                    {"no_timestamps_token_id", hp.no_timestamps_token_id, false},
                    {"sot_token_id", hp.sot_token_id, false},
                    {"transcribe_token_id", hp.transcribe_token_id, true},
                    {"translate_token_id", hp.translate_token_id, true},
                    {"prev_sot_token_id", hp.prev_sot_token_id, true}};
  for (const Id& id : ids) {
    // Exactly -1 means an optional id is unset. Any other negative value, such as -2, falls
    // through and is refused below.
    if (id.optional && id.value == -1) continue;
    if (id.value < 0 || id.value >= hp.vocab_size)
      return refuse("%s: %s %d is outside the vocabulary (%d)", tag, id.key, id.value, hp.vocab_size);
  }
  return TRANSCRIBE_OK;
}

// Compares the claimed sizes with what the file holds and with the audio window. It divides by
// fe_hop_length, so hp must have passed check_values first.
transcribe_status check_model_bounds(const WhisperHParams& hp, int64_t n_file_tensors, const char* tag) {
  if (auto st = check_token_ids(hp, tag)) return st;
  // These counts mirror load_weights: 15 tensors per encoder block, 24 per decoder block and 13
  // outside the blocks. Four layers of each need 60 + 96 + 13 = 169 tensors. The test runs before
  // load_weights sizes its block vectors, so an absurd layer count is refused before it can cause
  // a huge allocation. Change the numbers whenever a bind call is added or removed.
  if (!tensors_fit(n_file_tensors, {{15, hp.enc_n_layers}, {24, hp.dec_n_layers}}, 13))
    return refuse("%s: %d encoder and %d decoder layers need more tensors than the file holds (%lld)", tag,
                  hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  if (auto st = check_graph_sizes(hp, tag)) return st;
  // Without a positive value in the file, the window is 3000 frames made from 480000 samples. The
  // refusal below prints the values as read, so a 0 or a negative number there means that a
  // fallback was used.
  const int64_t window = hp.nb_max_frames > 0 ? hp.nb_max_frames : 3000;
  const int64_t samples = hp.n_samples > 0 ? hp.n_samples : 480000;
  // With a hop of 160, 480000 / 160 = 3000 frames, and half of that, 1500, must fit in
  // max_source_positions. The frame count has to be even for the halving to be exact. The sample
  // division rounds down, so 480100 samples would also count as 3000 frames.
  if (window % 2 != 0 || window / 2 > hp.max_source_positions || samples / hp.fe_hop_length != window)
    return refuse("%s: window geometry does not fit (n_samples %d, hop %d, nb_max_frames %d, max_source_positions %d)",
                  tag, hp.n_samples, hp.fe_hop_length, hp.nb_max_frames, hp.max_source_positions);
  return TRANSCRIBE_OK;
}

transcribe_status load_hparams(const gguf_context* gguf, WhisperHParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  // Must come before check_model_bounds, which refuses a negative sot_token_id. If
  // decoder_start_token_id is negative as well, check_values refuses that one by name.
  if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
  if (auto st = check_values(hp)) return st;
  return check_model_bounds(hp, gguf_get_n_tensors(gguf));
}

// Looks up each tensor by name in ctx and stores it in the matching field of w, giving the binder
// the expected shape and the type set. The fields refer to tensors of ctx, so ctx must outlive w.
// hp must have passed load_hparams, as its values size the vectors and shapes here.
transcribe_status load_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
  // A named object, so that it stays alive until the function returns and covers every bind call
  // below.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kOwner);
  const int64_t d = hp.enc_d_model;
  const int64_t D = hp.dec_d_model;
  // ggml shapes put the innermost dimension first, so each mel band is one run of n_fft / 2 + 1
  // frequency bins: an n_fft of 400 gives 201.
  bind(w.mel_filterbank, "frontend.mel_filterbank", kVector, {hp.fe_n_fft / 2 + 1, hp.num_mel_bins});
  bind(w.window, "frontend.window", kVector, {hp.fe_n_fft});
  // Kernel width, input channels, output channels: the first convolution takes mel bands to model
  // width, and the second keeps that width.
  bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, hp.num_mel_bins, d});
  bind(w.conv0_b, "enc.conv.0.bias", kVector, {d});
  bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, d, d});
  bind(w.conv1_b, "enc.conv.1.bias", kVector, {d});
  bind(w.enc_pos_emb, "enc.pos_emb.weight", kVector, {d, hp.max_source_positions});
  bind(w.enc_final_norm_w, "enc.final_norm.weight", kVector, {d});
  bind(w.enc_final_norm_b, "enc.final_norm.bias", kVector, {d});
  // Checked before the block vector is sized, so a failure above costs no further work.
  if (!bind.ok()) return bind.status();
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), WhisperEncoderBlock{});
  // A failed bind ends the loop at the next test of bind.ok(). The status is not returned until
  // the check that follows the decoder's own tensors.
  for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) {
    WhisperEncoderBlock& b = w.enc_blocks[static_cast<size_t>(i)];
    const int64_t F = hp.enc_ffn_dim;
    bind.layer(b.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i, kVector, {d});
    bind.layer(b.norm_attn_b, "enc.blocks.%d.norm_attn.bias", i, kVector, {d});
    bind.layer(b.attn_q_w, "enc.blocks.%d.attn.q.weight", i, kMatrix, {d, d});
    bind.layer(b.attn_q_b, "enc.blocks.%d.attn.q.bias", i, kVector, {d});
    // The key projection has no bias, in the encoder and in both decoder attentions. That is why
    // an encoder block comes to 15 tensors and not 16.
    bind.layer(b.attn_k_w, "enc.blocks.%d.attn.k.weight", i, kMatrix, {d, d});
    bind.layer(b.attn_v_w, "enc.blocks.%d.attn.v.weight", i, kMatrix, {d, d});
    bind.layer(b.attn_v_b, "enc.blocks.%d.attn.v.bias", i, kVector, {d});
    bind.layer(b.attn_out_w, "enc.blocks.%d.attn.out.weight", i, kMatrix, {d, d});
    bind.layer(b.attn_out_b, "enc.blocks.%d.attn.out.bias", i, kVector, {d});
    bind.layer(b.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", i, kVector, {d});
    bind.layer(b.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", i, kVector, {d});
    // Input width comes first, then output width: fc1 widens d to F and fc2 brings F back to d, so
    // each bias has the length of its layer's output.
    bind.layer(b.ffn_fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, kMatrix, {d, F});
    bind.layer(b.ffn_fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, kVector, {F});
    bind.layer(b.ffn_fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, kMatrix, {F, d});
    bind.layer(b.ffn_fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, kVector, {d});
  }
  // One row of width D per token. There is no separate output matrix to bind, which is why
  // check_values insists on tied embeddings.
  bind(w.dec_token_embd, "dec.token_embd.weight", kMatrix, {D, hp.vocab_size});
  bind(w.dec_pos_emb, "dec.pos_emb.weight", kVector, {D, hp.max_target_positions});
  bind(w.dec_final_norm_w, "dec.final_norm.weight", kVector, {D});
  bind(w.dec_final_norm_b, "dec.final_norm.bias", kVector, {D});
  if (!bind.ok()) return bind.status();
  w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), WhisperDecoderBlock{});
  for (int i = 0; i < hp.dec_n_layers && bind.ok(); ++i) {
    WhisperDecoderBlock& b = w.dec_blocks[static_cast<size_t>(i)];
    const int64_t F = hp.dec_ffn_dim;
    bind.layer(b.norm_self_w, "dec.blocks.%d.norm_self.weight", i, kVector, {D});
    bind.layer(b.norm_self_b, "dec.blocks.%d.norm_self.bias", i, kVector, {D});
    bind.layer(b.self_attn_q_w, "dec.blocks.%d.self_attn.q.weight", i, kMatrix, {D, D});
    bind.layer(b.self_attn_q_b, "dec.blocks.%d.self_attn.q.bias", i, kVector, {D});
    bind.layer(b.self_attn_k_w, "dec.blocks.%d.self_attn.k.weight", i, kMatrix, {D, D});
    bind.layer(b.self_attn_v_w, "dec.blocks.%d.self_attn.v.weight", i, kMatrix, {D, D});
    bind.layer(b.self_attn_v_b, "dec.blocks.%d.self_attn.v.bias", i, kVector, {D});
    bind.layer(b.self_attn_out_w, "dec.blocks.%d.self_attn.out.weight", i, kMatrix, {D, D});
    bind.layer(b.self_attn_out_b, "dec.blocks.%d.self_attn.out.bias", i, kVector, {D});
    bind.layer(b.norm_cross_w, "dec.blocks.%d.norm_cross.weight", i, kVector, {D});
    bind.layer(b.norm_cross_b, "dec.blocks.%d.norm_cross.bias", i, kVector, {D});
    bind.layer(b.cross_attn_q_w, "dec.blocks.%d.cross_attn.q.weight", i, kMatrix, {D, D});
    bind.layer(b.cross_attn_q_b, "dec.blocks.%d.cross_attn.q.bias", i, kVector, {D});
    // Keys and values are computed from encoder output, yet {D, D} is right because check_values
    // made the encoder and decoder widths equal.
    bind.layer(b.cross_attn_k_w, "dec.blocks.%d.cross_attn.k.weight", i, kMatrix, {D, D});
    bind.layer(b.cross_attn_v_w, "dec.blocks.%d.cross_attn.v.weight", i, kMatrix, {D, D});
    bind.layer(b.cross_attn_v_b, "dec.blocks.%d.cross_attn.v.bias", i, kVector, {D});
    bind.layer(b.cross_attn_out_w, "dec.blocks.%d.cross_attn.out.weight", i, kMatrix, {D, D});
    bind.layer(b.cross_attn_out_b, "dec.blocks.%d.cross_attn.out.bias", i, kVector, {D});
    bind.layer(b.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", i, kVector, {D});
    bind.layer(b.norm_ffn_b, "dec.blocks.%d.norm_ffn.bias", i, kVector, {D});
    bind.layer(b.ffn_fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, kMatrix, {D, F});
    bind.layer(b.ffn_fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, kVector, {F});
    bind.layer(b.ffn_fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, kMatrix, {F, D});
    bind.layer(b.ffn_fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, kVector, {D});
  }
  return bind.status();
}

// Also runs for a model that load gives up on, since the unique_ptr there destroys it on any early
// return. The release therefore has to cope with members that were never filled.
WhisperModel::~WhisperModel() { release_model_weights(weights_ctx, storage, devices, primary_backend); }

// Runs the stages in order and writes *out only at the very end, so a failed load leaves the
// caller's pointer untouched. Until then the unique_ptr owns the model; on success ownership
// passes to the caller.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The capability and language keys are read last, once the weights are
  // placed.
  const LoadClock clock;
  auto model = std::make_unique<WhisperModel>();
  open_family_descriptor(*ctx, *model, &kDescriptor, "whisper");
  const gguf_context* g = ctx->gguf.get();

  if (auto st = load_hparams(g, model->hparams)) return st;
  if (auto st = model->tokenizer_.load(g)) return st;
  // The tokenizer always ends up with "gpt2" here, whatever the file named. This has to follow the
  // tokenizer's load, which would otherwise have the last word.
  if (model->tokenizer_.pre != "gpt2") model->tokenizer_.pre = "gpt2";

  const WhisperHParams& hp = model->hparams;
  // The stored tables may be left out (the front end then computes its
  // own); the window spans the whole transform, which the keys' checks made
  // equal to the window length.
  MelConfig tables;
  tables.n_mels = hp.fe_num_mels;
  tables.n_fft = hp.fe_n_fft;
  tables.win_length = hp.fe_n_fft;
  if (auto st = read_stored_tables(g, *ctx, kOwner, tables)) return st;
  // The two tables are moved out, so nothing after this call may use them from tables.
  if (auto st = whisper_frontend_normalize(hp, std::move(tables.mel_filterbank), std::move(tables.window_values),
                                           model->frontend))
    return st;

  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kOwner, model->weights_ctx, second)) return st;
  // Binding comes before placing, so a missing or misshapen tensor stops the load before
  // place_weights is reached.
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kOwner, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;

  if (auto st = read_family_capabilities(*ctx, *model, whisper_set_base_capabilities)) return st;

  // Must follow the capability read, which supplies both the language list and the detection flag
  // tested below. With detection on, the two lists stay in step: entry i of one belongs to entry i
  // of the other. With it off, only the names are filled. Empty codes are skipped, so positions
  // may differ from those in model->languages.
  model->language_names.clear();
  model->language_token_ids.clear();
  for (const std::string& code : model->languages) {
    if (code.empty()) continue;
    model->language_names.push_back(code);
    if (!model->caps.supports_language_detect) continue;
    // The code "en" becomes the token "<|en|>". With detection on, a listed language without such
    // a token fails the whole load, since leaving it out would put the two lists out of step.
    const std::string token = "<|" + code + "|>";
    const int32_t id = model->tokenizer_.token_id(token);
    if (id < 0)
      return refuse("whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(), token.c_str());
    // The tokenizer may know a token that lies past the decoder's vocab_size, and such an id would
    // have no row in the token embedding.
    if (id >= hp.vocab_size)
      return refuse("whisper: %s %d is outside the vocabulary (%d)", token.c_str(), id, hp.vocab_size);
    model->language_token_ids.push_back(id);
  }
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace whisper

// Builds the mel front end from hp and the stored tables, which may be empty. The new front end
// replaces the old one only after the geometry check, so a refusal leaves frontend as it was. The
// caller's vectors are emptied either way, because they are moved from first.
transcribe_status whisper_frontend_normalize(const whisper::WhisperHParams& hp, std::vector<float>&& filterbank,
                                             std::vector<float>&& window, std::optional<MelFrontend>& frontend) {
  std::vector<float> fb = std::move(filterbank);
  std::vector<float> win = std::move(window);
  // Accepts one name more than check_values does; a model that comes through load can only arrive
  // here with "whisper_logmel".
  if (hp.fe_normalize != "whisper_logmel" && hp.fe_normalize != "per_utterance")
    return refuse("whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
  MelConfig config;
  config.sample_rate = hp.fe_sample_rate;
  config.n_mels = hp.fe_num_mels;
  config.n_fft = hp.fe_n_fft;
  config.win_length = hp.fe_win_length;
  config.hop_length = hp.fe_hop_length;
  // Dither, centring and mel_norm are not copied into the config; check_values has already held
  // each of them to a single value.
  config.pre_emphasis = hp.fe_pre_emphasis;
  config.f_min = hp.fe_f_min;
  config.f_max = hp.fe_f_max;
  config.pad_mode = hp.fe_pad_mode;
  config.window = hp.fe_window;
  // Both accepted names lead to this one setting, so the front end never sees "whisper_logmel".
  config.normalize = "per_utterance";
  config.mel_filterbank = std::move(fb);
  config.window_values = std::move(win);
  if (auto st = check_mel_geometry("whisper", config)) return st;
  // emplace destroys a front end already there.
  frontend.emplace(config);
  return TRANSCRIBE_OK;
}

// Handed to read_family_capabilities by load as the family's starting values. The caps fields are
// overwritten, while the features are added to any bits already set.
void whisper_set_base_capabilities(transcribe_model* model) {
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  model->caps.supports_language_detect = 1;
  model->caps.supports_translate = 1;
  model->features |= feature_set({kFeatureInitialPrompt, kFeatureWhisperMark, kFeatureLongForm, kFeatureFamilyMark,
                                 kFeatureVocabulary, kFeatureContextPrompt, kFeatureTranscriptPrefix});
}

}  // namespace transcribe
