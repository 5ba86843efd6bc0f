#include "imgui_compat.h"
#include "pages.h"
#include "ui_text.h"

void DrawProfilesPage(App&) { SeparatorWithText(UiText(3)); }
