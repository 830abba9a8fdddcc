#pragma once
// The Java client's command line and its detached start.

#include "platform/text.h"

Text BuildCommandLine();
void StartClient();
