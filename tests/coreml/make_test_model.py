#!/usr/bin/python3
"""Writes a small compiled model folder with the matting model's interface, for tests.

Features: image "src" in, optional multi-arrays "r1i".."r4i" in; image "pha" and multi-arrays
"r1o".."r4o" out, plus an undeclared network output "fgr". A constant "downsample_ratio" is fed
by the description. Every output follows a closed form, so tests can check values exactly:

  red  = the source's red channel in 0..1 (undoing the description's scale and bias)
  pha  = clip(red + ratio * mean(r1i), 0, 1)   ratio = 0.25
  r1o  = r1i + 1          [1, 2, 4, 4] float32, absent: zeros [1, 1, 1, 1] broadcast
  r2o  = 0.5 * r2i + mean(src tensor)          [1, 3, 2, 2] float32
  r3o  = r3i + 2          [1, 4, 1, 1] float32 network, float16 arrays
  r4o  = r4i + 3          [1, 5, 1, 1] float16 network and arrays

Usage: make_test_model.py OUT_DIR [--width W] [--height H] [--layout NCHW|NHWC]
                          [--order RGB|BGR] [--pha-format L008|L00f]
The default (1920x1080, NCHW, RGB, pha L008, scale 1/255, no bias) is the matting model's own
form; NHWC uses scale 2/255 and bias -1 for the source and pha as floats with no scaling.
"""
import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

STATE = {
    "r1": ([1, 2, 4, 4], TensorProto.FLOAT, "float32", [1, 1, 1, 1], 1.0),
    "r2": ([1, 3, 2, 2], TensorProto.FLOAT, "float32", None, None),
    "r3": ([1, 4, 1, 1], TensorProto.FLOAT, "float16", None, 2.0),
    "r4": ([1, 5, 1, 1], TensorProto.FLOAT16, "float16", None, 3.0),
}
RATIO = 0.25


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--width", type=int, default=1920)
    ap.add_argument("--height", type=int, default=1080)
    ap.add_argument("--layout", default="NCHW")
    ap.add_argument("--order", default="RGB")
    ap.add_argument("--pha-format", default="L008")
    a = ap.parse_args()
    w, h, nchw = a.width, a.height, a.layout == "NCHW"
    channel_axis = 1 if nchw else 3
    src_shape = [1, 3, h, w] if nchw else [1, h, w, 3]
    pha_shape = [1, 1, h, w] if nchw else [1, h, w, 1]
    scale, bias = (1 / 255, 0.0) if nchw else (2 / 255, -1.0)
    pha_scale = 1 / 255 if a.pha_format == "L008" else 1.0

    nodes, inits = [], []

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    red_index = 0 if a.order == "RGB" else 2
    red_raw = node("Slice", ["src", const("s0", [red_index], np.int64),
                             const("s1", [red_index + 1], np.int64),
                             const("sa", [channel_axis], np.int64)], "red_raw")
    red = node("Mul", [node("Sub", [red_raw, const("bias", bias)], "red_shift"),
                       const("invscale", 1 / (scale * 255))], "red")
    mean_r1 = node("ReduceMean", ["r1i"], "mean_r1", keepdims=1)
    lifted = node("Add", [red, node("Mul", [mean_r1, "downsample_ratio"], "lift")], "lifted")
    node("Clip", [lifted, const("lo", 0.0), const("hi", 1.0)], "pha")
    node("Identity", ["src"], "fgr")

    node("Add", ["r1i", const("ones1", np.ones(STATE["r1"][0]))], "r1o")
    mean_src = node("ReduceMean", ["src"], "mean_src", keepdims=0)
    node("Add", [node("Mul", ["r2i", const("half", 0.5)], "r2half"),
                 node("Mul", [const("ones2", np.ones(STATE["r2"][0])), mean_src], "r2mean")], "r2o")
    node("Add", ["r3i", const("two", 2.0)], "r3o")
    node("Add", ["r4i", const("three", 3.0, np.float16)], "r4o")

    def info(name, elem, shape):
        return helper.make_tensor_value_info(name, elem, shape)

    inputs = [info("src", TensorProto.FLOAT, src_shape),
              info("downsample_ratio", TensorProto.FLOAT, [1])]
    outputs = [info("pha", TensorProto.FLOAT, pha_shape), info("fgr", TensorProto.FLOAT, src_shape)]
    for key, (shape, elem, _, absent, _) in STATE.items():
        # Free dimensions where an absent input is fed a broadcast zero.
        inputs.append(info(key + "i", elem, ["n", "c", "h", "w"] if absent else shape))
        outputs.append(info(key + "o", elem, shape))
    graph = helper.make_graph(nodes, "tiny_matting", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)

    os.makedirs(a.out, exist_ok=True)
    onnx.save(model, os.path.join(a.out, "model.onnx"))
    def image(name, pixel_format, order, shape, scale, bias):
        return {"name": name, "kind": "image", "optional": False,
                "image": {"width": w, "height": h, "pixelFormat": pixel_format,
                          "tensor": {"elementType": "float32", "layout": a.layout, "shape": shape,
                                     "channelOrder": order, "scale": scale, "bias": bias}}}

    features_in = [image("src", "BGRA", a.order, src_shape, scale, bias)]
    features_out = [image("pha", a.pha_format, "Gray", pha_shape, 1 / pha_scale, 0)]
    for key, (shape, _, array_type, absent, _) in STATE.items():
        f = {"name": key + "i", "kind": "multiArray", "optional": True,
             "multiArray": {"shape": shape, "elementType": array_type}}
        if absent:
            f["whenAbsent"] = {"fill": "zeros", "shape": absent}
        features_in.append(f)
        features_out.append({"name": key + "o", "kind": "multiArray",
                             "multiArray": {"shape": shape, "elementType": array_type}})
    description = {
        "format": "mattora-compiled-model", "formatVersion": 1, "network": "model.onnx",
        "inputs": features_in, "outputs": features_out,
        "constants": [{"name": "downsample_ratio", "elementType": "float32", "shape": [1],
                       "values": [RATIO]}],
        "metadata": {"shortDescription": "synthetic test model"},
    }
    with open(os.path.join(a.out, "description.json"), "w") as f:
        json.dump(description, f, indent=2)


if __name__ == "__main__":
    main()
