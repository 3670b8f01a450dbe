#!/usr/bin/python3
"""Float forward pass of the high-quality network, written independently of the engine's kernels.

Reads an "fe.q8" weight blob, dequantises every int8 matrix with its row scales, and runs the whole
network in double precision with exact nonlinearities (sigmoid, tanh, SiLU, softmax, power laws) over
320-sample frames at 48 kHz, keeping the GRU states and the STFT overlap from frame to frame.

usage: fe_medium_float.py BLOB INPUT_F32 OUTPUT_F32 [FRAME STAGES_F32]
  INPUT_F32 / OUTPUT_F32: raw little-endian float32 samples (a whole number of 320-sample frames).
  STAGES_F32: the network's intermediate results right after frame FRAME (0-based), as float32 in
  this order: the four skip maps [128][96], the four GRU states [72][72], the decoder's last
  activations [128][96], the masked spectrum (512 real parts, 512 imaginary parts).
"""
import sys

import numpy as np

HOP, NFFT, HIST = 320, 1024, 704


class Blob:
    def __init__(self, data):
        if data[:8] != b"FM_W8_03" or len(data) != 565108:
            raise SystemExit("not a valid weight blob")
        self.data = data
        self.at = 12

    def f32(self, n):
        v = np.frombuffer(self.data, dtype="<f4", count=n, offset=self.at).astype(np.float64)
        self.at += 4 * n
        return v

    def s8(self, rows, cols):
        """An int8 matrix in the 8-row tile layout, and the row scales after it: the real matrix."""
        raw = np.frombuffer(self.data, dtype=np.int8, count=rows * cols, offset=self.at).astype(np.float64)
        self.at += rows * cols
        # [row block][column group][row in block][column in group]
        q = raw.reshape(rows // 8, cols // 4, 8, 4).transpose(0, 2, 1, 3).reshape(rows, cols)
        return q * self.f32(rows)[:, None]


def load(path):
    b = Blob(open(path, "rb").read())
    m = {}
    m["patch_w"] = b.f32(96 * 16).reshape(96, 16)
    m["patch_b"] = b.f32(96)
    m["enc"] = [(b.s8(96, 288), b.f32(96)) for _ in range(3)]
    m["down"] = b.s8(72, 128)
    m["enc_pw"] = (b.s8(72, 96), b.f32(72))
    m["blocks"] = []
    for i in range(4):
        blk = {}
        blk["w_ih"] = b.s8(216, 72)
        blk["b_ih"] = b.f32(216)
        blk["w_hh"] = b.s8(216, 72)
        blk["b_hh"] = b.f32(216)
        blk["post"] = (b.s8(72, 72), b.f32(72))
        blk["qkv"] = b.s8(216, 72)
        blk["out"] = (b.s8(72, 72), b.f32(72))
        blk["pos"] = b.f32(72 * 72).reshape(72, 72) if i == 0 else None
        m["blocks"].append(blk)
    m["up"] = b.s8(128, 72)
    m["dec_pw"] = (b.s8(96, 72), b.f32(96))
    m["stages"] = []
    for _ in range(3):
        pw = (b.s8(96, 192), b.f32(96))
        conv = (b.s8(96, 288), b.f32(96))
        m["stages"].append((pw, conv))
    m["final"] = (b.s8(96, 192), b.f32(96))
    m["mask_w"] = b.f32(96 * 2 * 8).reshape(96, 2, 8)
    m["mask_b"] = b.f32(2)
    assert b.at == len(b.data)
    return m


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def conv3(x, w, bias):
    """x [L][C_in] position-major; w [C_out][3 * C_in], column = channel * 3 + tap, tap t at f - 1 + t."""
    L, cin = x.shape
    wt = w.reshape(-1, cin, 3)
    pad = np.vstack([np.zeros((1, cin)), x, np.zeros((1, cin))])
    out = np.tile(bias, (L, 1))
    for t in range(3):
        out += pad[t:t + L] @ wt[:, :, t].T
    return silu(out)


def patch_encode(re, im, w, bias):
    """Position t sees bins 4t - 2 .. 4t + 5 of both planes; column 4 phi + 2 p + h holds bin
    4t + 4h + phi - 2 of plane p (zeros outside the spectrum)."""
    planes = np.stack([np.pad(re, 2), np.pad(im, 2)])  # bin b at index b + 2
    t = np.arange(128)[:, None]
    col = np.arange(16)[None, :]
    phi, p, h = col // 4, (col // 2) % 2, col % 2
    patch = planes[p, 4 * t + 4 * h + phi]
    return patch @ w.T + bias


def mask_decode(x, w, bias):
    """x [128][96]; transposed convolution, kernel 8, stride 4, padding 2, to 2 planes of 512."""
    contrib = np.einsum("tc,cok->otk", x, w)  # [2][128][8]: position t, tap k lands on 4t - 2 + k
    full = np.zeros((2, 4 * 127 + 8))
    for k in range(8):
        full[:, k:k + 4 * 128:4] += contrib[:, :, k]
    return bias[:, None] + full[:, 2:514]


def attention(a, wqkv, wo, bo):
    qkv = a @ wqkv.T  # [72][216], head h: q 54h.., k 54h+18.., v 54h+36..
    heads = []
    for h in range(4):
        q, k, v = (qkv[:, 54 * h + 18 * j:54 * h + 18 * j + 18] for j in range(3))
        s = q @ k.T / np.sqrt(18.0)
        p = np.exp(s - s.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        heads.append(p @ v)
    return np.hstack(heads) @ wo.T + bo


class Network:
    def __init__(self, m):
        self.m = m
        n = np.arange(NFFT)
        self.win = 0.5 - 0.5 * np.cos(2 * np.pi * n / NFFT)
        ola = np.zeros(NFFT)
        for s in range(-3, 4):
            idx = n + HOP * s
            ok = (idx >= 0) & (idx < NFFT)
            ola[ok] += self.win[idx[ok]] ** 2
        self.swin = self.win / ola
        self.history = np.zeros(HIST)
        self.tail = np.zeros(HIST)
        self.h = [np.zeros((72, 72)) for _ in range(4)]

    def frame(self, x):
        m = self.m
        buf = np.concatenate([self.history, x])
        self.history = buf[HOP:].copy()
        X = np.fft.rfft(buf * self.win)[:512]
        p = np.maximum(np.abs(X) ** 2, 1e-10)
        Xc = X * p ** -0.35

        a = silu(patch_encode(Xc.real, Xc.imag, m["patch_w"], m["patch_b"]))  # [128][96]
        skips = [a]
        for w, b in m["enc"]:
            a = conv3(a, w, b)
            skips.append(a)
        b_ = (m["down"] @ skips[3]).T          # per channel, 128 positions to 72: [96 ch][72 pos]
        w, bias = m["enc_pw"]
        a = b_.T @ w.T + bias                  # [72 pos][72 ch]
        for i, blk in enumerate(m["blocks"]):
            gi = a @ blk["w_ih"].T + blk["b_ih"]
            gh = self.h[i] @ blk["w_hh"].T + blk["b_hh"]
            r = sigmoid(gi[:, :72] + gh[:, :72])
            z = sigmoid(gi[:, 72:144] + gh[:, 72:144])
            n_ = np.tanh(gi[:, 144:] + r * gh[:, 144:])
            self.h[i] = (1 - z) * n_ + z * self.h[i]
            w, bias = blk["post"]
            a = a + self.h[i] @ w.T + bias
            if blk["pos"] is not None:
                a = a + blk["pos"]
            a = a + attention(a, blk["qkv"], *blk["out"])
        b_ = m["up"] @ a                       # per channel, 72 positions to 128: [128 pos][72 ch]
        w, bias = m["dec_pw"]
        a = b_ @ w.T + bias                    # [128 pos][96 ch]
        for (pw, conv), skip in zip(m["stages"], [skips[3], skips[2], skips[1]]):
            a = silu(np.hstack([a, skip]) @ pw[0].T + pw[1])
            a = conv3(a, *conv)
        w, bias = m["final"]
        a = silu(np.hstack([a, skips[0]]) @ w.T + bias)
        self.stages = skips + list(self.h) + [a]
        mask = mask_decode(a, m["mask_w"], m["mask_b"])
        Y = Xc * (mask[0] + 1j * mask[1])
        self.stages += [Y.real, Y.imag]

        py = np.abs(Y) ** 2
        g = np.where(py < 1e-20, 0.0, np.maximum(py, 1e-20) ** (7.0 / 6.0))
        Z = np.concatenate([Y * g, [0.0]])
        y = np.fft.irfft(Z, NFFT) * self.swin  # irfft's 1/1024 is the synthesis window's factor
        y[:HIST] += self.tail
        self.tail = y[HOP:].copy()
        return y[:HOP]


def main():
    if len(sys.argv) not in (4, 6):
        raise SystemExit(__doc__)
    dump_frame = int(sys.argv[4]) if len(sys.argv) == 6 else -1
    net = Network(load(sys.argv[1]))
    x = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64)
    out = []
    for i in range(len(x) // HOP):
        out.append(net.frame(x[HOP * i:HOP * (i + 1)]))
        if i == dump_frame:
            np.concatenate([np.ravel(s) for s in net.stages]).astype("<f4").tofile(sys.argv[5])
    np.concatenate(out).astype("<f4").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
