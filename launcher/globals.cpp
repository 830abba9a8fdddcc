/*
 * Defines the launcher's shared state; pointers start null and gadgets zero.
 */
#include "launcher/globals.h"

Text buildNumber;
TConfig config;
TLogger* logger = nullptr;
Text serverHost;
Text serverPort;
TGadget splashWindow = 0;
TGadget progressBar = 0;
xmlDocPtr versionDoc = nullptr;
Text jrePath;
