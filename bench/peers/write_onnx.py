#!/usr/bin/env python3
"""Writes, from a bench model's GGUF file, the encoder that this engine
computes for it as an ONNX graph with F32 weights (F16 weights widened,
Q8_0 matrices dequantised), node for node the same operations as the
engine's graph: the Whisper encoder (convolution stem, positions, blocks,
final norm), the FastConformer encoder (striding subsampling, blocks with
relative-position attention and the convolution module) and the Voxtral
audio encoder (Whisper's, with its projector: four consecutive frames
stacked, two linears with GELU between).

    write_onnx.py KIND MODEL.gguf SHAPES OUT.onnx

SHAPES is the shapes file that peers_ours wrote beside the model: the
graph's inputs take exactly those shapes ("mel", and "positions" for the
FastConformer, whose relative positional table the engine also computes
outside its graph)."""

import math
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import gguf_read


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value, hint="c"):
        array = np.asarray(value)
        if array.dtype == np.float64:
            array = array.astype(np.float32)
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(array, n))
        return n

    def op(self, kind, inputs, hint=None, **attrs):
        out = self.name(hint or kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def ints(self, values):
        return self.const(np.array(values, dtype=np.int64), "shape")

    # Building blocks.
    def linear(self, x, weight, bias=None):
        """x [..., in] times a ggml matrix (numpy (out, in)) plus bias."""
        y = self.op("MatMul", [x, self.const(np.ascontiguousarray(weight.T), "w")])
        return self.op("Add", [y, self.const(bias, "b")]) if bias is not None else y

    def layer_norm(self, x, weight, bias):
        return self.op("LayerNormalization", [x, self.const(weight, "g"), self.const(bias, "b")], axis=-1,
                       epsilon=1e-5)

    def gelu_erf(self, x):
        e = self.op("Erf", [self.op("Mul", [x, self.const(np.float32(1 / math.sqrt(2)))])])
        return self.op("Mul", [self.op("Mul", [x, self.const(np.float32(0.5))]),
                               self.op("Add", [e, self.const(np.float32(1.0))])])

    def silu(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def reshape(self, x, shape):
        return self.op("Reshape", [x, self.ints(shape)])

    def transpose(self, x, perm):
        return self.op("Transpose", [x], perm=perm)

    def slice(self, x, starts, ends, axes):
        return self.op("Slice", [x, self.ints(starts), self.ints(ends), self.ints(axes)])

    def model(self, inputs, output, out_shape):
        graph = helper.make_graph(
            self.nodes, "encoder",
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
            [helper.make_tensor_value_info(output, TensorProto.FLOAT, out_shape)], self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="vocarin-peers")
        m.ir_version = 8
        return m


def read_shapes(path):
    shapes = {}
    for line in open(path):
        parts = line.split()
        if parts:
            shapes[parts[0]] = [int(v) for v in parts[1:]]
    return shapes


def whisper(meta, t, shapes, family="whisper"):
    g = Graph()
    W = lambda name: t[name][0]
    frames, mels = shapes["input"]
    key = lambda k: int(meta[f"stt.{family}.encoder.{k}"])
    # Voxtral's output is the projector's: the encoder's frames and width
    # come from the window and the file.
    T, d = shapes["output"] if family == "whisper" else (frames // 2, key("d_model"))
    heads = key("n_heads")
    hd = d // heads
    # The features are [frames][mels]; the convolutions take [1, mels, frames].
    x = g.op("Unsqueeze", [g.transpose("mel", [1, 0]), g.ints([0])])
    for i, stride in ((0, 1), (1, 2)):
        x = g.op("Conv", [x, g.const(W(f"enc.conv.{i}.weight"), "k"), g.const(W(f"enc.conv.{i}.bias"), "b")],
                 kernel_shape=[3], pads=[1, 1], strides=[stride])
        x = g.gelu_erf(x)
    x = g.transpose(g.reshape(x, [d, T]), [1, 0])  # [T, d]
    x = g.op("Add", [x, g.const(W("enc.pos_emb.weight")[:T], "pos")])
    scale = np.float32(1 / math.sqrt(hd))
    for i in range(key("n_layers")):
        b = lambda s: W(f"enc.blocks.{i}.{s}")
        h = g.layer_norm(x, b("norm_attn.weight"), b("norm_attn.bias"))
        split = lambda y: g.transpose(g.reshape(y, [T, heads, hd]), [1, 0, 2])  # [H, T, hd]
        q = split(g.linear(h, b("attn.q.weight"), b("attn.q.bias")))
        k = split(g.linear(h, b("attn.k.weight")))
        v = split(g.linear(h, b("attn.v.weight"), b("attn.v.bias")))
        scores = g.op("Mul", [g.op("MatMul", [q, g.transpose(k, [0, 2, 1])]), g.const(scale)])
        o = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])  # [H, T, hd]
        o = g.reshape(g.transpose(o, [1, 0, 2]), [T, d])
        x = g.op("Add", [x, g.linear(o, b("attn.out.weight"), b("attn.out.bias"))])
        h = g.layer_norm(x, b("norm_ffn.weight"), b("norm_ffn.bias"))
        h = g.linear(g.gelu_erf(g.linear(h, b("ffn.fc1.weight"), b("ffn.fc1.bias"))), b("ffn.fc2.weight"),
                     b("ffn.fc2.bias"))
        x = g.op("Add", [x, h])
    if family == "whisper":
        x = g.layer_norm(x, W("enc.final_norm.weight"), W("enc.final_norm.bias"))
        return g.model([("mel", [frames, mels])], x, [T, d])
    x = g.layer_norm(x, W("enc.ln_post.weight"), W("enc.ln_post.bias"))
    # The projector: each run of `stack` frames side by side, earliest first.
    stack = int(meta["stt.voxtral.projector.downsample_factor"])
    x = g.reshape(x, [T // stack, d * stack])
    x = g.linear(g.gelu_erf(g.linear(x, W("proj.linear_1.weight"))), W("proj.linear_2.weight"))
    return g.model([("mel", [frames, mels])], x, shapes["output"])


def fastconformer(meta, t, shapes):
    g = Graph()
    W = lambda name: t[name][0] if name in t else None
    key = lambda k: meta[f"stt.parakeet.encoder.{k}"]
    mels, frames = shapes["input"]
    P, D = shapes["positions"]
    T = shapes["output"][0]
    H = int(key("n_heads"))
    dk = D // H
    K = int(key("conv_kernel"))
    C = int(key("subsampling_channels"))
    if key("conv_norm_type") != "batch_norm":
        raise SystemExit("write_onnx: only the batch-norm convolution module is written")
    # A band of L frames before and R after: the table holds the L + R + 1
    # positions L .. -R, widened to the 2T - 1 positions T - 1 .. 1 - T with
    # minus infinity outside the band (cut where the band is wider).
    L, R = shapes.get("band", [-1, -1])
    band = P != 2 * T - 1
    if band and (L < 0 or R < 0 or L + R + 1 != P):
        raise SystemExit(f"write_onnx: a table of {P} rows fits neither the whole sequence nor the band")

    # Subsampling: [1, 1, frames, mels], three stride-2 stages.
    x = g.reshape(g.transpose("mel", [1, 0]), [1, 1, frames, mels])
    pre = lambda n: W(f"enc.pre_encode.conv.{n}.weight"), lambda n: W(f"enc.pre_encode.conv.{n}.bias")
    conv = lambda x, n, group, k, stride, pad: g.op(
        "Conv", [x, g.const(pre[0](n), "k"), g.const(pre[1](n), "b")], kernel_shape=[k, k], strides=[stride, stride],
        pads=[pad] * 4, group=group)
    x = g.op("Relu", [conv(x, 0, 1, 3, 2, 1)])
    for dw, pw in ((2, 3), (5, 6)):
        x = g.op("Relu", [conv(conv(x, dw, C, 3, 2, 1), pw, 1, 1, 1, 0)])
    F = mels // 8
    x = g.reshape(g.transpose(x, [0, 2, 1, 3]), [T, C * F])  # feature = channel * F + frequency
    x = g.linear(x, W("enc.pre_encode.out.weight"), W("enc.pre_encode.out.bias"))
    if key("xscaling"):
        x = g.op("Mul", [x, g.const(np.float32(math.sqrt(D)))])

    scale = np.float32(1 / math.sqrt(dk))
    half = g.const(np.float32(0.5))

    def ffn(x, b, n):
        h = g.layer_norm(x, b(f"norm_ff{n}.weight"), b(f"norm_ff{n}.bias"))
        h = g.silu(g.linear(h, b(f"ff{n}.linear1.weight"), b(f"ff{n}.linear1.bias")))
        h = g.linear(h, b(f"ff{n}.linear2.weight"), b(f"ff{n}.linear2.bias"))
        return g.op("Add", [x, g.op("Mul", [h, half])])

    def rel_shift(bd):
        # bd [H, T, 2T - 1] -> [H, T, T], row i taking the columns from
        # T - 1 - i (column j scores the position i - j).
        z = g.op("Pad", [bd, g.ints([0, 0, 1, 0, 0, 0])])
        z = g.slice(g.reshape(z, [H, 2 * T, T]), [1], [2 * T], [1])
        return g.slice(g.reshape(z, [H, T, 2 * T - 1]), [0], [T], [2])

    def widen(bd):
        left, right, first, width = T - L - 1, T - R - 1, 0, P
        if left < 0:
            first, width, left = -left, width + left, 0
        if right < 0:
            width, right = width + right, 0
        if first or width != P:
            bd = g.slice(bd, [first], [first + width], [2])
        return g.op("Pad", [bd, g.ints([0, 0, left, 0, 0, right]), g.const(np.float32(-np.inf))])

    for i in range(int(key("n_layers"))):
        b = lambda s: W(f"enc.blocks.{i}.{s}")
        x = ffn(x, b, 1)
        m = g.layer_norm(x, b("norm_attn.weight"), b("norm_attn.bias"))
        q = g.reshape(g.linear(m, b("attn.linear_q.weight"), b("attn.linear_q.bias")), [T, H, dk])
        heads = lambda y, n: g.transpose(g.reshape(y, [n, H, dk]), [1, 0, 2])  # [H, n, dk]
        q_u = g.transpose(g.op("Add", [q, g.const(b("attn.pos_bias_u"), "u")]), [1, 0, 2])
        q_v = g.transpose(g.op("Add", [q, g.const(b("attn.pos_bias_v"), "v")]), [1, 0, 2])
        k = heads(g.linear(m, b("attn.linear_k.weight"), b("attn.linear_k.bias")), T)
        v = heads(g.linear(m, b("attn.linear_v.weight"), b("attn.linear_v.bias")), T)
        p = heads(g.linear("positions", b("attn.linear_pos.weight")), P)
        ac = g.op("MatMul", [q_u, g.transpose(k, [0, 2, 1])])
        bd = g.op("MatMul", [q_v, g.transpose(p, [0, 2, 1])])  # [H, T, P]
        bd = rel_shift(widen(bd) if band else bd)
        probs = g.op("Softmax", [g.op("Mul", [g.op("Add", [ac, bd]), g.const(scale)])], axis=-1)
        o = g.reshape(g.transpose(g.op("MatMul", [probs, v]), [1, 0, 2]), [T, D])
        x = g.op("Add", [x, g.linear(o, b("attn.linear_out.weight"), b("attn.linear_out.bias"))])
        # Convolution module over [T, D]: point-wise to 2D, GLU, depth-wise
        # over time, folded batch norm, SiLU, point-wise.
        u = g.layer_norm(x, b("norm_conv.weight"), b("norm_conv.bias"))
        y = g.linear(u, b("conv.pointwise1.weight")[:, :, 0], b("conv.pointwise1.bias"))
        gate = g.op("Mul", [g.slice(y, [0], [D], [1]), g.op("Sigmoid", [g.slice(y, [D], [2 * D], [1])])])
        c = g.op("Unsqueeze", [g.transpose(gate, [1, 0]), g.ints([0])])  # [1, D, T]
        dw_inputs = [c, g.const(b("conv.depthwise.weight"), "k")]
        if b("conv.depthwise.bias") is not None:
            dw_inputs.append(g.const(b("conv.depthwise.bias"), "b"))
        c = g.op("Conv", dw_inputs, kernel_shape=[K], pads=[(K - 1) // 2] * 2, group=D)
        gamma, beta = b("conv.bn.weight"), b("conv.bn.bias")
        bn_scale = (gamma / np.sqrt(b("conv.bn.running_var") + np.float32(1e-5))).astype(np.float32)
        bn_shift = (beta - b("conv.bn.running_mean") * bn_scale).astype(np.float32)
        c = g.op("Add", [g.op("Mul", [c, g.const(bn_scale.reshape(D, 1))]), g.const(bn_shift.reshape(D, 1))])
        c = g.transpose(g.reshape(g.silu(c), [D, T]), [1, 0])
        x = g.op("Add", [x, g.linear(c, b("conv.pointwise2.weight")[:, :, 0], b("conv.pointwise2.bias"))])
        x = ffn(x, b, 2)
        x = g.layer_norm(x, b("norm_out.weight"), b("norm_out.bias"))
    return g.model([("mel", [mels, frames]), ("positions", [P, D])], x, [T, D])


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    kind, model_file, shapes_file, out = sys.argv[1:]
    meta, tensors = gguf_read.read(model_file)
    shapes = read_shapes(shapes_file)
    if kind.startswith("whisper"):
        m = whisper(meta, tensors, shapes)
    elif kind.startswith("voxtral"):
        m = whisper(meta, tensors, shapes, "voxtral")
    else:
        m = fastconformer(meta, tensors, shapes)
    # The FastConformer's and Voxtral's F32 weights pass protobuf's 2 GB:
    # they go to a file of their own beside the graph, which is checked
    # from disk.
    onnx.save_model(m, out, save_as_external_data=True, all_tensors_to_one_file=True,
                    location=out.rsplit("/", 1)[-1] + ".data", size_threshold=1024)
    onnx.checker.check_model(out)


if __name__ == "__main__":
    main()
