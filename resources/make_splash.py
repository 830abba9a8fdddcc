#!/usr/bin/env python3
"""Draws resources/splash.png, the launcher's splash picture.

595 x 346 pixels, 8-bit RGB without alpha. Uses ImageMagick's convert and the
DejaVu fonts; the waves are computed here so the picture is reproducible.
Run from anywhere: python3 resources/make_splash.py
"""

import math
import os
import subprocess

WIDTH, HEIGHT = 595, 346
HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, "splash.png")
FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
FONT_BOOK = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def wave_path(base_y, amplitude, wavelength, phase, tilt):
    """An SVG path of a gentle sine wave across the whole width."""
    points = []
    for x in range(-10, WIDTH + 11, 5):
        y = base_y + tilt * x + amplitude * math.sin(2 * math.pi * x / wavelength + phase)
        points.append(f"{x},{y:.2f}")
    return "M " + " L ".join(points)


def wave_draws():
    draws = []
    # A family of thin strands that fan out towards the right.
    for i in range(14):
        t = i / 13
        alpha = 0.10 + 0.22 * (1 - abs(t - 0.45) * 1.6)
        path = wave_path(base_y=250 + 22 * t, amplitude=16 + 20 * t, wavelength=520 - 90 * t,
                         phase=0.9 + 0.55 * t, tilt=-0.07 + 0.03 * t)
        draws += ["-stroke", f"rgba(120,190,255,{alpha:.3f})", "-strokewidth", "1.2",
                  "-fill", "none", "-draw", f"path '{path}'"]
    return draws


def main():
    command = [
        "convert",
        # Deep blue, lighter towards the upper left.
        "-size", f"{WIDTH}x{HEIGHT}", "-define", "gradient:angle=160",
        "gradient:#0b2a52-#030913",
        "(", "-size", f"{WIDTH * 2}x{HEIGHT * 2}", "radial-gradient:rgba(60,130,220,0.40)-rgba(60,130,220,0)",
        "-geometry", f"-{WIDTH // 2 + 120}-{HEIGHT // 2 + 160}", ")", "-compose", "screen", "-composite",
        "-compose", "over",
        # The waves, softened by a faint glow of themselves.
        "(", "-size", f"{WIDTH}x{HEIGHT}", "xc:none", *wave_draws(), "(", "+clone", "-blur", "0x3", ")",
        "-compose", "screen", "-composite", ")", "-compose", "screen", "-composite", "-compose", "over",
        # The name and a thin accent line under it.
        "-font", FONT_BOLD, "-pointsize", "74", "-kerning", "2",
        "-fill", "rgba(0,0,0,0.35)", "-annotate", "+46+143", "Ondaro",
        "-fill", "#f4f8ff", "-annotate", "+44+140", "Ondaro",
        "-font", FONT_BOOK, "-pointsize", "26", "-kerning", "6",
        "-fill", "#8fc3ff", "-annotate", "+48+184", "CLIENT",
        "-stroke", "none", "-fill", "rgba(143,195,255,0.8)", "-draw", "rectangle 48,198 118,200",
        "-font", FONT_BOOK, "-pointsize", "11", "-kerning", "1",
        "-fill", "rgba(200,220,255,0.55)", "-annotate", "+48+326", "Starting up\u2026",
        "-alpha", "off", "-type", "TrueColor", "-depth", "8", "-strip",
        "-define", "png:color-type=2", "-define", "png:bit-depth=8", "PNG24:" + OUTPUT,
    ]
    subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
