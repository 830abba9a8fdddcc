#include "platform/filesystem.h"

// What both systems do alike, built on the per-system operations.

bool CreateOwnFolder(const Text& path) {
  if (const TPathType type = GetPathType(path); type != TPathType::FOLDER && type != TPathType::NONE)
    DeleteFileForced(path);
  return CreateFolder(path);
}
