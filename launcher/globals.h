#pragma once
// The launcher's globals. The main thread writes them before the worker
// starts; afterwards only versionDoc and jrePath change, on the worker.

#include <libxml/tree.h>

#include "gui/toolkit.h"
#include "launcher/pipeline/config.h"
#include "logging/logger.h"
#include "platform/text.h"

extern Text buildNumber;
extern TConfig config;
extern TLogger* logger;
extern Text serverHost;
extern Text serverPort;
extern TGadget splashWindow;
extern TGadget progressBar;
extern xmlDocPtr versionDoc;
extern Text jrePath;
