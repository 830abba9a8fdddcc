"""Wine prefixes for the tests of Windows programs.

Each test script keeps its own prefix, made once and reused afterwards;
tests that run side by side never share one, because stop() ends the
prefix's Wine server with every process that belongs to it. A prefix is a
copy of the build's template, which scripts/wine-run makes once.
"""

import os
import subprocess
import sys
import time
from pathlib import Path

WINEBOOT_TIMEOUT = 240.0
STOP_TIMEOUT = 30.0
# Debian's fonts-wine: Tahoma, and Marlett, whose glyphs draw the title bars'
# buttons. This Wine does not read them where the package puts them.
WINE_FONTS = Path("/usr/share/wine/fonts")
WINE_RUN = Path(__file__).resolve().parents[2] / "scripts" / "wine-run"


def env(prefix, extra=None):
    """The environment for a Wine program in prefix: extra (or ours) plus Wine's settings."""
    environment = dict(os.environ if extra is None else extra)
    environment.update({
        "WINEPREFIX": str(prefix),
        "WINEARCH": "win64",
        "WINEDEBUG": "-all",
        # No Mono or Gecko installers: nothing here needs them. No menu
        # entries in the user's own desktop for the shortcuts an install makes.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
    })
    return environment


def stop(prefix):
    """Ends the prefix's Wine server and the processes that belong to it."""
    environment = env(prefix)
    try:
        subprocess.run(["wineserver", "-k"], env=environment, timeout=STOP_TIMEOUT, check=False,
                       capture_output=True)
        subprocess.run(["wineserver", "-w"], env=environment, timeout=STOP_TIMEOUT, check=False,
                       capture_output=True)
    except subprocess.TimeoutExpired:
        print(f"wine: the Wine server of {prefix} did not end in time", file=sys.stderr)


def _run_without_display(prefix, args):
    environment = env(prefix)
    environment.pop("DISPLAY", None)
    subprocess.run(args, env=environment, timeout=WINEBOOT_TIMEOUT, check=True, stdin=subprocess.DEVNULL,
                   capture_output=True)


def link_fonts(prefix):
    """Links Wine's own fonts into the prefix's Fonts folder (once)."""
    fonts = Path(prefix) / "drive_c" / "windows" / "Fonts"
    if not WINE_FONTS.is_dir() or (fonts / "marlett.ttf").exists():
        return
    fonts.mkdir(parents=True, exist_ok=True)
    for font in WINE_FONTS.iterdir():
        target = fonts / font.name
        if not target.exists():
            target.symlink_to(font)


def make_prefix(prefix):
    """Makes the prefix unless it exists. Wine draws the title bars itself,
    as Windows does, instead of leaving them to a window manager (there is
    none on the test displays)."""
    prefix = Path(prefix)
    decorated = prefix / ".undecorated"
    if decorated.exists():
        link_fonts(prefix)
        return
    started = time.monotonic()
    try:
        _run_without_display(prefix, [str(WINE_RUN), "--make-prefix"])
        _run_without_display(prefix, ["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Decorated",
                                      "/d", "N", "/f"])
    finally:
        stop(prefix)
    link_fonts(prefix)
    decorated.touch()
    print(f"wine: prefix {prefix} made in {time.monotonic() - started:.1f} s", flush=True)


def set_dpi(prefix, dpi):
    """The screen resolution that Wine reports from its next start on."""
    _run_without_display(prefix, ["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t",
                                  "REG_DWORD", "/d", str(dpi), "/f"])
    stop(prefix)
