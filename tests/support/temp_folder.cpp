/*
 * Gives tests a scratch folder that is deleted with its object, helpers to write and read files in
 * it byte for byte, and a guard that changes the working directory and later restores it.
 */
#include "tests/support/temp_folder.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

// A fresh folder with a random name; creating it is the test of freshness,
// so two tests never share one.
TTempFolder::TTempFolder() {
  static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 random(seed());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "ondaro-test-";
    // The size less one leaves out the terminating null, so the index runs from 0 to 35.
    for (int i = 0; i < 10; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
    std::error_code error;
    // Returns false for a folder that already exists, which leads to another name.
    if (std::filesystem::create_directory(base / name, error)) {
      _path = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TTempFolder::~TTempFolder() {
  std::error_code ignored;
  // Read-only files or folders must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(_path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing permissions follows a symlink, which could alter a file outside this folder.
    if (!it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(_path, ignored);
}

std::filesystem::path TTempFolder::WriteFile(const std::string& relative, const std::string& bytes) const {
  const auto path = _path / relative;
  // Lets the relative path name subfolders that don't exist yet.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return path;
}

std::string TTempFolder::ReadFile(const std::string& relative) const {
  std::ifstream in(_path / relative, std::ios::binary);
  // A file that can't be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The working directory belongs to the whole process, so other threads see the change too.
TCurrentDirGuard::TCurrentDirGuard(const std::filesystem::path& folder)
    : _previous(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

TCurrentDirGuard::~TCurrentDirGuard() {
  std::error_code ignored;
  // The error code overload keeps a failed restore from throwing out of the destructor.
  std::filesystem::current_path(_previous, ignored);
}
