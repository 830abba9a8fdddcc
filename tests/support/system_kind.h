#pragma once
// For the few expectations that differ by system, in tables that hold both.

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif
