#pragma once

#include "qol_settings.h"

// The process's quality-of-life switches: read once, on the first call, from the file
// named by QZ7_QOL_SETTINGS (defaults without it), and never changed afterwards.
const QolSettings& Qz7Qol();
