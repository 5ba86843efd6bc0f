// The program the exit code recorder's test runs: says "running" on standard output, then
// `exit <code>` returns that code, and `sleep` sleeps until something cuts the sleep short
// and returns 0. Further arguments are left alone (the test tells its runs apart by them).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  std::printf("running\n");
  std::fflush(stdout);
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  std::fprintf(stderr, "usage: recorded_probe exit <code> | sleep [...]\n");
  return 2;
}
