#include "launcher/libraries.h"
