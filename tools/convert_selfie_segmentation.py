#!/usr/bin/env python3
"""Converts MediaPipe selfie segmentation (.tflite, float16 weights) to ONNX.

    convert_selfie_segmentation.py MODEL.tflite OUT.onnx

The ONNX model keeps the TFLite interface: input "input" [1, H, W, 3] float RGB in 0..1
(NHWC), output "segment" [1, H, W, 1] float person probability in 0..1. Inside, activations
are NCHW; weights are stored as float32. Operators: Conv2D, DepthwiseConv2D, AveragePool2D,
Mean, Add, Mul, Relu, Relu6, HardSwish, Logistic, ResizeBilinear, Dequantize and MediaPipe's
custom Convolution2DTransposeBias.
"""

import struct
import sys

import numpy as np
from onnx_graph import Graph, same_pads, save

import tflite_reader as tfl

SAME, VALID = 0, 1
ACT_NONE, ACT_RELU, ACT_RELU6 = 0, 1, 3


class Converter:
    def __init__(self, model):
        self.m = model
        self.g = Graph("selfie_segmentation")
        self.values = {}  # tflite tensor index → ONNX value (NCHW for 4-D activations)
        self.consts = {}  # tflite tensor index → numpy array (float32 after dequantize)

    def const_of(self, index):
        if index in self.consts:
            return self.consts[index]
        data = self.m.tensors[index].data
        if data is None:
            raise ValueError("tensor %s is not constant" % self.m.tensors[index].name)
        return data

    def activation(self, value, kind, name):
        if kind == ACT_NONE:
            return value
        if kind == ACT_RELU:
            return self.g.op("Relu", [value], name)
        if kind == ACT_RELU6:
            return self.g.op("Clip", [value, self.g.const(np.float32(0)), self.g.const(np.float32(6))], name)
        raise ValueError("unsupported fused activation %d" % kind)

    def spatial_pads(self, in_shape, kernel, stride, dilation, padding):
        if padding == VALID:
            return [0, 0, 0, 0]
        ph = same_pads(in_shape[1], kernel[0], stride[0], dilation[0])
        pw = same_pads(in_shape[2], kernel[1], stride[1], dilation[1])
        return [ph[0], pw[0], ph[1], pw[1]]

    def convert(self):
        m, g = self.m, self.g
        g.reserve("input", "segment")
        (inp,) = m.inputs
        t = m.tensors[inp]
        g.add_input("input", t.shape)
        self.values[inp] = g.op("Transpose", ["input"], "input_nchw", perm=[0, 3, 1, 2])
        for op in m.operators:
            self.convert_op(op)
        (out,) = m.outputs
        shape = m.tensors[out].shape
        nhwc = g.op("Transpose", [self.values[out]], "segment_nhwc", perm=[0, 2, 3, 1])
        g.add_output(nhwc, "segment", shape)
        return g.model("MediaPipe selfie segmentation (Apache-2.0), converted from TFLite")

    def convert_op(self, op):
        g, m = self.g, self.m
        code, opt = op.code, op.options
        out_t = m.tensors[op.outputs[0]]
        name = out_t.name
        x = lambda i: self.values[op.inputs[i]]
        if code == tfl.DEQUANTIZE:
            self.consts[op.outputs[0]] = self.const_of(op.inputs[0]).astype(np.float32)
            return
        if code in (tfl.CONV_2D, tfl.DEPTHWISE_CONV_2D):
            y = self.conv(op, name, depthwise=code == tfl.DEPTHWISE_CONV_2D)
        elif code == tfl.AVERAGE_POOL_2D:
            in_shape = m.tensors[op.inputs[0]].shape
            stride = (opt.scalar(2, "i", 1), opt.scalar(1, "i", 1))
            kernel = (opt.scalar(4, "i", 1), opt.scalar(3, "i", 1))
            if tuple(kernel) == tuple(in_shape[1:3]) and out_t.shape[1:3] == [1, 1]:
                y = g.op("GlobalAveragePool", [x(0)], name)
            else:
                pads = self.spatial_pads(in_shape, kernel, stride, (1, 1), opt.scalar(0, "b"))
                y = g.op("AveragePool", [x(0)], name, kernel_shape=list(kernel), strides=list(stride), pads=pads)
            y = self.activation(y, opt.scalar(5, "b"), name + "_act")
        elif code == tfl.MEAN:
            axes = [int(a) for a in self.const_of(op.inputs[1]).reshape(-1)]
            nchw = {0: 0, 1: 2, 2: 3, 3: 1}
            y = g.op("ReduceMean", [x(0)], name, axes=[nchw[a % 4] for a in axes], keepdims=int(opt.scalar(0, "b")))
            if not opt.scalar(0, "b"):
                raise ValueError("Mean without keep_dims is not used by these models")
        elif code in (tfl.ADD, tfl.MUL):
            y = g.op("Add" if code == tfl.ADD else "Mul", [x(0), x(1)], name)
            y = self.activation(y, opt.scalar(0, "b") if opt else ACT_NONE, name + "_act")
        elif code == tfl.RELU:
            y = g.op("Relu", [x(0)], name)
        elif code == tfl.RELU6:
            y = self.activation(x(0), ACT_RELU6, name)
        elif code == tfl.HARD_SWISH:
            y = g.op("HardSwish", [x(0)], name)
        elif code == tfl.LOGISTIC:
            y = g.op("Sigmoid", [x(0)], name)
        elif code == tfl.RESIZE_BILINEAR:
            align, half = opt.scalar(2, "b"), opt.scalar(3, "b")
            mode = "align_corners" if align else ("half_pixel" if half else "asymmetric")
            size = np.array([1, out_t.shape[3], out_t.shape[1], out_t.shape[2]], np.int64)
            y = g.op(
                "Resize",
                [x(0), "", "", g.const(size, name + "_size")],
                name,
                mode="linear",
                coordinate_transformation_mode=mode,
            )
        elif code == tfl.CUSTOM and op.custom == "Convolution2DTransposeBias":
            y = self.transpose_conv_bias(op, name)
        else:
            raise ValueError("unsupported operator %d %s (%s)" % (code, op.custom, name))
        self.values[op.outputs[0]] = y

    def conv(self, op, name, depthwise):
        """Conv2D (weights OHWI) or DepthwiseConv2D (weights 1, H, W, C * multiplier), with bias
        and fused activation."""
        g, opt = self.g, op.options
        # The depthwise options hold depth_multiplier at field 3, moving the later fields by one.
        act_field, dilation_w_field = (4, 5) if depthwise else (3, 4)
        w = self.const_of(op.inputs[1])
        b = self.const_of(op.inputs[2])
        in_shape = self.m.tensors[op.inputs[0]].shape
        stride = (opt.scalar(2, "i", 1), opt.scalar(1, "i", 1))
        dil = (opt.scalar(dilation_w_field + 1, "i", 1), opt.scalar(dilation_w_field, "i", 1))
        pads = self.spatial_pads(in_shape, w.shape[1:3], stride, dil, opt.scalar(0, "b"))
        y = g.op(
            "Conv",
            [
                self.values[op.inputs[0]],
                g.const(w.transpose((3, 0, 1, 2) if depthwise else (0, 3, 1, 2)), name + "_w"),
                g.const(b, name + "_b"),
            ],
            name,
            strides=list(stride),
            dilations=list(dil),
            pads=pads,
            group=in_shape[3] if depthwise else 1,
        )
        return self.activation(y, opt.scalar(act_field, "b"), name + "_act")

    def transpose_conv_bias(self, op, name):
        # Options are a raw struct: padding (1 same, 2 valid), stride width, stride height.
        padding, stride_w, stride_h = struct.unpack_from("<3i", op.custom_options)
        w = self.const_of(op.inputs[1])  # O, H, W, I
        b = self.const_of(op.inputs[2])
        in_shape = self.m.tensors[op.inputs[0]].shape
        out_shape = self.m.tensors[op.outputs[0]].shape
        kh, kw = w.shape[1:3]
        # A transposed convolution produces (in - 1) * stride + kernel pixels; 'same' keeps
        # in * stride of them, cropping the surplus the way TensorFlow does (half before).
        pads = [0, 0, 0, 0]
        if padding == 1:
            for axis, (k, s) in enumerate(((kh, stride_h), (kw, stride_w))):
                full = (in_shape[1 + axis] - 1) * s + k
                surplus = max(full - in_shape[1 + axis] * s, 0)
                pads[axis], pads[axis + 2] = surplus // 2, surplus - surplus // 2
        y = self.g.op(
            "ConvTranspose",
            [
                self.values[op.inputs[0]],
                self.g.const(w.transpose(3, 0, 1, 2), name + "_w"),
                self.g.const(b, name + "_b"),
            ],
            name,
            strides=[stride_h, stride_w],
            pads=pads,
        )
        if out_shape[1:3] != [in_shape[1] * stride_h, in_shape[2] * stride_w] and padding == 1:
            raise ValueError("unexpected transposed convolution output %s" % out_shape)
        return y


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        model = tfl.Model(f.read())
    save(Converter(model).convert(), argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
