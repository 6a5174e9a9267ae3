// Moonshine's tensors a file may hold quantised: the encoder and decoder
// blocks' attention and feed-forward projections and the token embedding
// (also the output head). The convolution stem stays F32 or F16.
#include "quantisable.hpp"

namespace transcribe::moonshine {
namespace {
constexpr const char* kPatterns[] = {
    "dec.token_embd.weight",
    "enc.blocks.%d.attn.q.weight",
    "enc.blocks.%d.attn.k.weight",
    "enc.blocks.%d.attn.v.weight",
    "enc.blocks.%d.attn.out.weight",
    "enc.blocks.%d.ffn.fc1.weight",
    "enc.blocks.%d.ffn.fc2.weight",
    "dec.blocks.%d.self_attn.q.weight",
    "dec.blocks.%d.self_attn.k.weight",
    "dec.blocks.%d.self_attn.v.weight",
    "dec.blocks.%d.self_attn.out.weight",
    "dec.blocks.%d.cross_attn.q.weight",
    "dec.blocks.%d.cross_attn.k.weight",
    "dec.blocks.%d.cross_attn.v.weight",
    "dec.blocks.%d.cross_attn.out.weight",
    "dec.blocks.%d.ffn.fc1.weight",
    "dec.blocks.%d.ffn.fc2.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"moonshine", kPatterns};

}  // namespace transcribe::moonshine
