#include "imgui_compat.h"
#include "pages.h"
#include "ui_text.h"

void DrawHelpPage(App&) { SeparatorWithText(UiText(4)); }
