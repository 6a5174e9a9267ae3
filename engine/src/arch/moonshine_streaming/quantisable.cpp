// Moonshine Streaming's tensors a file may hold quantised: the embedder's
// frame projection, the encoder blocks' attention and feed-forward
// projections, the adapter's position table and projection, the token
// embedding, the output head and the decoder blocks' projections. The
// embedder's convolutions stay F32 or F16.
#include "quantisable.hpp"

namespace transcribe::moonshine_streaming {
namespace {
constexpr const char* kPatterns[] = {
    "enc.embedder.linear.weight",
    "enc.blocks.%d.attn.q.weight",
    "enc.blocks.%d.attn.k.weight",
    "enc.blocks.%d.attn.v.weight",
    "enc.blocks.%d.attn.out.weight",
    "enc.blocks.%d.ffn.fc1.weight",
    "enc.blocks.%d.ffn.fc2.weight",
    "adapter.pos_emb.weight",
    "adapter.proj.weight",
    "dec.token_embd.weight",
    "dec.lm_head.weight",
    "dec.blocks.%d.self_attn.q.weight",
    "dec.blocks.%d.self_attn.k.weight",
    "dec.blocks.%d.self_attn.v.weight",
    "dec.blocks.%d.self_attn.out.weight",
    "dec.blocks.%d.cross_attn.q.weight",
    "dec.blocks.%d.cross_attn.k.weight",
    "dec.blocks.%d.cross_attn.v.weight",
    "dec.blocks.%d.cross_attn.out.weight",
    "dec.blocks.%d.ffn.fc1.weight",
    "dec.blocks.%d.ffn.fc2.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"moonshine_streaming", kPatterns};

}  // namespace transcribe::moonshine_streaming
