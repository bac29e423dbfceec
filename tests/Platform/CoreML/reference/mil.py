"""Writes small ML Programs (model.mil text) for the reference cases."""

import numpy as np

NP_TYPES = {"fp32": np.float32, "fp16": np.float16, "int32": np.int32, "bool": np.bool_}


def _number(v, dtype):
    if dtype in ("fp32", "fp16"):
        return float(np.float64(v)).hex()
    if dtype == "bool":
        return "true" if v else "false"
    return str(int(v))


def shape_text(shape):
    return "[" + ", ".join(str(int(d)) for d in shape) + "]"


def tensor(arr, dtype):
    """A tensor literal, e.g. tensor<fp32, [2]>([0x1p+0, 0x0p+0])."""
    arr = np.asarray(arr).astype(NP_TYPES[dtype])
    body = ", ".join(_number(v, dtype) for v in arr.ravel())
    return f"tensor<{dtype}, {shape_text(arr.shape)}>([{body}])"


def scalar(v, dtype):
    if dtype == "string":
        return f'string("{v}")'
    return f"{dtype}({_number(v, dtype)})"


def ints(values):
    return tensor(np.asarray(values, dtype=np.int32), "int32")


def dtype_of(arr):
    arr = np.asarray(arr)
    for name, t in NP_TYPES.items():
        if arr.dtype == t:
            return name
    raise ValueError(arr.dtype)


class Program:
    def __init__(self, opset="ios18"):
        self.opset = opset
        self.inputs = []
        self.body = []
        self.feeds = {}

    def input(self, name, arr):
        arr = np.asarray(arr)
        self.inputs.append(f"tensor<{dtype_of(arr)}, {shape_text(arr.shape)}> {name}")
        self.feeds[name] = arr
        return name

    def const(self, name, arr):
        arr = np.asarray(arr)
        dt = dtype_of(arr)
        self.body.append(
            f'tensor<{dt}, {shape_text(arr.shape)}> {name} = const()[name = string("{name}"), val = {tensor(arr, dt)}];')
        return name

    def op(self, optype, args, outputs):
        """outputs: list of (name, array) giving each output's declared type."""
        arg_text = ", ".join(f"{k} = {v}" for k, v in sorted(args.items()))
        decls = [f"tensor<{dtype_of(a)}, {shape_text(np.asarray(a).shape)}> {n}" for n, a in outputs]
        out = decls[0] if len(decls) == 1 else "(" + ", ".join(decls) + ")"
        self.body.append(f'{out} = {optype}({arg_text})[name = string("{outputs[0][0]}")];')
        return outputs[0][0] if len(outputs) == 1 else [n for n, _ in outputs]

    def text(self, outputs):
        lines = ["program(1.3)", "{", f"    func main<{self.opset}>({', '.join(self.inputs)}) {{"]
        lines += ["            " + b for b in self.body]
        lines += [f"        }} -> ({', '.join(outputs)});", "}", ""]
        return "\n".join(lines)


def encode(arr):
    arr = np.asarray(arr)
    out = []
    for v in arr.astype(np.float64).ravel() if arr.dtype != np.bool_ else arr.astype(np.float64).ravel():
        if np.isnan(v):
            out.append("nan")
        elif np.isinf(v):
            out.append("inf" if v > 0 else "-inf")
        else:
            out.append(float(v))
    return {"dtype": dtype_of(arr), "shape": [int(d) for d in arr.shape], "data": out}


def case(name, program, outputs, rtol=1e-5, atol=1e-5):
    """outputs: dict name -> expected array."""
    return {
        "name": name,
        "program": program.text(list(outputs.keys())),
        "inputs": [dict(name=k, **encode(v)) for k, v in program.feeds.items()],
        "outputs": [dict(name=k, **encode(v)) for k, v in outputs.items()],
        "rtol": rtol,
        "atol": atol,
    }
