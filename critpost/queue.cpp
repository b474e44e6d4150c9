/*
 * Pairs heap creation with delete; the queue's nodes must be freed first.
 */
#include "queue.hpp"

namespace queue {

queue_s* Allocate_queue() { return post::New_queue<queue_s>(); }

void Release_queue(queue_s* q_p) { delete q_p; }

}  // namespace queue
