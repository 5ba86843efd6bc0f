#include "imgui_compat.h"
#include "pages.h"
#include "ui_text.h"

void DrawPlayPage(App&) { SeparatorWithText(UiText(1)); }
