#include "launcher/connection_check.h"
