#include "launcher/startup.h"
