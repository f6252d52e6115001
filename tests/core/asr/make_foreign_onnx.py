"""Writes a valid ONNX network of no model family the engine knows.

One Identity node and no metadata: the engine loads it without complaint and
then finds none of the metadata a NeMo transducer encoder carries.
Usage: /usr/bin/python3 make_foreign_onnx.py OUTPUT
"""
import sys

from onnx import TensorProto, checker, helper, save


def main():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "foreign", [x], [y])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    checker.check_model(model)
    save(model, sys.argv[1])


if __name__ == "__main__":
    main()
