// Granite NAR's tensors a file may hold quantised: the encoder's input
// projection, CTC projection, bypass and optional BPE head, the conformer
// blocks' feed-forward and attention projections (with the relative-position
// table), the projector's two projections and its blocks' cross-attention
// and feed-forward projections, the token embedding (also the output head)
// and the decoder layers' projections. The point-wise and depth-wise
// convolution kernels stay F32 or F16, the query and window tables F32 or
// BF16.
#include "quantisable.hpp"

namespace transcribe::granite_nar {
namespace {
constexpr const char* kPatterns[] = {
    "enc.input_linear.weight",
    "enc.ctc_proj.weight",
    "enc.ctc_bypass.weight",
    "enc.ctc_bpe.weight",
    "enc.blocks.%d.ff1_up.weight",
    "enc.blocks.%d.ff1_down.weight",
    "enc.blocks.%d.attn_q.weight",
    "enc.blocks.%d.attn_kv.weight",
    "enc.blocks.%d.attn_out.weight",
    "enc.blocks.%d.attn_rel_pos_emb.weight",
    "enc.blocks.%d.ff2_up.weight",
    "enc.blocks.%d.ff2_down.weight",
    "prj.layer_projector.weight",
    "prj.out_linear.weight",
    "prj.blocks.%d.cross_attn_q.weight",
    "prj.blocks.%d.cross_attn_k.weight",
    "prj.blocks.%d.cross_attn_v.weight",
    "prj.blocks.%d.cross_attn_o.weight",
    "prj.blocks.%d.ffn_fc1.weight",
    "prj.blocks.%d.ffn_fc2.weight",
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

const QuantisableTable kQuantisable{"granite_nar", kPatterns};

}  // namespace transcribe::granite_nar
