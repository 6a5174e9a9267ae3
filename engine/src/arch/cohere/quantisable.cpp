// Cohere's tensors a file may hold quantised: the shared encoder's
// projections, the encoder-to-decoder projection, the token embedding
// (also the tied output head), and the decoder blocks' attention and
// feed-forward projections.
#include "conformer/fastconformer_quantisable.hpp"
#include "quantisable.hpp"

namespace transcribe::cohere {
namespace {
constexpr const char* kPatterns[] = {
    "enc_dec_proj.weight",
    "dec.embed.token.weight",
    "dec.blocks.%d.self_attn.q.weight",
    "dec.blocks.%d.self_attn.k.weight",
    "dec.blocks.%d.self_attn.v.weight",
    "dec.blocks.%d.self_attn.out.weight",
    "dec.blocks.%d.cross_attn.q.weight",
    "dec.blocks.%d.cross_attn.k.weight",
    "dec.blocks.%d.cross_attn.v.weight",
    "dec.blocks.%d.cross_attn.out.weight",
    "dec.blocks.%d.ff.dense_in.weight",
    "dec.blocks.%d.ff.dense_out.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"cohere", kPatterns, kFastConformerQuantisable};

}  // namespace transcribe::cohere
