// A naive double-precision Qwen3-ASR encoder and chat decoder, written
// from the model's description, for checking the graphs. Weights are read
// from the fixture's builder as the file stores them.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"

#include <cstdint>
#include <vector>

namespace testkit {

// The convolution stage of chunk blocks [chunk][mel][frame] (2 * n_window
// frames each): per chunk, per_chunk tokens of d_model values.
std::vector<double> qwen3_ref_subsample(const GgufBuilder& b, const Qwen3AsrFixture& f, const std::vector<float>& chunks,
                                        int n_chunks);

// The transformer stage over the convolution output of one utterance with
// `valid_tokens` tokens kept: valid_tokens rows of hidden values.
std::vector<double> qwen3_ref_transformer(const GgufBuilder& b, const Qwen3AsrFixture& f,
                                          const std::vector<double>& conv, int n_chunks, int valid_tokens);

// The decoder over a prompt whose ids at [prefix_len, prefix_len + T_audio)
// are replaced by `audio` rows (hidden values each): the logits of the
// token after the prompt, and the keys of every layer (token-major).
struct Qwen3RefDecode {
  std::vector<double> logits;
  std::vector<std::vector<double>> keys;
};
// `layer_format` names a layer's tensor prefix (other families store the
// same decoder under their own names).
Qwen3RefDecode qwen3_ref_decode(const GgufBuilder& b, const Qwen3AsrFixture& f, const std::vector<int32_t>& ids,
                                const std::vector<float>& audio, int prefix_len,
                                const char* layer_format = "dec.blocks.%d.");

}  // namespace testkit
