#include "lockpost.hpp"

#include <omp.h>

namespace lockpost {

void Send_msg(queue_s** msg_queues, int32_t my_rank, int32_t thread_count) {
  post::Send_drawn(msg_queues, my_rank, thread_count,
                   [](queue_s** slot_p, int32_t src, int32_t mesg) {
                     queue_s* q_p = *slot_p;  // before the lock: the lock lives in the queue
                     omp_set_lock(&q_p->lock);  // appends to one queue never overlap
                     Enqueue(q_p, src, mesg);
                     omp_unset_lock(&q_p->lock);
                   });
}

void Try_receive(queue_s* q_p, int32_t my_rank) {
  post::Receive_front(q_p, my_rank, [](queue_s* own_p, int32_t* src_p, int32_t* mesg_p) {
    omp_set_lock(&own_p->lock);  // the owner may meet a sender on the last node only at size one
    int removed = Dequeue(own_p, src_p, mesg_p);
    omp_unset_lock(&own_p->lock);
    return removed;
  });
}

const post::program_s<queue_s> PROGRAM = {
    "lockpost", queue_lk::Allocate_queue, queue_lk::Release_queue, Send_msg, Try_receive,
};

}  // namespace lockpost
