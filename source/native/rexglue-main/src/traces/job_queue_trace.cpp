/*
 * Wraps the game's push of a node into a pool queue. With the switch on, window nodes are recorded
 * before and after the game's function, and a one-time check logs the host stack when the incoming
 * node already is the queue's head. That check must run before the game's function, since it
 * judges the head as the push finds it.
 */
#include "traces/job_queue_trace.h"

#include <windows.h>

#include <atomic>
#include <optional>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "traces/job_node_history.h"
#include "qz7_main_translated.h"

namespace {

constexpr uint32_t kObservedKind = 4;
constexpr ULONG kObservedFrames = 24;

std::atomic<uint32_t> observation_taken{0};

void LogHostFrames() {
  void* frames[kObservedFrames] = {};
  const USHORT captured = RtlCaptureStackBackTrace(0, kObservedFrames, frames, nullptr);
  for (USHORT i = 0; i < captured; ++i) {
    HMODULE module = nullptr;
    // The lookup leaves the module's reference count alone, so nothing has to be released. A frame
    // in no module is skipped and leaves a gap in the logged indices.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(frames[i]), &module)) {
      continue;
    }
    const auto module_base = reinterpret_cast<uintptr_t>(module);
    QZ7_LOG_ERROR("QZ7 pool observation frame {}: host_module={:X} rva={:X}", i, module_base,
                  reinterpret_cast<uintptr_t>(frames[i]) - module_base);
  }
}

void ObserveHeadPush(uint8_t* base, uint32_t queue, uint32_t node, uint32_t kind, uint32_t lr) {
  if (kind != kObservedKind || queue == 0 || node == 0 || observation_taken.load(std::memory_order_relaxed) != 0) {
    return;
  }
  // The head is compared before the exchange, so a push that does not match never uses up the one
  // observation. The exchange then lets a single thread through when several match at once.
  if (ReadGuestWord(base, queue + 4) != node || observation_taken.exchange(1) != 0) return;
  QZ7_LOG_ERROR("QZ7 pool observation: incoming node already equals head at function entry: queue={:08X} "
                "node={:08X} lr={:08X}",
                queue, node, lr);
  LogHostFrames();
}

// Out of line, so the switched-off push pays for no frame of its own.
[[gnu::noinline]] void TracePush(PPCContext& ctx, uint8_t* base) {
  const uint32_t queue = ctx.r3.u32, node = ctx.r4.u32, kind = ctx.r5.u32;
  const uint32_t lr = static_cast<uint32_t>(ctx.lr);
  // The window limits only the history; the head check also sees nodes outside it.
  const bool recording = IsJobWindowNode(node);
  qz7::GuardHookWork("sub_8323EAA0", [&] {
    if (recording) RecordJobEvent(kPushEnter, node, queue, lr, kind, base, &ctx, 0, 0);
    ObserveHeadPush(base, queue, node, kind, lr);
  });
  __imp__sub_8323EAA0(ctx, base);
  if (recording) {
    qz7::GuardHookWork("sub_8323EAA0", [&] { RecordJobEvent(kPushDone, node, queue, lr, 0, base, &ctx, 0, 0); });
  }
}

}  // namespace

// Links a job node into a pool queue (r3 the queue, r4 the node, r5 a kind).
QZ7_HOOK(8323EAA0);
void sub_8323EAA0(PPCContext& ctx, uint8_t* base) {
  if (!JobTraceSwitch) return __imp__sub_8323EAA0(ctx, base);
  TracePush(ctx, base);
}
