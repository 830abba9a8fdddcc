#include "launcher/client_launch.h"
