/*
 * Writes a decoder whose output depends on the position alone. wanted() names the token for each
 * position, direction() gives that token its axis, and cohere_scripted_gguf puts the axis into
 * both the token embedding and the position table. The remaining tensors it replaces are made
 * neutral, so nothing from the audio or from earlier tokens reaches the result.
 */
#include "kit/cohere_scripted/cohere_scripted.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace testkit {

namespace {

constexpr int kPromptEnd = 9;  // the last prompt position picks the first token

// The token wanted after position p (p >= kPromptEnd).
int32_t wanted(CohereScript script, int p, int fillers) {
  // For kHelloWorld position 9 wants hello, position 10 world, and 11 onwards the end token.
  const int k = p - kPromptEnd;
  switch (script) {
    case CohereScript::kHelloWorld: return k == 0 ? kCohereHello : k == 1 ? kCohereWorld : kCohereEos;
    case CohereScript::kEosFirst: return kCohereEos;
    case CohereScript::kOneForever: return kCohereHello;
    case CohereScript::kNoEos: {
      // A linear congruential walk over the fillers: no block of it repeats
      // back to back within the positions a file holds.
      const uint32_t x = static_cast<uint32_t>(k) * 2654435761u;
      // The product wraps modulo 2^32. With 50 fillers, k = 0 picks filler 0 and k = 1 picks
      // 20737779 % 50 = 29.
      return kCohereFirstFiller + static_cast<int32_t>((x >> 7) % static_cast<uint32_t>(fillers));
    }
  }
  return kCohereEos;
}

// The direction of a scripted token: eos 0, hello 1, world 2, fillers 3...
int direction(int32_t token) {
  if (token == kCohereEos) return 0;
  if (token == kCohereHello) return 1;
  if (token == kCohereWorld) return 2;
  return 3 + (token - kCohereFirstFiller);
}

}  // namespace

CohereFixture cohere_script_fixture() {
  CohereFixture f;
  f.dec_layers = 2;
  f.dec_d = 64;
  f.dec_heads = 2;
  f.dec_inner = 32;
  f.max_seq_len = 1024;
  f.fillers = 50;
  return f;
}

GgufBuilder cohere_scripted_gguf(CohereScript script, const CohereFixture& f) {
  // The three fixed tokens take directions 0 to 2, so the default fixture uses 53 of its 64. One
  // filler too many would write into the next token's row.
  if (f.fillers + 3 > f.dec_d) throw std::invalid_argument("cohere_scripted: more tokens than directions");
  GgufBuilder b = cohere_gguf(f);
  const int64_t D = f.dec_d, P = f.max_seq_len, F = f.dec_inner;
  const int64_t V = static_cast<int64_t>(cohere_tokens(f).size());
  std::vector<float> emb(static_cast<size_t>(D * V), 0.0f);
  auto one_hot = [&](int32_t token) { emb[static_cast<size_t>(token * D + direction(token))] = 1.0f; };
  one_hot(kCohereEos);
  one_hot(kCohereHello);
  one_hot(kCohereWorld);
  for (int i = 0; i < f.fillers; ++i) one_hot(kCohereFirstFiller + i);
  b.tensor_values("dec.embed.token.weight", f.embedding, {D, V}, emb);
  std::vector<float> pos(static_cast<size_t>(D * P), 0.0f);
  // Positions before the prompt's end keep zero rows. The 100 outweighs the 1 from the token's own
  // embedding: at position 10 the input hello adds 1 on axis 1 while the table puts 100 on axis 2.
  for (int p = kPromptEnd; p < P; ++p)
    pos[static_cast<size_t>(p * D + direction(wanted(script, p, f.fillers)))] = 100.0f;
  b.tensor_values("dec.embed.pos_enc", GGML_TYPE_F32, {D, P}, pos);
  // Unit weights and zero biases leave the norms' results unscaled and unshifted, so no direction
  // is favoured.
  const std::vector<float> ones(static_cast<size_t>(D), 1.0f), zeros(static_cast<size_t>(D), 0.0f);
  b.tensor_values("dec.embed.norm.weight", GGML_TYPE_F32, {D}, ones);
  b.tensor_values("dec.embed.norm.bias", GGML_TYPE_F32, {D}, zeros);
  b.tensor_values("dec.final_norm.weight", GGML_TYPE_F32, {D}, ones);
  b.tensor_values("dec.final_norm.bias", GGML_TYPE_F32, {D}, zeros);
  b.tensor_values("head.bias", GGML_TYPE_F32, {V}, std::vector<float>(static_cast<size_t>(V), 0.0f));
  char name[96];
  for (int l = 0; l < f.dec_layers; ++l) {
    for (const char* a : {"self_attn", "cross_attn"}) {
      std::snprintf(name, sizeof name, "dec.blocks.%d.%s.out.weight", l, a);
      b.tensor_values(name, f.dec_matrix, {D, D}, std::vector<float>(static_cast<size_t>(D * D), 0.0f));
      // The bias must be zero too, or it would add the same offset at every position even with
      // zero weights.
      std::snprintf(name, sizeof name, "dec.blocks.%d.%s.out.bias", l, a);
      b.tensor_values(name, GGML_TYPE_F32, {D}, zeros);
    }
    std::snprintf(name, sizeof name, "dec.blocks.%d.ff.dense_out.weight", l);
    b.tensor_values(name, f.dec_matrix, {F, D}, std::vector<float>(static_cast<size_t>(F * D), 0.0f));
    std::snprintf(name, sizeof name, "dec.blocks.%d.ff.dense_out.bias", l);
    b.tensor_values(name, GGML_TYPE_F32, {D}, zeros);
  }
  return b;
}

}  // namespace testkit
