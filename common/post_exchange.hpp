// Receiving, the same in both programs but for the guard of the one case in
// which the owner can meet a sender.
#pragma once

#include <cstdint>

#include "post_line.hpp"
#include "post_queue.hpp"

namespace post {

// The owner's view of its queue's size; it never counts an unlinked node.
inline int32_t Owner_size(queue_core_s* q_p) {
  // acquire: pairs with the release in Enqueue, so every counted node is linked and visible
  int32_t enqueued = q_p->enqueued.load(COUNT_SEEN);
  return Wrapping_sub(enqueued, q_p->dequeued);  // only the owner writes dequeued
}

// Takes at most one message from the caller's own queue and prints its line.
//
// Why the owner may remove without the guard when it sees two or more:
// only the owner removes, so the messages it counted stay linked until it
// removes them itself, and a count never runs ahead of the links (the
// release/acquire pair on `enqueued`). With two or more counted, the front
// node is not the last one for the whole removal: senders see a non-null
// `tail_p`, so they never write `front_p` and never write the front node's
// `next_p`, and the owner's comparison with `tail_p` finds a younger node and
// leaves `tail_p` alone. Owner and senders touch different nodes and pointers.
// At exactly one the front node may be the one a sender is linking behind,
// while the owner frees it and clears both pointers: that removal takes the
// guard. The decision stands on the size read here, even if more arrive.
template <class Queue, class Guarded_dequeue>
void Receive_front(Queue* q_p, int32_t my_rank, Guarded_dequeue guarded_dequeue) {
  int32_t queue_size = Owner_size(q_p);
  if (queue_size == 0) return;

  int32_t src = 0;
  int32_t mesg = 0;
  if (queue_size == 1 && GUARD_SINGLE)
    guarded_dequeue(q_p, &src, &mesg);
  else
    Dequeue(q_p, &src, &mesg);  // no guard: see above
  Emit_line(my_rank, mesg, src);  // after the guard is released, never under it
}

}  // namespace post
