// Granite 5 CTC's tensors a file may hold quantised: the input projection,
// the CTC projection and its bypass, and the conformer blocks' feed-forward,
// attention (with its relative-position table) and point-wise projections.
// The depth-wise convolution stays F32 or F16.
#include "quantisable.hpp"

namespace transcribe::granite5_ctc {
namespace {
constexpr const char* kPatterns[] = {
    "enc.input_linear.weight",
    "enc.ctc_proj.weight",
    "enc.ctc_bypass.weight",
    "enc.blocks.%d.ff1.linear1.weight",
    "enc.blocks.%d.ff1.linear2.weight",
    "enc.blocks.%d.attn.q.weight",
    "enc.blocks.%d.attn.kv.weight",
    "enc.blocks.%d.attn.out.weight",
    "enc.blocks.%d.attn.rel_pos_emb.weight",
    "enc.blocks.%d.conv.pointwise1.weight",
    "enc.blocks.%d.conv.pointwise2.weight",
    "enc.blocks.%d.ff2.linear1.weight",
    "enc.blocks.%d.ff2.linear2.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"granite5_ctc", kPatterns};

}  // namespace transcribe::granite5_ctc
