// Canary's tensors a file may hold quantised: the shared encoder's
// projections, the encoder-to-decoder projection, the token embedding, the
// decoder layers' attention and feed-forward projections and the output
// head.
#include "conformer/fastconformer_quantisable.hpp"
#include "quantisable.hpp"

namespace transcribe::canary {
namespace {
constexpr const char* kPatterns[] = {
    "enc.proj.weight",
    "dec.embed.token.weight",
    "dec.head.weight",
    "dec.layer.%d.self_attn.q.weight",
    "dec.layer.%d.self_attn.k.weight",
    "dec.layer.%d.self_attn.v.weight",
    "dec.layer.%d.self_attn.o.weight",
    "dec.layer.%d.cross_attn.q.weight",
    "dec.layer.%d.cross_attn.k.weight",
    "dec.layer.%d.cross_attn.v.weight",
    "dec.layer.%d.cross_attn.o.weight",
    "dec.layer.%d.ffn.up.weight",
    "dec.layer.%d.ffn.down.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"canary", kPatterns, kFastConformerQuantisable};

}  // namespace transcribe::canary
