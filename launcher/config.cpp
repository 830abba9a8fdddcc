#include "launcher/config.h"
