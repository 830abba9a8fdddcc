#pragma once
// The process-wide application title: the GUI captions windows and boxes with
// it, the syslog writer forms its APP-NAME from it.

#include "platform/text.h"

void SetApplicationTitle(const Text& title);
Text GetApplicationTitle();
