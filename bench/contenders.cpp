#include "contenders.hpp"

#include <new>

namespace mutexpost {

namespace {

queue_s* Allocate_queue() { return post::New_queue<queue_s>(); }

void Release_queue(queue_s* q_p) { delete q_p; }

void Send_msg(queue_s** msg_queues, int32_t my_rank, int32_t thread_count) {
  post::Send_drawn(msg_queues, my_rank, thread_count,
                   [](queue_s** slot_p, int32_t src, int32_t mesg) {
                     std::lock_guard guard((*slot_p)->lock);  // appends to one queue never overlap
                     Enqueue(*slot_p, src, mesg);
                   });
}

void Try_receive(queue_s* q_p, int32_t my_rank) {
  post::Receive_front(q_p, my_rank, [](queue_s* own_p, int32_t* src_p, int32_t* mesg_p) {
    std::lock_guard guard(own_p->lock);  // the owner may meet a sender only at size one
    return Dequeue(own_p, src_p, mesg_p);
  });
}

}  // namespace

const post::program_s<queue_s> PROGRAM = {
    "mutexpost", Allocate_queue, Release_queue, Send_msg, Try_receive,
};

}  // namespace mutexpost

namespace lockfree {

namespace {

queue_s* Allocate_queue() {
  queue_s* q_p = post::New_queue<queue_s>();
  q_p->stub.next_p.store(nullptr, std::memory_order_relaxed);
  q_p->head_p = &q_p->stub;
  // relaxed: the barrier publishes the record
  q_p->last_p.store(&q_p->stub, std::memory_order_relaxed);
  return q_p;
}

void Release_queue(queue_s* q_p) {
  if (q_p->head_p != &q_p->stub) delete q_p->head_p;
  delete q_p;
}

void Send_msg(queue_s** msg_queues, int32_t my_rank, int32_t thread_count) {
  int32_t mesg = 0;
  int32_t dest = 0;
  post::Draw_send(thread_count, &mesg, &dest);
  queue_s* q_p = msg_queues[dest];

  auto* node_p = new (std::nothrow) node_s;
  if (node_p == nullptr) post::Out_of_memory("a message");
  node_p->next_p.store(nullptr, std::memory_order_relaxed);
  node_p->src = my_rank;
  node_p->mesg = mesg;
  // acq_rel: orders this node after the previous sender's, which it links behind
  node_s* prev_p = q_p->last_p.exchange(node_p, std::memory_order_acq_rel);
  // release: pairs with the owner's acquire load of next_p
  prev_p->next_p.store(node_p, std::memory_order_release);
  // release: the driver's end-of-run test counts only linked nodes
  q_p->enqueued.fetch_add(1, std::memory_order_release);
}

void Try_receive(queue_s* q_p, int32_t my_rank) {
  node_s* head_p = q_p->head_p;
  // acquire: pairs with the sender's release store of the link
  node_s* next_p = head_p->next_p.load(std::memory_order_acquire);
  if (next_p == nullptr) return;
  int32_t src = next_p->src;
  int32_t mesg = next_p->mesg;
  q_p->head_p = next_p;  // the node taken becomes the dummy
  if (head_p != &q_p->stub) delete head_p;  // its sender is done with it: it stored next_p
  q_p->dequeued = post::Wrapping_add(q_p->dequeued, 1);
  post::Emit_line(my_rank, mesg, src);
}

}  // namespace

const post::program_s<queue_s> PROGRAM = {
    "lockfree", Allocate_queue, Release_queue, Send_msg, Try_receive,
};

}  // namespace lockfree
