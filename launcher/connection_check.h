#pragma once
// Waits until the update server answers, with the retry dialog's countdown.

// Returns once a probe succeeded; ends the program when the user gives up.
void WaitForServer();
