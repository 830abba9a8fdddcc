#include "platform/file_name.h"

#include <functional>

// Linux file systems compare names byte for byte and keep every name.

bool SameFileName(std::u16string_view a, std::u16string_view b) { return a == b; }

std::size_t HashFileName(std::u16string_view name) { return std::hash<std::u16string_view>()(name); }

bool IsStoredAsGiven(std::u16string_view) { return true; }

std::u16string WithSlashSeparators(std::u16string path) { return path; }
