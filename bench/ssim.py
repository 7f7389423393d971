#!/usr/bin/python3
"""Prints the SSIM of two pictures of one size: the mean structural similarity of their luma
(ITU-R 601), with the usual 11x11 Gaussian window (sigma 1.5) and constants K1 = 0.01,
K2 = 0.03 (Wang, Bovik, Sheikh and Simoncelli, 2004), over the window positions that lie
wholly inside the picture. With --colour, the SSIM of each colour plane instead, Cb then Cr
(JFIF's YCbCr), where chroma subsampling shows. Usage: ssim.py [--colour] A B"""
import sys

import numpy as np
from PIL import Image


def window(size=11, sigma=1.5):
    x = np.arange(size) - size // 2
    g = np.exp(-(x ** 2) / (2 * sigma ** 2))
    return g / g.sum()


def blur(picture, g):
    rows = np.apply_along_axis(lambda r: np.convolve(r, g, mode="valid"), 1, picture)
    return np.apply_along_axis(lambda c: np.convolve(c, g, mode="valid"), 0, rows)


def ssim(a, b):
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    g = window()
    mu_a, mu_b = blur(a, g), blur(b, g)
    var_a = blur(a * a, g) - mu_a ** 2
    var_b = blur(b * b, g) - mu_b ** 2
    cov = blur(a * b, g) - mu_a * mu_b
    index = ((2 * mu_a * mu_b + c1) * (2 * cov + c2)) / (
        (mu_a ** 2 + mu_b ** 2 + c1) * (var_a + var_b + c2))
    return float(index.mean())


def luma(path):
    return np.asarray(Image.open(path).convert("L"), dtype=np.float64)


def colour(path):
    planes = Image.open(path).convert("RGB").convert("YCbCr").split()[1:]
    return [np.asarray(plane, dtype=np.float64) for plane in planes]


if __name__ == "__main__":
    if sys.argv[1] == "--colour":
        pairs = list(zip(colour(sys.argv[2]), colour(sys.argv[3])))
    else:
        pairs = [(luma(sys.argv[1]), luma(sys.argv[2]))]
    for a, b in pairs:
        if a.shape != b.shape:
            sys.exit(f"ssim.py: {sys.argv[-2]} is {a.shape[::-1]}, {sys.argv[-1]} is {b.shape[::-1]}")
    print(" ".join(f"{ssim(a, b):.4f}" for a, b in pairs))
