// lockpost's half of the exchange: every queue guarded by its own lock.
#pragma once

#include <cstdint>

#include "post_driver.hpp"
#include "queue_lk.hpp"

namespace lockpost {

using queue_lk::queue_s;

void Send_msg(queue_s** msg_queues, int32_t my_rank, int32_t thread_count);
void Try_receive(queue_s* q_p, int32_t my_rank);

extern const post::program_s<queue_s> PROGRAM;

}  // namespace lockpost
