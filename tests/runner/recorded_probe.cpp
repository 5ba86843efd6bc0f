// The program the exit code recorder's test runs: says "running" and its process id on
// standard output, then `exit <code>` returns that code, `sleep` says "sleeping" and
// sleeps until something cuts the sleep short and returns 0, and `child-then-sleep` first
// runs itself as `exit 0` to that program's own end, then sleeps. Further arguments are left alone (the
// test tells its runs apart by them).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "runner/start_program.h"

namespace {

// Runs this program as `exit 0` and waits for its end; false when it could not be run.
bool RunChildToItsEnd() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return false;
  PROCESS_INFORMATION child{};
  if (!StartProgram(self, L"\"" + std::wstring(self, length) + L"\" exit 0", 0, child)) return false;
  const bool ended = WaitForSingleObject(child.hProcess, INFINITE) == WAIT_OBJECT_0;
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("running %lu\n", GetCurrentProcessId());
  std::fflush(stdout);
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "child-then-sleep") == 0 && !RunChildToItsEnd()) {
    std::fprintf(stderr, "recorded_probe: the child could not be run (error %lu)\n", GetLastError());
    return 2;
  }
  if (argc >= 2 && (std::strcmp(argv[1], "sleep") == 0 || std::strcmp(argv[1], "child-then-sleep") == 0)) {
    std::printf("sleeping\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
  }
  std::fprintf(stderr, "usage: recorded_probe exit <code> | sleep [...] | child-then-sleep [...]\n");
  return 2;
}
