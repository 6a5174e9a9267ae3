// Granite's tensors a file may hold quantised: the encoder's input
// projection, CTC projection and bypass, the conformer blocks' feed-forward
// and attention projections (with the relative-position table), the
// projector's query table (widened to F32 in the graph), its output
// projection and its blocks' self-attention, cross-attention and
// feed-forward projections, the token embedding, the decoder layers'
// projections and the untied output head. The point-wise and depth-wise
// convolution kernels stay F32 or F16.
#include "quantisable.hpp"

namespace transcribe::granite {
namespace {
constexpr const char* kPatterns[] = {
    "enc.input_linear.weight",
    "enc.ctc_proj.weight",
    "enc.ctc_bypass.weight",
    "enc.blocks.%d.ff1.up.weight",
    "enc.blocks.%d.ff1.down.weight",
    "enc.blocks.%d.attn.q.weight",
    "enc.blocks.%d.attn.kv.weight",
    "enc.blocks.%d.attn.out.weight",
    "enc.blocks.%d.attn.rel_pos_emb.weight",
    "enc.blocks.%d.ff2.up.weight",
    "enc.blocks.%d.ff2.down.weight",
    "proj.query",
    "proj.linear.weight",
    "proj.qformer.blocks.%d.self_attn.q.weight",
    "proj.qformer.blocks.%d.self_attn.k.weight",
    "proj.qformer.blocks.%d.self_attn.v.weight",
    "proj.qformer.blocks.%d.self_attn.out.weight",
    "proj.qformer.blocks.%d.cross_attn.q.weight",
    "proj.qformer.blocks.%d.cross_attn.k.weight",
    "proj.qformer.blocks.%d.cross_attn.v.weight",
    "proj.qformer.blocks.%d.cross_attn.out.weight",
    "proj.qformer.blocks.%d.ffn.up.weight",
    "proj.qformer.blocks.%d.ffn.down.weight",
    "dec.token_embd.weight",
    "dec.blocks.%d.attn.q.weight",
    "dec.blocks.%d.attn.k.weight",
    "dec.blocks.%d.attn.v.weight",
    "dec.blocks.%d.attn.o.weight",
    "dec.blocks.%d.ffn.gate.weight",
    "dec.blocks.%d.ffn.up.weight",
    "dec.blocks.%d.ffn.down.weight",
    "dec.output.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"granite", kPatterns};

}  // namespace transcribe::granite
