"""Plain numpy references for the operations, written from their documented semantics."""

import itertools
import math

import numpy as np


def _pads(D, K, s, d, pad_type, pad):
    pads = []
    for i in range(len(D)):
        ke = (K[i] - 1) * d[i] + 1
        if pad_type == "valid":
            pb = pa = 0
        elif pad_type == "custom":
            pb, pa = pad[2 * i], pad[2 * i + 1]
        else:
            total = max(0, (math.ceil(D[i] / s[i]) - 1) * s[i] + ke - D[i])
            pb = total // 2 if pad_type == "same" else (total + 1) // 2
            pa = total - pb
        pads.append((pb, pa))
    return pads


def conv(x, w, b=None, strides=None, pad_type="valid", pad=None, dilations=None, groups=1):
    x = x.astype(np.float64)
    w = w.astype(np.float64)
    n, c = x.shape[:2]
    D = x.shape[2:]
    co, cg = w.shape[:2]
    K = w.shape[2:]
    S = len(D)
    s = strides or [1] * S
    d = dilations or [1] * S
    pads = _pads(D, K, s, d, pad_type, pad)
    xp = np.pad(x, [(0, 0), (0, 0)] + pads)
    O = [(D[i] + pads[i][0] + pads[i][1] - ((K[i] - 1) * d[i] + 1)) // s[i] + 1 for i in range(S)]
    y = np.zeros((n, co, *O))
    cog = co // groups
    for o in range(co):
        g = o // cog
        for ci in range(cg):
            for k in itertools.product(*[range(kk) for kk in K]):
                sl = tuple(slice(k[i] * d[i], k[i] * d[i] + s[i] * (O[i] - 1) + 1, s[i]) for i in range(S))
                y[:, o] += w[o, ci][k] * xp[(slice(None), g * cg + ci) + sl]
    if b is not None:
        y += b.astype(np.float64).reshape((1, co) + (1,) * S)
    return y


def conv_transpose(x, w, b=None, strides=None, pad_type="valid", pad=None, dilations=None, groups=1, output_shape=None):
    x = x.astype(np.float64)
    w = w.astype(np.float64)
    n, c = x.shape[:2]
    D = x.shape[2:]
    S = len(D)
    cog = w.shape[1]
    K = w.shape[2:]
    co = cog * groups
    cg = c // groups
    s = strides or [1] * S
    d = dilations or [1] * S
    F = [(D[i] - 1) * s[i] + (K[i] - 1) * d[i] + 1 for i in range(S)]
    full = np.zeros((n, co, *F))
    for ci in range(c):
        g = ci // cg
        for o in range(cog):
            for k in itertools.product(*[range(kk) for kk in K]):
                sl = tuple(slice(k[i] * d[i], k[i] * d[i] + s[i] * (D[i] - 1) + 1, s[i]) for i in range(S))
                full[(slice(None), g * cog + o) + sl] += x[:, ci] * w[ci, o][k]
    starts, lengths = [], []
    for i in range(S):
        if pad_type == "custom":
            start, length = pad[2 * i], F[i] - pad[2 * i] - pad[2 * i + 1]
        elif pad_type in ("same", "same_lower"):
            length = D[i] * s[i]
            total = F[i] - length
            start = total // 2 if pad_type == "same" else (total + 1) // 2
        else:
            start, length = 0, F[i]
        if output_shape is not None:
            length = output_shape[i]
        starts.append(start)
        lengths.append(length)
    y = np.zeros((n, co, *lengths))
    for idx in itertools.product(*[range(l) for l in lengths]):
        src = tuple(idx[i] + starts[i] for i in range(S))
        if all(0 <= src[i] < F[i] for i in range(S)):
            y[(slice(None), slice(None)) + idx] = full[(slice(None), slice(None)) + src]
    if b is not None:
        y += b.astype(np.float64).reshape((1, co) + (1,) * S)
    return y


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


ACTIVATIONS = {
    "sigmoid": sigmoid,
    "tanh": np.tanh,
    "scaled_tanh": np.tanh,
    "relu": lambda v: np.maximum(v, 0),
    "linear": lambda v: v,
    "hard_sigmoid": lambda v: np.clip(0.2 * v + 0.5, 0, 1),
}


def lstm_direction(x, h, c, wih, whh, b, peep, order, fr, fc, fh, clip):
    H = whh.shape[1]
    outs = {}
    for t in order:
        g = x[t] @ wih.T + h @ whh.T + (b if b is not None else 0)
        gi, gf, go, gz = g[:, :H], g[:, H:2 * H], g[:, 2 * H:3 * H], g[:, 3 * H:]
        p = peep if peep is not None else np.zeros(3 * H)
        i = fr(gi + p[:H] * c)
        f = fr(gf + p[H:2 * H] * c)
        z = fc(gz)
        c = f * c + i * z
        if clip is not None:
            c = np.clip(c, -clip, clip)
        o = fr(go + p[2 * H:] * c)
        h = o * fh(c)
        outs[t] = h
    return outs, h, c


def lstm(x, h0, c0, wih, whh, b=None, peep=None, back=None, direction="forward", output_sequence=False,
         recurrent="sigmoid", cell="tanh", activation="tanh", clip=None):
    x = x.astype(np.float64)
    S = x.shape[0]
    H = whh.shape[1]
    fr, fc, fh = ACTIVATIONS[recurrent], ACTIVATIONS[cell], ACTIVATIONS[activation]
    dirs = 2 if direction == "bidirectional" else 1
    ys, hs, cs = [], [], []
    for di in range(dirs):
        weights = (wih, whh, b, peep) if di == 0 else back
        reverse = di == 1 or direction == "reverse"
        order = list(range(S - 1, -1, -1)) if reverse else list(range(S))
        outs, h, c = lstm_direction(x, h0[:, di * H:(di + 1) * H].astype(np.float64), c0[:, di * H:(di + 1) * H].astype(np.float64),
                                    *[None if a is None else a.astype(np.float64) for a in weights], order, fr, fc, fh, clip)
        if output_sequence:
            # bidirectional: aligned with the input steps; reverse alone: in processing order
            seq = [outs[t] for t in (range(S) if dirs == 2 else order)]
            ys.append(np.stack(seq))
        else:
            ys.append(h[None])
        hs.append(h)
        cs.append(c)
    return np.concatenate(ys, axis=-1), np.concatenate(hs, axis=-1), np.concatenate(cs, axis=-1)


def gru(x, h0, wih, whh, b=None, direction="forward", output_sequence=False, recurrent="sigmoid", activation="tanh",
        reset_after=False, input_bias=None):
    x = x.astype(np.float64)
    S = x.shape[0]
    H = whh.shape[1]
    wih, whh = wih.astype(np.float64), whh.astype(np.float64)
    b = np.zeros(3 * H) if b is None else b.astype(np.float64)
    ib = np.zeros(3 * H) if input_bias is None else input_bias.astype(np.float64)
    fr, fa = ACTIVATIONS[recurrent], ACTIVATIONS[activation]
    h = h0.astype(np.float64)
    order = list(range(S - 1, -1, -1)) if direction == "reverse" else list(range(S))
    seq = []
    for t in order:
        xw = x[t] @ wih.T + ib
        r = fr(xw[:, :H] + h @ whh[:H].T + b[:H])
        z = fr(xw[:, 2 * H:] + h @ whh[2 * H:].T + b[2 * H:])
        if reset_after:
            o = fa(xw[:, H:2 * H] + r * (h @ whh[H:2 * H].T + b[H:2 * H]))
        else:
            o = fa(xw[:, H:2 * H] + (r * h) @ whh[H:2 * H].T + b[H:2 * H])
        h = (1 - z) * o + z * h
        seq.append(h)
    y = np.stack(seq) if output_sequence else h[None]
    return y, h


def rnn(x, h0, wih, whh, b=None, direction="forward", output_sequence=False, activation="tanh"):
    x = x.astype(np.float64)
    S = x.shape[0]
    f = ACTIVATIONS[activation]
    b = 0 if b is None else b.astype(np.float64)
    h = h0.astype(np.float64)
    order = list(range(S - 1, -1, -1)) if direction == "reverse" else list(range(S))
    seq = []
    for t in order:
        h = f(x[t] @ wih.astype(np.float64).T + h @ whh.astype(np.float64).T + b)
        seq.append(h)
    return (np.stack(seq) if output_sequence else h[None]), h


def softmax(v, axis=-1):
    m = np.max(v, axis=axis, keepdims=True)
    with np.errstate(invalid="ignore"):
        e = np.exp(v - m)
        return e / np.sum(e, axis=axis, keepdims=True)


def sdpa(q, k, v, mask=None):
    q, k, v = (a.astype(np.float64) for a in (q, k, v))
    scores = q @ np.swapaxes(k, -1, -2) / math.sqrt(q.shape[-1])
    if mask is not None:
        if mask.dtype == np.bool_:
            scores = np.where(mask, scores, -np.inf)
        else:
            scores = scores + mask.astype(np.float64)
    return softmax(scores) @ v


def layer_norm(x, gamma, beta, eps=1e-5):
    m = x.mean(axis=-1, keepdims=True)
    var = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(var + eps) * gamma + beta


def silu(v):
    return v * sigmoid(v)
