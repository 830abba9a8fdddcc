#!/bin/sh
# Runs gtk_smoke without any display, then on a private virtual display twice:
# bare, and under a window manager (openbox, started here and stopped by its
# pid).
#   run_gtk_smoke.sh <gtk_smoke program> <artifacts folder>
set -eu
program=$1
artifacts=$2
mkdir -p "$artifacts"
screen="-screen 0 1280x1024x24"
# Start the search for a free display number at a spot of our own, so that
# test programs started side by side rarely race for the same one.
first=$((100 + $$ % 800))

env -u DISPLAY -u WAYLAND_DISPLAY "$program" "$artifacts" nodisplay

timeout 120 xvfb-run -a -n "$first" -s "$screen" "$program" "$artifacts" bare

timeout 120 xvfb-run -a -n "$((first + 1))" -s "$screen" sh -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  status=0
  "$1" "$2" wm || status=$?
  kill "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  exit "$status"' sh "$program" "$artifacts"
