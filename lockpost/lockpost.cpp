#include "lockpost.hpp"

#include <omp.h>

namespace lockpost {

void Send_msg(queue_s** msg_queues, int32_t my_rank, int32_t thread_count) {
  int32_t mesg = 0;
  int32_t dest = 0;
  post::Draw_send(thread_count, &mesg, &dest);
  queue_s* q_p = msg_queues[dest];  // before the lock: the lock lives in the queue

  omp_set_lock(&q_p->lock);  // appends to one queue never overlap
  Enqueue(q_p, my_rank, mesg);
  omp_unset_lock(&q_p->lock);
}

void Try_receive(queue_s* q_p, int32_t my_rank) {
  post::Receive_front(q_p, my_rank, [](queue_s* own_p, int32_t* src_p, int32_t* mesg_p) {
    omp_set_lock(&own_p->lock);  // the owner may meet a sender on the last node only at size one
    Dequeue(own_p, src_p, mesg_p);
    omp_unset_lock(&own_p->lock);
  });
}

const post::program_s<queue_s> PROGRAM = {
    "lockpost", queue_lk::Allocate_queue, queue_lk::Release_queue, Send_msg, Try_receive,
};

}  // namespace lockpost
