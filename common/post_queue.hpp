// The message queue shared by both programs: a singly linked FIFO of heap
// nodes with two counters. The operations take no guard and never wait; the
// callers hold the guard and keep to the access pattern described below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "post_fail.hpp"

namespace post {

// The orders that make the unguarded removal sound. A test-only build may
// weaken one of them (or drop the guard at size one), to show that the race
// detector then reports the unsynchronised node accesses.
#if defined(POST_MUTATION_RELAXED_COUNT)
inline constexpr std::memory_order COUNT_PUBLISH = std::memory_order_relaxed;
#else
inline constexpr std::memory_order COUNT_PUBLISH = std::memory_order_release;
#endif
#if defined(POST_MUTATION_RELAXED_SEEN)
inline constexpr std::memory_order COUNT_SEEN = std::memory_order_relaxed;
#else
inline constexpr std::memory_order COUNT_SEEN = std::memory_order_acquire;
#endif
#if defined(POST_MUTATION_UNGUARDED_SINGLE)
inline constexpr bool GUARD_SINGLE = false;
#else
inline constexpr bool GUARD_SINGLE = true;
#endif

// One waiting message. Its sender writes all three fields before linking it;
// afterwards a sender writes only `next_p`, and only while the node is last.
struct queue_node_s {
  int32_t src;
  int32_t mesg;
  queue_node_s* next_p;
};

inline constexpr size_t CACHE_LINE = 64;

// The fields common to both forms of the queue, in their fixed order. The
// lock-guarded form appends its `lock` after them. Each queue has a cache
// line to itself, so one queue's traffic never slows another's. Inside it
// the fields stay together: a sender touches the lock, `tail_p` and
// `enqueued` in one line that the lock's waiters share anyway, and spreading
// the owner's fields onto lines of their own measured slower.
//
// Who writes what. While the queue is live (from the barrier that publishes
// it until every thread has finished sending): senders, under the guard,
// write `enqueued`, `tail_p`, the last node's `next_p`, and `front_p` only
// when `tail_p` is null; the owner writes `dequeued` and `front_p`, and
// `tail_p` only in a removal at size one, under the guard. Before the
// barrier and after the last send only the owner touches the queue:
// Init_queue and Free_queue write every field.
struct alignas(CACHE_LINE) queue_core_s {
  // senders add one under the guard (release); the owner reads it unguarded
  // (acquire); Init_queue and Free_queue zero it when no sender can see it
  std::atomic<int32_t> enqueued;
  // only the owner reads or writes this; no atomic needed
  int32_t dequeued;
  // the owner moves it on; a sender fills it, under the guard, only when the
  // queue is empty, and so never while the owner removes unguarded
  queue_node_s* front_p;
  // senders store it under the guard; an unguarded owner only compares it;
  // the owner clears it at size one, under the guard (relaxed everywhere:
  // the guard and `enqueued` order it)
  std::atomic<queue_node_s*> tail_p;
};

// The first steps of allocating a queue: empty counters and pointers.
void Init_queue(queue_core_s* q_p);
void Free_queue(queue_core_s* q_p);
void Print_queue(queue_core_s* q_p);
void Enqueue(queue_core_s* q_p, int32_t src, int32_t mesg);
int Dequeue(queue_core_s* q_p, int32_t* src_p, int32_t* mesg_p);
int Search(queue_core_s* q_p, int32_t mesg, int32_t* src_p);

// Counters wrap at 32 bits; unsigned arithmetic keeps that defined.
inline int32_t Wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t Wrapping_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Takes a record of either form from the heap, empty; running out ends the run.
template <class Queue>
Queue* New_queue() {
  auto* q_p = new (std::nothrow) Queue;
  if (q_p == nullptr) Out_of_memory("a queue");
  Init_queue(q_p);
  return q_p;
}

}  // namespace post
