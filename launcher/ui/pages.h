#pragma once

#include <string>

struct App;

// The six tabbed pages of the launcher window, each drawn inside its tab's child region.
void DrawPlayPage(App& app);
void DrawSettingsPage(App& app);
void DrawControlsPage(App& app);
void DrawPartnerPage(App& app);
void DrawProfilesPage(App& app);
void DrawHelpPage(App& app);

// A drop-down list choosing the profile of a player slot: `slot` is the chosen id,
// edited in place. "(no profile)" is offered first when `allowNone`; the profile with
// the id `*leaveOut` is not offered (all are when it is null). True when an entry was
// picked this frame.
bool ProfileSlotCombo(const char* label, App& app, std::string& slot, bool allowNone, const std::string* leaveOut);
