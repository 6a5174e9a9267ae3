// GigaAM's tensors a file may hold quantised: the conformer blocks'
// feed-forward and attention projections, the prediction network's
// embedding and LSTM matrices and the joint's projections. Its stem and
// depth-wise convolutions stay F32 or F16.
#include "quantisable.hpp"

namespace transcribe::gigaam {
namespace {
constexpr const char* kPatterns[] = {
    "enc.blocks.%d.ff1.linear1.weight",
    "enc.blocks.%d.ff1.linear2.weight",
    "enc.blocks.%d.ff2.linear1.weight",
    "enc.blocks.%d.ff2.linear2.weight",
    "enc.blocks.%d.attn.linear_q.weight",
    "enc.blocks.%d.attn.linear_k.weight",
    "enc.blocks.%d.attn.linear_v.weight",
    "enc.blocks.%d.attn.linear_out.weight",
    "pred.embed.weight",
    "pred.lstm.%d.Wx",
    "pred.lstm.%d.Wh",
    "joint.enc.weight",
    "joint.pred.weight",
    "joint.out.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"gigaam", kPatterns};

}  // namespace transcribe::gigaam
