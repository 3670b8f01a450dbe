#!/usr/bin/python3
"""Writes the small ONNX models the wrapper and engine tests load: one good streaming model per hop,
and one model for each way a model can break the wav_in / wav_out / cache_in_N / cache_out_N contract.

usage: make_onnx_fixtures.py OUTPUT_DIR
"""
import os
import sys

from onnx import TensorProto, checker, helper, save

FLOAT, DOUBLE = TensorProto.FLOAT, TensorProto.DOUBLE


def tensor(name, shape, elem=FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def write(out_dir, file_name, inputs, outputs, nodes, initializers=()):
    graph = helper.make_graph(nodes, file_name, inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="qm-tests")
    model.ir_version = 7
    checker.check_model(model)
    save(model, os.path.join(out_dir, file_name + ".onnx"))


def streaming(out_dir, file_name, hop):
    """wav_out = wav_in + 0.5 * previous hop + running sum of all earlier samples.

    Cache 1 (the running sum, [1,1]) comes first among the inputs, cache 0 (the previous hop) second; the
    outputs list cache_out_0, wav_out, cache_out_1."""
    half = helper.make_tensor("half", FLOAT, [], [0.5])
    axes = helper.make_tensor("axes", TensorProto.INT64, [1], [1])
    nodes = [
        helper.make_node("Mul", ["cache_in_0", "half"], ["echo"]),
        helper.make_node("Add", ["wav_in", "echo"], ["mixed"]),
        helper.make_node("Add", ["mixed", "cache_in_1"], ["wav_out"]),
        helper.make_node("Identity", ["wav_in"], ["cache_out_0"]),
        helper.make_node("ReduceSum", ["wav_in", "axes"], ["hop_sum"], keepdims=1),
        helper.make_node("Add", ["cache_in_1", "hop_sum"], ["cache_out_1"]),
    ]
    write(out_dir, file_name,
          [tensor("wav_in", [1, hop]), tensor("cache_in_1", [1, 1]), tensor("cache_in_0", [1, hop])],
          [tensor("cache_out_0", [1, hop]), tensor("wav_out", [1, hop]), tensor("cache_out_1", [1, 1])],
          nodes, [half, axes])


def passthrough(out_dir, file_name, inputs, outputs, pairs, extra_nodes=(), initializers=()):
    """Each (source, target) pair becomes an Identity node."""
    nodes = [helper.make_node("Identity", [s], [t]) for s, t in pairs] + list(extra_nodes)
    write(out_dir, file_name, inputs, outputs, nodes, initializers)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    streaming(out, "good", 256)
    streaming(out, "hop160", 160)

    wav = [tensor("wav_in", [1, 256])]
    wav_out = [tensor("wav_out", [1, 256])]
    cache_in = [tensor("cache_in_0", [1, 8])]
    cache_out = [tensor("cache_out_0", [1, 8])]
    both = [("wav_in", "wav_out"), ("cache_in_0", "cache_out_0")]

    passthrough(out, "open_dimension", [tensor("wav_in", [1, "n"])] + cache_in,
                [tensor("wav_out", [1, "n"])] + cache_out, both)
    # An open dimension after one too large to count is still reported as open.
    passthrough(out, "huge_then_open_dimension", [tensor("wav_in", [1 << 32, "n"])] + cache_in,
                [tensor("wav_out", [1 << 32, "n"])] + cache_out, both)
    passthrough(out, "too_large", [tensor("wav_in", [1 << 16, 1 << 16])] + cache_in,
                [tensor("wav_out", [1 << 16, 1 << 16])] + cache_out, both)
    passthrough(out, "empty_shape", [tensor("wav_in", [])] + cache_in, [tensor("wav_out", [])] + cache_out, both)
    passthrough(out, "double_input", [tensor("wav_in", [1, 256], DOUBLE)] + cache_in, wav_out + cache_out,
                [("cache_in_0", "cache_out_0")], [helper.make_node("Cast", ["wav_in"], ["wav_out"], to=FLOAT)])
    passthrough(out, "double_output", wav + cache_in, [tensor("wav_out", [1, 256], DOUBLE)] + cache_out,
                [("cache_in_0", "cache_out_0")], [helper.make_node("Cast", ["wav_in"], ["wav_out"], to=DOUBLE)])
    passthrough(out, "missing_wav_out", wav + cache_in, [tensor("audio_out", [1, 256])] + cache_out,
                [("wav_in", "audio_out"), ("cache_in_0", "cache_out_0")])
    starts = helper.make_tensor("starts", TensorProto.INT64, [1], [0])
    ends = helper.make_tensor("ends", TensorProto.INT64, [1], [128])
    axis = helper.make_tensor("axis", TensorProto.INT64, [1], [1])
    passthrough(out, "waveform_size_mismatch", wav + cache_in, [tensor("wav_out", [1, 128])] + cache_out,
                [("cache_in_0", "cache_out_0")],
                [helper.make_node("Slice", ["wav_in", "starts", "ends", "axis"], ["wav_out"])], [starts, ends, axis])
    ends4 = helper.make_tensor("ends", TensorProto.INT64, [1], [4])
    passthrough(out, "cache_size_mismatch", wav + cache_in, wav_out + [tensor("cache_out_0", [1, 4])],
                [("wav_in", "wav_out")],
                [helper.make_node("Slice", ["cache_in_0", "starts", "ends", "axis"], ["cache_out_0"])],
                [starts, ends4, axis])
    passthrough(out, "no_caches", wav, wav_out, [("wav_in", "wav_out")])
    passthrough(out, "missing_cache_out", wav + cache_in, wav_out, [("wav_in", "wav_out")],
                [helper.make_node("Identity", ["cache_in_0"], ["unused"])])
    passthrough(out, "missing_cache_in", wav, wav_out + cache_out, [("wav_in", "wav_out")],
                [helper.make_node("Slice", ["wav_in", "starts", "ends", "axis"], ["cache_out_0"])],
                [starts, helper.make_tensor("ends", TensorProto.INT64, [1], [8]), axis])
    passthrough(out, "duplicate_cache_out", wav + cache_in + [tensor("cache_in_1", [1, 8])],
                wav_out + cache_out + [tensor("cache_out_00", [1, 8])],
                both + [("cache_in_1", "cache_out_00")])
    for file_name, name in [("cache_name_bare", "cache_in_"), ("cache_name_letter", "cache_in_x"),
                            ("cache_name_out_of_range", "cache_in_99999999999")]:
        passthrough(out, file_name, wav + [tensor(name, [1, 8])], wav_out + cache_out,
                    [("wav_in", "wav_out"), (name, "cache_out_0")])
    for file_name, name in [("extra_input", "gain"), ("extra_short_input", "cache")]:
        passthrough(out, file_name, wav + cache_in + [tensor(name, [1, 256])], wav_out + cache_out,
                    [("cache_in_0", "cache_out_0")], [helper.make_node("Mul", ["wav_in", name], ["wav_out"])])
    passthrough(out, "extra_output", wav + cache_in, wav_out + cache_out + [tensor("debug", [1, 256])],
                both + [("wav_in", "debug")])


if __name__ == "__main__":
    main()
