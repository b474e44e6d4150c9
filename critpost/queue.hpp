// The message queue without a lock of its own: critpost guards every
// queue with the one unnamed critical section instead.
#pragma once

#include "post_queue.hpp"

namespace queue {

using post::queue_node_s;

struct queue_s : post::queue_core_s {};

static_assert(sizeof(queue_s) == post::CACHE_LINE, "each queue has a cache line to itself");

queue_s* Allocate_queue();
// Gives the record back to the heap, after Free_queue.
void Release_queue(queue_s* q_p);

using post::Dequeue;
using post::Enqueue;
using post::Free_queue;
using post::Print_queue;
using post::Search;

}  // namespace queue
