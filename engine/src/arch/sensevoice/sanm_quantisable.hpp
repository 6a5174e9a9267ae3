// The SAN-M encoder's tensors a file may hold quantised, as SenseVoice and
// FunASR-Nano bind them: each block's packed attention projection, its
// output projection and the two feed-forward projections, in the first
// block, the main stack and the second stack. The FSMN kernels stay F32 or
// F16, the norms and biases F32.
#pragma once

namespace transcribe {

inline constexpr const char* kSanmQuantisable[] = {
    "enc.encoders0.0.attn.qkv.weight",    "enc.encoders0.0.attn.out.weight",    "enc.encoders0.0.ffn.fc1.weight",
    "enc.encoders0.0.ffn.fc2.weight",     "enc.encoders.%d.attn.qkv.weight",    "enc.encoders.%d.attn.out.weight",
    "enc.encoders.%d.ffn.fc1.weight",     "enc.encoders.%d.ffn.fc2.weight",     "enc.tp_encoders.%d.attn.qkv.weight",
    "enc.tp_encoders.%d.attn.out.weight", "enc.tp_encoders.%d.ffn.fc1.weight",  "enc.tp_encoders.%d.ffn.fc2.weight",
};

}  // namespace transcribe
