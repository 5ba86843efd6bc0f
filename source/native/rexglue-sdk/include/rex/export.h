#pragma once

// Symbols of rexruntime.dll: exported while the DLL is built, imported by its users.
#ifdef REX_RUNTIME_BUILD
#define REX_API __declspec(dllexport)
#else
#define REX_API __declspec(dllimport)
#endif
