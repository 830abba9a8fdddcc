/*
 * Keeps the one backend pointer, which must be set before Gui() dereferences it, and does the
 * backend-independent size, centring and progress arithmetic.
 */
#include "gui/toolkit.h"

#include <cmath>
#include <thread>

namespace {
TGuiBackend* currentBackend = nullptr;
}

void SetGuiBackend(TGuiBackend* backend) { currentBackend = backend; }

TGuiBackend& Gui() { return *currentBackend; }

bool HasGuiBackend() { return currentBackend != nullptr; }

void StartThread(void (*body)()) { std::thread(body).detach(); }

int ProgressPercent(float value) {
  // Negated so that NaN returns here too; converting NaN to int is undefined.
  if (!(value > 0.0f)) return 0;
  if (value >= 1.0f) return 100;
  return static_cast<int>(std::floor(value * 100.0f));
}

int ClientWidthFor(int outerWidth, int style) {
  return style & WINDOW_TITLEBAR ? outerWidth - 2 * WINDOW_BORDER : outerWidth;
}

int ClientHeightFor(int outerHeight, int style) {
  return style & WINDOW_TITLEBAR ? outerHeight - 2 * WINDOW_BORDER - WINDOW_CAPTION : outerHeight;
}

// A length of 1200 in an area of 1000 from 0 starts at -100.
int CentredStart(int areaStart, int areaLength, int length) { return (areaLength - length) / 2 + areaStart; }
