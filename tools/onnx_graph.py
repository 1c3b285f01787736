"""Small ONNX graph builder shared by the model converters (Debian python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


class Graph:
    """Collects nodes and initializers; every value gets a unique name."""

    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.initializers = []
        self.inputs = []
        self.outputs = []
        self._used = set()
        self._reserved = set()

    def reserve(self, *names):
        """Keeps graph input/output names free for add_input/add_output."""
        self._reserved.update(names)

    def unique(self, base):
        base = base.replace(":", "_") or "v"
        name, k = base, 1
        while name in self._used or name in self._reserved:
            k += 1
            name = "%s_%d" % (base, k)
        self._used.add(name)
        return name

    def const(self, array, base="const"):
        name = self.unique(base)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def op(self, op_type, inputs, base=None, outputs=1, **attrs):
        """Adds one node; returns its output name (or a list when outputs > 1)."""
        names = [self.unique((base or op_type) + ("" if outputs == 1 else "_%d" % i)) for i in range(outputs)]
        self.nodes.append(helper.make_node(op_type, list(inputs), names, name=self.unique("n_" + names[0]), **attrs))
        return names[0] if outputs == 1 else names

    def add_input(self, name, shape, elem=TensorProto.FLOAT):
        self._used.add(name)
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def add_output(self, value, name, shape, elem=TensorProto.FLOAT):
        """Exposes `value` under the graph output `name` (an Identity keeps names independent)."""
        self._used.add(name)
        self.nodes.append(helper.make_node("Identity", [value], [name], name=self.unique("n_out_" + name)))
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))

    def model(self, doc):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(
            graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="mattora-tools", doc_string=doc
        )
        model.ir_version = 8
        onnx.checker.check_model(model)
        return model


def same_pads(size, kernel, stride, dilation=1):
    """TensorFlow 'SAME' padding for one axis: (before, after), the odd pixel after."""
    effective = (kernel - 1) * dilation + 1
    out = -(-size // stride)
    total = max((out - 1) * stride + effective - size, 0)
    return total // 2, total - total // 2


def save(model, path):
    """Writes atomically, so that an interrupted run never leaves a half-written model."""
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)
