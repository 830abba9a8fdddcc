#include "launcher/java_runtime.h"
