#include "critpost.hpp"

namespace critpost {

void Send_msg(queue_s** msg_queues, int32_t my_rank, int32_t thread_count) {
  int32_t mesg = 0;
  int32_t dest = 0;
  post::Draw_send(thread_count, &mesg, &dest);

  // one guard for every append to every queue
#pragma omp critical
  Enqueue(msg_queues[dest], my_rank, mesg);
}

void Try_receive(queue_s* q_p, int32_t my_rank) {
  post::Receive_front(q_p, my_rank, [](queue_s* own_p, int32_t* src_p, int32_t* mesg_p) {
    // the owner may meet a sender on the last node only at size one
#pragma omp critical
    Dequeue(own_p, src_p, mesg_p);
  });
}

const post::program_s<queue_s> PROGRAM = {
    "critpost", queue::Allocate_queue, queue::Release_queue, Send_msg, Try_receive,
};

}  // namespace critpost
