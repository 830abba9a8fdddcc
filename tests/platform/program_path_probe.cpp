// Writes its own path as GetProgramPath reads it (the path's bytes, UTF-8 on
// Windows) to program-path.txt in the current folder, for the tests of paths
// at the edge of the first read's buffer.

#include <cstdio>
#include <string>

#include "platform/filesystem.h"

int main() {
  const std::string path = ToPathBytes(GetProgramPath());
  std::FILE* out = std::fopen("program-path.txt", "wb");
  if (!out) return 1;
  const bool written = std::fwrite(path.data(), 1, path.size(), out) == path.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
