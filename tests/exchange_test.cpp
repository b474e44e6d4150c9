// Both programs' Send_msg and Try_receive in-process: many senders on one
// queue, where the owner's removals cross the one-message boundary again
// and again while senders append, against the values the generator alone
// predicts.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "critpost.hpp"
#include "lockpost.hpp"
#include "process.hpp"

namespace {

// under the race detector each step is slow enough that fewer show as much
constexpr int32_t SENDERS = posttest::UNDER_TSAN ? 6 : 8;
constexpr int32_t MESSAGES = posttest::UNDER_TSAN ? 3000 : 40000;

std::string received;  // only the owner's thread hands lines over

void Record_sink(const char* bytes, size_t length) { received.append(bytes, length); }

// Each sender's values in the order sent, all to rank 0: every other draw
// of its generator.
posttest::pairs_t Sent_values() {
  posttest::pairs_t want;
  for (int32_t src = 1; src <= SENDERS; ++src) {
    std::mt19937 generator(static_cast<uint32_t>(src));
    for (int32_t msg_number = 0; msg_number < MESSAGES; ++msg_number) {
      want[src][0].push_back(static_cast<int32_t>(generator() % 10000));
      generator();
    }
  }
  return want;
}

template <class Queue>
void Expect_one_queue_takes_every_sender(const post::program_s<Queue>* prog_p) {
  SCOPED_TRACE(prog_p->name);
  constexpr int32_t THREADS = SENDERS + 1;  // rank 0 owns the queue and only receives
  constexpr int32_t TOTAL = SENDERS * MESSAGES;
  Queue* q_p = prog_p->allocate_queue();
  // every destination a sender can draw is the one queue
  std::vector<Queue*> msg_queues(THREADS, q_p);
  received.clear();
  post::line_sink_f saved_sink = post::line_sink;
  post::line_sink = Record_sink;
  omp_set_dynamic(0);
#pragma omp parallel num_threads(THREADS)
  {
    int32_t my_rank = omp_get_thread_num();
    post::Seed_generator(my_rank);
    if (my_rank == 0) {
      while (q_p->dequeued != TOTAL) prog_p->try_receive(q_p, 0);
      post::Flush_lines();
    } else {
      for (int32_t msg_number = 0; msg_number < MESSAGES; ++msg_number)
        prog_p->send_msg(msg_queues.data(), my_rank, THREADS);
    }
  }
  post::line_sink = saved_sink;
  EXPECT_EQ(post::Owner_size(q_p), 0);
  post::Free_queue(q_p);
  prog_p->release_queue(q_p);

  posttest::pairs_t got;
  std::string bad_line;
  ASSERT_TRUE(posttest::Lines_by_pair(received, &got, &bad_line)) << bad_line;
  EXPECT_EQ(got, Sent_values());
}

TEST(Exchange, ManySendersOnOneQueueLoseNothingAndKeepTheirOrder) {
  Expect_one_queue_takes_every_sender(&lockpost::PROGRAM);
  Expect_one_queue_takes_every_sender(&critpost::PROGRAM);
}

template <class Queue>
void Expect_a_count_without_its_node_to_fail(const post::program_s<Queue>* prog_p) {
  SCOPED_TRACE(prog_p->name);
  Queue* q_p = prog_p->allocate_queue();
  EXPECT_DEATH(
      {
        q_p->enqueued.store(1, std::memory_order_relaxed);  // counted, never linked
        prog_p->try_receive(q_p, 0);
      },
      "internal error: a counted message is not in its queue");
  prog_p->release_queue(q_p);
}

TEST(ExchangeDeathTest, ACountWithoutItsNodeFailsLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Expect_a_count_without_its_node_to_fail(&lockpost::PROGRAM);
  Expect_a_count_without_its_node_to_fail(&critpost::PROGRAM);
}

}  // namespace
