#include "platform/host_name.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/wide_text_win32.h"

// The wide calls throughout: a computer name outside the ANSI code page
// (or any name, read as UTF-8 from an ANSI answer) would come out garbled.
Text ReverseLookUpUnspecifiedAddress() {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  ADDRINFOW* addresses = nullptr;
  if (GetAddrInfoW(L"0", nullptr, &hints, &addresses) != 0 || addresses == nullptr) return Text();
  wchar_t name[NI_MAXHOST] = L"";
  const int result = GetNameInfoW(addresses->ai_addr, static_cast<socklen_t>(addresses->ai_addrlen), name,
                                  NI_MAXHOST, nullptr, 0, 0);
  FreeAddrInfoW(addresses);
  return result == 0 ? FromWide(name, wcslen(name)) : Text();
}

Text SystemHostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 256] = L"";
  DWORD length = sizeof name / sizeof name[0];
  return GetComputerNameExW(ComputerNameDnsHostname, name, &length) ? FromWide(name, length) : Text();
}
