// The message queue that carries its own OpenMP lock, for lockpost.
#pragma once

#include <omp.h>

#include "post_queue.hpp"

namespace queue_lk {

using post::queue_node_s;

struct queue_s : post::queue_core_s {
  // guards every append to this queue and the owner's removal at size one
  omp_lock_t lock;
};

static_assert(sizeof(queue_s) == post::CACHE_LINE,
              "the lock shares the queue's one cache line with the fields it guards");

// A new empty queue with its lock initialised and free.
queue_s* Allocate_queue();
// Ends the lock and gives the record back to the heap, after Free_queue.
void Release_queue(queue_s* q_p);

using post::Dequeue;
using post::Enqueue;
using post::Free_queue;
using post::Print_queue;
using post::Search;

}  // namespace queue_lk
