#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

TTempFolder::TTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

TTempFolder::~TTempFolder() {
  std::error_code ignored;
  // Read-only files or folders must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(_path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(_path, ignored);
}

std::filesystem::path TTempFolder::WriteFile(const std::string& relative, const std::string& bytes) const {
  const auto path = _path / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return path;
}

std::string TTempFolder::ReadFile(const std::string& relative) const {
  std::ifstream in(_path / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TCurrentDirGuard::TCurrentDirGuard(const std::filesystem::path& folder)
    : _previous(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

TCurrentDirGuard::~TCurrentDirGuard() {
  std::error_code ignored;
  std::filesystem::current_path(_previous, ignored);
}
