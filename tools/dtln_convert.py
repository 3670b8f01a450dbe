#!/usr/bin/python3
"""Turns the two public DTLN ONNX stages into the low-power engine's "dtln.bin".

    dtln_convert.py model_1.onnx model_2.onnx dtln.bin

Stage 1 (magnitude mask) holds two ONNX LSTM nodes and a dense layer; stage 2 (time-domain mask) holds a
1x1 convolution encoder, an instant layer normalisation, two unrolled LSTM cells (Keras layout), a dense
layer and a 1x1 convolution decoder. The file holds 23 float32 arrays, row-major with one row per output
unit; LSTM rows are the gates in the order input, forget, cell candidate, output. Needs numpy and onnx.
"""
import os
import re
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

MAGIC = b"QMDTLN01"
UNITS = 128
EXPECTED_SIZES = [
    131584, 65536, 512, 65536, 65536, 512, 32896, 257, 131072, 256, 1, 256, 256,
    131072, 65536, 512, 65536, 65536, 512, 32768, 256, 131072, 512,
]


class ConversionError(Exception):
    pass


def load(path, op_type, count):
    """The model, its initializers as float32 arrays, and its nodes of one type (exactly `count`)."""
    model = onnx.load(path)
    tensors = {t.name: numpy_helper.to_array(t).astype(np.float32) for t in model.graph.initializer}
    nodes = [n for n in model.graph.node if n.op_type == op_type]
    if len(nodes) != count:
        raise ConversionError(f"{path}: expected {count} {op_type} nodes, found {len(nodes)}")
    return model, tensors, nodes


def find(tensors, pattern, what):
    names = [n for n in tensors if re.fullmatch(pattern, n)]
    if len(names) != 1:
        raise ConversionError(f"expected one tensor for {what} ({pattern}), found {names}")
    return tensors[names[0]]


def onnx_lstm(tensors, node):
    """An ONNX LSTM node: W [1, 4H, in], R [1, 4H, H], B [1, 8H]; gate blocks i, o, f, c."""
    if node.op_type != "LSTM":
        raise ConversionError(f"expected an LSTM node, found {node.op_type}")
    attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
    if attrs.get("hidden_size") != UNITS:
        raise ConversionError(f"LSTM {node.name} has hidden size {attrs.get('hidden_size')}, expected {UNITS}")
    if attrs.get("direction", b"forward") != b"forward":
        raise ConversionError(f"LSTM {node.name} is not a forward LSTM")
    activations = attrs.get("activations", [b"Sigmoid", b"Tanh", b"Tanh"])
    if list(activations) != [b"Sigmoid", b"Tanh", b"Tanh"] or "clip" in attrs or attrs.get("input_forget", 0):
        raise ConversionError(f"LSTM {node.name} uses activations or options the engine does not have")
    w = tensors[node.input[1]][0]
    r = tensors[node.input[2]][0]
    if len(node.input) > 3 and node.input[3]:
        b = tensors[node.input[3]][0]
        bias = b[: 4 * UNITS] + b[4 * UNITS:]
    else:
        bias = np.zeros(4 * UNITS, np.float32)
    if len(node.input) > 7 and node.input[7]:
        raise ConversionError(f"LSTM {node.name} has peephole weights")
    # ONNX blocks i, o, f, c -> i, f, c, o.
    order = [0, 2, 3, 1]

    def regate(m):
        blocks = np.split(m, 4, axis=0)
        return np.concatenate([blocks[k] for k in order], axis=0)

    return [regate(w), regate(r), regate(bias)]


def keras_lstm(tensors, layer):
    """An unrolled Keras LSTM cell: kernel [in, 4H], recurrent kernel [H, 4H], bias [4H]; gates i, f, c, o."""
    kernel = find(tensors, rf".*{layer}/MatMul/ReadVariableOp/resource:0", f"{layer} kernel")
    recurrent = find(tensors, rf".*{layer}/MatMul_1/ReadVariableOp/resource:0", f"{layer} recurrent kernel")
    bias = find(tensors, rf".*{layer}/BiasAdd/ReadVariableOp/resource:0", f"{layer} bias")
    return [kernel.T, recurrent.T, bias]


def stage1_arrays(path):
    model, tensors, lstms = load(path, "LSTM", 2)
    # The graph lists them in data-flow order: the first reads the magnitudes.
    arrays = onnx_lstm(tensors, lstms[0]) + onnx_lstm(tensors, lstms[1])
    dense = [n for n in model.graph.node if n.op_type == "MatMul"]
    if len(dense) != 1:
        raise ConversionError(f"{path}: expected one dense layer, found {len(dense)}")
    kernel = tensors[dense[0].input[1]]
    adds = [n for n in model.graph.node if n.op_type == "Add" and dense[0].output[0] in n.input]
    bias = tensors[[i for i in adds[0].input if i in tensors][0]] if adds else np.zeros(kernel.shape[1], np.float32)
    return arrays + [kernel.T, bias]


def conv1x1(tensors, node):
    """A 1x1 Conv: weight [out, in, 1] and an optional bias."""
    w = tensors[node.input[1]]
    if w.ndim != 3 or w.shape[2] != 1:
        raise ConversionError(f"convolution {node.name} is not 1x1: {w.shape}")
    bias = tensors[node.input[2]] if len(node.input) > 2 and node.input[2] else np.zeros(w.shape[0], np.float32)
    return [w[:, :, 0], bias]


def stage2_arrays(path):
    model, tensors, convs = load(path, "Conv", 2)
    for n in model.graph.node:
        if n.op_type == "Pad" and np.any(tensors[n.input[1]] != 0):
            raise ConversionError(f"{path}: the decoder pads its input")
    # The encoder reads 512 values, the decoder writes 512.
    encoder = next(c for c in convs if tensors[c.input[1]].shape[1] == 512)
    decoder = next(c for c in convs if tensors[c.input[1]].shape[0] == 512)
    layers = sorted({m.group(1) for n in tensors for m in [re.fullmatch(r".*/(lstm_\d+)/MatMul/.*", n)] if m},
                    key=lambda s: int(s.split("_")[1]))
    if len(layers) != 2:
        raise ConversionError(f"{path}: expected two LSTM layers, found {layers}")
    norm = r".*instant_layer_normalization[^/]*/"
    epsilon = find(tensors, norm + r"add/y:0", "normalisation epsilon").reshape(1)
    scale = find(tensors, norm + r"mul/ReadVariableOp/resource:0", "normalisation scale")
    offset = find(tensors, norm + r"add_1/ReadVariableOp/resource:0", "normalisation offset")
    mask_kernel = find(tensors, r".*dense_\d+/Tensordot/Reshape_1:0", "mask kernel")
    mask_bias = find(tensors, r".*dense_\d+/BiasAdd/ReadVariableOp/resource:0", "mask bias")
    return (conv1x1(tensors, encoder) + [epsilon, scale, offset] + keras_lstm(tensors, layers[0])
            + keras_lstm(tensors, layers[1]) + [mask_kernel.T, mask_bias] + conv1x1(tensors, decoder))


def write(path, arrays):
    sizes = [a.size for a in arrays]
    if sizes != EXPECTED_SIZES:
        raise ConversionError(f"array sizes {sizes} differ from the expected {EXPECTED_SIZES}")
    with open(path, "wb") as out:
        out.write(MAGIC)
        out.write(struct.pack("<I", len(arrays)))
        for a in arrays:
            flat = np.ascontiguousarray(a, dtype="<f4").reshape(-1)
            out.write(struct.pack("<I", flat.size))
            out.write(flat.tobytes())


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    try:
        arrays = stage1_arrays(argv[1]) + stage2_arrays(argv[2])
        os.makedirs(os.path.dirname(os.path.abspath(argv[3])), exist_ok=True)
        # Written beside the target and renamed, so that a failed run leaves no half file behind.
        partial = argv[3] + ".partial"
        write(partial, arrays)
        os.replace(partial, argv[3])
    except (ConversionError, OSError, KeyError, StopIteration) as e:
        print(f"dtln_convert: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
