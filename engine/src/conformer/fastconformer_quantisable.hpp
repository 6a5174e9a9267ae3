// The shared FastConformer encoder's tensors a file may hold quantised: the
// pre-encode output projection and the blocks' feed-forward and attention
// projections. Its convolution kernels are F32 or F16, its norms and biases
// F32.
#pragma once

namespace transcribe {

inline constexpr const char* kFastConformerQuantisable[] = {
    "enc.pre_encode.out.weight",         "enc.blocks.%d.ff1.linear1.weight",   "enc.blocks.%d.ff1.linear2.weight",
    "enc.blocks.%d.ff2.linear1.weight",  "enc.blocks.%d.ff2.linear2.weight",   "enc.blocks.%d.attn.linear_q.weight",
    "enc.blocks.%d.attn.linear_k.weight", "enc.blocks.%d.attn.linear_v.weight", "enc.blocks.%d.attn.linear_out.weight",
    "enc.blocks.%d.attn.linear_pos.weight",
};

}  // namespace transcribe
