#pragma once

// The launcher's interface language and its table of two-language texts. Only the UI
// thread reads and writes the language.

// 1 is English; every other id shows German (the start-up value is 0).
void SetUiLanguage(int language);
int GetUiLanguage();

// The text of entry `id` in the current language; "?" for ids outside the table.
const char* UiText(unsigned id);

// One of two texts written at the place of use, by the same rule as UiText.
const char* UiPair(const char* german, const char* english);
