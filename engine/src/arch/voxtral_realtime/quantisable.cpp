// Voxtral Realtime's tensors a file may hold quantised: the encoder blocks'
// attention and gated feed-forward projections, the two adapter
// projections, the token embedding (also the output head) and the decoder
// blocks' attention, gated feed-forward and time-conditioning projections.
// The convolution stem stays F32 or F16.
#include "quantisable.hpp"

namespace transcribe::voxtral_realtime {
namespace {
constexpr const char* kPatterns[] = {
    "enc.blocks.%d.attn.q.weight",
    "enc.blocks.%d.attn.k.weight",
    "enc.blocks.%d.attn.v.weight",
    "enc.blocks.%d.attn.out.weight",
    "enc.blocks.%d.ffn.gate.weight",
    "enc.blocks.%d.ffn.up.weight",
    "enc.blocks.%d.ffn.down.weight",
    "proj.linear_1.weight",
    "proj.linear_2.weight",
    "dec.token_embd.weight",
    "dec.blocks.%d.attn.q.weight",
    "dec.blocks.%d.attn.k.weight",
    "dec.blocks.%d.attn.v.weight",
    "dec.blocks.%d.attn.o.weight",
    "dec.blocks.%d.ffn.gate.weight",
    "dec.blocks.%d.ffn.up.weight",
    "dec.blocks.%d.ffn.down.weight",
    "dec.blocks.%d.ada.linear_1.weight",
    "dec.blocks.%d.ada.linear_2.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"voxtral_realtime", kPatterns};

}  // namespace transcribe::voxtral_realtime
