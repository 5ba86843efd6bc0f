/*
 * Turns the settings file named in the environment into one constant object that all callers
 * share, logging the outcome on the way.
 */
#include "qol_fixes.h"

#include "hook_toolkit.h"

namespace {

QolSettings LoadQolSettings() {
  const std::optional<std::wstring> path = qz7::EnvValue(L"QZ7_QOL_SETTINGS", 32768);
  const std::string text = path ? ReadQolText(std::filesystem::path(*path)) : std::string();
  std::vector<std::string> problems;
  const QolSettings settings = ParseQolSettings(text, &problems);
  // An empty or unreadable file logs file=set with loaded=false, since loaded only tells whether
  // text came back.
  QZ7_LOG_WARN("QZ7_QOL settings file={} loaded={} dialogzweig_fix={} mg_ansage_fix={} ausruestung_ladefix={}",
               path ? "set" : "none", !text.empty(), settings.dialogzweig_fix != 0, settings.mg_ansage_fix != 0,
               settings.ausruestung_ladefix != 0);
  for (const std::string& problem : problems) QZ7_LOG_WARN("QZ7_QOL settings problem: {}", problem);
  return settings;
}

}  // namespace

const QolSettings& Qz7Qol() {
  static const QolSettings settings = LoadQolSettings();
  return settings;
}
