// Sending and receiving, the same in both programs but for the guard: each
// program hands in the one guarded step, an append or a removal at size one.
#pragma once

#include <cstdint>

#include "post_draw.hpp"
#include "post_fail.hpp"
#include "post_line.hpp"
#include "post_queue.hpp"

namespace post {

// Test builds check what the exchange relies on instead of trusting it.
#if defined(POST_CHECKED)
inline constexpr bool CHECKED = true;
#else
inline constexpr bool CHECKED = false;
#endif

// Draws a message and its destination, then appends it under the guard:
// guarded_enqueue(slot_p, src, mesg) looks up the queue in *slot_p where its
// guard needs it, before or inside the guard, and appends there.
template <class Queue, class Guarded_enqueue>
void Send_drawn(Queue** msg_queues, int32_t my_rank, int32_t thread_count,
                Guarded_enqueue guarded_enqueue) {
  int32_t mesg = 0;
  int32_t dest = 0;
  Draw_send(thread_count, &mesg, &dest);  // both draws before the guard
  guarded_enqueue(&msg_queues[dest], my_rank, mesg);
}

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
  int removed = 0;
  if (queue_size == 1 && GUARD_SINGLE)
    removed = guarded_dequeue(q_p, &src, &mesg);
  else
    removed = Dequeue(q_p, &src, &mesg);  // no guard: see above
  // a counted message always has its node; without one the line would be invented
  if (CHECKED && removed == 0) Broken_invariant("a counted message is not in its queue");
  Emit_line(my_rank, mesg, src);  // after the guard is released, never under it
}

}  // namespace post
