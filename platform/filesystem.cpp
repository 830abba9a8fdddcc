#include "platform/filesystem.h"

// What both systems do alike, built on the per-system operations.

bool CreateOwnFolder(const Text& path) {
  if (!FolderExists(path) && PathExists(path)) DeleteFileForced(path);
  return CreateFolder(path);
}
