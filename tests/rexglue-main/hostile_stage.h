#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "rex/ppc_context.h"

// The staging of the hostile data, one file per feature area of the hook layer
// (hostile_stage_<area>.cpp): the well-formed objects each area's hooks read, so that their
// work runs on them, and the area's hooks whose work does not run (named with the reason).

namespace hostile {

// Calls the hook in place of the translation at `address`, as the game's code would.
using HookCall = std::function<void(uint32_t address, PPCContext& ctx)>;

// What the game's code of the translation at `address` does in the rounds of a staged
// call (the tracing test's translations do nothing otherwise): change what the hook reads
// after it, or call other hooked functions in turn.
struct GameEffect {
  uint32_t address = 0;
  std::function<void(PPCContext& ctx, const HookCall& call)> run = {};
};

// A call the game makes with staged objects: every few rounds hand these registers to
// every hook, for work that needs them together (a caller and its objects, a small index
// beside an object). An lr of 0 keeps the round's.
struct StagedCall {
  uint32_t lr = 0;
  uint32_t r3 = 0;
  uint32_t r4 = 0;
  uint32_t r5 = 0;
  GameEffect effect = {};
};

// Where an area builds its objects: the broken objects' window, and the objects the
// rounds hand to the hooks in their registers.
class Stage {
 public:
  Stage(fixtures::GuestMemory& guest, fixtures::GuestObjects& objects,
        std::vector<std::pair<uint32_t, uint32_t>>& candidates, std::vector<StagedCall>& calls)
      : guest_(guest), objects_(objects), candidates_(candidates), calls_(calls) {}

  fixtures::GuestMemory& guest() { return guest_; }
  fixtures::GuestObjects& objects() { return objects_; }
  // The object of `bytes` becomes a candidate for r3 to r5 (and for broken words).
  uint32_t Keep(uint32_t object, uint32_t bytes) {
    candidates_.push_back({object, bytes});
    return object;
  }
  void KeepCall(const StagedCall& call) { calls_.push_back(call); }

 private:
  fixtures::GuestMemory& guest_;
  fixtures::GuestObjects& objects_;
  std::vector<std::pair<uint32_t, uint32_t>>& candidates_;
  std::vector<StagedCall>& calls_;
};

// A hook whose work the hostile data does not reach, and why.
struct UnreachedHook {
  const char* hook;
  const char* reason;
};

struct StageArea {
  const char* name = nullptr;  // the folder of the hook layer
  std::vector<const char*> hooks = {};  // every hook of the area, as the hook table names it
  void (*build)(Stage& stage) = nullptr;
  // Hooks whose work makes its guest accesses outside GuardHookWork: any access they make
  // witnesses it (for the others, an access of their guarded work).
  std::vector<const char*> work_unguarded = {};
  // Hooks whose work cannot run on staged data, with or without the switches.
  std::vector<UnreachedHook> unreachable = {};
  // Hooks whose work runs only under a switch of their own: not in the run without them.
  std::vector<const char*> only_with_switches = {};
};

StageArea AimSourceObserverStage();
StageArea AudioBudgetStage();
StageArea FpsExperimentStage();
StageArea QolStage();
StageArea RoleObserverStage();
StageArea SoldierObserverStage();
StageArea StabilityGuardStage();
StageArea TextureLifetimeTraceStage();
StageArea TracesStage();

// Every area, in the order their objects are built.
const std::vector<StageArea>& StageAreas();

}  // namespace hostile
