// The Canary-Qwen graphs: the FastConformer encoder with the perception
// projection, and the four decoder graphs over the shared chat decoder
// (prefill with the audio frames spliced in, one-token step, and their
// batched forms).
#include "arch/canary_qwen/canary_qwen.hpp"

#include "conformer/conformer.hpp"

namespace transcribe::canary_qwen {

// The projection tensors go in with the encoder weights, so the graph's output frames have the
// width output_dim, which the load checks hold equal to the decoder's hidden size.
cohere::EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenModel& m, int32_t n_frames, bool flash) {
  // The attention cast is automatic whatever the session's kv_type: F32
  // keys and values only when the K projection is F32.
  return cohere::build_fastconformer_encoder(ctx, cohere::kCanaryQwenEncoder, m.weights.encoder, m.hparams.encoder,
                                             m.hparams.num_mels, m.weights.proj_w, m.weights.proj_b, n_frames,
                                             kKvCastAuto, flash, m.backend_name.c_str());
}

// Each of the four builders below makes its spec here, so prefill and step graphs over one cache
// agree on head counts, rotary base and epsilon. A value changed for one graph changes for all
// four.
ChatDecoderSpec decoder_spec(const CanaryQwenWeights& w, const CanaryQwenHParams& hp) {
  ChatDecoderSpec s;
  s.layers = w.layers;
  s.token_embd = w.token_embd;
  s.output_norm = w.output_norm;
  s.hp.n_head = hp.dec_n_heads;
  s.hp.n_kv_head = hp.dec_n_kv_heads;
  s.hp.head_dim = hp.head_dim;
  s.hp.n_ctx_orig = hp.max_position_embeddings;
  s.hp.rms_eps = hp.rms_norm_eps;
  s.hp.rope_base = hp.rope_theta;
  s.hidden = hp.hidden_size;
  // Frames arrive already projected to the embedding width, so both sizes are the same and a frame
  // can stand in for a token's embedding directly.
  s.audio_dim = hp.hidden_size;
  s.vocab = hp.vocab_size;
  ChatDecoderDialect& d = s.dialect;
  d.owner = kFamily;
  d.audio_word = "T_audio";
  d.audio_input = "dec.audio_in";
  d.allow_empty_audio = true;
  d.injected_tap = "dec.audio_injected";
  d.logits_tap = "dec.logits_raw.gen0";
  d.separate_batched_refusals = false;
  d.name_batched_tensors = false;
  d.step_keeps_logits = true;
  d.middle_block_tap = true;
  return s;
}

// The prompt is prefix, one placeholder per frame, then suffix, so T_prompt has to equal
// prefix_len + T_audio + suffix_len: 10 prefix ids, 100 frames and 5 suffix ids make 115.
CanaryQwenPrefillGraph build_decoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                           const KvCache& kv, int T_prompt, int T_audio, int prefix_len,
                                           int suffix_len, bool flash, bool last_only) {
  return chat_build_prefill(ctx, decoder_spec(w, hp), kv, T_prompt, T_audio, prefix_len, suffix_len, flash, last_only,
                            0, 1);
}

// No audio sizes are needed here: the prefill has already put the frames' keys and values into
// `kv`, and a step adds one token to them.
CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                     const KvCache& kv, int n_kv, bool flash) {
  return chat_build_step(ctx, decoder_spec(w, hp), kv, n_kv, flash);
}

// T and T_audio_max are single sizes for all n utterances, and no per-utterance length is among
// the arguments.
CanaryQwenBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& hp, const KvCache& kv, int T,
                                                          int T_audio_max, int n, bool flash) {
  return chat_build_prefill_batched(ctx, decoder_spec(w, hp), kv, T, T_audio_max, n, flash);
}

CanaryQwenBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                    const CanaryQwenHParams& hp, const KvCache& kv, int n_kv, int n,
                                                    bool flash) {
  return chat_build_step_batched(ctx, decoder_spec(w, hp), kv, n_kv, n, flash);
}

}  // namespace transcribe::canary_qwen
