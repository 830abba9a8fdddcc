#!/usr/bin/env python3
"""Draws resources/ondaro.ico, the Windows program's icon, from the splash art.

A rounded square of the splash picture's deep blue with its light-blue waves
and a white "O" of its bold lettering, at 256, 48, 32 and 16 pixels (the 256
one stored as PNG, as Windows expects). The small sizes are drawn apart from
the large one, without the waves, so that the letter stays crisp. Uses
ImageMagick's convert and the DejaVu fonts, as make_splash.py does.
Run from anywhere: python3 resources/make_icon.py
"""

import math
import os
import subprocess
import tempfile

from make_splash import FONT_BOLD

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, "ondaro.ico")
SIZES = (256, 48, 32, 16)
# At or above this size the waves are drawn; below it they blur into noise.
WAVES_FROM = 48


def wave_path(size, base, amplitude, phase, tilt):
    points = []
    for step in range(-2, 42):
        x = size * step / 40
        y = size * (base + tilt * step / 40 + amplitude * math.sin(2 * math.pi * step / 40 * 1.2 + phase))
        points.append(f"{x:.2f},{y:.2f}")
    return "M " + " L ".join(points)


def wave_draws(size):
    draws = []
    for i in range(8):
        t = i / 7
        alpha = 0.18 + 0.30 * (1 - abs(t - 0.45) * 1.6)
        path = wave_path(size, base=0.78 + 0.06 * t, amplitude=0.035 + 0.03 * t, phase=0.9 + 0.55 * t,
                         tilt=-0.10 + 0.05 * t)
        draws += ["-stroke", f"rgba(120,190,255,{alpha:.3f})", "-strokewidth", f"{max(1.0, size / 160):.2f}",
                  "-fill", "none", "-draw", f"path '{path}'"]
    return draws


def draw(size, path):
    radius = max(2, size // 6)
    letter = size * 0.78
    command = [
        "convert", "-size", f"{size}x{size}", "-define", "gradient:angle=160", "gradient:#1b4a82-#030913",
        *(wave_draws(size) if size >= WAVES_FROM else []),
        "-font", FONT_BOLD, "-pointsize", f"{letter:.1f}", "-gravity", "center", "-stroke", "none",
        "-fill", "#f4f8ff", "-annotate", f"+0-{size * 0.02:.1f}", "O",
        # The corners cut round through the alpha channel.
        "(", "-size", f"{size}x{size}", "xc:black", "-fill", "white",
        "-draw", f"roundrectangle 0,0,{size - 1},{size - 1},{radius},{radius}", ")",
        "-alpha", "off", "-compose", "CopyOpacity", "-composite",
        "-strip", "PNG32:" + path,
    ]
    subprocess.run(command, check=True)


def main():
    with tempfile.TemporaryDirectory() as folder:
        pictures = []
        for size in SIZES:
            picture = os.path.join(folder, f"{size}.png")
            draw(size, picture)
            pictures.append(picture)
        subprocess.run(["convert", *pictures, OUTPUT], check=True)


if __name__ == "__main__":
    main()
