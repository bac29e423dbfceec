#!/usr/bin/python3
"""Writes ops_reference.json: operation cases with reference outputs computed by NumPy.

Each case is a small program body (model.mil statements over named inputs), the inputs, and the
outputs NumPy computes for them, independently of the executor. The CoreML operation tests run every
case through the executor and compare. Run from anywhere with Debian's python3 (it needs numpy and
scipy); the output goes next to this script:

    /usr/bin/python3 tests/Platform/CoreML/reference/make_op_references.py
"""

import json
import math
import os

import numpy as np
from scipy.special import erf

rng = np.random.default_rng(20240611)
cases = []


def dtype_name(a):
    return {np.float32: "fp32", np.float16: "fp16", np.int32: "int32", np.int8: "int8", np.bool_: "bool"}[a.dtype.type]


def t(a, dtype=None):
    """The MIL type of an array (or of a shape tuple with an explicit dtype)."""
    if isinstance(a, tuple):
        shape = a
    else:
        shape = a.shape
        dtype = dtype or dtype_name(a)
    return "tensor<%s, [%s]>" % (dtype, ", ".join(str(d) for d in shape))


def ints(values):
    values = list(values)
    return "tensor<int32, [%d]>([%s])" % (len(values), ", ".join(str(int(v)) for v in values))


def boolean(v):
    return "bool(%s)" % ("true" if v else "false")


def string(s):
    return 'string("%s")' % s


def fp(v):
    return "fp32(%r)" % float(v)


def const_tensor(a):
    a = np.asarray(a, dtype=np.float32)
    return "tensor<fp32, [%s]>([%s])" % (", ".join(str(d) for d in a.shape), ", ".join(repr(float(v)) for v in a.ravel()))


def case(family, name, inputs, body, outputs, tolerance=1e-5, opset="ios18"):
    def encode(a):
        a = np.asarray(a)
        # Nine significant digits round-trip every float32.
        return {"dtype": dtype_name(a), "shape": list(a.shape), "values": [float("%.9g" % v) for v in a.ravel()]}

    cases.append({
        "family": family,
        "name": name,
        "opset": opset,
        "inputs": {k: encode(v) for k, v in inputs.items()},
        "body": body,
        "outputs": {k: encode(v) for k, v in outputs.items()},
        "tolerance": tolerance,
    })


def randn(*shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


# ------------------------------------------------------------------------------------------ activations
def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.maximum(x, 0) + np.log1p(np.exp(-np.abs(x)))


x = randn(2, 3, 4, scale=2.0).astype(np.float64)
xf = x.astype(np.float32)
activations = {
    'gelu(mode = string("EXACT"), x = x)': 0.5 * x * (1 + erf(x / math.sqrt(2))),
    'gelu(mode = string("TANH_APPROXIMATION"), x = x)': 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3))),
    'gelu(mode = string("SIGMOID_APPROXIMATION"), x = x)': x * sigmoid(1.702 * x),
    "silu(x = x)": x * sigmoid(x),
    "softplus(x = x)": softplus(x),
    "softsign(x = x)": x / (1 + np.abs(x)),
    "elu(alpha = fp32(0.7), x = x)": np.where(x > 0, x, 0.7 * (np.exp(x) - 1)),
    "leaky_relu(alpha = fp32(0.2), x = x)": np.where(x >= 0, x, 0.2 * x),
    "clip(alpha = fp32(-1.0), beta = fp32(1.5), x = x)": np.clip(x, -1.0, 1.5),
    "erf(x = x)": erf(x),
    "relu6(x = x)": np.clip(x, 0, 6),
    "sigmoid_hard(alpha = fp32(0.25), beta = fp32(0.4), x = x)": np.clip(0.25 * x + 0.4, 0, 1),
    "scaled_tanh(alpha = fp32(1.5), beta = fp32(0.5), x = x)": 1.5 * np.tanh(0.5 * x),
    "linear_activation(alpha = fp32(-2.0), beta = fp32(0.5), x = x)": -2.0 * x + 0.5,
    "thresholded_relu(alpha = fp32(0.3), x = x)": np.where(x >= 0.3, x, 0),
    "clamped_relu(alpha = fp32(0.1), beta = fp32(1.0), x = x)": np.where(x >= 0, np.minimum(1.0, x), np.minimum(1.0, 0.1 * x)),
}
for statement, expected in activations.items():
    case("activation", statement, {"x": xf}, "%s y = %s;" % (t(xf), statement), {"y": expected.astype(np.float32)}, 2e-6)

alpha = np.array([0.1, -0.5, 2.0], dtype=np.float32)
beta = np.array([1.0, 2.0, 0.5], dtype=np.float32)
a3 = alpha.reshape(1, 3, 1).astype(np.float64)
b3 = beta.reshape(1, 3, 1).astype(np.float64)
case("activation", "prelu per channel", {"x": xf},
     "%s y = prelu(alpha = %s, x = x);" % (t(xf), const_tensor(alpha)), {"y": np.where(x > 0, x, a3 * x).astype(np.float32)})
case("activation", "softplus_parametric per channel", {"x": xf},
     "%s y = softplus_parametric(alpha = %s, beta = %s, x = x);" % (t(xf), const_tensor(alpha), const_tensor(beta)),
     {"y": (a3 * softplus(b3 * x)).astype(np.float32)}, 2e-6)
# Half precision: computed in single precision, rounded once to half.
xh = x.astype(np.float16)
gelu_h = (0.5 * xh.astype(np.float64) * (1 + erf(xh.astype(np.float64) / math.sqrt(2)))).astype(np.float16)
case("activation", "gelu in half precision", {"x": xh}, "%s y = gelu(x = x);" % t(xh), {"y": gelu_h}, 1e-3)
e = np.exp(x - x.max(axis=1, keepdims=True))
case("activation", "softmax along axis 1", {"x": xf}, "%s y = softmax(axis = int32(1), x = x);" % t(xf),
     {"y": (e / e.sum(axis=1, keepdims=True)).astype(np.float32)})

# ------------------------------------------------------------------------------------------ normalisation
x4 = randn(2, 3, 4, 5, scale=3.0) + 1.5
x4d = x4.astype(np.float64)
mean = np.array([0.5, -1.0, 2.0], dtype=np.float32)
var = np.array([1.5, 0.25, 4.0], dtype=np.float32)
gamma = np.array([1.0, 0.5, -2.0], dtype=np.float32)
betas = np.array([0.0, 0.3, 1.0], dtype=np.float32)
c4 = lambda v: v.reshape(1, 3, 1, 1).astype(np.float64)
bn = c4(gamma) * (x4d - c4(mean)) / np.sqrt(c4(var) + 1e-3) + c4(betas)
case("normalization", "batch_norm", {"x": x4},
     "%s y = batch_norm(beta = %s, epsilon = fp32(0.001), gamma = %s, mean = %s, variance = %s, x = x);"
     % (t(x4), const_tensor(betas), const_tensor(gamma), const_tensor(mean), const_tensor(var)), {"y": bn.astype(np.float32)})
bn0 = (x4d - c4(mean)) / np.sqrt(c4(var) + 1e-5)
case("normalization", "batch_norm defaults", {"x": x4},
     "%s y = batch_norm(mean = %s, variance = %s, x = x);" % (t(x4), const_tensor(mean), const_tensor(var)),
     {"y": bn0.astype(np.float32)})
mu = x4d.mean(axis=(2, 3), keepdims=True)
sd = x4d.var(axis=(2, 3), keepdims=True)
inorm = c4(gamma) * (x4d - mu) / np.sqrt(sd + 1e-5) + c4(betas)
case("normalization", "instance_norm", {"x": x4},
     "%s y = instance_norm(beta = %s, gamma = %s, x = x);" % (t(x4), const_tensor(betas), const_tensor(gamma)),
     {"y": inorm.astype(np.float32)}, 1e-4)
x3 = randn(2, 3, 6, scale=2.0)
x3d = x3.astype(np.float64)
inorm3 = (x3d - x3d.mean(axis=2, keepdims=True)) / np.sqrt(x3d.var(axis=2, keepdims=True) + 1e-2)
case("normalization", "instance_norm rank 3", {"x": x3}, "%s y = instance_norm(epsilon = fp32(0.01), x = x);" % t(x3),
     {"y": inorm3.astype(np.float32)}, 1e-4)
l2 = x4d / np.sqrt((x4d ** 2).sum(axis=(1, 2, 3), keepdims=True) + 1e-6)
case("normalization", "l2_norm over the last three axes", {"x": x4}, "%s y = l2_norm(x = x);" % t(x4), {"y": l2.astype(np.float32)})
l2b = x3d / np.sqrt((x3d ** 2).sum(axis=(0, 1, 2), keepdims=True) + 0.5)
case("normalization", "l2_norm rank 3", {"x": x3}, "%s y = l2_norm(epsilon = fp32(0.5), x = x);" % t(x3),
     {"y": l2b.astype(np.float32)})
for size in (3, 4):
    xs = randn(2, 5, 3, scale=2.0)
    xsd = xs.astype(np.float64)
    lrn = np.zeros_like(xsd)
    for ch in range(5):
        lo, hi = max(0, ch - size // 2), min(4, ch + (size - 1) // 2)
        s = (xsd[:, lo:hi + 1] ** 2).sum(axis=1)
        lrn[:, ch] = xsd[:, ch] / (2.0 + 0.01 / size * s) ** 0.6
    case("normalization", "local_response_norm size %d" % size, {"x": xs},
         "%s y = local_response_norm(alpha = fp32(0.01), beta = fp32(0.6), k = fp32(2.0), size = int32(%d), x = x);" % (t(xs), size),
         {"y": lrn.astype(np.float32)})
g2 = randn(3, 5)
b2 = randn(3, 5)
ln_mu = x4d.mean(axis=(1, 3), keepdims=True)
ln_var = x4d.var(axis=(1, 3), keepdims=True)
ln = (x4d - ln_mu) / np.sqrt(ln_var + 1e-5) * g2.reshape(1, 3, 1, 5) + b2.reshape(1, 3, 1, 5)
case("normalization", "layer_norm over axes 1 and -1", {"x": x4},
     "%s y = layer_norm(axes = %s, beta = %s, gamma = %s, x = x);" % (t(x4), ints([1, -1]), const_tensor(b2), const_tensor(g2)),
     {"y": ln.astype(np.float32)}, 1e-4)


# ------------------------------------------------------------------------------------------ pooling
def pool_reference(x, kind, kernel, strides, pad_type, pads=None, ceil=False, exclude=False):
    spatial = x.ndim - 2
    before, after, outs = [], [], []
    for i in range(spatial):
        d, k, s = x.shape[2 + i], kernel[i], strides[i]
        if pad_type == "valid":
            b = a = 0
        elif pad_type == "custom":
            b, a = pads[2 * i], pads[2 * i + 1]
        else:
            total = max(0, (math.ceil(d / s) - 1) * s + k - d)
            b = total // 2 if pad_type == "same" else (total + 1) // 2
            a = total - b
        if ceil:
            o = math.ceil((d + b + a - k) / s) + 1
            if (o - 1) * s >= d + b and b + a > 0:
                o -= 1
        else:
            o = (d + b + a - k) // s + 1
        before.append(b)
        after.append(a)
        outs.append(o)
    out = np.zeros(x.shape[:2] + tuple(outs))
    for index in np.ndindex(*outs):
        lo = [index[i] * strides[i] - before[i] for i in range(spatial)]
        hi = [min(lo[i] + kernel[i], x.shape[2 + i] + after[i]) for i in range(spatial)]
        clo = [max(v, 0) for v in lo]
        chi = [min(hi[i], x.shape[2 + i]) for i in range(spatial)]
        window = x[(slice(None), slice(None)) + tuple(slice(clo[i], chi[i]) for i in range(spatial))]
        window = window.reshape(x.shape[0], x.shape[1], -1)
        if kind == "max":
            v = window.max(axis=2)
        elif kind == "l2":
            v = np.sqrt((window ** 2).sum(axis=2))
        else:
            if exclude:
                count = np.prod([chi[i] - clo[i] for i in range(spatial)])
            else:
                count = np.prod([hi[i] - lo[i] for i in range(spatial)])
            v = window.sum(axis=2) / count
        out[(slice(None), slice(None)) + index] = v
    return out


def pool_case(name, x, kind, kernel, strides, pad_type, pads=None, ceil=False, exclude=False):
    y = pool_reference(x.astype(np.float64), kind, kernel, strides, pad_type, pads, ceil, exclude)
    args = ["kernel_sizes = %s" % ints(kernel), "strides = %s" % ints(strides), "pad_type = %s" % string(pad_type)]
    if pads is not None:
        args.append("pad = %s" % ints(pads))
    if ceil:
        args.append("ceil_mode = bool(true)")
    if kind == "avg":
        args.append("exclude_padding_from_average = %s" % boolean(exclude))
    body = "%s y = %s_pool(%s, x = x);" % (t(y.shape, "fp32"), kind, ", ".join(sorted(args)))
    case("pooling", name, {"x": x}, body, {"y": y.astype(np.float32)})


p2 = randn(2, 3, 7, 6)
p1 = randn(1, 2, 9)
p3 = randn(1, 2, 4, 5, 6)
pool_case("avg valid 2x2 stride 2", p2, "avg", [2, 2], [2, 2], "valid")
pool_case("avg same 3x3 stride 2 counting padding", p2, "avg", [3, 3], [2, 2], "same")
pool_case("avg same_lower 2x3 stride 1", p2, "avg", [2, 3], [1, 1], "same_lower")
pool_case("avg custom padding excluded", p2, "avg", [3, 3], [2, 1], "custom", [1, 1, 0, 2], exclude=True)
pool_case("avg ceil mode", p2, "avg", [3, 2], [2, 2], "custom", [1, 1, 0, 0], ceil=True)
pool_case("avg 1-D ceil mode without padding", p1, "avg", [2], [2], "valid", ceil=True)
pool_case("max same 3x3 stride 2", p2, "max", [3, 3], [2, 2], "same")
pool_case("max custom asymmetric", p2, "max", [2, 3], [1, 2], "custom", [0, 1, 2, 1])
pool_case("max 1-D ceil mode", p1, "max", [3], [2], "custom", [1, 1], ceil=True)
pool_case("max 3-D valid", p3, "max", [2, 2, 3], [2, 1, 2], "valid")
pool_case("avg 3-D same", p3, "avg", [3, 2, 2], [1, 2, 2], "same")
pool_case("l2 valid", p2, "l2", [2, 2], [1, 2], "valid")
pool_case("l2 custom", p2, "l2", [3, 3], [2, 2], "custom", [1, 1, 1, 1])
pool_case("l2 1-D", p1, "l2", [4], [3], "valid")

# ------------------------------------------------------------------------------------------ reductions
r = randn(2, 3, 4)
rd = r.astype(np.float64)
rp = np.abs(r) + 0.5
reductions = [
    ("reduce_sum", rd, [1], True, lambda v, ax, k: v.sum(axis=ax, keepdims=k)),
    ("reduce_mean", rd, [-1, 0], False, lambda v, ax, k: v.mean(axis=ax, keepdims=k)),
    ("reduce_max", rd, None, False, lambda v, ax, k: v.max(axis=ax, keepdims=k)),
    ("reduce_min", rd, [2], True, lambda v, ax, k: v.min(axis=ax, keepdims=k)),
    ("reduce_prod", rd, [-2], False, lambda v, ax, k: v.prod(axis=ax, keepdims=k)),
    ("reduce_sum_square", rd, [0, 2], False, lambda v, ax, k: (v ** 2).sum(axis=ax, keepdims=k)),
    ("reduce_l1_norm", rd, [1], False, lambda v, ax, k: np.abs(v).sum(axis=ax, keepdims=k)),
    ("reduce_l2_norm", rd, [-1], True, lambda v, ax, k: np.sqrt((v ** 2).sum(axis=ax, keepdims=k))),
    ("reduce_log_sum", rp.astype(np.float64), [0, 1], False, lambda v, ax, k: np.log(v.sum(axis=ax, keepdims=k))),
    ("reduce_log_sum_exp", rd * 30, [2], False,
     lambda v, ax, k: np.log(np.exp(v - v.max(axis=ax, keepdims=True)).sum(axis=ax, keepdims=True)).reshape(
         v.max(axis=ax, keepdims=True).shape) + v.max(axis=ax, keepdims=True)),
]
for op, data, axes, keep, f in reductions:
    axis = tuple(axes) if axes is not None else None
    y = f(data, axis, keep)
    if op == "reduce_log_sum_exp" and not keep:
        y = y.squeeze(axis=tuple(a % data.ndim for a in axes))
    y = np.asarray(y)
    args = ["keep_dims = %s" % boolean(keep)]
    if axes is not None:
        args.insert(0, "axes = %s" % ints(axes))
    xin = data.astype(np.float32)
    case("reduction", "%s axes %s keep %s" % (op, axes, keep), {"x": xin},
         "%s y = %s(%s, x = x);" % (t(y.shape, "fp32"), op, ", ".join(args)), {"y": y.astype(np.float32)}, 2e-5)
ri = rng.integers(-5, 5, size=(3, 4, 5)).astype(np.int32)
for op, axis, keep in [("reduce_argmax", 1, False), ("reduce_argmax", -1, True), ("reduce_argmin", 0, False), ("reduce_argmin", -2, True)]:
    f = np.argmax if op == "reduce_argmax" else np.argmin
    for data, label in ((r, "fp32"), (ri, "int32")):
        y = f(data, axis=axis)
        if keep:
            y = np.expand_dims(y, axis)
        y = y.astype(np.int32)
        case("reduction", "%s %s axis %d keep %s" % (op, label, axis, keep), {"x": data},
             "%s y = %s(axis = int32(%d), keep_dims = %s, x = x);" % (t(y.shape, "int32"), op, axis, boolean(keep)),
             {"y": y}, 0)

# ------------------------------------------------------------------------------------------ sorting and scans
s = rng.integers(0, 6, size=(3, 7)).astype(np.float32)  # with ties
for k, axis, ascending in [(3, -1, False), (2, 0, True), (7, 1, True)]:
    order = np.argsort(-s if not ascending else s, axis=axis, kind="stable")
    order = np.take(order, np.arange(k), axis=axis)
    values = np.take_along_axis(s, order, axis=axis)
    body = "%s v, %s i = topk(ascending = %s, axis = int32(%d), k = int32(%d), x = x);" % (
        t(values.shape, "fp32"), t(values.shape, "int32"), boolean(ascending), axis, k)
    case("sorting", "topk k %d axis %d ascending %s" % (k, axis, ascending), {"x": s}, body,
         {"v": values, "i": order.astype(np.int32)}, 0)
order = np.argsort(-s, axis=1, kind="stable").astype(np.int32)
case("sorting", "argsort descending", {"x": s}, "%s y = argsort(x = x);" % t(s.shape, "int32"), {"y": order}, 0)
order = np.argsort(s, axis=0, kind="stable").astype(np.int32)
case("sorting", "argsort ascending axis 0", {"x": s}, "%s y = argsort(ascending = bool(true), axis = int32(0), x = x);" % t(s.shape, "int32"),
     {"y": order}, 0)

c = randn(2, 3, 4)
cd = c.astype(np.float64)
for axis, exclusive, reverse in [(0, False, False), (1, True, False), (-1, False, True), (2, True, True)]:
    v = np.flip(cd, axis) if reverse else cd
    y = np.cumsum(v, axis=axis)
    if exclusive:
        y = y - v
    if reverse:
        y = np.flip(y, axis)
    case("creation", "cumsum axis %d exclusive %s reverse %s" % (axis, exclusive, reverse), {"x": c},
         "%s y = cumsum(axis = int32(%d), exclusive = %s, reverse = %s, x = x);" % (t(c), axis, boolean(exclusive), boolean(reverse)),
         {"y": y.astype(np.float32)})
ci = rng.integers(-9, 9, size=(3, 4)).astype(np.int32)
case("creation", "cumsum int32", {"x": ci}, "%s y = cumsum(axis = int32(1), x = x);" % t(ci), {"y": np.cumsum(ci, axis=1).astype(np.int32)}, 0)

# ------------------------------------------------------------------------------------------ layout
lx = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
for mode, np_mode in (("constant", "constant"), ("reflect", "reflect"), ("replicate", "edge")):
    for pads in ([1, 2], [2, 0, 1, 3], [1, 0, 0, 2, 3, 1]):
        n = len(pads) // 2
        width = [(0, 0)] * (3 - n) + [(pads[2 * i], pads[2 * i + 1]) for i in range(n)]
        if np_mode == "constant":
            y = np.pad(lx, width, mode="constant", constant_values=-1.5)
            extra = ", constant_val = fp32(-1.5)"
        else:
            y = np.pad(lx, width, mode=np_mode)
            extra = ""
        case("layout", "pad %s %s" % (mode, pads), {"x": lx},
             "%s y = pad(mode = %s, pad = %s%s, x = x);" % (t(y.shape, "fp32"), string(mode), ints(pads), extra), {"y": y}, 0)
for reps in ([1, 2, 1], [2, 1, 3], [3, 2, 2]):
    y = np.tile(lx, reps)
    case("layout", "tile %s" % reps, {"x": lx}, "%s y = tile(reps = %s, x = x);" % (t(y.shape, "fp32"), ints(reps)), {"y": y}, 0)
ly = lx + 100
for axis in (0, 1, 3, -1, -4):
    y = np.stack([lx, ly], axis=axis)
    case("layout", "stack axis %d" % axis, {"a": lx, "b": ly}, "%s y = stack(axis = int32(%d), values = (a, b));" % (t(y.shape, "fp32"), axis),
         {"y": y}, 0)
ps = np.arange(1 * 8 * 2 * 3, dtype=np.float32).reshape(1, 8, 2, 3)
f = 2
shuffled = ps.reshape(1, 2, f, f, 2, 3).transpose(0, 1, 4, 2, 5, 3).reshape(1, 2, 4, 6)
case("layout", "pixel_shuffle", {"x": ps}, "%s y = pixel_shuffle(upscale_factor = int32(2), x = x);" % t(shuffled.shape, "fp32"),
     {"y": shuffled}, 0)
case("layout", "pixel_unshuffle inverts pixel_shuffle", {"x": shuffled},
     "%s y = pixel_unshuffle(downscale_factor = uint32(2), x = x);" % t(ps.shape, "fp32"), {"y": ps}, 0)
d2s = ps.reshape(1, f, f, 2, 2, 3).transpose(0, 3, 4, 1, 5, 2).reshape(1, 2, 4, 6)
case("layout", "depth_to_space", {"x": ps}, "%s y = depth_to_space(block_size = int32(2), x = x);" % t(d2s.shape, "fp32"), {"y": d2s}, 0)
case("layout", "space_to_depth inverts depth_to_space", {"x": d2s},
     "%s y = space_to_depth(block_size = int32(2), x = x);" % t(ps.shape, "fp32"), {"y": ps}, 0)
sw = np.arange(2 * 7, dtype=np.float32).reshape(2, 7)
windows = np.stack([sw[:, i * 2:i * 2 + 3] for i in range(3)], axis=1)
case("layout", "sliding_windows", {"x": sw}, "%s y = sliding_windows(axis = int32(1), size = int32(3), stride = int32(2), x = x);"
     % t(windows.shape, "fp32"), {"y": windows}, 0)
case("layout", "reverse two axes", {"x": lx}, "%s y = reverse(axes = %s, x = x);" % (t(lx), ints([0, -1])),
     {"y": np.flip(lx, axis=(0, 2)).copy()}, 0)
lengths = np.array([4, 0, 2], dtype=np.int32)
rs = np.arange(3 * 4 * 2, dtype=np.float32).reshape(3, 4, 2)
ry = rs.copy()
for b in range(3):
    ry[b, :lengths[b]] = rs[b, :lengths[b]][::-1]
case("layout", "reverse_sequence", {"x": rs, "lengths": lengths},
     "%s y = reverse_sequence(batch_axis = int32(0), lengths = lengths, seq_axis = int32(1), x = x);" % t(rs), {"y": ry}, 0)

# ------------------------------------------------------------------------------------------ gathering and scattering
gx = randn(4, 5, 6)
gi = rng.integers(-5, 5, size=(4, 3, 6)).astype(np.int32)
case("indexing", "gather_along_axis with negative indices", {"x": gx, "i": gi},
     "%s y = gather_along_axis(axis = int32(1), indices = i, x = x);" % t(gi.shape, "fp32"),
     {"y": np.take_along_axis(gx, np.where(gi < 0, gi + 5, gi), axis=1)}, 0)
nd = rng.integers(0, 4, size=(2, 3, 2)).astype(np.int32)
nd[..., 1] = rng.integers(0, 5, size=(2, 3))
case("indexing", "gather_nd slices", {"x": gx, "i": nd}, "%s y = gather_nd(indices = i, x = x);" % t((2, 3, 6), "fp32"),
     {"y": gx[nd[..., 0], nd[..., 1]]}, 0)
bi = rng.integers(0, 5, size=(4, 2, 1)).astype(np.int32)
batched = np.stack([gx[b][bi[b, :, 0]] for b in range(4)])
case("indexing", "gather_nd with batch_dims", {"x": gx, "i": bi}, "%s y = gather_nd(batch_dims = int32(1), indices = i, x = x);"
     % t(batched.shape, "fp32"), {"y": batched}, 0)
gb = rng.integers(0, 6, size=(4, 2)).astype(np.int32)
gathered = np.stack([np.take(gx[b], gb[b], axis=1) for b in range(4)])
case("indexing", "gather with batch_dims", {"x": gx, "i": gb}, "%s y = gather(axis = int32(2), batch_dims = int32(1), indices = i, x = x);"
     % t(gathered.shape, "fp32"), {"y": gathered}, 0)

sd = randn(5, 3)
si = np.array([3, 0, 3, -1], dtype=np.int32)
su = randn(4, 3)
for mode in ("update", "add", "sub", "mul", "div", "max", "min"):
    y = sd.astype(np.float64).copy()
    for k, idx in enumerate(si):
        u = su[k].astype(np.float64)
        row = y[idx]
        y[idx] = {"update": u, "add": row + u, "sub": row - u, "mul": row * u, "div": row / u,
                  "max": np.maximum(row, u), "min": np.minimum(row, u)}[mode]
    case("scatter", "scatter axis 0 mode %s" % mode, {"data": sd, "i": si, "u": su},
         "%s y = scatter(axis = int32(0), indices = i, mode = %s, updates = u, data = data);" % (t(sd), string(mode)),
         {"y": y.astype(np.float32)})
si2 = np.array([2, 0], dtype=np.int32)
su2 = randn(5, 2)
y = sd.copy()
np.add.at(y, (slice(None), si2), su2)
case("scatter", "scatter axis -1 add", {"data": sd, "i": si2, "u": su2},
     "%s y = scatter(axis = int32(-1), indices = i, mode = string(\"add\"), updates = u, data = data);" % t(sd), {"y": y})
sa = rng.integers(0, 5, size=(2, 3)).astype(np.int32)
sau = randn(2, 3)
y = sd.astype(np.float64).copy()
for index in np.ndindex(*sa.shape):
    y[sa[index], index[1]] += sau[index]
case("scatter", "scatter_along_axis add with duplicates", {"data": sd, "i": sa, "u": sau},
     "%s y = scatter_along_axis(axis = int32(0), indices = i, mode = string(\"add\"), updates = u, data = data);" % t(sd),
     {"y": y.astype(np.float32)})
y = sd.copy()
np.put_along_axis(y, np.array([[1, 2, 0]], dtype=np.int64), randn(1, 3) * 0 + 7, axis=0)
case("scatter", "scatter_along_axis update", {"data": sd, "i": np.array([[1, 2, 0]], dtype=np.int32)},
     "%s y = scatter_along_axis(axis = int32(0), indices = i, mode = string(\"update\"), updates = %s, data = data);"
     % (t(sd), "tensor<fp32, [1, 3]>([7.0, 7.0, 7.0])"), {"y": y})
sn = randn(3, 4, 2)
sni = np.array([[0, 1], [2, 3], [0, 1]], dtype=np.int32)
snu = randn(3, 2)
y = sn.astype(np.float64).copy()
for k in range(3):
    y[sni[k, 0], sni[k, 1]] *= snu[k]
case("scatter", "scatter_nd mul with duplicates", {"data": sn, "i": sni, "u": snu},
     "%s y = scatter_nd(indices = i, mode = string(\"mul\"), updates = u, data = data);" % t(sn), {"y": y.astype(np.float32)})

# ------------------------------------------------------------------------------------------ resampling
img = randn(1, 2, 3, 4)
imgd = img.astype(np.float64)


def resample(x, out_h, out_w, coord):
    h, w = x.shape[-2:]
    y = np.zeros(x.shape[:-2] + (out_h, out_w))
    for i in range(out_h):
        si = min(max(coord(i, h, out_h), 0.0), h - 1)
        i0 = int(math.floor(si))
        i1 = min(i0 + 1, h - 1)
        fy = si - i0
        for j in range(out_w):
            sj = min(max(coord(j, w, out_w), 0.0), w - 1)
            j0 = int(math.floor(sj))
            j1 = min(j0 + 1, w - 1)
            fx = sj - j0
            top = x[..., i0, j0] * (1 - fx) + x[..., i0, j1] * fx
            bottom = x[..., i1, j0] * (1 - fx) + x[..., i1, j1] * fx
            y[..., i, j] = top * (1 - fy) + bottom * fy
    return y


align = lambda i, a, b: i * (a - 1) / (b - 1) if b > 1 else 0.0
half = lambda i, a, b: (i + 0.5) * a / b - 0.5
asym = lambda i, a, b: i * a / b
default = lambda i, a, b: i * (a - a / b) / (b - 1) if b > 1 else 0.0
offset = lambda i, a, b: max(1, a - 1) / b / 2 + i * max(1, a - 1) / b
aligned_mid = lambda i, a, b: i * (a - 1) / (b - 1) if b > 1 else (a - 1) / 2

nearest = np.repeat(np.repeat(imgd, 2, axis=2), 3, axis=3)
case("resample", "upsample_nearest_neighbor 2x3", {"x": img},
     "%s y = upsample_nearest_neighbor(scale_factor_height = int32(2), scale_factor_width = int32(3), x = x);" % t(nearest.shape, "fp32"),
     {"y": nearest.astype(np.float32)})
rows = [min(int(math.floor(i / 1.5)), 2) for i in range(4)]
cols = [min(int(math.floor(j / 0.5)), 3) for j in range(2)]
frac = imgd[:, :, rows][:, :, :, cols]
case("resample", "upsample_nearest_neighbor fractional", {"x": img},
     "%s y = upsample_nearest_neighbor(scale_factor_height = fp32(1.5), scale_factor_width = fp32(0.5), x = x);" % t(frac.shape, "fp32"),
     {"y": frac.astype(np.float32)})
for label, args, coord, opset in [
        ("align_corners", "align_corners = bool(true)", align, "ios18"),
        ("half pixel (iOS15 without align_corners)", "align_corners = bool(false)", half, "ios15"),
        ("half pixel by default (iOS16)", "align_corners = bool(false)", half, "ios18"),
        ("asymmetric (iOS16)", "align_corners = bool(false), half_pixel_centers = bool(false)", asym, "ios18")]:
    y = resample(imgd, 6, 10, coord)
    body = "%s y = upsample_bilinear(%s, scale_factor_height = fp32(2.0), scale_factor_width = fp32(2.5), x = x);" % (t(y.shape, "fp32"), args)
    if opset == "ios15":
        body = body.replace("fp32(", "tensor<fp32, []>(").replace("bool(", "tensor<bool, []>(")
    case("resample", "upsample_bilinear " + label, {"x": img}, body, {"y": y.astype(np.float32)}, 1e-5, opset)
for mode, coord in [("DEFAULT", default), ("STRICT_ALIGN_CORNERS", align), ("ALIGN_CORNERS", aligned_mid),
                    ("OFFSET_CORNERS", offset), ("UNALIGN_CORNERS", half)]:
    for oh, ow in [(5, 2), (1, 7)]:
        y = resample(imgd, oh, ow, coord)
        case("resample", "resize_bilinear %s to %dx%d" % (mode, oh, ow), {"x": img},
             "%s y = resize_bilinear(sampling_mode = %s, target_size_height = int32(%d), target_size_width = int32(%d), x = x);"
             % (t(y.shape, "fp32"), string(mode), oh, ow), {"y": y.astype(np.float32)})
rn = imgd[:, :, [int(math.floor(i * 3 / 5)) for i in range(5)]][:, :, :, [int(math.floor(j * 4 / 3)) for j in range(3)]]
case("resample", "resize_nearest_neighbor", {"x": img},
     "%s y = resize_nearest_neighbor(target_size_height = int32(5), target_size_width = int32(3), x = x);" % t(rn.shape, "fp32"),
     {"y": rn.astype(np.float32)})
y = resample(imgd, 3, 6, half)
case("resample", "resize last axis linear", {"x": img},
     "%s y = resize(interpolation_mode = string(\"LINEAR\"), resized_dims = uint32(1), sampling_mode = string(\"UNALIGN_CORNERS\"), shape = %s, x = x);"
     % (t(y.shape, "fp32"), ints([6])), {"y": y.astype(np.float32)})
y = resample(imgd, 4, 4, default)
case("resample", "resize two axes, 0 keeps a size", {"x": img},
     "%s y = resize(interpolation_mode = string(\"LINEAR\"), resized_dims = uint32(2), shape = %s, x = x);" % (t((1, 2, 4, 4), "fp32"), ints([4, 0])),
     {"y": resample(imgd, 4, 4, default).astype(np.float32)})

# ------------------------------------------------------------------------------------------ einsum
for equation, sa_, sb_ in [("nchw,nwhu->nchu", (2, 3, 4, 5), (2, 5, 4, 6)),
                           ("nchw,nwhu->nchu", (1, 3, 4, 5), (2, 5, 1, 6)),
                           ("chw,whr->chr", (3, 4, 5), (5, 4, 2)),
                           ("bij,bjk->bik", (3, 2, 4), (3, 4, 5)),
                           ("ij,kj->ik", (3, 4), (5, 4)),
                           ("ij,jk", (3, 4), (4, 2)),
                           ("ab,bc->c", (3, 4), (4, 2)),
                           ("abc,cd->dba", (2, 3, 4), (4, 5)),
                           ("i,i->", (6,), (6,))]:
    ea = randn(*sa_)
    eb = randn(*sb_)
    np_equation = equation
    if equation == "nchw,nwhu->nchu" and sa_[0] != sb_[0]:
        # NumPy broadcasts size-1 axes only through ellipsis; spell the same product out by hand.
        y = np.einsum("chw,nwhu->nchu", ea[0], np.broadcast_to(eb, (2, 5, 4, 6)))
    else:
        y = np.einsum(np_equation, ea.astype(np.float64), eb.astype(np.float64))
    y = np.asarray(y)
    case("einsum", equation + " " + str(sa_) + " " + str(sb_), {"a": ea, "b": eb},
         "%s y = einsum(equation = %s, values = (a, b));" % (t(y.shape, "fp32"), string(equation)), {"y": y.astype(np.float32)}, 1e-5)

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ops_reference.json"), "w") as out:
    json.dump({"generator": "make_op_references.py", "numpy": np.__version__, "cases": cases}, out, indent=0)
print(len(cases), "cases")
