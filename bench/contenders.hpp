// Contenders that run the same traffic through the same driver, to show
// where the two guards stand. They live in the benchmarks only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "post_driver.hpp"

// (a) A std::mutex per queue, in place of the OpenMP lock.
namespace mutexpost {

struct queue_s : post::queue_core_s {
  std::mutex lock;  // guards every append and the owner's removal at size one
};

extern const post::program_s<queue_s> PROGRAM;

}  // namespace mutexpost

// (b) A lock-free multi-producer single-consumer queue per thread: a sender
// swings the tail with one atomic exchange and then links its node behind
// the old tail; the owner pops with plain loads and stores. The counters of
// queue_core_s are kept only for the shared driver's end-of-run test.
namespace lockfree {

struct node_s {
  std::atomic<node_s*> next_p;  // written once, by the sender that follows
  int32_t src;
  int32_t mesg;
};

struct queue_s : post::queue_core_s {
  node_s stub;                  // the first dummy node
  node_s* head_p;               // owner only: the dummy, the last node taken
  std::atomic<node_s*> last_p;  // senders exchange it
};

extern const post::program_s<queue_s> PROGRAM;

}  // namespace lockfree
