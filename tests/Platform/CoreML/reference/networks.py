"""Network-level reference cases: a conformer layer with relative-position attention, an LSTM
predictor (fp32 and fp16), a 1-D convolution stack and a joint network with argmax outputs."""

import math

import numpy as np

import nn
from mil import Program, case, ints, scalar


def _rand(rng, *shape, scale=1.0, dtype=np.float32):
    return rng.uniform(-scale, scale, size=shape).astype(dtype)


def conformer_layer(rng):
    T, d, heads, ff, kernel = 6, 8, 2, 16, 3
    dk = d // heads
    r = lambda *s, scale=0.5: _rand(rng, *s, scale=scale)  # noqa: E731
    x = r(1, T, d, scale=1.0)
    pos = r(1, 2 * T - 1, d, scale=1.0)
    W = {
        "ff1_g": 1 + r(d, scale=0.1), "ff1_b": r(d, scale=0.1), "ff1_up": r(ff, d), "ff1_up_b": r(ff, scale=0.1),
        "ff1_dn": r(d, ff), "ff1_dn_b": r(d, scale=0.1),
        "att_g": 1 + r(d, scale=0.1), "att_b": r(d, scale=0.1),
        "wq": r(d, d), "bq": r(d, scale=0.1), "wk": r(d, d), "bk": r(d, scale=0.1), "wv": r(d, d), "bv": r(d, scale=0.1),
        "wpos": r(d, d), "bias_u": r(heads, 1, dk, scale=0.2), "bias_v": r(heads, 1, dk, scale=0.2),
        "wo": r(d, d), "bo": r(d, scale=0.1),
        "conv_g": 1 + r(d, scale=0.1), "conv_b": r(d, scale=0.1), "pw1": r(2 * d, d, 1), "pw1_b": r(2 * d, scale=0.1),
        "dw": r(d, 1, kernel), "dw_b": r(d, scale=0.1), "pw2": r(d, d, 1), "pw2_b": r(d, scale=0.1),
        "out_g": 1 + r(d, scale=0.1), "out_b": r(d, scale=0.1),
    }
    f = {k: v.astype(np.float64) for k, v in W.items()}

    # ---- numpy forward
    def ffn(v, p):
        y = nn.layer_norm(v, f[p + "_g"], f[p + "_b"])
        y = nn.silu(y @ f[p + "_up"].T + f[p + "_up_b"]) @ f[p + "_dn"].T + f[p + "_dn_b"]
        return v + 0.5 * y

    def split_heads(v, length):
        return v.reshape(1, length, heads, dk).transpose(0, 2, 1, 3)

    h = ffn(x.astype(np.float64), "ff1")
    y = nn.layer_norm(h, f["att_g"], f["att_b"])
    q = split_heads(y @ f["wq"].T + f["bq"], T)
    k = split_heads(y @ f["wk"].T + f["bk"], T)
    v = split_heads(y @ f["wv"].T + f["bv"], T)
    p = split_heads(pos.astype(np.float64) @ f["wpos"].T, 2 * T - 1)
    qu, qv = q + f["bias_u"], q + f["bias_v"]
    bd_full = qv @ np.swapaxes(p, -1, -2)  # [1, H, T, 2T-1]; column j is relative position (T-1) - j
    # Shifted: score[i, j] uses relative position i - j, i.e. column (T-1) - (i - j).
    bd = np.empty((1, heads, T, T))
    for i in range(T):
        for j in range(T):
            bd[:, :, i, j] = bd_full[:, :, i, T - 1 - i + j]
    scores = (qu @ np.swapaxes(k, -1, -2) + bd) / math.sqrt(dk)
    att = nn.softmax(scores) @ v
    att = att.transpose(0, 2, 1, 3).reshape(1, T, d) @ f["wo"].T + f["bo"]
    h = h + att
    y = nn.layer_norm(h, f["conv_g"], f["conv_b"]).transpose(0, 2, 1)  # [1, d, T]
    y = nn.conv(y, f["pw1"], f["pw1_b"])
    y = y[:, :d] * nn.sigmoid(y[:, d:])
    y = nn.conv(y, f["dw"], f["dw_b"], pad_type="custom", pad=[1, 1], groups=d)
    y = nn.conv(nn.silu(y), f["pw2"], f["pw2_b"])
    h = h + y.transpose(0, 2, 1)
    h = ffn(h, "ff1")  # the second feed-forward shares the first one's weights here
    out = nn.layer_norm(h, f["out_g"], f["out_b"]).astype(np.float32)

    # ---- the program
    P = Program()
    xin = P.input("x", x)
    pin = P.input("pos_emb", pos)
    c = {k: P.const(k, v) for k, v in W.items()}
    shapes = {}

    def o(name, arr):
        shapes[name] = arr
        return [(name, np.zeros(arr, dtype=np.float32) if isinstance(arr, tuple) else arr)]

    def op(t, args, name, shape):
        return P.op(t, args, [(name, np.zeros(shape, dtype=np.float32))])

    def ln(v, g, b, name):
        return op("layer_norm", {"x": v, "gamma": g, "beta": b, "axes": ints([-1]), "epsilon": scalar(1e-5, "fp32")}, name, (1, T, d))

    def ffn_p(v, prefix, name):
        y = ln(v, c["ff1_g"], c["ff1_b"], name + "_ln")
        y = op("linear", {"x": y, "weight": c["ff1_up"], "bias": c["ff1_up_b"]}, name + "_up", (1, T, ff))
        y = op("silu", {"x": y}, name + "_act", (1, T, ff))
        y = op("linear", {"x": y, "weight": c["ff1_dn"], "bias": c["ff1_dn_b"]}, name + "_dn", (1, T, d))
        y = op("mul", {"x": y, "y": scalar(0.5, "fp32")}, name + "_half", (1, T, d))
        return op("add", {"x": v, "y": y}, name + "_res", (1, T, d))

    def heads_p(v, length, name):
        v = op("reshape", {"x": v, "shape": ints([1, length, heads, dk])}, name + "_r", (1, length, heads, dk))
        return op("transpose", {"x": v, "perm": ints([0, 2, 1, 3])}, name + "_t", (1, heads, length, dk))

    hh = ffn_p(xin, "ff1", "ffa")
    yy = ln(hh, c["att_g"], c["att_b"], "att_ln")
    qq = heads_p(op("linear", {"x": yy, "weight": c["wq"], "bias": c["bq"]}, "q", (1, T, d)), T, "q")
    kk = heads_p(op("linear", {"x": yy, "weight": c["wk"], "bias": c["bk"]}, "k", (1, T, d)), T, "k")
    vv = heads_p(op("linear", {"x": yy, "weight": c["wv"], "bias": c["bv"]}, "v", (1, T, d)), T, "v")
    pp = heads_p(op("linear", {"x": pin, "weight": c["wpos"]}, "p", (1, 2 * T - 1, d)), 2 * T - 1, "p")
    qu = op("add", {"x": qq, "y": c["bias_u"]}, "qu", (1, heads, T, dk))
    qv = op("add", {"x": qq, "y": c["bias_v"]}, "qv", (1, heads, T, dk))
    bdv = op("matmul", {"x": qv, "y": pp, "transpose_x": scalar(False, "bool"), "transpose_y": scalar(True, "bool")}, "bd", (1, heads, T, 2 * T - 1))
    zeros = P.const("zeros", np.zeros((1, heads, T, 1), dtype=np.float32))
    bdv = op("concat", {"values": f"({zeros}, {bdv})", "axis": scalar(-1, "int32"), "interleave": scalar(False, "bool")}, "bd_pad", (1, heads, T, 2 * T))
    bdv = op("reshape", {"x": bdv, "shape": ints([1, heads, 2 * T, T])}, "bd_r1", (1, heads, 2 * T, T))
    bdv = op("slice_by_index", {"x": bdv, "begin": ints([0, 0, 1, 0]), "end": ints([1, heads, 2 * T, T])}, "bd_drop", (1, heads, 2 * T - 1, T))
    bdv = op("reshape", {"x": bdv, "shape": ints([1, heads, T, 2 * T - 1])}, "bd_r2", (1, heads, T, 2 * T - 1))
    bdv = op("slice_by_index", {"x": bdv, "begin": ints([0, 0, 0, 0]), "end": ints([1, heads, T, T])}, "bd_shift", (1, heads, T, T))
    bdv = op("mul", {"x": bdv, "y": scalar(1 / math.sqrt(dk), "fp32")}, "bd_scaled", (1, heads, T, T))
    ctx = op("scaled_dot_product_attention", {"query": qu, "key": kk, "value": vv, "attn_mask": bdv}, "sdpa", (1, heads, T, dk))
    ctx = op("transpose", {"x": ctx, "perm": ints([0, 2, 1, 3])}, "merge", (1, T, heads, dk))
    ctx = op("reshape", {"x": ctx, "shape": ints([1, T, d])}, "ctx", (1, T, d))
    ctx = op("linear", {"x": ctx, "weight": c["wo"], "bias": c["bo"]}, "att_out", (1, T, d))
    hh = op("add", {"x": hh, "y": ctx}, "att_res", (1, T, d))
    yy = ln(hh, c["conv_g"], c["conv_b"], "conv_ln")
    yy = op("transpose", {"x": yy, "perm": ints([0, 2, 1])}, "conv_in", (1, d, T))
    yy = op("conv", {"x": yy, "weight": c["pw1"], "bias": c["pw1_b"]}, "pw1", (1, 2 * d, T))
    ga, gb = P.op("split", {"x": yy, "axis": scalar(1, "int32"), "num_splits": scalar(2, "int32")},
                  [("glu_a", np.zeros((1, d, T), np.float32)), ("glu_b", np.zeros((1, d, T), np.float32))])
    gb = op("sigmoid", {"x": gb}, "glu_gate", (1, d, T))
    yy = op("mul", {"x": ga, "y": gb}, "glu", (1, d, T))
    yy = op("conv", {"x": yy, "weight": c["dw"], "bias": c["dw_b"], "pad_type": scalar("custom", "string"), "pad": ints([1, 1]),
                     "groups": scalar(d, "int32")}, "dw", (1, d, T))
    yy = op("silu", {"x": yy}, "conv_act", (1, d, T))
    yy = op("conv", {"x": yy, "weight": c["pw2"], "bias": c["pw2_b"]}, "pw2", (1, d, T))
    yy = op("transpose", {"x": yy, "perm": ints([0, 2, 1])}, "conv_out", (1, T, d))
    hh = op("add", {"x": hh, "y": yy}, "conv_res", (1, T, d))
    hh = ffn_p(hh, "ff1", "ffb")
    P.op("layer_norm", {"x": hh, "gamma": c["out_g"], "beta": c["out_b"], "axes": ints([-1]), "epsilon": scalar(1e-5, "fp32")}, [("y", out)])
    return case("conformer layer with relative-position attention", P, {"y": out}, rtol=1e-4, atol=1e-4)


def lstm_predictor(rng, half):
    """Embedding, two stacked LSTM layers, state in and out as [layers, 1, H]."""
    dt = np.float16 if half else np.float32
    V, E, H, L = 12, 6, 8, 2
    r = lambda *s: _rand(rng, *s, scale=0.5, dtype=dt)  # noqa: E731
    table = r(V, E)
    weights = [(r(4 * H, E if l == 0 else H), r(4 * H, H), r(4 * H)) for l in range(L)]
    token = np.array([[7]], dtype=np.int32)
    h_in, c_in = r(L, 1, H), r(L, 1, H)
    # numpy: fp16 programs round each operation's result to fp16
    rnd = (lambda a: a.astype(np.float16).astype(np.float64)) if half else (lambda a: a.astype(np.float32).astype(np.float64))
    x = rnd(table[token[0, 0]][None, None, :])
    hs, cs = [], []
    for l in range(L):
        y, hn, cn = nn.lstm(x, h_in[l], c_in[l], *weights[l], output_sequence=True)
        x, hn, cn = rnd(y), rnd(hn), rnd(cn)
        hs.append(hn)
        cs.append(cn)
    dec, h_out, c_out = x.astype(dt), np.stack(hs).astype(dt), np.stack(cs).astype(dt)

    P = Program()
    ti = P.input("targets", token)
    hi = P.input("h_in", h_in)
    ci = P.input("c_in", c_in)
    tab = P.const("embedding", table)
    z = lambda *s: np.zeros(s, dtype=dt)  # noqa: E731
    emb = P.op("gather", {"x": tab, "indices": ti, "axis": scalar(0, "int32")}, [("emb", z(1, 1, E))])
    x = emb
    houts, couts = [], []
    for l in range(L):
        hl = P.op("slice_by_index", {"x": hi, "begin": ints([l, 0, 0]), "end": ints([l + 1, 1, H])}, [(f"h{l}_slice", z(1, 1, H))])
        hl = P.op("squeeze", {"x": hl, "axes": ints([0])}, [(f"h{l}", z(1, H))])
        cl = P.op("slice_by_index", {"x": ci, "begin": ints([l, 0, 0]), "end": ints([l + 1, 1, H])}, [(f"c{l}_slice", z(1, 1, H))])
        cl = P.op("squeeze", {"x": cl, "axes": ints([0])}, [(f"c{l}", z(1, H))])
        wih, whh, b = (P.const(f"l{l}_{n}", a) for n, a in zip(("wih", "whh", "b"), weights[l]))
        x, hn, cn = P.op("lstm", {"x": x, "initial_h": hl, "initial_c": cl, "weight_ih": wih, "weight_hh": whh, "bias": b,
                                  "output_sequence": scalar(True, "bool"), "direction": scalar("forward", "string")},
                         [(f"l{l}_y", z(1, 1, H)), (f"l{l}_h", z(1, H)), (f"l{l}_c", z(1, H))])
        houts.append(P.op("expand_dims", {"x": hn, "axes": ints([0])}, [(f"l{l}_h3", z(1, 1, H))]))
        couts.append(P.op("expand_dims", {"x": cn, "axes": ints([0])}, [(f"l{l}_c3", z(1, 1, H))]))
    P.op("identity", {"x": x}, [("decoder", dec)])
    P.op("concat", {"values": "(" + ", ".join(houts) + ")", "axis": scalar(0, "int32")}, [("h_out", h_out)])
    P.op("concat", {"values": "(" + ", ".join(couts) + ")", "axis": scalar(0, "int32")}, [("c_out", c_out)])
    tol = 2e-2 if half else 2e-5
    return case("lstm predictor " + ("fp16" if half else "fp32"), P, {"decoder": dec, "h_out": h_out, "c_out": c_out}, rtol=tol, atol=tol)


def conv_stack(rng):
    r = lambda *s, scale=0.5: _rand(rng, *s, scale=scale)  # noqa: E731
    x = r(2, 4, 16, scale=1.0)
    w1, b1 = r(8, 4, 3), r(8, scale=0.1)
    w2, b2 = r(8, 4, 5), r(8, scale=0.1)
    w3, b3 = r(8, 1, 3), r(8, scale=0.1)
    w4, b4 = r(8, 4, 4), r(4, scale=0.1)
    y = np.maximum(nn.conv(x, w1, b1, pad_type="same"), 0)
    y = nn.silu(nn.conv(y, w2, b2, strides=[2], pad_type="custom", pad=[2, 2], groups=2))
    y = nn.conv(y, w3, b3, dilations=[2], pad_type="same", groups=8)
    y = nn.conv_transpose(y, w4, b4, strides=[2], pad_type="custom", pad=[1, 1]).astype(np.float32)
    P = Program()
    xi = P.input("x", x)
    z = lambda *s: np.zeros(s, dtype=np.float32)  # noqa: E731
    h = P.op("conv", {"x": xi, "weight": P.const("w1", w1), "bias": P.const("b1", b1), "pad_type": scalar("same", "string")}, [("c1", z(2, 8, 16))])
    h = P.op("relu", {"x": h}, [("r1", z(2, 8, 16))])
    h = P.op("conv", {"x": h, "weight": P.const("w2", w2), "bias": P.const("b2", b2), "strides": ints([2]), "pad_type": scalar("custom", "string"),
                      "pad": ints([2, 2]), "groups": scalar(2, "int32")}, [("c2", z(2, 8, 8))])
    h = P.op("silu", {"x": h}, [("s2", z(2, 8, 8))])
    h = P.op("conv", {"x": h, "weight": P.const("w3", w3), "bias": P.const("b3", b3), "dilations": ints([2]), "pad_type": scalar("same", "string"),
                      "groups": scalar(8, "int32")}, [("c3", z(2, 8, 8))])
    P.op("conv_transpose", {"x": h, "weight": P.const("w4", w4), "bias": P.const("b4", b4), "strides": ints([2]),
                            "pad_type": scalar("custom", "string"), "pad": ints([1, 1])}, [("y", y)])
    return case("1-D convolution stack", P, {"y": y}, rtol=1e-5, atol=1e-5)


def joint_network(rng):
    De, Dp, Dj, V, ND = 10, 8, 12, 9, 5
    r = lambda *s, scale=0.5: _rand(rng, *s, scale=scale)  # noqa: E731
    enc, pred = r(1, 1, De, scale=1.0), r(1, 1, Dp, scale=1.0)
    we, be, wp, bp, wo, bo = r(Dj, De), r(Dj, scale=0.1), r(Dj, Dp), r(Dj, scale=0.1), r(V + ND, Dj), r(V + ND, scale=0.1)
    f64 = lambda a: a.astype(np.float64)  # noqa: E731
    hid = np.maximum(f64(enc) @ f64(we).T + f64(be) + f64(pred) @ f64(wp).T + f64(bp), 0)
    logits = (hid @ f64(wo).T + f64(bo)).astype(np.float32)
    token = np.argmax(logits[..., :V], axis=-1).astype(np.int32)
    duration = np.argmax(logits[..., V:], axis=-1).astype(np.int32)
    P = Program()
    ei, pi = P.input("encoder_step", enc), P.input("decoder_step", pred)
    z = lambda *s: np.zeros(s, dtype=np.float32)  # noqa: E731
    e = P.op("linear", {"x": ei, "weight": P.const("we", we), "bias": P.const("be", be)}, [("e", z(1, 1, Dj))])
    p = P.op("linear", {"x": pi, "weight": P.const("wp", wp), "bias": P.const("bp", bp)}, [("p", z(1, 1, Dj))])
    h = P.op("add", {"x": e, "y": p}, [("sum", z(1, 1, Dj))])
    h = P.op("relu", {"x": h}, [("hidden", z(1, 1, Dj))])
    lo = P.op("linear", {"x": h, "weight": P.const("wo", wo), "bias": P.const("bo", bo)}, [("logits", logits)])
    tl = P.op("slice_by_index", {"x": lo, "begin": ints([0, 0, 0]), "end": ints([1, 1, V])}, [("token_logits", z(1, 1, V))])
    dl = P.op("slice_by_index", {"x": lo, "begin": ints([0, 0, V]), "end": ints([1, 1, V + ND])}, [("duration_logits", z(1, 1, ND))])
    P.op("reduce_argmax", {"x": tl, "axis": scalar(-1, "int32"), "keep_dims": scalar(False, "bool")}, [("token", token)])
    P.op("reduce_argmax", {"x": dl, "axis": scalar(-1, "int32"), "keep_dims": scalar(False, "bool")}, [("duration", duration)])
    return case("joint network with argmax outputs", P, {"logits": logits, "token": token, "duration": duration}, rtol=1e-5, atol=1e-5)


def cases(rng):
    return [conformer_layer(rng), lstm_predictor(rng, False), lstm_predictor(rng, True), conv_stack(rng), joint_network(rng)]
