#!/usr/bin/python3
"""Writes the reference fixtures of the CoreML executor tests (run with Debian's python3 and numpy):

    /usr/bin/python3 tests/Platform/CoreML/reference/make_references.py

Each case is a small ML Program, its inputs and the outputs numpy computes for it from the operations'
documented semantics (nn.py). The tests run the programs and compare; they need no numpy.
"""

import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mil  # noqa: E402
import nn  # noqa: E402
from mil import Program, case, ints, scalar  # noqa: E402

rng = np.random.default_rng(20260613)
HERE = os.path.dirname(os.path.abspath(__file__))


def rand(*shape, scale=1.0, dtype=np.float32):
    return (rng.uniform(-scale, scale, size=shape)).astype(dtype)


def conv_case(name, x, w, b=None, strides=None, pad_type="valid", pad=None, dilations=None, groups=1,
              transpose=False, output_shape=None, half=False):
    dt = np.float16 if half else np.float32
    x, w = x.astype(dt), w.astype(dt)
    b = None if b is None else b.astype(dt)
    S = x.ndim - 2
    p = Program()
    xi = p.input("x", x)
    args = {"x": xi, "weight": p.const("w", w), "pad_type": scalar(pad_type, "string"),
            "groups": scalar(groups, "int32")}
    if b is not None:
        args["bias"] = p.const("b", b)
    if strides is not None:
        args["strides"] = ints(strides)
    if dilations is not None:
        args["dilations"] = ints(dilations)
    if pad is not None:
        args["pad"] = ints(pad)
    if transpose:
        if output_shape is not None:
            args["output_shape"] = ints(output_shape)
        y = nn.conv_transpose(x, w, b, strides, pad_type, pad, dilations, groups,
                              None if output_shape is None else output_shape[-S:])
    else:
        y = nn.conv(x, w, b, strides, pad_type, pad, dilations, groups)
    y = y.astype(dt)
    p.op("conv_transpose" if transpose else "conv", args, [("y", y)])
    return case(name, p, {"y": y}, rtol=1e-2 if half else 1e-5, atol=1e-2 if half else 1e-5)


def convolution_cases():
    c = []
    c.append(conv_case("conv1d custom pad with bias", rand(1, 2, 8), rand(4, 2, 3), rand(4), pad_type="custom", pad=[1, 1]))
    c.append(conv_case("conv1d stride 2 dilation 2 same", rand(1, 3, 11), rand(5, 3, 3), rand(5), strides=[2], dilations=[2], pad_type="same"))
    c.append(conv_case("conv1d stride 3 same_lower (odd total)", rand(1, 2, 10), rand(3, 2, 4), None, strides=[3], pad_type="same_lower"))
    c.append(conv_case("conv1d groups 2 valid batch 2", rand(2, 4, 9), rand(6, 2, 3), rand(6), groups=2))
    c.append(conv_case("conv1d depthwise multiplier 2 same", rand(1, 3, 12), rand(6, 1, 5), rand(6), pad_type="same", groups=3))
    c.append(conv_case("conv1d depthwise stride 2 dilation 2 custom", rand(2, 4, 15), rand(4, 1, 3), rand(4), strides=[2], dilations=[2], pad_type="custom", pad=[2, 1], groups=4))
    c.append(conv_case("conv1d pointwise", rand(1, 5, 7), rand(3, 5, 1), rand(3)))
    c.append(conv_case("conv2d stride 2 asymmetric custom pad dilation", rand(1, 2, 7, 9), rand(3, 2, 3, 2), rand(3), strides=[2, 1], dilations=[2, 1], pad_type="custom", pad=[1, 0, 0, 2]))
    c.append(conv_case("conv2d one input channel stride 2", rand(1, 1, 9, 8), rand(4, 1, 3, 3), rand(4), strides=[2, 2], pad_type="custom", pad=[1, 1, 1, 1]))
    c.append(conv_case("conv2d depthwise 3x3 stride 2", rand(1, 4, 9, 7), rand(4, 1, 3, 3), rand(4), strides=[2, 2], pad_type="custom", pad=[1, 1, 1, 1], groups=4))
    c.append(conv_case("conv2d pointwise batch 2", rand(2, 3, 4, 5), rand(4, 3, 1, 1), None))
    c.append(conv_case("conv2d same groups 2", rand(1, 4, 6, 5), rand(4, 2, 3, 3), rand(4), pad_type="same", groups=2))
    c.append(conv_case("conv3d valid", rand(1, 2, 4, 5, 4), rand(2, 2, 2, 3, 2), rand(2)))
    c.append(conv_case("conv1d fp16", rand(1, 3, 10), rand(4, 3, 3), rand(4), pad_type="same", half=True))
    c.append(conv_case("conv_transpose1d stride 2 custom", rand(1, 3, 5), rand(3, 2, 4), rand(2), strides=[2], pad_type="custom", pad=[1, 1], transpose=True))
    c.append(conv_case("conv_transpose1d valid dilation 2 groups 2", rand(1, 4, 4), rand(4, 3, 3), rand(6), dilations=[2], groups=2, transpose=True))
    c.append(conv_case("conv_transpose1d kernel shorter than stride", rand(2, 2, 4), rand(2, 3, 2), None, strides=[3], transpose=True))
    c.append(conv_case("conv_transpose2d stride 2 same", rand(1, 2, 3, 4), rand(2, 3, 3, 3), rand(3), strides=[2, 2], pad_type="same", transpose=True))
    c.append(conv_case("conv_transpose2d output_shape", rand(1, 2, 3, 3), rand(2, 2, 3, 3), rand(2), strides=[2, 2], pad_type="custom", pad=[1, 1, 1, 1], output_shape=[1, 2, 6, 6], transpose=True))
    c.append(conv_case("conv_transpose1d fp16", rand(1, 2, 6), rand(2, 2, 3), rand(2), strides=[2], pad_type="custom", pad=[1, 0], transpose=True, half=True))
    return c


def lstm_case(name, S, B, I, H, direction="forward", output_sequence=True, peephole=False, clip=None, recurrent="sigmoid",
              cell="tanh", activation="tanh", half=False, initial=True, bias=True):
    dt = np.float16 if half else np.float32
    D = 2 if direction == "bidirectional" else 1
    x = rand(S, B, I, dtype=dt)
    h0 = rand(B, D * H, dtype=dt) if initial else np.zeros((B, D * H), dtype=dt)
    c0 = rand(B, D * H, dtype=dt) if initial else np.zeros((B, D * H), dtype=dt)
    params = []
    for _ in range(D):
        params.append((rand(4 * H, I, scale=0.5, dtype=dt), rand(4 * H, H, scale=0.5, dtype=dt),
                       rand(4 * H, scale=0.5, dtype=dt) if bias else None, rand(3 * H, scale=0.5, dtype=dt) if peephole else None))
    y, hn, cn = nn.lstm(x, h0, c0, *params[0], back=params[1] if D == 2 else None, direction=direction,
                        output_sequence=output_sequence, recurrent=recurrent, cell=cell, activation=activation, clip=clip)
    p = Program()
    args = {"x": p.input("x", x), "weight_ih": p.const("wih", params[0][0]), "weight_hh": p.const("whh", params[0][1]),
            "direction": scalar(direction, "string"), "output_sequence": scalar(output_sequence, "bool"),
            "recurrent_activation": scalar(recurrent, "string"), "cell_activation": scalar(cell, "string"),
            "activation": scalar(activation, "string")}
    if initial:
        args["initial_h"] = p.input("h0", h0)
        args["initial_c"] = p.input("c0", c0)
    if bias:
        args["bias"] = p.const("b", params[0][2])
    if peephole:
        args["peephole"] = p.const("peep", params[0][3])
    if D == 2:
        args["weight_ih_back"] = p.const("wih_back", params[1][0])
        args["weight_hh_back"] = p.const("whh_back", params[1][1])
        if bias:
            args["bias_back"] = p.const("b_back", params[1][2])
        if peephole:
            args["peephole_back"] = p.const("peep_back", params[1][3])
    if clip is not None:
        args["clip"] = scalar(clip, "fp32")
    y, hn, cn = y.astype(dt), hn.astype(dt), cn.astype(dt)
    p.op("lstm", args, [("y", y), ("h", hn), ("c", cn)])
    tol = 2e-2 if half else 2e-5
    return case(name, p, {"y": y, "h": hn, "c": cn}, rtol=tol, atol=tol)


def gru_case(name, S, B, I, H, direction="forward", output_sequence=True, reset_after=False, input_bias=False, kind="gru",
             activation="tanh", half=False):
    dt = np.float16 if half else np.float32
    G = 3 if kind == "gru" else 1
    x = rand(S, B, I, dtype=dt)
    h0 = rand(B, H, dtype=dt)
    wih, whh, b = rand(G * H, I, scale=0.5, dtype=dt), rand(G * H, H, scale=0.5, dtype=dt), rand(G * H, scale=0.5, dtype=dt)
    ib = rand(3 * H, scale=0.5, dtype=dt) if input_bias else None
    p = Program()
    args = {"x": p.input("x", x), "initial_h": p.input("h0", h0), "weight_ih": p.const("wih", wih), "weight_hh": p.const("whh", whh),
            "bias": p.const("b", b), "direction": scalar(direction, "string"), "output_sequence": scalar(output_sequence, "bool"),
            "activation": scalar(activation, "string")}
    if kind == "gru":
        y, hn = nn.gru(x, h0, wih, whh, b, direction, output_sequence, activation=activation, reset_after=reset_after, input_bias=ib)
        args["reset_after"] = scalar(reset_after, "bool")
        if input_bias:
            args["input_bias"] = p.const("ib", ib)
    else:
        y, hn = nn.rnn(x, h0, wih, whh, b, direction, output_sequence, activation)
    y, hn = y.astype(dt), hn.astype(dt)
    p.op(kind, args, [("y", y), ("h", hn)])
    tol = 2e-2 if half else 2e-5
    return case(name, p, {"y": y, "h": hn}, rtol=tol, atol=tol)


def recurrent_cases():
    c = []
    c.append(lstm_case("lstm forward sequence", 3, 2, 3, 4))
    c.append(lstm_case("lstm reverse sequence", 4, 1, 3, 5, direction="reverse"))
    c.append(lstm_case("lstm reverse last step only", 4, 2, 2, 3, direction="reverse", output_sequence=False))
    c.append(lstm_case("lstm bidirectional last step", 3, 2, 3, 4, direction="bidirectional", output_sequence=False))
    c.append(lstm_case("lstm bidirectional sequence", 5, 1, 2, 3, direction="bidirectional"))
    c.append(lstm_case("lstm peephole and clip", 4, 2, 3, 4, peephole=True, clip=0.5))
    c.append(lstm_case("lstm other activations", 3, 1, 2, 3, recurrent="hard_sigmoid", cell="relu", activation="linear"))
    c.append(lstm_case("lstm many rows per step", 4, 10, 5, 6))
    c.append(lstm_case("lstm no initial state or bias", 2, 1, 3, 3, initial=False, bias=False))
    c.append(lstm_case("lstm single step width not a multiple of 16", 1, 1, 19, 21))
    c.append(lstm_case("lstm fp16", 3, 2, 4, 5, half=True))
    c.append(gru_case("gru forward sequence", 4, 2, 3, 4))
    c.append(gru_case("gru reverse reset after with input bias", 3, 1, 2, 5, direction="reverse", reset_after=True, input_bias=True))
    c.append(gru_case("gru last step many rows", 3, 9, 3, 4, output_sequence=False))
    c.append(gru_case("gru fp16", 3, 1, 3, 4, half=True))
    c.append(gru_case("rnn forward relu", 3, 2, 3, 4, kind="rnn", activation="relu"))
    c.append(gru_case("rnn reverse", 3, 1, 2, 3, kind="rnn", direction="reverse"))
    return c


def sdpa_case(name, q, k, v, mask=None, half=False):
    dt = np.float16 if half else np.float32
    q, k, v = q.astype(dt), k.astype(dt), v.astype(dt)
    if mask is not None and mask.dtype != np.bool_:
        mask = mask.astype(dt)
    y = nn.sdpa(q, k, v, mask).astype(dt)
    p = Program()
    args = {"query": p.input("q", q), "key": p.input("k", k), "value": p.input("v", v)}
    if mask is not None:
        args["attn_mask"] = p.input("mask", mask)
    p.op("scaled_dot_product_attention", args, [("y", y)])
    tol = 1e-2 if half else 1e-5
    return case(name, p, {"y": y}, rtol=tol, atol=tol)


def attention_cases():
    c = []
    c.append(sdpa_case("sdpa rank 3", rand(2, 3, 4), rand(2, 5, 4), rand(2, 5, 6)))
    mask = rng.uniform(size=(3, 5)) > 0.3
    mask[:, 0] = True
    c.append(sdpa_case("sdpa bool mask broadcast", rand(1, 2, 3, 4), rand(1, 2, 5, 4), rand(1, 2, 5, 3), mask))
    c.append(sdpa_case("sdpa float mask", rand(2, 2, 4, 8), rand(2, 2, 6, 8), rand(2, 2, 6, 8), rand(1, 1, 4, 6, scale=2.0)))
    full = np.ones((1, 3, 4), dtype=np.bool_)
    full[0, 1, :] = False
    c.append(sdpa_case("sdpa fully masked row is NaN", rand(1, 3, 4), rand(1, 4, 4), rand(1, 4, 2), full))
    c.append(sdpa_case("sdpa key and value broadcast over heads", rand(2, 3, 2, 4), rand(2, 1, 3, 4), rand(1, 1, 3, 5)))
    c.append(sdpa_case("sdpa long rows", rand(1, 40, 8), rand(1, 300, 8), rand(1, 300, 4)))
    c.append(sdpa_case("sdpa fp16", rand(1, 2, 3, 4), rand(1, 2, 5, 4), rand(1, 2, 5, 4), rand(1, 1, 3, 5), half=True))
    return c


def write(name, cases):
    path = os.path.join(HERE, name)
    with open(path, "w") as f:
        json.dump({"generator": "make_references.py", "cases": cases}, f, indent=None, separators=(",", ":"))
        f.write("\n")
    print(f"{path}: {len(cases)} cases")


if __name__ == "__main__":
    import networks  # noqa: E402
    write("convolution.json", convolution_cases())
    write("recurrent.json", recurrent_cases())
    write("attention.json", attention_cases())
    write("networks.json", networks.cases(rng))
