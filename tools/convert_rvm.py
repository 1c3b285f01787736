#!/usr/bin/env python3
"""Converts Robust Video Matting (MobileNetV3, TF.js graph) to a model folder for one frame size.

    convert_rvm.py MODEL_DIR OUT.mlmodelc [--width 1920 --height 1080 --downsample-ratio 0.25]

MODEL_DIR holds rvm.json (graph, NHWC) and rvm.bin (uint8-quantised weights). The frame size
and the downsample ratio are fixed at conversion: every shape computation and the graph's
branches on the ratio are folded into constants, so the ONNX graph is static and holds only
tensor operations. The network (OUT.mlmodelc/model.onnx; all float32, NHWC as the original):

    src  [1, H, W, 3]   RGB in 0..1
    r1i..r4i            recurrent state; zeros on the first frame
    pha  [1, H, W, 1]   alpha in 0..1
    fgr  [1, H, W, 3]   foreground RGB in 0..1
    r1o..r4o            next recurrent state, same shapes as r1i..r4i

OUT.mlmodelc/description.json declares the features for the model loader: "src" as a 32-bit
BGRA image mapped to RGB * 1/255, "pha" as a one-component 8-bit image (alpha * 255), the
state as optional float32 multi-arrays that read as zeros when absent. Prints the shapes.
"""

import argparse
import base64
import json
import os
import shutil
import sys

import numpy as np
from onnx_graph import Graph, same_pads, save

DEAD = object()  # value of a node on the branch a folded condition does not take

ELEMENTWISE = {
    "Add": "Add",
    "AddV2": "Add",
    "Sub": "Sub",
    "Mul": "Mul",
    "RealDiv": "Div",
    "Minimum": "Min",
    "Maximum": "Max",
}


class Dyn:
    """A runtime tensor: its ONNX value name and its static NHWC shape (None while unknown)."""

    def __init__(self, name, shape):
        self.name = name
        self.shape = None if shape is None else [int(d) for d in shape]


class SpaceToBatch:
    """SpaceToBatchND awaiting its convolution: the pair stands for one dilated convolution."""

    def __init__(self, value, block, paddings):
        self.value, self.block, self.paddings = value, block, paddings


class BatchedConv:
    """Result of a convolution over SpaceToBatch, awaiting BatchToSpaceND's crop."""

    def __init__(self, value):
        self.value = value


def load_weights(model_dir, manifest):
    weights = {}
    with open(os.path.join(model_dir, "rvm.bin"), "rb") as f:
        blob = f.read()
    at = 0
    for group in manifest:
        for w in group["weights"]:
            count = int(np.prod(w["shape"])) if w["shape"] else 1
            q = w.get("quantization")
            if q:
                if q["dtype"] != "uint8":
                    raise ValueError("unsupported quantisation %s" % q["dtype"])
                raw = np.frombuffer(blob, np.uint8, count, at)
                at += count
                # Same arithmetic as the TF.js loader: double precision, then float32.
                value = (raw.astype(np.float64) * q["scale"] + q["min"]).astype(np.float32)
            else:
                dtype = {"float32": np.float32, "int32": np.int32, "bool": np.bool_}[w["dtype"]]
                size = np.dtype(dtype).itemsize * count
                value = np.frombuffer(blob, dtype, count, at).copy()
                at += size
            weights[w["name"]] = value.reshape(w["shape"])
    if at != len(blob):
        raise ValueError("weights file size does not match the manifest")
    return weights


def attr(node, key, default=None):
    a = node.get("attr", {}).get(key)
    if a is None:
        return default
    if "list" in a:
        lst = a["list"]
        if "i" in lst:
            return [int(v) for v in lst["i"]]
        if "s" in lst:
            return [base64.b64decode(v).decode() for v in lst["s"]]
        return []
    if "i" in a:
        return int(a["i"])
    if "f" in a:
        return float(a["f"])
    if "b" in a:
        return bool(a["b"])
    if "s" in a:
        return base64.b64decode(a["s"]).decode()
    return default


def strided_slice(x, begin, end, strides, node):
    if attr(node, "ellipsis_mask", 0) or attr(node, "new_axis_mask", 0):
        raise ValueError("StridedSlice masks not supported in %s" % node["name"])
    begin_mask = attr(node, "begin_mask", 0)
    end_mask = attr(node, "end_mask", 0)
    shrink = attr(node, "shrink_axis_mask", 0)
    index = []
    for i in range(len(begin)):
        if shrink & (1 << i):
            index.append(int(begin[i]))
            continue
        b = None if begin_mask & (1 << i) else int(begin[i])
        e = None if end_mask & (1 << i) else int(end[i])
        index.append(slice(b, e, int(strides[i])))
    return np.asarray(x[tuple(index)])


class Converter:
    def __init__(self, model_dir, width, height, ratio):
        with open(os.path.join(model_dir, "rvm.json")) as f:
            graph = json.load(f)
        self.nodes = {n["name"]: n for n in graph["modelTopology"]["node"]}
        self.weights = load_weights(model_dir, graph["weightsManifest"])
        self.signature = graph["signature"]
        self.width, self.height, self.ratio = width, height, ratio
        self.g = Graph("robust_video_matting")
        self.values = {}
        self.state_inputs = {}  # graph input name → Dyn (shape set by its BroadcastTo)

    # -- values -----------------------------------------------------------------------------

    def value(self, ref):
        """The value of an input reference "node", "node:k" (control inputs are never asked)."""
        name, _, port = ref.partition(":")
        port = int(port or 0)
        if name not in self.values:
            self.values[name] = self.evaluate(self.nodes[name])
        v = self.values[name]
        if isinstance(v, tuple):
            return v[port]
        if port:
            raise ValueError("%s has one output" % name)
        return v

    def inputs(self, node):
        return [i for i in node.get("input", []) if not i.startswith("^")]

    def dyn(self, v):
        """An ONNX value name for v (constants become initializers, float as float32)."""
        if isinstance(v, Dyn):
            return v.name
        a = np.asarray(v)
        if a.dtype == np.float64:
            a = a.astype(np.float32)
        return self.g.const(a, "c")

    # -- evaluation ---------------------------------------------------------------------------

    def evaluate(self, node):
        op = node["op"]
        ins = self.inputs(node)
        if op == "Merge":
            live = [self.value(i) for i in ins]
            live = [v for v in live if v is not DEAD]
            if len(live) != 1:
                raise ValueError("Merge %s has %d live inputs" % (node["name"], len(live)))
            return (live[0], 0)
        if op == "Const":
            return self.weights[node["name"]]
        if op == "Placeholder":
            return self.placeholder(node["name"])
        if op == "Maximum":
            clip = self.clip(node)
            if clip is not None:
                return clip
        args = [self.value(i) for i in ins]
        if any(a is DEAD for a in args):
            return (DEAD, DEAD) if op == "Switch" else DEAD
        if op == "Switch":
            data, pred = args
            if isinstance(pred, Dyn):
                raise ValueError("condition %s is not constant" % node["name"])
            return (DEAD, data) if bool(np.asarray(pred)) else (data, DEAD)
        if op in ("Identity", "NoOp"):
            return args[0] if args else None
        if op == "Shape":
            if not isinstance(args[0], Dyn) or args[0].shape is None:
                raise ValueError("shape of %s is not static" % node["name"])
            return np.array(args[0].shape, np.int32)
        if all(not isinstance(a, (Dyn, SpaceToBatch, BatchedConv)) for a in args):
            return self.fold(node, [np.asarray(a) for a in args])
        return self.emit(node, args)

    def clip(self, node):
        """Maximum(Minimum(x, hi), lo) with constant scalar bounds as one Clip: one pass over the
        full-resolution outputs instead of two. None when the node is not of that form."""
        inner_ref, low_ref = self.inputs(node)
        inner = self.nodes.get(inner_ref)  # None for "node:k", a later output of a node
        if inner is None or inner["op"] != "Minimum":
            return None
        x_ref, high_ref = self.inputs(inner)
        if any(self.nodes[r.partition(":")[0]]["op"] != "Const" for r in (low_ref, high_ref)):
            return None
        low, high = np.asarray(self.value(low_ref)), np.asarray(self.value(high_ref))
        x = self.value(x_ref)
        if low.shape or high.shape or not isinstance(x, Dyn) or low > high:
            return None
        bounds = [self.dyn(np.float32(low)), self.dyn(np.float32(high))]
        return Dyn(self.g.op("Clip", [x.name] + bounds, node["name"].split("/")[-1]), x.shape)

    def placeholder(self, name):
        if name == "downsample_ratio":
            return np.float32(self.ratio)
        if name == "src":
            return Dyn(self.g.add_input("src", [1, self.height, self.width, 3]), [1, self.height, self.width, 3])
        if name in ("r1i", "r2i", "r3i", "r4i"):
            self.g.reserve(name)
            d = Dyn(name, None)
            self.state_inputs[name] = d
            return d
        raise ValueError("unknown input %s" % name)

    def fold(self, node, a):
        """Constant folding, numpy semantics matching TensorFlow for the ops the graph uses."""
        op = node["op"]
        if op == "Equal":
            return np.equal(a[0], a[1])
        if op == "Squeeze":
            dims = attr(node, "squeeze_dims", [])
            return np.squeeze(a[0], axis=tuple(dims) if dims else None)
        if op == "StridedSlice":
            return strided_slice(*a, node)
        if op == "Pack":
            return np.stack(a, axis=attr(node, "axis", 0))
        if op == "Cast":
            return a[0].astype({"DT_FLOAT": np.float32, "DT_INT32": np.int32}[node["attr"]["DstT"]["type"]])
        if op == "Mul":
            return np.multiply(a[0], a[1])
        if op in ("Add", "AddV2"):
            return np.add(a[0], a[1])
        if op == "Sub":
            return np.subtract(a[0], a[1])
        if op == "FloorMod":
            return np.mod(a[0], a[1])
        if op == "RealDiv":
            return np.divide(a[0], a[1]).astype(a[0].dtype)
        raise ValueError("cannot fold %s (%s)" % (op, node["name"]))

    # -- ONNX emission -------------------------------------------------------------------------

    def nchw(self, x, base):
        return self.g.op("Transpose", [x.name], base + "_nchw", perm=[0, 3, 1, 2])

    def nhwc(self, name, shape, base):
        return Dyn(self.g.op("Transpose", [name], base, perm=[0, 2, 3, 1]), shape)

    def conv(self, node, x, w, bias, depthwise):
        """Conv2D / DepthwiseConv2dNative (TF layouts HWIO / HWCM) with optional fused ops."""
        base = node["name"].split("/")[-2] if "/" in node["name"] else node["name"]
        strides = attr(node, "strides", [1, 1, 1, 1])[1:3]
        dil = attr(node, "dilations", [1, 1, 1, 1])[1:3]
        kh, kw = w.shape[0], w.shape[1]
        batched = isinstance(x, SpaceToBatch)
        if batched:
            # SpaceToBatch + VALID convolution + BatchToSpace is one dilated convolution over
            # the SpaceToBatch padding; BatchToSpace's crop is applied afterwards.
            if strides != [1, 1] or dil != [1, 1] or attr(node, "padding") != "VALID":
                raise ValueError("unexpected convolution inside SpaceToBatch: %s" % node["name"])
            dil = [int(d) for d in x.block]
            p = x.paddings
            pads = [int(p[0][0]), int(p[1][0]), int(p[0][1]), int(p[1][1])]
            x = x.value
        elif attr(node, "padding") == "SAME":
            ph = same_pads(x.shape[1], kh, strides[0], dil[0])
            pw = same_pads(x.shape[2], kw, strides[1], dil[1])
            pads = [ph[0], pw[0], ph[1], pw[1]]
        elif attr(node, "padding") == "VALID":
            pads = [0, 0, 0, 0]
        else:
            raise ValueError("padding %s" % attr(node, "padding"))
        cin = x.shape[3]
        if depthwise:
            mult = w.shape[3]
            wt = w.reshape(kh, kw, cin * mult).transpose(2, 0, 1)[:, None, :, :]
            group = cin
        else:
            wt = w.transpose(3, 2, 0, 1)
            group = 1
        cout = wt.shape[0]
        inputs = [self.nchw(x, base), self.g.const(np.ascontiguousarray(wt, np.float32), base + "_w")]
        if bias is not None:
            inputs.append(self.g.const(np.asarray(bias, np.float32), base + "_b"))
        y = self.g.op("Conv", inputs, base, strides=strides, dilations=dil, pads=pads, group=group)
        for fused in attr(node, "fused_ops", [])[1:]:
            if fused == "Relu":
                y = self.g.op("Relu", [y], base + "_relu")
            elif fused == "Relu6":
                y = self.g.op("Clip", [y, self.dyn(np.float32(0)), self.dyn(np.float32(6))], base + "_relu6")
            else:
                raise ValueError("fused op %s" % fused)
        oh = (x.shape[1] + pads[0] + pads[2] - ((kh - 1) * dil[0] + 1)) // strides[0] + 1
        ow = (x.shape[2] + pads[1] + pads[3] - ((kw - 1) * dil[1] + 1)) // strides[1] + 1
        out = self.nhwc(y, [1, oh, ow, cout], base + "_nhwc")
        return BatchedConv(out) if batched else out

    def emit(self, node, a):
        g, op, name = self.g, node["op"], node["name"]
        base = name.split("/")[-1]
        if op in ("_FusedConv2D", "FusedDepthwiseConv2dNative"):
            fused = attr(node, "fused_ops", [])
            if not fused or fused[0] != "BiasAdd" or attr(node, "num_args", 1) != 1:
                raise ValueError("unexpected fusion in %s: %s" % (name, fused))
            return self.conv(node, a[0], a[1], a[2], op == "FusedDepthwiseConv2dNative")
        if op in ("Conv2D", "DepthwiseConv2dNative"):
            return self.conv(node, a[0], a[1], None, op == "DepthwiseConv2dNative")
        if op == "SpaceToBatchND":
            return SpaceToBatch(a[0], np.asarray(a[1]), np.asarray(a[2]))
        if op == "BatchToSpaceND":
            conv, crops = a[0], np.asarray(a[2])
            if not isinstance(conv, BatchedConv):
                raise ValueError("BatchToSpaceND without its convolution: %s" % name)
            x = conv.value
            if not crops.any():
                return x
            shape = list(x.shape)
            starts = np.array([0, crops[0][0], crops[1][0], 0], np.int64)
            ends = np.array([1, shape[1] - crops[0][1], shape[2] - crops[1][1], shape[3]], np.int64)
            y = g.op("Slice", [x.name, self.dyn(starts), self.dyn(ends)], base)
            return Dyn(y, [1, int(ends[1] - starts[1]), int(ends[2] - starts[2]), shape[3]])
        x = a[0]
        if op in ("Add", "AddV2", "Sub", "Mul", "RealDiv", "Minimum", "Maximum"):
            onnx_op = ELEMENTWISE[op]
            shape = list(np.broadcast_shapes(*[v.shape if isinstance(v, Dyn) else np.shape(v) for v in a]))
            return Dyn(g.op(onnx_op, [self.dyn(v) for v in a], base), shape)
        if op == "Square":
            return Dyn(g.op("Mul", [x.name, x.name], base), x.shape)
        if op in ("Relu", "Sigmoid", "Tanh"):
            return Dyn(g.op(op, [x.name], base), x.shape)
        if op == "Relu6":
            return Dyn(g.op("Clip", [x.name, self.dyn(np.float32(0)), self.dyn(np.float32(6))], base), x.shape)
        if op == "Mean":
            axes = [int(v) % 4 for v in np.asarray(a[1]).reshape(-1)]
            keep = attr(node, "keep_dims", False)
            if keep:
                shape = [1 if i in axes else d for i, d in enumerate(x.shape)]
            else:
                shape = [d for i, d in enumerate(x.shape) if i not in axes]
            return Dyn(g.op("ReduceMean", [x.name], base, axes=axes, keepdims=int(keep)), shape)
        if op == "ConcatV2":
            axis = int(np.asarray(a[-1])) % 4
            parts = a[:-1]
            shape = list(parts[0].shape)
            shape[axis] = sum(p.shape[axis] for p in parts)
            return Dyn(g.op("Concat", [self.dyn(p) for p in parts], base, axis=axis), shape)
        if op in ("Split", "SplitV"):
            if op == "Split":
                axis, x = int(np.asarray(a[0])) % 4, a[1]
                n = attr(node, "num_split")
                sizes = [x.shape[axis] // n] * n
            else:
                sizes, axis = [int(s) for s in np.asarray(a[1])], int(np.asarray(a[2])) % 4
                if -1 in sizes:
                    sizes[sizes.index(-1)] = x.shape[axis] - (sum(sizes) + 1)
            outs = g.op("Split", [x.name, self.dyn(np.array(sizes, np.int64))], base, outputs=len(sizes), axis=axis)
            shapes = []
            for s in sizes:
                shape = list(x.shape)
                shape[axis] = s
                shapes.append(shape)
            return tuple(Dyn(o, s) for o, s in zip(outs, shapes))
        if op == "ResizeBilinear":
            size = [int(v) for v in np.asarray(a[1])]
            if attr(node, "align_corners", False):
                mode = "align_corners"
            elif attr(node, "half_pixel_centers", False):
                mode = "half_pixel"
            else:
                mode = "asymmetric"
            shape = [x.shape[0], size[0], size[1], x.shape[3]]
            # Resized in place in NHWC: the runtime interpolates the two inner spatial axes and
            # leaves N and C (scale 1) untouched, sparing two full-frame transposes.
            y = g.op(
                "Resize",
                [x.name, "", "", self.dyn(np.array(shape, np.int64))],
                base,
                mode="linear",
                coordinate_transformation_mode=mode,
            )
            return Dyn(y, shape)
        if op == "AvgPool":
            k = attr(node, "ksize")[1:3]
            s = attr(node, "strides")[1:3]
            if attr(node, "padding") == "SAME":
                ph, pw = same_pads(x.shape[1], k[0], s[0]), same_pads(x.shape[2], k[1], s[1])
                pads = [ph[0], pw[0], ph[1], pw[1]]
            else:
                pads = [0, 0, 0, 0]
            oh = (x.shape[1] + pads[0] + pads[2] - k[0]) // s[0] + 1
            ow = (x.shape[2] + pads[1] + pads[3] - k[1]) // s[1] + 1
            # TensorFlow averages only the pixels inside the image (count_include_pad = 0).
            y = g.op("AveragePool", [self.nchw(x, base)], base, kernel_shape=k, strides=s, pads=pads)
            return self.nhwc(y, [x.shape[0], oh, ow, x.shape[3]], base + "_nhwc")
        if op == "Pad":
            p = np.asarray(a[1]).astype(np.int64)
            shape = [d + int(p[i][0] + p[i][1]) for i, d in enumerate(x.shape)]
            return Dyn(g.op("Pad", [x.name, self.dyn(np.concatenate([p[:, 0], p[:, 1]]))], base), shape)
        if op == "Slice":
            begin, size = np.asarray(a[1]).astype(np.int64), np.asarray(a[2]).astype(np.int64)
            end = np.array([x.shape[i] if s == -1 else b + s for i, (b, s) in enumerate(zip(begin, size))], np.int64)
            y = g.op("Slice", [x.name, self.dyn(begin), self.dyn(end)], base)
            return Dyn(y, [int(e - b) for b, e in zip(begin, end)])
        if op == "BroadcastTo":
            shape = [int(v) for v in np.asarray(a[1])]
            if x.shape is None:
                # A recurrent state input: the network receives it at the full shape (zeros
                # on the first frame), which makes the broadcast an identity.
                x.shape = shape
                return x
            if x.shape == shape:
                return x
            return Dyn(g.op("Expand", [x.name, self.dyn(np.array(shape, np.int64))], base), shape)
        raise ValueError("unsupported operation %s (%s)" % (op, name))

    # -- whole graph ----------------------------------------------------------------------------

    def convert(self):
        sys.setrecursionlimit(20000)
        outputs = {}
        for key, out in self.signature["outputs"].items():
            outputs[key] = out["name"].split(":")[0]
        self.g.reserve(*outputs.keys())
        results = {key: self.value(node) for key, node in outputs.items()}
        for key in ("r1i", "r2i", "r3i", "r4i"):
            d = self.state_inputs.get(key)
            if d is None or d.shape is None:
                raise ValueError("state input %s has no shape" % key)
            self.g.add_input(key, d.shape)
        for key in ("pha", "fgr", "r1o", "r2o", "r3o", "r4o"):
            v = results[key]
            self.g.add_output(v.name, key, v.shape)
        doc = "Robust Video Matting (MobileNetV3; weights GPL-3.0), %dx%d, downsample ratio %g" % (
            self.width,
            self.height,
            self.ratio,
        )
        shapes = {k: self.state_inputs[k].shape for k in ("r1i", "r2i", "r3i", "r4i")}
        shapes.update({k: results[k].shape for k in ("pha", "fgr")})
        return self.g.model(doc), shapes


PIXEL_FORMATS = {"BGRA": 1111970369, "L008": 1278226488}


def image_feature(name, width, height, pixel_format, shape, channel_order, scale, bias):
    """An image feature and how its pixels map to the tensor: tensor = pixel * scale + bias
    (inputs), pixel = tensor * scale + bias, rounded and clamped (outputs)."""
    return {
        "name": name,
        "kind": "image",
        "optional": False,
        "image": {
            "width": width,
            "height": height,
            "pixelFormat": pixel_format,
            "pixelFormatCode": PIXEL_FORMATS[pixel_format],
            "tensor": {
                "elementType": "float32",
                "layout": "NHWC",
                "shape": shape,
                "channelOrder": channel_order,
                "scale": scale,
                "bias": bias,
            },
        },
    }


def array_feature(name, shape, optional=False):
    feature = {
        "name": name,
        "kind": "multiArray",
        "optional": optional,
        "multiArray": {"shape": shape, "elementType": "float32"},
    }
    if optional:
        # What the network receives for an absent state: the state of a still scene.
        feature["whenAbsent"] = {"fill": "zeros", "shape": shape}
    return feature


def description(width, height, ratio, shapes):
    state_in = [array_feature(r + "i", shapes[r + "i"], optional=True) for r in ("r1", "r2", "r3", "r4")]
    state_out = [array_feature(r + "o", shapes[r + "i"]) for r in ("r1", "r2", "r3", "r4")]
    return {
        "format": "mattora-compiled-model",
        "formatVersion": 1,
        "network": "model.onnx",
        "metadata": {
            "name": "my_model_1920x1080_V1",
            "shortDescription": "Robust Video Matting (MobileNetV3), recurrent human matting",
            "license": "GPL-3.0 (weights)",
            "downsampleRatio": ratio,
        },
        "inputs": [
            image_feature("src", width, height, "BGRA", [1, height, width, 3], "RGB", 1.0 / 255.0, [0.0] * 3),
        ]
        + state_in,
        "outputs": [
            image_feature("pha", width, height, "L008", [1, height, width, 1], "Gray", 255.0, [0.0]),
            array_feature("fgr", [1, height, width, 3]),
        ]
        + state_out,
        # Network inputs that are no feature; the downsample ratio is folded into the graph.
        "constants": [],
    }


def write_folder(folder, model, desc):
    """Replaces `folder` whole, so that readers never see a half-written model."""
    tmp = folder + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    save(model, os.path.join(tmp, "model.onnx"))
    with open(os.path.join(tmp, "description.json"), "w") as f:
        json.dump(desc, f, indent=2)
        f.write("\n")
    shutil.rmtree(folder, ignore_errors=True)
    os.replace(tmp, folder)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model_dir")
    parser.add_argument("out")
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    parser.add_argument("--downsample-ratio", type=float, default=0.25)
    args = parser.parse_args(argv[1:])
    model, shapes = Converter(args.model_dir, args.width, args.height, args.downsample_ratio).convert()
    write_folder(args.out.rstrip("/"), model, description(args.width, args.height, args.downsample_ratio, shapes))
    print(json.dumps(shapes))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
