#pragma once
// Process-wide state of the server library: the lock count behind
// DllCanUnloadNow, the library's own module and the per-user switch.
#include <windows.h>

namespace ombrel::rtd {

void LockModule();
void UnlockModule();
long ModuleLockCount();

HMODULE ThisModule();

// Keeps this library loaded for the rest of the process, whatever unloads it
// later: the transport's detached threads run its code. True once done.
bool PinThisModule();

// Set by DllInstall with "user": registration goes to the current user.
void SetPerUserRegistration();
bool PerUserRegistration();

}  // namespace ombrel::rtd
