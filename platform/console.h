#pragma once
// Standard output as the console log writer needs it.

// Bytes written to stdout reach it unchanged: Windows' C runtime opens it in
// text mode, which turns every "\n" into "\r\n" (a "\r\n" into "\r\r\n").
// Nothing to do on Linux.
void UseBinaryStandardOutput();
