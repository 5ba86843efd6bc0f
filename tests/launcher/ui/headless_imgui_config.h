#pragma once

// Dear ImGui's own assertions, in the build the headless interface tests use, fail the
// running test instead of being compiled out.
void HeadlessImGuiAssertFailed(const char* expression, const char* file, int line);
#define IM_ASSERT(_EXPR) ((_EXPR) ? (void)0 : HeadlessImGuiAssertFailed(#_EXPR, __FILE__, __LINE__))
