// Activates the RTD server by ProgID in a process of its own and reports what
// ServerStart answered: exit code 0 for S_OK, 1 for E_FAIL, 2 for anything
// else, 3 when the server could not be created.
#include <windows.h>
#include <objbase.h>

#include <cstdio>

#include "test_support/rtd_client/class_registration_mirror.h"
#include "test_support/rtd_client/rtd_client.h"

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
  int code = 3;
  {
    ombrel::rtd_client::MirrorUserClassRegistration(ombrel::rtd::kTarvelloProgId);
    ombrel::rtd_client::RtdClient client;
    HRESULT hr = client.Activate();
    if (SUCCEEDED(hr)) {
      long result = -1;
      hr = client.Start(&result);
      std::printf("ServerStart: 0x%08lX result %ld\n", static_cast<unsigned long>(hr), result);
      code = hr == S_OK ? 0 : hr == E_FAIL ? 1 : 2;
      client.Terminate();
    } else {
      std::printf("activation failed: 0x%08lX\n", static_cast<unsigned long>(hr));
    }
  }
  CoUninitialize();
  return code;
}
