#include "launcher/version_document.h"
