// Parakeet's tensors a file may hold quantised: the shared encoder's
// projections, the CTC head, the prediction network's embedding and LSTM
// matrices, the joint's projections, and the speaker-prompt and
// speaker-kernel projections of the multi-talker models.
#include "conformer/fastconformer_quantisable.hpp"
#include "quantisable.hpp"

namespace transcribe::parakeet {
namespace {
constexpr const char* kPatterns[] = {
    "head.ctc.weight",
    "pred.embed.weight",
    "pred.lstm.%d.Wx",
    "pred.lstm.%d.Wh",
    "joint.enc.weight",
    "joint.pred.weight",
    "joint.out.weight",
    "prompt.mlp.0.weight",
    "prompt.mlp.2.weight",
    "enc.spk_kernel.%d.0.weight",
    "enc.spk_kernel.%d.3.weight",
    "enc.bg_spk_kernel.%d.0.weight",
    "enc.bg_spk_kernel.%d.3.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"parakeet", kPatterns, kFastConformerQuantisable};

}  // namespace transcribe::parakeet
