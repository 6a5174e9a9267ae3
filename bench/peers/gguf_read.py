"""Reads the tensors of a GGUF file as F32 numpy arrays (F32, F16 and Q8_0
tensors: what the bench models hold), in numpy's order: a ggml shape
[ne0, ne1, ...] becomes the array shape (..., ne1, ne0)."""

import struct

import numpy as np

_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
_F32, _F16, _Q8_0 = 0, 1, 8


class _Cursor:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        value = struct.unpack_from(fmt, self.data, self.at)[0]
        self.at += struct.calcsize(fmt)
        return value

    def string(self):
        n = self.take("<Q")
        text = bytes(self.data[self.at:self.at + n]).decode("utf-8")
        self.at += n
        return text

    def value(self, kind):
        if kind in _SCALARS:
            return self.take(_SCALARS[kind])
        if kind == 8:
            return self.string()
        if kind == 9:
            item = self.take("<I")
            return [self.value(item) for _ in range(self.take("<Q"))]
        raise ValueError(f"GGUF value type {kind}")


def _dequantize_q8_0(raw, n):
    blocks = np.frombuffer(raw, dtype=np.uint8, count=n // 32 * 34).reshape(-1, 34)
    scales = blocks[:, :2].copy().view(np.float16).astype(np.float32)
    quants = blocks[:, 2:].copy().view(np.int8).astype(np.float32)
    return (quants * scales).reshape(-1)


def read(path):
    """Returns (metadata dict, {name: (F32 array, ggml type id)})."""
    data = memoryview(open(path, "rb").read())
    c = _Cursor(data)
    if bytes(data[:4]) != b"GGUF":
        raise ValueError(f"{path}: not a GGUF file")
    c.at = 4
    c.take("<I")
    n_tensors, n_kv = c.take("<Q"), c.take("<Q")
    meta = {}
    for _ in range(n_kv):
        key = c.string()
        meta[key] = c.value(c.take("<I"))
    infos = []
    for _ in range(n_tensors):
        name = c.string()
        dims = [c.take("<Q") for _ in range(c.take("<I"))]
        kind, offset = c.take("<I"), c.take("<Q")
        infos.append((name, dims, kind, offset))
    align = int(meta.get("general.alignment", 32))
    base = (c.at + align - 1) // align * align
    tensors = {}
    for name, dims, kind, offset in infos:
        n = int(np.prod(dims))
        start = base + offset
        if kind == _F32:
            values = np.frombuffer(data, dtype=np.float32, count=n, offset=start).copy()
        elif kind == _F16:
            values = np.frombuffer(data, dtype=np.float16, count=n, offset=start).astype(np.float32)
        elif kind == _Q8_0:
            values = _dequantize_q8_0(data[start:start + n // 32 * 34], n)
        else:
            raise ValueError(f"{name}: tensor type {kind} is not read here")
        tensors[name] = (values.reshape(list(reversed(dims))), kind)
    return meta, tensors
