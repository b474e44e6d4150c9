// The driver and the life of each worker thread, shared by both programs.
// A program hands over what differs: its queue form and its two guarded
// operations.
#pragma once

#include <omp.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "post_args.hpp"
#include "post_draw.hpp"
#include "post_exchange.hpp"
#include "post_fail.hpp"
#include "post_line.hpp"
#include "post_queue.hpp"
#include "post_stdout.hpp"
#include "post_team.hpp"

namespace post {

// What a program puts into the driver.
template <class Queue>
struct program_s {
  const char* name;
  Queue* (*allocate_queue)();
  void (*release_queue)(Queue* q_p);
  void (*send_msg)(Queue** msg_queues, int32_t my_rank, int32_t thread_count);
  void (*try_receive)(Queue* q_p, int32_t my_rank);
};

inline int Done(queue_core_s* q_p, int32_t done_sending, int32_t thread_count) {
  return Owner_size(q_p) == 0 && done_sending == thread_count;
}

template <class Queue>
void Thread_work(const program_s<Queue>* prog_p, int32_t thread_count, int32_t send_max,
                 Queue** msg_queues, std::atomic<int32_t>* done_sending, int oversubscribed) {
  int32_t my_rank = omp_get_thread_num();
  Seed_generator(my_rank);
  msg_queues[my_rank] = prog_p->allocate_queue();
  // every slot is published before anyone draws a destination
#pragma omp barrier

  for (int32_t msg_number = 0; msg_number < send_max; ++msg_number) {
    if (Output_failed()) break;  // stdout is gone: drain what is in flight, send no more
    prog_p->send_msg(msg_queues, my_rank, thread_count);
    prog_p->try_receive(msg_queues[my_rank], my_rank);
  }
  // seq_cst: this thread's appends are all complete and unguarded before it counts itself
  done_sending->fetch_add(1, std::memory_order_seq_cst);

  Queue* q_p = msg_queues[my_rank];
  for (;;) {
    // acquire: pairs with every increment; at thread_count no append is left to come
    int32_t seen = done_sending->load(std::memory_order_acquire);
    if (Done(q_p, seen, thread_count)) break;
    if (Owner_size(q_p) == 0)
      Flush_lines();  // nothing to receive: held lines go out rather than wait on a spin
    else
      prog_p->try_receive(q_p, my_rank);
    // between passes, never under a guard: in a team that outnumbers the
    // processors, every pass gives the processor to whoever can use it
    if (oversubscribed) sched_yield();
  }
  Flush_lines();  // all of this thread's lines are out before its life ends
  Free_queue(q_p);
  prog_p->release_queue(q_p);
}

// One whole exchange of thread_count threads sending send_max messages each;
// returns the exit status.
template <class Queue>
int Run_exchange(const program_s<Queue>* prog_p, int32_t thread_count, int32_t send_max) {
  std::atomic<int32_t> done_sending{0};
  if (!Prepare_team(thread_count)) return EXIT_FAILURE;

  Queue** msg_queues = nullptr;
  // where size_t has 32 bits, a large team's slots have no size in bytes
  constexpr size_t MOST_SLOTS = SIZE_MAX / sizeof(Queue*);
  if (INT32_MAX <= MOST_SLOTS || static_cast<size_t>(thread_count) <= MOST_SLOTS)
    msg_queues = new (std::nothrow) Queue*[static_cast<size_t>(thread_count)];
  if (msg_queues == nullptr) {
    Report_no_slots(thread_count);
    return EXIT_FAILURE;
  }

  // decided once: the processors this process may use (its affinity)
  int oversubscribed = Is_oversubscribed(thread_count, omp_get_num_procs());
  Set_stdout_backoff(!oversubscribed);  // there stdout's holder may be off its processor
  int32_t granted = thread_count;
#pragma omp parallel num_threads(thread_count)
  {
    // every thread sees the same team size, so a short team stops as one
    if (omp_get_num_threads() == thread_count)
      Thread_work(prog_p, thread_count, send_max, msg_queues, &done_sending, oversubscribed);
    else if (omp_get_thread_num() == 0)
      granted = omp_get_num_threads();  // read after the region's end
  }
  delete[] msg_queues;

  if (granted != thread_count) {
    Report_short_team(thread_count, granted);
    return EXIT_FAILURE;
  }
  return Finish_output();
}

template <class Queue>
int Post_main(const program_s<Queue>* prog_p, int argc, char* argv[]) {
  program_name = prog_p->name;
  int32_t thread_count = 0;
  int32_t send_max = 0;
  Parse_command_line(argc, argv, &thread_count, &send_max);
  Prepare_stdout();
  Prepare_output();
  return Run_exchange(prog_p, thread_count, send_max);
}

}  // namespace post
