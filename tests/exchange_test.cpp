// Both programs' Send_msg and Try_receive in-process: many senders on one
// queue, where the owner's removals cross the one-message boundary again
// and again while senders append, against the values the generator alone
// predicts.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "critpost.hpp"
#include "lockpost.hpp"

namespace {

#if POST_UNDER_TSAN
constexpr int32_t SENDERS = 6;
constexpr int32_t MESSAGES = 3000;
#else
constexpr int32_t SENDERS = 8;
constexpr int32_t MESSAGES = 40000;
#endif

std::string received;  // only the owner's thread hands lines over

void Record_sink(const char* bytes, size_t length) { received.append(bytes, length); }

struct lockpost_form {
  using queue_s = lockpost::queue_s;
  static queue_s* Allocate() { return queue_lk::Allocate_queue(); }
  static void Release(queue_s* q_p) { queue_lk::Release_queue(q_p); }
  static constexpr auto Send_msg = lockpost::Send_msg;
  static constexpr auto Try_receive = lockpost::Try_receive;
};

struct critpost_form {
  using queue_s = critpost::queue_s;
  static queue_s* Allocate() { return queue::Allocate_queue(); }
  static void Release(queue_s* q_p) { queue::Release_queue(q_p); }
  static constexpr auto Send_msg = critpost::Send_msg;
  static constexpr auto Try_receive = critpost::Try_receive;
};

template <class Form>
class ExchangeTest : public testing::Test {
 protected:
  void SetUp() override {
    received.clear();
    saved_sink = post::line_sink;
    post::line_sink = Record_sink;
  }
  void TearDown() override { post::line_sink = saved_sink; }
  post::line_sink_f saved_sink = nullptr;
};

using Forms = testing::Types<lockpost_form, critpost_form>;
TYPED_TEST_SUITE(ExchangeTest, Forms);

TYPED_TEST(ExchangeTest, ManySendersOnOneQueueLoseNothingAndKeepTheirOrder) {
  constexpr int32_t THREADS = SENDERS + 1;  // rank 0 owns the queue and only receives
  constexpr int32_t TOTAL = SENDERS * MESSAGES;
  auto* q_p = TypeParam::Allocate();
  // every destination a sender can draw is the one queue
  std::vector<typename TypeParam::queue_s*> msg_queues(THREADS, q_p);
  omp_set_dynamic(0);
#pragma omp parallel num_threads(THREADS)
  {
    int32_t my_rank = omp_get_thread_num();
    post::Seed_generator(my_rank);
    if (my_rank == 0) {
      while (q_p->dequeued != TOTAL) TypeParam::Try_receive(q_p, 0);
      post::Flush_lines();
    } else {
      for (int32_t msg_number = 0; msg_number < MESSAGES; ++msg_number)
        TypeParam::Send_msg(msg_queues.data(), my_rank, THREADS);
    }
  }
  ASSERT_EQ(Owner_size(q_p), 0);
  Free_queue(q_p);
  TypeParam::Release(q_p);

  // each sender's values in the order sent: every other draw of its generator
  std::map<int32_t, std::vector<int32_t>> want;
  for (int32_t src = 1; src <= SENDERS; ++src) {
    std::mt19937 generator(static_cast<uint32_t>(src));
    for (int32_t msg_number = 0; msg_number < MESSAGES; ++msg_number) {
      want[src].push_back(static_cast<int32_t>(generator() % 10000));
      generator();
    }
  }
  std::map<int32_t, std::vector<int32_t>> got;
  std::istringstream lines(received);
  std::string line;
  while (std::getline(lines, line)) {
    int32_t receiver = -1;
    int32_t mesg = -1;
    int32_t src = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "Thread %d > received %d from %d", &receiver, &mesg, &src), 3)
        << line;
    ASSERT_EQ(receiver, 0) << line;
    got[src].push_back(mesg);
  }
  EXPECT_EQ(got, want);
}

TYPED_TEST(ExchangeTest, ACountWithoutItsNodeFailsLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* q_p = TypeParam::Allocate();
  EXPECT_DEATH(
      {
        q_p->enqueued.store(1, std::memory_order_relaxed);  // counted, never linked
        TypeParam::Try_receive(q_p, 0);
      },
      "internal error: a counted message is not in its queue");
  TypeParam::Release(q_p);
}

}  // namespace
