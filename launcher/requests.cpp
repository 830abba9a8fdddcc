#include "launcher/requests.h"
