#pragma once

#include <rex/ppc_context.h>

#include <atomic>
#include <cstdint>

// A trace of one job-node pool of the game. With QZ7_JOB_TRACE present, the pool's hooks
// record every operation on a node in a fixed guest window into a per-node history, and
// the first inconsistency of the watched queue (a node popped twice, pushed twice from
// one call site, pushed while it is the queue's head, a popped node zero-filled or its
// counter lowered by a copy) dumps that node's history into the file QZ7_JOB_TRACE_FILE
// names and into the log. The host's abort report asks for a dump through the exports.

inline constexpr uint32_t kJobWindowBegin = 0xFFC40000;
inline constexpr uint32_t kJobWindowEnd = 0xFFC70000;
inline constexpr uint32_t kWatchedJobQueue = 0xFFC46180;

// QZ7_JOB_TRACE present, read once at load; the switched-off hooks test this one byte.
extern const bool JobTraceSwitch;

// Operation codes (the names the dump prints).
enum JobOperation : uint32_t {
  kPopDone = 0,
  kPushEnter,
  kPushDone,
  kChainEnter,
  kCallbackEnter,
  kCallbackDone,
  kCancelEnter,
  kCancelDone,
  kEnqueueEnter,
  kEnqueueDone,
  kDispatchEnter,
  kClaimDone,
  kQueueDetach,
  kQueuePublish,
};

struct JobEventRecord {
  uint64_t seq;      // from 1
  uint64_t header;   // the node's header when recorded
  uint64_t context;  // host address of the call's PPCContext
  uint64_t replaced;
  uint64_t written;
  uint32_t thread;  // host thread
  uint32_t op;
  uint32_t node;
  uint32_t queue;  // 0 when the operation has none
  uint32_t head;   // the queue's head word when the queue lies in the window
  uint32_t callback;
  uint32_t payload;
  uint32_t owner;
  uint32_t lr;
  uint32_t extra;   // per operation; the reason in the record that starts a dump
  uint32_t origin;  // the recording thread's origin node
};

inline constexpr uint32_t kJobHistoryBuckets = 2048;
inline constexpr uint32_t kJobHistoryRing = 64;

// The newest 64 records of the node a bucket holds; nodes 32 KiB apart share a bucket.
struct JobHistoryBucket {
  std::atomic<uint32_t> busy;
  uint32_t node;
  uint32_t count;  // records written since the bucket took the node
  JobEventRecord ring[kJobHistoryRing];
};

struct JobNodeHistory {
  JobHistoryBucket buckets[kJobHistoryBuckets];
  std::atomic<uint64_t> sequence;
  std::atomic<uint64_t> dropped;
};
JobNodeHistory& TheJobNodeHistory();

// Per 16-byte slot of the window: 0 not seen, 1 popped from the watched queue, 2 pushed.
inline constexpr uint32_t kJobNodeSlots = (kJobWindowEnd - kJobWindowBegin) / 16;
std::atomic<uint32_t>& JobNodeState(uint32_t node);

inline bool IsJobWindowNode(uint32_t value) { return value + 0x3C0000u <= 0x2FFFFu; }

// Records one operation and runs the trigger checks.
void RecordJobEvent(uint32_t op, uint32_t node, uint32_t queue, uint32_t lr, uint32_t extra, uint8_t* base,
                    const PPCContext* context, uint64_t replaced, uint64_t written);
// One dump of the trigger's node (its seq, node, queue, lr, extra and thread are used):
// the origin, abort or trigger kind, each at most once per process.
void Dump(const JobEventRecord& trigger, bool abort, bool origin);

// The pool's hooks and the memory guards.
void sub_8323EB20(PPCContext& ctx, uint8_t* base);  // pop
void sub_832405A0(PPCContext& ctx, uint8_t* base);  // chain
void sub_8323F850(PPCContext& ctx, uint8_t* base);  // callback
void sub_8323EC58(PPCContext& ctx, uint8_t* base);  // cancel
void sub_8323FDF8(PPCContext& ctx, uint8_t* base);  // enqueue
void sub_83A34EE0(PPCContext& ctx, uint8_t* base);  // fill
void sub_83A34F80(PPCContext& ctx, uint8_t* base);  // copy

extern "C" {
__declspec(dllexport) void QZ7_DumpJobHistory(uint32_t node, uint32_t lr);
__declspec(dllexport) void QZ7_RecordJobDispatch(PPCContext& ctx, uint8_t* base, uint32_t status);
__declspec(dllexport) void QZ7_RecordJobClaim(PPCContext& ctx, uint8_t* base, uint32_t node, uint64_t replaced,
                                              uint64_t written);
__declspec(dllexport) void QZ7_RecordQueueDetach(PPCContext& ctx, uint8_t* base, uint64_t first, uint64_t second);
__declspec(dllexport) void QZ7_RecordQueuePublish(PPCContext& ctx, uint8_t* base, uint64_t replaced,
                                                  uint64_t written);
}
