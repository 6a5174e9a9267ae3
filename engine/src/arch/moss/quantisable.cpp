// MOSS's tensors a file may hold quantised: the audio encoder blocks'
// attention and feed-forward projections, the adaptor's two projections,
// the token embedding (also the tied output head) and the decoder layers'
// attention and gated feed-forward projections. The convolution stem stays
// F32 or F16, the position table F32.
#include "quantisable.hpp"

namespace transcribe::moss {
namespace {
constexpr const char* kPatterns[] = {
    "enc.blocks.%d.attn.q.weight",
    "enc.blocks.%d.attn.k.weight",
    "enc.blocks.%d.attn.v.weight",
    "enc.blocks.%d.attn.out.weight",
    "enc.blocks.%d.ffn.fc1.weight",
    "enc.blocks.%d.ffn.fc2.weight",
    "adaptor.fc1.weight",
    "adaptor.fc2.weight",
    "dec.token_embd.weight",
    "dec.blocks.%d.attn.q.weight",
    "dec.blocks.%d.attn.k.weight",
    "dec.blocks.%d.attn.v.weight",
    "dec.blocks.%d.attn.o.weight",
    "dec.blocks.%d.ffn.gate.weight",
    "dec.blocks.%d.ffn.up.weight",
    "dec.blocks.%d.ffn.down.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"moss", kPatterns};

}  // namespace transcribe::moss
