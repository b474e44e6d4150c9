#include "critpost.hpp"

namespace critpost {

void Send_msg(queue_s** msg_queues, int32_t my_rank, int32_t thread_count) {
  post::Send_drawn(msg_queues, my_rank, thread_count,
                   [](queue_s** slot_p, int32_t src, int32_t mesg) {
                     // one guard for every append to every queue, the lookup inside it
#pragma omp critical
                     Enqueue(*slot_p, src, mesg);
                   });
}

void Try_receive(queue_s* q_p, int32_t my_rank) {
  post::Receive_front(q_p, my_rank, [](queue_s* own_p, int32_t* src_p, int32_t* mesg_p) {
    int removed = 0;
    // the owner may meet a sender on the last node only at size one
#pragma omp critical
    removed = Dequeue(own_p, src_p, mesg_p);
    return removed;
  });
}

const post::program_s<queue_s> PROGRAM = {
    "critpost", queue::Allocate_queue, queue::Release_queue, Send_msg, Try_receive,
};

}  // namespace critpost
