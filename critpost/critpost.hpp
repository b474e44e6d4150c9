// critpost's half of the exchange: every guarded queue operation of every
// thread inside the one unnamed critical section.
#pragma once

#include <cstdint>

#include "post_driver.hpp"
#include "queue.hpp"

namespace critpost {

using queue::queue_s;

void Send_msg(queue_s** msg_queues, int32_t my_rank, int32_t thread_count);
void Try_receive(queue_s* q_p, int32_t my_rank);

extern const post::program_s<queue_s> PROGRAM;

}  // namespace critpost
