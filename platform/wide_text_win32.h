#pragma once
// Texts are UTF-16 and so is the wide-character Win32 API: a text is handed
// over as it is, unpaired surrogates and all, so no name is ever changed on
// the way to the system or back.

#include <cwchar>
#include <string>

#include "platform/text.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the Win32 build needs 16-bit wchar_t");

inline std::wstring ToWide(const Text& text) { return std::wstring(text.begin(), text.end()); }

inline Text FromWide(const wchar_t* wide, std::size_t length) { return Text(wide, wide + length); }
inline Text FromWide(const std::wstring& wide) { return Text(wide.begin(), wide.end()); }
