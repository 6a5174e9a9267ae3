// Sortformer's tensors a file of its own may hold quantised: the shared
// encoder's projections, the encoder-to-transformer projection, the
// transformer layers' attention and feed-forward projections and the head's
// projections. The convolution kernels stay F32 or F16, the norms and biases
// F32.
#include "conformer/fastconformer_quantisable.hpp"
#include "quantisable.hpp"

namespace transcribe::sortformer {
namespace {
constexpr const char* kPatterns[] = {
    "diar.encoder_proj.weight",
    "tf.blocks.%d.attn.q.weight",
    "tf.blocks.%d.attn.k.weight",
    "tf.blocks.%d.attn.v.weight",
    "tf.blocks.%d.attn.out.weight",
    "tf.blocks.%d.ff.in.weight",
    "tf.blocks.%d.ff.out.weight",
    "diar.fc1.weight",
    "diar.single_spk_head.weight",
    "diar.spk_head.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"sortformer", kPatterns, kFastConformerQuantisable};

}  // namespace transcribe::sortformer
