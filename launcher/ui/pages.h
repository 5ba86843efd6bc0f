#pragma once

struct App;

// The six tabbed pages of the launcher window, each drawn inside its tab's child region.
void DrawPlayPage(App& app);
void DrawSettingsPage(App& app);
void DrawControlsPage(App& app);
void DrawPartnerPage(App& app);
void DrawProfilesPage(App& app);
void DrawHelpPage(App& app);
