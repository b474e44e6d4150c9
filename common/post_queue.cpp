#include "post_queue.hpp"

#include <cstdio>
#include <new>

#include "post_fail.hpp"

namespace post {

void Init_queue(queue_core_s* q_p) {
  // relaxed: nobody else sees the record until the barrier publishes it
  q_p->dequeued = 0;
  q_p->enqueued.store(0, std::memory_order_relaxed);
  q_p->front_p = nullptr;
  q_p->tail_p.store(nullptr, std::memory_order_relaxed);
}

void Free_queue(queue_core_s* q_p) {
  queue_node_s* curr_p = q_p->front_p;
  while (curr_p != nullptr) {
    queue_node_s* next_p = curr_p->next_p;
    delete curr_p;
    curr_p = next_p;
  }
  // relaxed: every sender has finished; only the owner touches the queue now
  q_p->dequeued = 0;
  q_p->enqueued.store(0, std::memory_order_relaxed);
  q_p->tail_p.store(nullptr, std::memory_order_relaxed);
  q_p->front_p = nullptr;
}

void Print_queue(queue_core_s* q_p) {
  std::puts("queue = ");
  for (queue_node_s* curr_p = q_p->front_p; curr_p != nullptr; curr_p = curr_p->next_p)
    std::printf("   src = %d, mesg = %d\n", curr_p->src, curr_p->mesg);
  // relaxed: a diagnostic dump is consistent only while nobody appends anyway
  std::printf("enqueued = %d, dequeued = %d\n", q_p->enqueued.load(std::memory_order_relaxed),
              q_p->dequeued);
  std::putchar('\n');
}

void Enqueue(queue_core_s* q_p, int32_t src, int32_t mesg) {
  auto* node_p = new (std::nothrow) queue_node_s{src, mesg, nullptr};
  if (node_p == nullptr) Out_of_memory("a message");

  // relaxed: appends are ordered among themselves by the guard the caller holds
  queue_node_s* last_p = q_p->tail_p.load(std::memory_order_relaxed);
  if (last_p == nullptr)
    q_p->front_p = node_p;  // empty, so the owner is not removing: it saw no message
  else
    last_p->next_p = node_p;
  // relaxed: an unguarded owner compares it only after seeing two or more
  q_p->tail_p.store(node_p, std::memory_order_relaxed);

  // release: the node and its link are visible before the owner counts it;
  // the guard serialises appends, so a plain store adds the one
  int32_t enqueued = q_p->enqueued.load(std::memory_order_relaxed);
  q_p->enqueued.store(Wrapping_add(enqueued, 1), COUNT_PUBLISH);
}

int Dequeue(queue_core_s* q_p, int32_t* src_p, int32_t* mesg_p) {
  queue_node_s* front_p = q_p->front_p;
  if (front_p == nullptr) return 0;
  *src_p = front_p->src;
  *mesg_p = front_p->mesg;

  // relaxed: at size one the guard orders this; at two or more tail_p is a younger node
  if (front_p == q_p->tail_p.load(std::memory_order_relaxed)) {
    q_p->tail_p.store(nullptr, std::memory_order_relaxed);
    q_p->front_p = nullptr;
  } else {
    q_p->front_p = front_p->next_p;
  }
  delete front_p;
  q_p->dequeued = Wrapping_add(q_p->dequeued, 1);
  return 1;
}

int Search(queue_core_s* q_p, int32_t mesg, int32_t* src_p) {
  for (queue_node_s* curr_p = q_p->front_p; curr_p != nullptr; curr_p = curr_p->next_p) {
    if (curr_p->mesg == mesg) {
      *src_p = curr_p->src;
      return 1;
    }
  }
  return 0;
}

}  // namespace post
