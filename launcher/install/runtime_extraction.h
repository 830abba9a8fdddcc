#pragma once
// Unpacks a runtime archive into jre/ so that no run ended or failed midway
// leaves a runtime that counts as installed: every entry is written into a
// staging folder first, and only a complete extraction is moved into place,
// the runtime's java program last.

#include <optional>

#include "platform/text.h"

// Extracts every entry of the archive into jre/, moving the progress bar as
// the entries go. `runtimeFolder` is the runtime's folder name under jre/.
// Returns why the extraction failed: an entry that could not be written
// (entries the reader refuses on purpose do not count) or moved into place.
// An archive that does not open is no failure: nothing is extracted.
std::optional<Text> ExtractRuntime(const Text& archive, const Text& runtimeFolder);

// Removes the staging folder and what it holds. A run ended after the java
// program was moved into place, but before the clean-up, leaves it behind.
bool RemoveStagingFolder();
