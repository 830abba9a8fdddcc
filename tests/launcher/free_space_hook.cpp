#include "tests/launcher/free_space_hook.h"

#include "platform/text.h"

std::optional<std::int64_t> volumeFreeBytes;

// std::int64_t GetVolumeFreeBytes(const Text& volumePath), by its mangled
// name: the linker sends every call from the launcher's code here.
extern "C" std::int64_t __real__Z18GetVolumeFreeBytesRKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE(
    const Text& volumePath);
extern "C" std::int64_t __wrap__Z18GetVolumeFreeBytesRKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE(
    const Text& volumePath) {
  if (volumeFreeBytes) return *volumeFreeBytes;
  return __real__Z18GetVolumeFreeBytesRKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE(volumePath);
}
