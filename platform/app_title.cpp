/*
 * One mutex guards the title, and readers get copies.
 */
#include "platform/app_title.h"

#include <mutex>

namespace {
std::mutex titleMutex;
// Built on first use, so static initializers elsewhere may already set it.
Text& TitleStorage() {
  static Text title;
  return title;
}
}  // namespace

void SetApplicationTitle(const Text& title) {
  std::lock_guard lock(titleMutex);
  TitleStorage() = title;
}

Text GetApplicationTitle() {
  std::lock_guard lock(titleMutex);
  return TitleStorage();
}
