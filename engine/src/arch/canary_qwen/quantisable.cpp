// Canary-Qwen's tensors a file may hold quantised: the shared encoder's
// projections, the perception projection, the token embedding (also the
// output head) and the decoder layers' attention and gated feed-forward
// projections.
#include "conformer/fastconformer_quantisable.hpp"
#include "quantisable.hpp"

namespace transcribe::canary_qwen {
namespace {
constexpr const char* kPatterns[] = {
    "enc.proj.weight",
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

const QuantisableTable kQuantisable{"canary_qwen", kPatterns, kFastConformerQuantisable};

}  // namespace transcribe::canary_qwen
