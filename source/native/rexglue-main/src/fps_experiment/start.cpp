// The module's load-time start of the frame-rate mode: the runtime's settings it asks
// for and the threads the mode's words name.

#include <rex/cvar.h>

#include <string>

#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/monitor.h"
#include "toolkit/hook_toolkit.h"

// Turns the mode's words into runtime flags and named module threads, one test per word, so
// several threads can run side by side; with an empty mode no word applies and nothing starts.
void InitFpsExperiment() {
  if (FpsModeHas("hook60")) {
    rex::cvar::SetFlagByName("video_mode_refresh_rate", "120");
    if (FpsModeHas("qol60")) rex::cvar::SetFlagByName("readback_resolve", "full");
  }
  if (!FpsTestMode().empty()) qz7::StartModuleThread("QZ7_FPSTEST_SCAN", [mode = FpsTestMode()] { Run(mode); });
  // "profall" takes precedence, so the two profilers do not run together.
  if (FpsModeHas("prof") && !FpsModeHas("profall")) qz7::StartModuleThread("QZ7_FPSTEST_PROF", &ProfileGameThread);
  if (FpsModeHas("profall")) qz7::StartModuleThread("QZ7_FPSTEST_PROFALL", &ProfileAllThreads);
  if (FpsModeHas("posprobe")) qz7::StartModuleThread("QZ7_POSPROBE", &PosProbe);
  if (FpsModeHas("soldscan")) qz7::StartModuleThread("QZ7_FPSTEST_SOLDSCAN", &SoldScan);
  if (FpsModeHas("aiscan")) qz7::StartModuleThread("QZ7_FPSTEST_AISCAN", &AiScan);
  if (FpsModeHas("f12dump") || FpsModeHas("perdump")) {
    qz7::StartModuleThread("QZ7_FPSTEST_SOLDDUMP", &SoldierDumpThread);
  }
}

namespace {

// Nothing refers to this object; constructing it at load hands over the function.
[[maybe_unused]] const qz7::LoadStep fps_experiment_start("frame-rate mode", &InitFpsExperiment);

}  // namespace
