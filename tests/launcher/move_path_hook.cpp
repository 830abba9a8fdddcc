#include "tests/launcher/move_path_hook.h"

#include "platform/text.h"

std::optional<int> movesBeforeInterruption;

// bool MovePath(const Text& from, const Text& to), by its mangled name: the
// linker sends every call from the launcher's code here.
extern "C" bool __real__Z8MovePathRKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEES6_(const Text& from,
                                                                                                const Text& to);
extern "C" bool __wrap__Z8MovePathRKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEES6_(const Text& from,
                                                                                                const Text& to) {
  if (movesBeforeInterruption) {
    if (*movesBeforeInterruption == 0) throw TMoveInterrupted();
    --*movesBeforeInterruption;
  }
  return __real__Z8MovePathRKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEES6_(from, to);
}
