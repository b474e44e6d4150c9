/*
 * Ties each lock's life to that of its queue record.
 */
#include "queue_lk.hpp"

namespace queue_lk {

queue_s* Allocate_queue() {
  queue_s* q_p = post::New_queue<queue_s>();
  omp_init_lock(&q_p->lock);
  return q_p;
}

void Release_queue(queue_s* q_p) {
  // Must precede the delete, since the lock lives inside the record.
  omp_destroy_lock(&q_p->lock);
  delete q_p;
}

}  // namespace queue_lk
