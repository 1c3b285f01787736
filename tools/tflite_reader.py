"""Minimal reader for TensorFlow Lite model files (FlatBuffers), enough to walk one subgraph.

Only the tables and fields a converter needs are decoded; field numbers follow the TFLite
schema (schema.fbs). No third-party packages: a FlatBuffer is little-endian offsets into a
byte string, and tables are read lazily through their vtables.
"""

import struct

import numpy as np


class Table:
    """One FlatBuffer table at `pos` in `buf`."""

    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        self.vtable = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vtable_len = struct.unpack_from("<H", buf, self.vtable)[0]

    def _field(self, index):
        slot = 4 + 2 * index
        if slot >= self.vtable_len:
            return 0
        return struct.unpack_from("<H", self.buf, self.vtable + slot)[0]

    def scalar(self, index, fmt, default=0):
        off = self._field(index)
        if not off:
            return default
        return struct.unpack_from("<" + fmt, self.buf, self.pos + off)[0]

    def _indirect(self, index):
        off = self._field(index)
        if not off:
            return None
        at = self.pos + off
        return at + struct.unpack_from("<I", self.buf, at)[0]

    def table(self, index):
        at = self._indirect(index)
        return None if at is None else Table(self.buf, at)

    def _vector(self, index):
        at = self._indirect(index)
        if at is None:
            return None, 0
        return at + 4, struct.unpack_from("<I", self.buf, at)[0]

    def tables(self, index):
        start, n = self._vector(index)
        if start is None:
            return []
        out = []
        for k in range(n):
            at = start + 4 * k
            out.append(Table(self.buf, at + struct.unpack_from("<I", self.buf, at)[0]))
        return out

    def ints(self, index, fmt="i"):
        start, n = self._vector(index)
        if start is None:
            return []
        return list(struct.unpack_from("<%d%s" % (n, fmt), self.buf, start))

    def raw(self, index):
        start, n = self._vector(index)
        return b"" if start is None else self.buf[start : start + n]

    def string(self, index):
        return self.raw(index).decode("utf-8")


# TensorType → numpy dtype (the types these models use).
TENSOR_TYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}

# BuiltinOperator numbers.
ADD, AVERAGE_POOL_2D, CONCATENATION, CONV_2D, DEPTHWISE_CONV_2D = 0, 1, 2, 3, 4
DEQUANTIZE, LOGISTIC, MUL, RELU, RELU6, RESHAPE, RESIZE_BILINEAR = 6, 14, 18, 19, 21, 22, 23
CUSTOM, MEAN, HARD_SWISH = 32, 40, 117


class Tensor:
    def __init__(self, table, buffers):
        self.shape = table.ints(0)
        self.dtype = TENSOR_TYPES.get(table.scalar(1, "b"))
        self.name = table.string(3)
        data = buffers[table.scalar(2, "I")].raw(0)
        self.data = None
        if data:
            if self.dtype is None:
                raise ValueError("tensor %s has an unsupported type" % self.name)
            self.data = np.frombuffer(data, dtype=self.dtype).reshape(self.shape)


class Operator:
    def __init__(self, table, codes):
        builtin, custom = codes[table.scalar(0, "I")]
        self.code = builtin
        self.custom = custom
        self.inputs = table.ints(1)
        self.outputs = table.ints(2)
        self.options = table.table(4)
        self.custom_options = table.raw(5)


class Model:
    """The first subgraph of a .tflite file: tensors (with constant data), operators, I/O."""

    def __init__(self, data):
        if len(data) < 8 or data[4:8] != b"TFL3":
            raise ValueError("not a TensorFlow Lite model")
        root = Table(data, struct.unpack_from("<I", data, 0)[0])
        codes = []
        for c in root.tables(1):
            # The byte-sized field is kept for old files; the wider one holds codes above 127.
            codes.append((max(c.scalar(0, "b"), c.scalar(3, "i")), c.string(1)))
        buffers = root.tables(4)
        graph = root.tables(2)[0]
        self.tensors = [Tensor(t, buffers) for t in graph.tables(0)]
        self.inputs = graph.ints(1)
        self.outputs = graph.ints(2)
        self.operators = [Operator(t, codes) for t in graph.tables(3)]
