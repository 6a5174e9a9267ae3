// The language identifier's tensors a file may hold quantised (widened to
// F16 at load): the blocks' two TDNN projections and squeeze-excitation
// projections, the aggregation's three projections, the attentive pooling's
// projections, the embedding projection and the classifier's two layers.
// The first convolution and the Res2Net branch kernels stay F32 or F16.
#include "quantisable.hpp"

namespace transcribe::ecapa_tdnn {
namespace {
constexpr const char* kPatterns[] = {
    "blk.%d.tdnn1.weight",
    "blk.%d.tdnn2.weight",
    "blk.%d.se.c1.weight",
    "blk.%d.se.c2.weight",
    "mfa.w1.weight",
    "mfa.w2.weight",
    "mfa.w3.weight",
    "asp.tdnn.x.weight",
    "asp.tdnn.mean.weight",
    "asp.tdnn.std.weight",
    "asp.attn.weight",
    "fc.weight",
    "cls.l1.weight",
    "cls.out.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"ecapa_tdnn", kPatterns};

}  // namespace transcribe::ecapa_tdnn
