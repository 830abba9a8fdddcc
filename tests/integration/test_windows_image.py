"""The Windows program loads on every Windows its manifest names. A program
that imports a function its Windows lacks does not start at all there, so
the import table of ondaro-launcher.exe is read (mingw-w64's objdump, no
Wine) and held against the oldest of them, Windows 7.

Windows 7's own DLLs are not here to compare with, so the check has two
halves: each imported DLL ships with Windows 7, and none of the later
additions to those DLLs that a program of this kind reaches for is imported
(the list below). Only Windows 7 itself can show the program starting there.

Paths come from CMake: ONDARO_LAUNCHER, ONDARO_MANIFEST (the manifest the
program embeds) and ONDARO_OBJDUMP.
"""

import os
import re
import subprocess
import unittest
from pathlib import Path

WINDOWS_7 = "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"
# DLLs of a Windows 7 installation that a program like this one may import.
WINDOWS_7_DLLS = {"advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dnsapi.dll",
                  "gdi32.dll", "imm32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "normaliz.dll",
                  "ntdll.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "secur32.dll",
                  "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "uxtheme.dll", "version.dll",
                  "winhttp.dll", "winmm.dll", "wldap32.dll", "ws2_32.dll"}
# Functions of those DLLs that came with Windows 8 or later.
LATER_FUNCTIONS = {
    "kernel32.dll": {
        "AddDllDirectory", "CopyFile2", "CreateFile2", "CreateFileMappingFromApp", "DeleteSynchronizationBarrier",
        "DiscardVirtualMemory", "EnterSynchronizationBarrier", "GetCurrentPackageFullName", "GetCurrentPackageId",
        "GetCurrentThreadStackLimits", "GetFirmwareType", "GetOverlappedResultEx", "GetProcessInformation",
        "GetProcessMitigationPolicy", "GetSystemCpuSetInformation", "GetSystemTimePreciseAsFileTime",
        "GetThreadDescription", "GetThreadInformation", "InitializeSynchronizationBarrier", "MapViewOfFileFromApp",
        "OfferVirtualMemory", "PrefetchVirtualMemory", "QueryUnbiasedInterruptTimePrecise", "ReclaimVirtualMemory",
        "RemoveDllDirectory", "SetDefaultDllDirectories", "SetProcessInformation", "SetProcessMitigationPolicy",
        "SetThreadDescription", "SetThreadInformation", "SetThreadpoolTimerEx", "SetThreadpoolWaitEx",
        "WaitOnAddress", "WakeByAddressAll", "WakeByAddressSingle"},
    "user32.dll": {
        "AdjustWindowRectExForDpi", "AreDpiAwarenessContextsEqual", "EnableMouseInPointer",
        "EnableNonClientDpiScaling", "GetAwarenessFromDpiAwarenessContext", "GetDpiForSystem", "GetDpiForWindow",
        "GetPointerInfo", "GetPointerType", "GetSystemMetricsForDpi", "GetThreadDpiAwarenessContext",
        "GetWindowDpiAwarenessContext", "InitializeTouchInjection", "InjectTouchInput",
        "LogicalToPhysicalPointForPerMonitorDPI", "PhysicalToLogicalPointForPerMonitorDPI",
        "SetProcessDpiAwarenessContext", "SetThreadDpiAwarenessContext", "SystemParametersInfoForDpi"},
    "uxtheme.dll": {"OpenThemeDataForDpi"},
    "bcrypt.dll": {"BCryptCreateMultiHash", "BCryptHash", "BCryptProcessMultiOperations"},
    "winhttp.dll": {
        "WinHttpCreateProxyResolver", "WinHttpFreeProxyResult", "WinHttpGetProxyForUrlEx", "WinHttpGetProxyResult",
        "WinHttpResetAutoProxy", "WinHttpWebSocketClose", "WinHttpWebSocketCompleteUpgrade",
        "WinHttpWebSocketReceive", "WinHttpWebSocketSend"},
    "ws2_32.dll": {"GetAddrInfoExCancel", "GetAddrInfoExOverlappedResult", "ProcessSocketNotifications"},
}


def imports(program):
    """The program's imports: {DLL name in lower case: set of function names}."""
    dump = subprocess.run([os.environ["ONDARO_OBJDUMP"], "-p", str(program)], capture_output=True, text=True,
                          timeout=60, check=True).stdout
    table = {}
    dll = None
    for line in dump.splitlines():
        if match := re.match(r"\s*DLL Name: (\S+)", line):
            dll = table.setdefault(match.group(1).lower(), set())
        elif dll is not None and (match := re.match(r"\t[0-9a-f]+\t\s*\d+\s+(\S+)", line)):
            dll.add(match.group(1))
        elif line.startswith("The Export Tables") or line.startswith("PE File Base Relocations"):
            dll = None
    return table


class WindowsImageNoDisplayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.imports = imports(Path(os.environ["ONDARO_LAUNCHER"]))

    def test_the_manifest_names_windows_7(self):
        named = re.findall(r'<supportedOS Id="([^"]+)"', Path(os.environ["ONDARO_MANIFEST"]).read_text())
        self.assertIn(WINDOWS_7, named)

    def test_the_import_table_is_read(self):
        # A reading that found nothing would pass every check below.
        self.assertIn("GetSystemTimeAsFileTime", self.imports.get("kernel32.dll", set()))
        self.assertGreater(sum(len(functions) for functions in self.imports.values()), 100)

    def test_every_imported_dll_ships_with_windows_7(self):
        self.assertEqual(sorted(set(self.imports) - WINDOWS_7_DLLS), [])

    def test_no_function_that_came_after_windows_7_is_imported(self):
        later = {f"{dll}!{name}" for dll, names in LATER_FUNCTIONS.items()
                 for name in names & self.imports.get(dll, set())}
        self.assertEqual(sorted(later), [])


if __name__ == "__main__":
    unittest.main()
