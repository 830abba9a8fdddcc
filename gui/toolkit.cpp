#include "gui/toolkit.h"

#include <thread>

namespace {
TGuiBackend* currentBackend = nullptr;
}

void SetGuiBackend(TGuiBackend* backend) { currentBackend = backend; }

TGuiBackend& Gui() { return *currentBackend; }

void StartThread(void (*body)()) { std::thread(body).detach(); }
