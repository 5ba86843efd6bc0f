#include "rexglue-main/hostile_stage.h"
#include "traces/job_node_history.h"

namespace hostile {

namespace {

constexpr uint32_t kNodes = 16;
constexpr uint32_t kNodeBytes = 20;
constexpr uint32_t kChainCallbackCaller = 0x83240660;
constexpr uint32_t kQueueWeight = 3;  // the pop records only a queue that is exactly the watched one

// A job node: its header (the counter in the first word), callback, payload and owner.
void JobNode(Stage& stage, uint32_t node, uint32_t counter) {
  stage.guest().WriteU32(node, counter);
  stage.guest().WriteU32(node + 4, 1);
  stage.guest().WriteU32(node + 8, 0x82C00000 + (node & 0xFFFF));
  stage.guest().WriteU32(node + 0x0C, 0x1234);
  stage.guest().WriteU32(node + 0x10, kWatchedJobQueue);
}

// The job window: the watched queue, itself a node its pop hands back, and nodes 256 bytes
// apart (a zero low byte, so a fill may take one as its value) with rising counters, all
// popped from the watched queue, so that a fill or a copy over them is watched and a copy
// from a lower node lowers a counter.
void BuildJobWindow(Stage& stage) {
  stage.guest().Commit(kJobWindowBegin, kJobWindowEnd - kJobWindowBegin);
  JobNode(stage, kWatchedJobQueue, 0x100);
  JobNodeState(kWatchedJobQueue).store(1);
  for (uint32_t i = 0; i < kQueueWeight; ++i) stage.Keep(kWatchedJobQueue, 4);
  for (uint32_t i = 0; i < kNodes; ++i) {
    const uint32_t node = kJobWindowBegin + 0x100 * (i + 1);
    JobNode(stage, node, 0x10 * (i + 1));
    JobNodeState(node).store(1);
    stage.Keep(node, kNodeBytes);
  }
  stage.guest().WriteU32(kWatchedJobQueue + 4, kJobWindowBegin + 0x100);  // the queue's head
  stage.KeepCall({.lr = kChainCallbackCaller, .r4 = kJobWindowBegin + 0x100});  // a node's callback run
}

}  // namespace

StageArea TracesStage() {
  return {
      .name = "traces",
      .hooks = {
          "sub_8323EB20", "sub_832405A0", "sub_8323F850", "sub_8323EC58", "sub_8323FDF8", "sub_83A34EE0",
          "sub_83A34F80", "sub_8323EAA0", "sub_82CBC970", "sub_832279A0", "sub_83396DF0",
      },
      .build = BuildJobWindow,
      .work_unguarded = {
          "sub_8323F850", "sub_8323EC58", "sub_8323FDF8",
      },
      // Each hook here traces only with its switch (the job hooks with the job trace).
      .only_with_switches = {
          "sub_8323EB20", "sub_832405A0", "sub_8323F850", "sub_8323EC58", "sub_8323FDF8", "sub_83A34EE0",
          "sub_83A34F80", "sub_8323EAA0", "sub_82CBC970", "sub_832279A0", "sub_83396DF0",
      },
  };
}

}  // namespace hostile
