// MedASR's tensors a file may hold quantised: the subsampling's two dense
// projections and the conformer blocks' feed-forward and attention
// projections. The subsampling, module convolutions and the CTC projection
// stay F32 or F16.
#include "quantisable.hpp"

namespace transcribe::medasr {
namespace {
constexpr const char* kPatterns[] = {
    "enc.subsampling.dense_0.weight",
    "enc.subsampling.dense_1.weight",
    "enc.blocks.%d.ff1_up.weight",
    "enc.blocks.%d.ff1_down.weight",
    "enc.blocks.%d.attn_q.weight",
    "enc.blocks.%d.attn_k.weight",
    "enc.blocks.%d.attn_v.weight",
    "enc.blocks.%d.attn_o.weight",
    "enc.blocks.%d.ff2_up.weight",
    "enc.blocks.%d.ff2_down.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"medasr", kPatterns};

}  // namespace transcribe::medasr
