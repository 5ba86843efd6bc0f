#include "traces/job_node_history.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

// Read once at load into a plain global: the memory guards and pool hooks test it on
// every call, and a function-local static costs a guard test besides.
const bool JobTraceSwitch = qz7::EnvPresent(L"QZ7_JOB_TRACE");

namespace {

constexpr uint32_t kDoublePushCaller = 0x8324069C;
constexpr uint32_t kChainCallbackCaller = 0x83240660;
constexpr uint32_t kQueueCallbackCaller = 0x8323ED1C;
constexpr uint32_t kReasonDoublePop = 0xD001;
constexpr uint32_t kReasonDoublePush = 0xD002;
constexpr uint32_t kReasonZeroFill = 0xD003;
constexpr uint32_t kReasonCopyLowered = 0xD004;
constexpr size_t kPathUnits = 1024;
constexpr size_t kSuffixedPathLimit = 1015;  // longest value that takes ".origin" or ".abort"
constexpr size_t kGuardPathLimit = 1017;     // longest value that takes ".zero" or ".copy"

constexpr const char* kOperationNames[] = {
    "pop_done",      "push_enter",  "push_done",      "chain_enter",   "callback_enter",
    "callback_done", "cancel_enter", "cancel_done",   "enqueue_enter", "enqueue_done",
    "dispatch_enter", "claim_done", "queue_detach",   "queue_publish"};

struct DumpKind {
  std::atomic<uint32_t> once;
  JobEventRecord snapshot[kJobHistoryRing];
  wchar_t path[kPathUnits];
};

struct GuardOutput {
  std::atomic<uint32_t> once;
  wchar_t path[kPathUnits];
};

JobNodeHistory history;
std::atomic<uint32_t> node_states[kJobNodeSlots];
DumpKind trigger_dump, abort_dump, origin_dump;
GuardOutput zero_fill_output, copy_output;
// The node of the chain call this thread runs (0 outside one), in a thread-block slot.
const qz7::ThreadWord origin_node_word;

uint32_t OriginNode() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(origin_node_word.Get())); }
void SetOriginNode(uint32_t node) { origin_node_word.Set(reinterpret_cast<void*>(uintptr_t{node})); }

[[gnu::always_inline]] inline bool JobTraceOn() { return JobTraceSwitch; }

uint64_t NodeHeader(uint8_t* base, uint32_t node) {
  return uint64_t{ReadGuestWordOrZero(base, node)} << 32 | ReadGuestWordOrZero(base, node + 4);
}

void StoreInBucket(const JobEventRecord& record) {
  JobHistoryBucket& bucket = history.buckets[(record.node >> 4) & (kJobHistoryBuckets - 1)];
  if (bucket.busy.exchange(1, std::memory_order_acquire) != 0) {
    history.dropped.fetch_add(1);
    return;
  }
  if (bucket.node != record.node) {
    bucket.node = record.node;
    std::memset(bucket.ring, 0, sizeof(bucket.ring));
    bucket.count = 0;
  }
  bucket.ring[bucket.count % kJobHistoryRing] = record;
  ++bucket.count;
  bucket.busy.store(0, std::memory_order_release);
}

void CheckTriggers(JobEventRecord& record) {
  if (record.queue == kWatchedJobQueue && record.node % 16 == 0) {
    std::atomic<uint32_t>& state = JobNodeState(record.node);
    if (record.op == kPopDone) {
      if (state.exchange(1) == 1) {
        record.extra = kReasonDoublePop;
        Dump(record, false, false);
      }
      return;
    }
    if (record.op != kPushEnter) return;
    if (state.exchange(2) == 2 && record.lr == kDoublePushCaller) {
      record.extra = kReasonDoublePush;
      Dump(record, false, false);
    }
  }
  if (record.op == kPushEnter && record.queue == kWatchedJobQueue && record.head == record.node) {
    Dump(record, false, false);
  }
}

// The ring records of the trigger's node up to its seq; none while the bucket is busy
// or holds another node.
size_t TakeSnapshot(const JobEventRecord& trigger, JobEventRecord* snapshot) {
  JobHistoryBucket& bucket = history.buckets[(trigger.node >> 4) & (kJobHistoryBuckets - 1)];
  if (bucket.busy.exchange(1, std::memory_order_acquire) != 0) return 0;
  size_t count = 0;
  if (bucket.node == trigger.node) {
    for (const JobEventRecord& record : bucket.ring) {
      if (record.seq >= 1 && record.seq <= trigger.seq) snapshot[count++] = record;
    }
  }
  bucket.busy.store(0, std::memory_order_release);
  std::sort(snapshot, snapshot + count,
            [](const JobEventRecord& a, const JobEventRecord& b) { return a.seq < b.seq; });
  return count;
}

// QZ7_JOB_TRACE_FILE into `path`, with `suffix` when the value is at most `suffix_limit`
// long (a longer one is used as it is, unless the suffix is required); the created file
// (only when it did not exist), or INVALID_HANDLE_VALUE.
HANDLE CreateTraceFile(wchar_t (&path)[kPathUnits], const wchar_t* suffix, size_t suffix_limit, bool required) {
  const DWORD length = GetEnvironmentVariableW(L"QZ7_JOB_TRACE_FILE", path, kPathUnits);
  if (length == 0 || length >= kPathUnits) return INVALID_HANDLE_VALUE;
  if (suffix != nullptr && length <= suffix_limit) {
    wcscat(path, suffix);
  } else if (required) {
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void WriteText(HANDLE file, const char* text, int length, int capacity) {
  if (file == INVALID_HANDLE_VALUE || length < 1 || length >= capacity) return;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
}

void CloseTraceFile(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(file);
  CloseHandle(file);
}

int FormatRecord(char (&line)[512], const JobEventRecord& r) {
  return std::snprintf(
      line, sizeof(line),
      "seq=%llu thread=%u op=%s node=%08X queue=%08X head=%08X header=%016llX callback=%08X payload=%08X owner=%08X "
      "lr=%08X extra=%08X context=%016llX replaced=%016llX written=%016llX origin=%08X\n",
      static_cast<unsigned long long>(r.seq), r.thread, r.op < std::size(kOperationNames) ? kOperationNames[r.op] : "?",
      r.node, r.queue, r.head, static_cast<unsigned long long>(r.header), r.callback, r.payload, r.owner, r.lr, r.extra,
      static_cast<unsigned long long>(r.context), static_cast<unsigned long long>(r.replaced),
      static_cast<unsigned long long>(r.written), r.origin);
}

JobEventRecord GuardTrigger(uint32_t node, uint32_t lr, uint32_t reason) {
  JobEventRecord trigger{};
  trigger.seq = history.sequence.load();
  trigger.node = node;
  trigger.lr = lr;
  trigger.extra = reason;
  trigger.thread = GetCurrentThreadId();
  return trigger;
}

// The memory guards' test: the switch is on and [destination, +length) meets the window.
[[gnu::always_inline]] inline bool GuardWatches(uint32_t destination, uint32_t length) {
  return JobTraceOn() && uint64_t{destination} + length > kJobWindowBegin && destination < kJobWindowEnd;
}

// The first popped node of the watched queue among the 16-byte candidates of the range
// for which `span` bytes fit and `matches` holds; 0 when none.
template <typename Matches>
uint32_t FirstPoppedNode(uint8_t* base, uint32_t destination, uint32_t length, uint32_t span, Matches&& matches) {
  const uint64_t end = std::min<uint64_t>(uint64_t{destination} + length, kJobWindowEnd);
  uint64_t candidate = (std::max<uint64_t>(destination, kJobWindowBegin) + 15) & ~uint64_t{15};
  for (; candidate + span <= end; candidate += 16) {
    const uint32_t node = static_cast<uint32_t>(candidate);
    if (JobNodeState(node).load() == 1 && ReadGuestWordOrZero(base, node + 0x10) == kWatchedJobQueue &&
        matches(node)) {
      return node;
    }
  }
  return 0;
}

// Writes the guard's one file (its text formatted into 512 bytes) and starts the
// trigger dump; once per guard, and only with a file.
template <typename... Arguments>
void ReportGuard(GuardOutput& output, const wchar_t* suffix, uint32_t node, uint32_t lr, uint32_t reason,
                 const char* format, Arguments... arguments) {
  if (output.once.exchange(1) != 0) return;
  const HANDLE file = CreateTraceFile(output.path, suffix, kGuardPathLimit, true);
  if (file == INVALID_HANDLE_VALUE) return;
  char text[512];
  WriteText(file, text, std::snprintf(text, sizeof(text), format, arguments...), sizeof(text));
  CloseTraceFile(file);
  Dump(GuardTrigger(node, lr, reason), false, false);
}

uint32_t CounterOf(uint64_t header) { return static_cast<uint32_t>(header >> 32) & ~1u; }

// Restores the thread's origin node when the chain call ends, also by unwinding.
class OriginScope {
 public:
  explicit OriginScope(uint32_t node) : saved_(OriginNode()) { SetOriginNode(node); }
  ~OriginScope() { SetOriginNode(saved_); }
  OriginScope(const OriginScope&) = delete;
  OriginScope& operator=(const OriginScope&) = delete;

 private:
  uint32_t saved_;
};

// Records `enter` before and `done` after the game function, with the entry values.
// Out of line, so that a pool hook's fast path stays a test and a tail jump.
[[gnu::noinline]] void RecordAround(PPCContext& ctx, uint8_t* base, void (*game)(PPCContext&, uint8_t*), uint32_t enter,
                  uint32_t done, uint32_t node, uint32_t queue, uint32_t extra) {
  const uint32_t lr = static_cast<uint32_t>(ctx.lr);
  RecordJobEvent(enter, node, queue, lr, extra, base, &ctx, 0, 0);
  game(ctx, base);
  RecordJobEvent(done, node, queue, lr, extra, base, &ctx, 0, 0);
}

}  // namespace

JobNodeHistory& TheJobNodeHistory() { return history; }

std::atomic<uint32_t>& JobNodeState(uint32_t node) { return node_states[((node - kJobWindowBegin) >> 4) % kJobNodeSlots]; }

void RecordJobEvent(uint32_t op, uint32_t node, uint32_t queue, uint32_t lr, uint32_t extra, uint8_t* base,
                    const PPCContext* context, uint64_t replaced, uint64_t written) {
  if (!JobTraceOn() || !IsJobWindowNode(node)) return;
  JobEventRecord record{};
  record.seq = history.sequence.fetch_add(1) + 1;
  record.header = NodeHeader(base, node);
  record.callback = ReadGuestWordOrZero(base, node + 0x08);
  record.payload = ReadGuestWordOrZero(base, node + 0x0C);
  record.owner = ReadGuestWordOrZero(base, node + 0x10);
  record.head = IsJobWindowNode(queue) ? ReadGuestWordOrZero(base, queue + 4) : 0;
  record.context = reinterpret_cast<uintptr_t>(context);
  record.replaced = replaced;
  record.written = written;
  record.thread = GetCurrentThreadId();
  record.op = op;
  record.node = node;
  record.queue = queue;
  record.lr = lr;
  record.extra = extra;
  record.origin = OriginNode();
  StoreInBucket(record);
  CheckTriggers(record);
}

void Dump(const JobEventRecord& trigger, bool abort, bool origin) {
  DumpKind& kind = origin ? origin_dump : abort ? abort_dump : trigger_dump;
  if (kind.once.exchange(1) != 0) return;
  const size_t count = TakeSnapshot(trigger, kind.snapshot);
  const wchar_t* suffix = origin ? L".origin" : abort ? L".abort" : nullptr;
  const HANDLE file = CreateTraceFile(kind.path, suffix, kSuffixedPathLimit, false);
  const uint64_t dropped = history.dropped.load();
  const bool logged = !abort && !origin;
  if (logged) {
    QZ7_LOG_ERROR("QZ7 node history trigger: node={:08X} queue={:08X} records={} dropped={}", trigger.node,
                  trigger.queue, count, dropped);
  }
  char header[256];
  WriteText(file, header,
            std::snprintf(header, sizeof(header),
                          "trigger_node=%08X lr=%08X sequence=%llu records=%zu dropped=%llu abort=%u reason=%08X "
                          "host_thread=%u\n",
                          trigger.node, trigger.lr, static_cast<unsigned long long>(trigger.seq), count,
                          static_cast<unsigned long long>(dropped), abort ? 1u : 0u, trigger.extra, trigger.thread),
            sizeof(header));
  for (size_t i = 0; i < count; ++i) {
    char line[512];
    const int length = FormatRecord(line, kind.snapshot[i]);
    WriteText(file, line, length, sizeof(line));
    if (logged && length >= 1 && length < static_cast<int>(sizeof(line))) QZ7_LOG_ERROR("QZ7 node history: {}", line);
  }
  CloseTraceFile(file);
}

// Pops a job node off a pool queue (r3 on return the node).
QZ7_HOOK(8323EB20);
void sub_8323EB20(PPCContext& ctx, uint8_t* base) {
  const uint32_t queue = ctx.r3.u32;
  const uint32_t lr = static_cast<uint32_t>(ctx.lr);
  __imp__sub_8323EB20(ctx, base);
  if (queue == kWatchedJobQueue) {
    qz7::GuardHookWork(__func__, [&] { RecordJobEvent(kPopDone, ctx.r3.u32, queue, lr, 0, base, &ctx, 0, 0); });
  }
}

// The chain call with the trace on: the origin node is only read with it on.
[[gnu::noinline]] void TraceChain(PPCContext& ctx, uint8_t* base) {
  const uint32_t node = ctx.r3.u32;
  OriginScope scope(node);
  if (IsJobWindowNode(node)) {
    qz7::GuardHookWork("sub_832405A0", [&] {
      RecordJobEvent(kChainEnter, node, 0, static_cast<uint32_t>(ctx.lr), 0, base, &ctx, 0, 0);
    });
  }
  __imp__sub_832405A0(ctx, base);
}

// The job pool's chain call of a node.
QZ7_HOOK(832405A0);
void sub_832405A0(PPCContext& ctx, uint8_t* base) {
  if (!JobTraceOn()) return __imp__sub_832405A0(ctx, base);
  TraceChain(ctx, base);
}

// Runs a job node's callback (r4 the node).
QZ7_HOOK(8323F850);
void sub_8323F850(PPCContext& ctx, uint8_t* base) {
  const uint32_t lr = static_cast<uint32_t>(ctx.lr);
  if (!JobTraceOn() || (lr != kChainCallbackCaller && lr != kQueueCallbackCaller) || !IsJobWindowNode(ctx.r4.u32)) {
    return __imp__sub_8323F850(ctx, base);
  }
  RecordAround(ctx, base, __imp__sub_8323F850, kCallbackEnter, kCallbackDone, ctx.r4.u32, 0, 0);
}

// Cancels a job node (r3 the node).
QZ7_HOOK(8323EC58);
void sub_8323EC58(PPCContext& ctx, uint8_t* base) {
  if (!JobTraceOn() || !IsJobWindowNode(ctx.r3.u32)) return __imp__sub_8323EC58(ctx, base);
  RecordAround(ctx, base, __imp__sub_8323EC58, kCancelEnter, kCancelDone, ctx.r3.u32, 0, ctx.r4.u32);
}

// Enqueues a job node (r3 the queue, r4 the node).
QZ7_HOOK(8323FDF8);
void sub_8323FDF8(PPCContext& ctx, uint8_t* base) {
  if (!JobTraceOn() || !IsJobWindowNode(ctx.r4.u32)) return __imp__sub_8323FDF8(ctx, base);
  RecordAround(ctx, base, __imp__sub_8323FDF8, kEnqueueEnter, kEnqueueDone, ctx.r4.u32, ctx.r3.u32, 0);
}

// The guards' slow paths, out of line so that their fast paths stay a test and a jump.
[[gnu::noinline]] void WatchZeroFill(PPCContext& ctx, uint8_t* base) {
  const uint32_t destination = ctx.r3.u32, length = ctx.r5.u32;
  const uint32_t lr = static_cast<uint32_t>(ctx.lr);
  const uint32_t node = FirstPoppedNode(base, destination, length, 20, [](uint32_t) { return true; });
  const uint64_t before = node != 0 ? NodeHeader(base, node) : 0;
  const uint32_t callback_before = node != 0 ? ReadGuestWordOrZero(base, node + 8) : 0;
  __imp__sub_83A34EE0(ctx, base);
  if (node == 0) return;
  qz7::GuardHookWork("sub_83A34EE0", [&] {
    ReportGuard(zero_fill_output, L".zero", node, lr, kReasonZeroFill,
                "original_memset lr=%08X pool=%08X begin=%08X length=%08X node=%08X\nbefore=%016llX "
                "callback_before=%08X after=%016llX callback_after=%08X thread=%u\n",
                lr, kWatchedJobQueue, destination, length, node, static_cast<unsigned long long>(before),
                callback_before, static_cast<unsigned long long>(NodeHeader(base, node)),
                ReadGuestWordOrZero(base, node + 8), static_cast<unsigned>(GetCurrentThreadId()));
  });
}

// The game's memory fill (r3 the destination, r4 the value, r5 the length).
QZ7_HOOK(83A34EE0);
void sub_83A34EE0(PPCContext& ctx, uint8_t* base) {
  if ((ctx.r4.u32 & 0xFF) != 0 || !GuardWatches(ctx.r3.u32, ctx.r5.u32)) return __imp__sub_83A34EE0(ctx, base);
  WatchZeroFill(ctx, base);
}

[[gnu::noinline]] void WatchCopy(PPCContext& ctx, uint8_t* base) {
  const uint32_t destination = ctx.r3.u32, source = ctx.r4.u32, length = ctx.r5.u32;
  const uint32_t lr = static_cast<uint32_t>(ctx.lr);
  uint64_t header = 0, incoming = 0;
  const uint32_t node = FirstPoppedNode(base, destination, length, 8, [&](uint32_t candidate) {
    header = NodeHeader(base, candidate);
    if ((header >> 52) != 0 || CounterOf(header) < 4) return false;
    uint8_t bytes[8];
    // The source may be unmapped: the copy cannot fault, a failed one is no match.
    if (!qz7::CopyGuestBytes(base, candidate + source - destination, bytes, sizeof(bytes))) return false;
    incoming = uint64_t{qz7::LoadBE32(bytes)} << 32 | qz7::LoadBE32(bytes + 4);
    return CounterOf(incoming) < CounterOf(header);
  });
  __imp__sub_83A34F80(ctx, base);
  if (node == 0) return;
  qz7::GuardHookWork("sub_83A34F80", [&] {
    ReportGuard(copy_output, L".copy", node, lr, kReasonCopyLowered,
                "original_copy lr=%08X begin=%08X source=%08X length=%08X node=%08X\nbefore=%016llX "
                "source_header=%016llX after=%016llX thread=%u\n",
                lr, destination, source, length, node, static_cast<unsigned long long>(header),
                static_cast<unsigned long long>(incoming), static_cast<unsigned long long>(NodeHeader(base, node)),
                static_cast<unsigned>(GetCurrentThreadId()));
  });
}

// The game's memory copy (r3 the destination, r4 the source, r5 the length).
QZ7_HOOK(83A34F80);
void sub_83A34F80(PPCContext& ctx, uint8_t* base) {
  if (!GuardWatches(ctx.r3.u32, ctx.r5.u32)) return __imp__sub_83A34F80(ctx, base);
  WatchCopy(ctx, base);
}

extern "C" void QZ7_DumpJobHistory(uint32_t node, uint32_t lr) {
  JobEventRecord trigger{};
  trigger.seq = history.sequence.load();
  trigger.node = node;
  trigger.lr = lr;
  Dump(trigger, true, false);
}

extern "C" void QZ7_RecordJobDispatch(PPCContext& ctx, uint8_t* base, uint32_t status) {
  const uint32_t node = ctx.r31.u32, lr = static_cast<uint32_t>(ctx.lr);
  RecordJobEvent(kDispatchEnter, node, 0, lr, status, base, &ctx, 0, 0);
  if (status != 0 || !JobTraceOn() || !IsJobWindowNode(node)) return;
  JobEventRecord trigger = GuardTrigger(node, lr, 0);
  Dump(trigger, true, false);
  const uint32_t origin = OriginNode();
  if (origin != 0 && origin != node) {
    trigger.node = origin;
    Dump(trigger, true, true);
  }
}

extern "C" void QZ7_RecordJobClaim(PPCContext& ctx, uint8_t* base, uint32_t node, uint64_t replaced,
                                   uint64_t written) {
  RecordJobEvent(kClaimDone, node, 0, static_cast<uint32_t>(ctx.lr), ctx.r30.u32, base, &ctx, replaced, written);
}

extern "C" void QZ7_RecordQueueDetach(PPCContext& ctx, uint8_t* base, uint64_t first, uint64_t second) {
  RecordJobEvent(kQueueDetach, static_cast<uint32_t>(first), ctx.r3.u32, static_cast<uint32_t>(ctx.lr), 0, base, &ctx,
                 first, second);
}

extern "C" void QZ7_RecordQueuePublish(PPCContext& ctx, uint8_t* base, uint64_t replaced, uint64_t written) {
  RecordJobEvent(kQueuePublish, ctx.r4.u32, ctx.r3.u32, static_cast<uint32_t>(ctx.lr), 0, base, &ctx, replaced,
                 written);
}
