#include "platform/file_name.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>

namespace {

// The names Windows opens as devices in any folder, with or without an
// extension; "COM" and "LPT" also take the superscript digits 1 to 3.
constexpr std::array<std::u16string_view, 6> DEVICE_NAMES = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
constexpr std::u16string_view PORT_DIGITS = u"0123456789\u00b9\u00b2\u00b3";
constexpr std::u16string_view RESERVED_CHARACTERS = u"<>:\"|?*";

// The name as NTFS compares it: each code unit through the system's own
// upper-case table, as CompareStringOrdinal does when ignoring case.
std::u16string UpperCase(std::u16string_view name) {
  std::u16string upper(name);
  if (!upper.empty()) {
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, reinterpret_cast<LPCWSTR>(name.data()),
                  static_cast<int>(name.size()), reinterpret_cast<LPWSTR>(upper.data()),
                  static_cast<int>(upper.size()), nullptr, nullptr, 0);
  }
  return upper;
}

// The part before the first ".", with the blanks before it: "con .txt" opens
// the console as "CON" does.
bool IsDeviceName(std::u16string_view name) {
  std::u16string base = UpperCase(name.substr(0, name.find(u'.')));
  while (base.ends_with(u' ')) base.pop_back();
  if (std::find(DEVICE_NAMES.begin(), DEVICE_NAMES.end(), base) != DEVICE_NAMES.end()) return true;
  return base.size() == 4 && (base.starts_with(u"COM") || base.starts_with(u"LPT")) &&
         PORT_DIGITS.find(base[3]) != std::u16string_view::npos;
}

}  // namespace

bool SameFileName(std::u16string_view a, std::u16string_view b) {
  return CompareStringOrdinal(reinterpret_cast<LPCWCH>(a.data()), static_cast<int>(a.size()),
                              reinterpret_cast<LPCWCH>(b.data()), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::size_t HashFileName(std::u16string_view name) { return std::hash<std::u16string>()(UpperCase(name)); }

bool IsStoredAsGiven(std::u16string_view name) {
  if (name.empty()) return true;
  if (name.back() == u'.' || name.back() == u' ') return false;
  if (name.find_first_of(RESERVED_CHARACTERS) != std::u16string_view::npos) return false;
  if (std::any_of(name.begin(), name.end(), [](char16_t unit) { return unit < 0x20; })) return false;
  return !IsDeviceName(name);
}

std::u16string WithSlashSeparators(std::u16string path) {
  std::replace(path.begin(), path.end(), u'\\', u'/');
  return path;
}
