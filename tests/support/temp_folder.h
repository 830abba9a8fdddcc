#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.

#include <filesystem>
#include <string>

class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& Path() const { return _path; }
  // Writes bytes to a file below the folder (parents created) and returns its path.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& bytes) const;
  std::string ReadFile(const std::string& relative) const;

 private:
  std::filesystem::path _path;
};

// Makes the folder the current directory for the object's lifetime.
class TCurrentDirGuard {
 public:
  explicit TCurrentDirGuard(const std::filesystem::path& folder);
  ~TCurrentDirGuard();

 private:
  std::filesystem::path _previous;
};
