// A DLL built like the product's modules, whose ProbeAbort aborts.
#include <cstdlib>

extern "C" __declspec(dllexport) void ProbeAbort() { std::abort(); }
