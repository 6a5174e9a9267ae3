// Qwen3-ASR's tensors a file may hold quantised: the encoder's output
// convolution (a dense projection of the flattened stem), its blocks'
// projections and the two adapter projections, the decoder's token
// embedding and its layers' attention and gated feed-forward projections.
#include "quantisable.hpp"

namespace transcribe::qwen3_asr {
namespace {
constexpr const char* kPatterns[] = {
    "enc.conv_out.weight",
    "enc.proj1.weight",
    "enc.proj2.weight",
    "dec.token_embd.weight",
    "enc.blocks.%d.attn.q.weight",
    "enc.blocks.%d.attn.k.weight",
    "enc.blocks.%d.attn.v.weight",
    "enc.blocks.%d.attn.out.weight",
    "enc.blocks.%d.ffn.fc1.weight",
    "enc.blocks.%d.ffn.fc2.weight",
    "dec.blocks.%d.attn.q.weight",
    "dec.blocks.%d.attn.k.weight",
    "dec.blocks.%d.attn.v.weight",
    "dec.blocks.%d.attn.o.weight",
    "dec.blocks.%d.ffn.gate.weight",
    "dec.blocks.%d.ffn.up.weight",
    "dec.blocks.%d.ffn.down.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"qwen3_asr", kPatterns};

}  // namespace transcribe::qwen3_asr
