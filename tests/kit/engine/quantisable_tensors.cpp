#include "kit/engine/quantisable_tensors.hpp"

#include <cctype>
#include <map>

namespace testkit {
namespace {

void add_all(std::vector<std::string>& out, const std::string& prefix, std::initializer_list<const char*> names,
             const std::string& suffix = ".weight") {
  for (const char* n : names) out.push_back(prefix + n + suffix);
}

// The shared FastConformer encoder: the pre-encode output projection and
// the blocks' feed-forward and attention projections. The convolution
// kernels are "kernel" (F32 or F16), norms and biases "vector".
std::vector<std::string> fastconformer() {
  std::vector<std::string> p = {"enc.pre_encode.out.weight"};
  add_all(p, "enc.blocks.%d.",
          {"ff1.linear1", "ff1.linear2", "ff2.linear1", "ff2.linear2", "attn.linear_q", "attn.linear_k",
           "attn.linear_v", "attn.linear_out", "attn.linear_pos"});
  return p;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& tables() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, std::vector<std::string>, std::less<>>;
    std::vector<std::string> whisper = {"dec.token_embd.weight"};
    add_all(whisper, "enc.blocks.%d.", {"attn.q", "attn.k", "attn.v", "attn.out", "ffn.fc1", "ffn.fc2"});
    add_all(whisper, "dec.blocks.%d.",
            {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q", "cross_attn.k",
             "cross_attn.v", "cross_attn.out", "ffn.fc1", "ffn.fc2"});
    (*m)["whisper"] = whisper;

    std::vector<std::string> parakeet = fastconformer();
    for (const char* n : {"pred.embed.weight", "pred.lstm.%d.Wx", "pred.lstm.%d.Wh", "joint.enc.weight",
                          "joint.pred.weight", "joint.out.weight", "head.ctc.weight", "prompt.mlp.0.weight",
                          "prompt.mlp.2.weight", "enc.spk_kernel.%d.0.weight", "enc.spk_kernel.%d.3.weight",
                          "enc.bg_spk_kernel.%d.0.weight", "enc.bg_spk_kernel.%d.3.weight"})
      parakeet.emplace_back(n);
    (*m)["parakeet"] = parakeet;

    std::vector<std::string> canary = fastconformer();
    for (const char* n : {"enc.proj.weight", "dec.embed.token.weight", "dec.head.weight"}) canary.emplace_back(n);
    add_all(canary, "dec.layer.%d.",
            {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.o", "cross_attn.q", "cross_attn.k",
             "cross_attn.v", "cross_attn.o", "ffn.up", "ffn.down"});
    (*m)["canary"] = canary;

    std::vector<std::string> qwen3 = {"enc.conv_out.weight", "enc.proj1.weight", "enc.proj2.weight",
                                      "dec.token_embd.weight"};
    add_all(qwen3, "enc.blocks.%d.", {"attn.q", "attn.k", "attn.v", "attn.out", "ffn.fc1", "ffn.fc2"});
    add_all(qwen3, "dec.blocks.%d.",
            {"attn.q", "attn.k", "attn.v", "attn.o", "ffn.gate", "ffn.up", "ffn.down"});
    (*m)["qwen3_asr"] = qwen3;

    std::vector<std::string> gigaam;
    add_all(gigaam, "enc.blocks.%d.",
            {"ff1.linear1", "ff1.linear2", "ff2.linear1", "ff2.linear2", "attn.linear_q", "attn.linear_k",
             "attn.linear_v", "attn.linear_out"});
    for (const char* n : {"pred.embed.weight", "pred.lstm.%d.Wx", "pred.lstm.%d.Wh", "joint.enc.weight",
                          "joint.pred.weight", "joint.out.weight"})
      gigaam.emplace_back(n);
    (*m)["gigaam"] = gigaam;
    return m;
  }();
  return *t;
}

}  // namespace

const std::vector<std::string>& quantisable_tensor_patterns(std::string_view family) {
  static const std::vector<std::string> none;
  const auto it = tables().find(family);
  return it != tables().end() ? it->second : none;
}

bool matches_tensor_pattern(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  while (p < pattern.size()) {
    if (pattern.substr(p, 2) == "%d") {
      const size_t start = n;
      while (n < name.size() && std::isdigit(static_cast<unsigned char>(name[n])) != 0) ++n;
      if (n == start) return false;
      p += 2;
      continue;
    }
    if (n >= name.size() || name[n] != pattern[p]) return false;
    ++p;
    ++n;
  }
  return n == name.size();
}

bool quantisable_tensor(std::string_view family, std::string_view name) {
  for (const std::string& pattern : quantisable_tensor_patterns(family))
    if (matches_tensor_pattern(pattern, name)) return true;
  return false;
}

std::vector<std::string> quantise_allowed_tensors(GgufBuilder& b, std::string_view family, ggml_type type) {
  std::vector<std::string> set;
  for (const std::string& name : b.tensor_names()) {
    if (!quantisable_tensor(family, name)) continue;
    const std::vector<int64_t> ne = b.extents(name);
    if (ne.empty() || ne[0] % ggml_blck_size(type) != 0) continue;
    if (b.tensor_type(name) != type) b.set_type(name, type);
    set.push_back(name);
  }
  return set;
}

}  // namespace testkit
