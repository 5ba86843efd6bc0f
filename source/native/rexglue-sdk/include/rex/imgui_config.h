#pragma once

// Dear ImGui is compiled into rexruntime.dll and exported from there, so the runtime
// and everything drawing through it share one Dear ImGui context.
#ifdef REX_RUNTIME_BUILD
#define IMGUI_API __declspec(dllexport)
#else
#define IMGUI_API __declspec(dllimport)
#endif
