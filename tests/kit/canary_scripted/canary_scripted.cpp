/*
 * Builds a small Canary file and then replaces its decoder tensors, so that the token chosen
 * depends on the position alone. wanted() gives the token for a generation step and direction()
 * the coordinate that stands for it; the same coordinate is set in the position table and in the
 * token's head row, which is what makes that token win.
 */
#include "kit/canary_scripted/canary_scripted.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace testkit {

namespace {

constexpr int kFixedDirections = 4;  // eos, hello, world, pnc

// k counts generated tokens from 0. In kRepeatTail step 40 gives filler 0, step 59 filler 19 and
// step 60 filler 0 again, while earlier steps fall through to the walk.
int32_t wanted(CanaryScript script, int k, int fillers) {
  switch (script) {
    case CanaryScript::kHelloWorld: return k == 0 ? kCanaryHello : k == 1 ? kCanaryWorld : kCanaryEos;
    case CanaryScript::kEosFirst: return kCanaryEos;
    case CanaryScript::kOneForever: return kCanaryHello;
    case CanaryScript::kRepeatTail:
      if (k >= 40) return kCanaryFirstFiller + (k - 40) % 20;
      [[fallthrough]];
    case CanaryScript::kNoEos: {
      // A multiplicative walk over the fillers: no block of it repeats back
      // to back within the positions a file holds.
      const uint32_t x = static_cast<uint32_t>(k) * 2654435761u;
      // The product wraps modulo 2^32, which is well defined for unsigned values. With 40 fillers,
      // steps 0, 1 and 2 give fillers 0, 19 and 6.
      return kCanaryFirstFiller + static_cast<int32_t>((x >> 7) % static_cast<uint32_t>(fillers));
    }
    case CanaryScript::kHelloPncWorld:
      return k == 0 ? kCanaryHello : k == 1 ? kCanaryPnc : k == 2 ? kCanaryWorld : kCanaryEos;
  }
  return kCanaryEos;
}

// Coordinates 0 to 3 belong to the fixed tokens and fillers follow from 4, so kFixedDirections
// must match the cases here. Other tokens have no coordinate.
int direction(int32_t token) {
  switch (token) {
    case kCanaryEos: return 0;
    case kCanaryHello: return 1;
    case kCanaryWorld: return 2;
    case kCanaryPnc: return 3;
    default: return kFixedDirections + (token - kCanaryFirstFiller);
  }
}

}  // namespace

int canary_prompt_length(CanaryLayout layout) {
  switch (layout) {
    case CanaryLayout::kCanary: return 5;
    case CanaryLayout::kSingleSp: return 10;
    case CanaryLayout::kPrefixTable: return 9;
  }
  return 0;
}

CanaryFixture canary_script_fixture(CanaryLayout layout) {
  CanaryFixture f;
  f.layout = layout;
  f.dec_layers = 2;
  f.dec_d = 64;
  f.dec_heads = 2;
  f.dec_ff = 32;
  f.max_position = 1024;
  f.fillers = 40;
  f.projection = true;
  return f;
}

GgufBuilder canary_scripted_gguf(CanaryScript script, const CanaryFixture& f, int prompt_length) {
  // Each token needs a coordinate of its own: at width 64, 40 fillers take 44 of them, while 61
  // would need 65 and are refused.
  if (f.fillers + kFixedDirections > f.dec_d) throw std::invalid_argument("canary_scripted: more tokens than directions");
  const int N = prompt_length >= 0 ? prompt_length : canary_prompt_length(f.layout);
  GgufBuilder b = canary_gguf(f);
  const int64_t D = f.dec_d, P = f.max_position, F = f.dec_ff;
  const int64_t V = static_cast<int64_t>(canary_tokens(f).size());
  // The first dimension varies fastest, so the row of a token starts at token * D.
  std::vector<float> head(static_cast<size_t>(D * V), 0.0f);
  for (int32_t token : {kCanaryEos, kCanaryHello, kCanaryWorld, kCanaryPnc})
    head[static_cast<size_t>(token * D + direction(token))] = 1.0f;
  for (int i = 0; i < f.fillers; ++i)
    head[static_cast<size_t>((kCanaryFirstFiller + i) * D + direction(kCanaryFirstFiller + i))] = 1.0f;
  b.tensor_values("dec.head.weight", b.tensor_type("dec.head.weight"), {D, V}, head);
  b.tensor_values("dec.head.bias", GGML_TYPE_F32, {V}, std::vector<float>(static_cast<size_t>(V), 0.0f));
  // With a zero embedding the token fed back has no influence, which leaves the position as the
  // only input.
  b.tensor_values("dec.embed.token.weight", GGML_TYPE_F32, {D, V}, std::vector<float>(static_cast<size_t>(D * V), 0.0f));
  std::vector<float> pos(static_cast<size_t>(D * P), 0.0f);
  // The last prompt position yields the first token: for N = 10, position 9 holds step 0 and
  // position 10 step 1. The max keeps an empty prompt from indexing before the table.
  for (int p = std::max(0, N - 1); p < P; ++p)
    pos[static_cast<size_t>(p * D + direction(wanted(script, p - (N - 1), f.fillers)))] = 100.0f;
  b.tensor_values("dec.embed.pos_enc", GGML_TYPE_F32, {D, P}, pos);
  // Unit weights and zero biases leave plain normalisation. A single 100 among 64 values has mean
  // 1.56 and deviation 12.4, so it becomes about 7.94 and the others about -0.13.
  const std::vector<float> ones(static_cast<size_t>(D), 1.0f), zeros(static_cast<size_t>(D), 0.0f);
  for (const char* norm : {"dec.embed.norm", "dec.norm"}) {
    b.tensor_values(std::string(norm) + ".weight", GGML_TYPE_F32, {D}, ones);
    b.tensor_values(std::string(norm) + ".bias", GGML_TYPE_F32, {D}, zeros);
  }
  char name[96];
  // Zero output projections make attention and feed-forward add nothing to what passes through, so
  // the encoder's result cannot reach the head.
  for (int l = 0; l < f.dec_layers; ++l) {
    for (const char* a : {"self_attn", "cross_attn"}) {
      std::snprintf(name, sizeof name, "dec.layer.%d.%s.o.weight", l, a);
      b.tensor_values(name, b.tensor_type(name), {D, D}, std::vector<float>(static_cast<size_t>(D * D), 0.0f));
      std::snprintf(name, sizeof name, "dec.layer.%d.%s.o.bias", l, a);
      b.tensor_values(name, GGML_TYPE_F32, {D}, zeros);
    }
    std::snprintf(name, sizeof name, "dec.layer.%d.ffn.down.weight", l);
    b.tensor_values(name, b.tensor_type(name), {F, D}, std::vector<float>(static_cast<size_t>(F * D), 0.0f));
    std::snprintf(name, sizeof name, "dec.layer.%d.ffn.down.bias", l);
    b.tensor_values(name, GGML_TYPE_F32, {D}, zeros);
  }
  return b;
}

}  // namespace testkit
