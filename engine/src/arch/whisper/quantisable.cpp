// Whisper's tensors a file may hold quantised: every projection of the
// encoder and decoder blocks and the token embedding (read by row and as
// the output projection). The convolution kernels stay F32 or F16.
#include "quantisable.hpp"

namespace transcribe::whisper {
namespace {
constexpr const char* kPatterns[] = {
    "dec.token_embd.weight",
    "enc.blocks.%d.attn.q.weight",
    "enc.blocks.%d.attn.k.weight",
    "enc.blocks.%d.attn.v.weight",
    "enc.blocks.%d.attn.out.weight",
    "enc.blocks.%d.ffn.fc1.weight",
    "enc.blocks.%d.ffn.fc2.weight",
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

const QuantisableTable kQuantisable{"whisper", kPatterns};

}  // namespace transcribe::whisper
