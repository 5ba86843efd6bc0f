#pragma once

#include <cstdint>

struct App;

// Free space below which the setup view warns before installing (7.4 GB).
inline constexpr uint64_t kRequiredFreeBytes = 7969177600;

// The first-time setup view: image path, check, free space, install with progress.
void DrawSetupView(App& app);
