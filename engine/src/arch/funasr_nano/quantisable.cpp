// FunASR-Nano's tensors a file may hold quantised: the SAN-M blocks'
// projections, the adaptor's two input projections and its blocks'
// attention and feed-forward projections, the decoder's token embedding
// (also the tied output head) and its layers' attention and gated
// feed-forward projections. The FSMN kernels stay F32 or F16.
#include "arch/sensevoice/sanm_quantisable.hpp"
#include "quantisable.hpp"

namespace transcribe::funasr_nano {
namespace {
constexpr const char* kPatterns[] = {
    "adaptor.linear1.weight",
    "adaptor.linear2.weight",
    "adaptor.blocks.%d.attn.q.weight",
    "adaptor.blocks.%d.attn.k.weight",
    "adaptor.blocks.%d.attn.v.weight",
    "adaptor.blocks.%d.attn.out.weight",
    "adaptor.blocks.%d.ffn.fc1.weight",
    "adaptor.blocks.%d.ffn.fc2.weight",
    "dec.token_embd.weight",
    "dec.layers.%d.attn.q.weight",
    "dec.layers.%d.attn.k.weight",
    "dec.layers.%d.attn.v.weight",
    "dec.layers.%d.attn.o.weight",
    "dec.layers.%d.ffn.gate.weight",
    "dec.layers.%d.ffn.up.weight",
    "dec.layers.%d.ffn.down.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"funasr_nano", kPatterns, kSanmQuantisable};

}  // namespace transcribe::funasr_nano
