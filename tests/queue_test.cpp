// Both forms of the queue run the same cases; each step is checked against
// a std::deque model and the list invariants.
#include <gtest/gtest.h>
#include <omp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "lockpost.hpp"
#include "post_exchange.hpp"
#include "process.hpp"
#include "queue.hpp"
#include "queue_lk.hpp"

namespace {

struct plain_form {
  using queue_s = queue::queue_s;
  static queue_s* Allocate() { return queue::Allocate_queue(); }
  static void Release(queue_s* q_p) { queue::Release_queue(q_p); }
  static void Expect_lock_free(queue_s*) {}
};

struct lock_form {
  using queue_s = queue_lk::queue_s;
  static queue_s* Allocate() { return queue_lk::Allocate_queue(); }
  static void Release(queue_s* q_p) { queue_lk::Release_queue(q_p); }
  // initialised and not held: a test-and-set succeeds
  static void Expect_lock_free(queue_s* q_p) {
    ASSERT_TRUE(omp_test_lock(&q_p->lock));
    omp_unset_lock(&q_p->lock);
  }
};

using post::queue_node_s;
using message = std::pair<int32_t, int32_t>;  // src, mesg

// Checks the list against the model: order, sources, counters, pointers.
void Expect_matches(post::queue_core_s* q_p, const std::deque<message>& model) {
  std::vector<message> walked;
  queue_node_s* last_p = nullptr;
  for (queue_node_s* node_p = q_p->front_p; node_p != nullptr; node_p = node_p->next_p) {
    walked.emplace_back(node_p->src, node_p->mesg);
    last_p = node_p;
  }
  EXPECT_EQ(walked, std::vector<message>(model.begin(), model.end()));
  EXPECT_EQ(q_p->tail_p.load(), last_p);
  EXPECT_EQ(post::Owner_size(q_p), static_cast<int32_t>(model.size()));
}

template <class Form>
class QueueTest : public testing::Test {
 protected:
  void SetUp() override { q_p = Form::Allocate(); }
  void TearDown() override {
    Free_queue(q_p);
    Form::Release(q_p);
  }
  typename Form::queue_s* q_p = nullptr;
};

using Forms = testing::Types<plain_form, lock_form>;
TYPED_TEST_SUITE(QueueTest, Forms);

TYPED_TEST(QueueTest, NewQueueIsEmptyAndDequeueWritesNothing) {
  auto* q_p = this->q_p;
  EXPECT_EQ(q_p->enqueued.load(), 0);
  EXPECT_EQ(q_p->dequeued, 0);
  EXPECT_EQ(q_p->front_p, nullptr);
  EXPECT_EQ(q_p->tail_p.load(), nullptr);
  TypeParam::Expect_lock_free(q_p);

  int32_t src = -7;
  int32_t mesg = -9;
  EXPECT_EQ(Dequeue(q_p, &src, &mesg), 0);
  EXPECT_EQ(src, -7);
  EXPECT_EQ(mesg, -9);
  EXPECT_EQ(q_p->dequeued, 0);
}

// A script of appends ('E') and removals ('D'), run against the model.
struct step_s {
  char op;
  int32_t src = 0;
  int32_t mesg = 0;
};

struct script_case_s {
  const char* name;
  std::vector<step_s> steps;
  int32_t want_enqueued;
};

const script_case_s SCRIPT_CASES[] = {
    {"fifo with sources",
     {{'E', 1, 10}, {'E', 2, 20}, {'E', 1, 30}, {'D'}, {'D'}, {'D'}, {'D'}},
     3},
    {"refill after empty",
     {{'E', 4, 5}, {'D'}, {'E', 6, 7}, {'E', 8, 9}, {'D'}, {'E', 0, 0}, {'D'}, {'D'}},
     4},
    {"five and five", {{'E', 0, 1}, {'E', 0, 2}, {'D'}, {'E', 0, 3}, {'D'}, {'E', 0, 4},
                       {'E', 0, 5}, {'D'}, {'D'}, {'D'}},
     5},
    {"any int as value", {{'E', 3, -1}, {'E', 3, std::numeric_limits<int32_t>::max()}, {'D'}}, 2},
};

TYPED_TEST(QueueTest, ScriptsMatchModel) {
  for (const script_case_s& test_case : SCRIPT_CASES) {
    SCOPED_TRACE(test_case.name);
    auto* q_p = TypeParam::Allocate();
    std::deque<message> model;
    int32_t removed = 0;
    for (const step_s& step : test_case.steps) {
      if (step.op == 'E') {
        Enqueue(q_p, step.src, step.mesg);
        model.emplace_back(step.src, step.mesg);
      } else {
        int32_t src = -1;
        int32_t mesg = -1;
        ASSERT_EQ(Dequeue(q_p, &src, &mesg), model.empty() ? 0 : 1);
        if (!model.empty()) {
          EXPECT_EQ(message(src, mesg), model.front());
          model.pop_front();
          ++removed;
        }
      }
      Expect_matches(q_p, model);
    }
    EXPECT_EQ(q_p->enqueued.load(), test_case.want_enqueued);
    EXPECT_EQ(q_p->dequeued, removed);
    Free_queue(q_p);
    TypeParam::Release(q_p);
  }
}

TYPED_TEST(QueueTest, DequeueOfSeveralTouchesOnlyFrontAndCount) {
  auto* q_p = this->q_p;
  Enqueue(q_p, 1, 11);
  Enqueue(q_p, 2, 22);
  Enqueue(q_p, 3, 33);
  queue_node_s* second_p = q_p->front_p->next_p;
  queue_node_s* tail_p = q_p->tail_p.load();

  int32_t src = 0;
  int32_t mesg = 0;
  ASSERT_EQ(Dequeue(q_p, &src, &mesg), 1);
  EXPECT_EQ(q_p->front_p, second_p);
  EXPECT_EQ(q_p->tail_p.load(), tail_p);
  EXPECT_EQ(q_p->enqueued.load(), 3);
  EXPECT_EQ(q_p->dequeued, 1);

  // an append after that removal still lands behind the same tail
  Enqueue(q_p, 4, 44);
  EXPECT_EQ(tail_p->next_p, q_p->tail_p.load());
  Expect_matches(q_p, {{2, 22}, {3, 33}, {4, 44}});
}

TYPED_TEST(QueueTest, FreeQueueEmptiesAndLeavesAValidQueue) {
  auto* q_p = this->q_p;
  for (int nodes : {3, 0}) {
    SCOPED_TRACE(nodes);
    for (int at = 0; at < nodes; ++at) Enqueue(q_p, at, at * 10);
    Free_queue(q_p);
    EXPECT_EQ(q_p->enqueued.load(), 0);
    EXPECT_EQ(q_p->dequeued, 0);
    EXPECT_EQ(q_p->front_p, nullptr);
    EXPECT_EQ(q_p->tail_p.load(), nullptr);
    TypeParam::Expect_lock_free(q_p);
  }
  Enqueue(q_p, 5, 50);
  Expect_matches(q_p, {{5, 50}});
}

TYPED_TEST(QueueTest, SearchFindsTheOldestMatchAndWritesNothingOnAMiss) {
  auto* q_p = this->q_p;
  int32_t src = -1;
  EXPECT_EQ(Search(q_p, 7, &src), 0);  // empty queue
  EXPECT_EQ(src, -1);

  Enqueue(q_p, 1, 7);
  Enqueue(q_p, 2, 8);
  Enqueue(q_p, 3, 7);
  struct {
    int32_t mesg;
    int want_found;
    int32_t want_src;
  } const cases[] = {{7, 1, 1}, {8, 1, 2}, {9, 0, -1}};
  for (const auto& test_case : cases) {
    src = -1;
    EXPECT_EQ(Search(q_p, test_case.mesg, &src), test_case.want_found) << test_case.mesg;
    EXPECT_EQ(src, test_case.want_src) << test_case.mesg;
  }
  Expect_matches(q_p, {{1, 7}, {2, 8}, {3, 7}});
}

TYPED_TEST(QueueTest, CountersWrapAt32Bits) {
  auto* q_p = this->q_p;
  constexpr int32_t TOP = std::numeric_limits<int32_t>::max();
  q_p->enqueued.store(TOP);
  q_p->dequeued = TOP;
  Enqueue(q_p, 1, 1);
  Enqueue(q_p, 2, 2);
  EXPECT_EQ(q_p->enqueued.load(), std::numeric_limits<int32_t>::min() + 1);
  EXPECT_EQ(post::Owner_size(q_p), 2);
  int32_t src = 0;
  int32_t mesg = 0;
  Dequeue(q_p, &src, &mesg);
  EXPECT_EQ(q_p->dequeued, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(post::Owner_size(q_p), 1);
}

}  // namespace

// The queue's nothrow allocations, made to fail on demand; ThreadSanitizer's
// runtime owns operator new, so its build goes without.
#if !POST_UNDER_TSAN
namespace {
// nothrow allocations still to succeed; negative: all of them
std::atomic<long> allocations_left{-1};

// set with the count: only threads other than rank 0, which runs on the
// process's own large stack, are made to fail
bool only_workers_fail = false;

bool Allocation_fails() {
  if (only_workers_fail && omp_get_thread_num() == 0) return false;
  // relaxed: only a count; the test sets it before any thread allocates
  return allocations_left.load(std::memory_order_relaxed) >= 0 &&
         allocations_left.fetch_sub(1, std::memory_order_relaxed) <= 0;
}
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (Allocation_fails()) return nullptr;
  return ::operator new(size);
}

// queue records have a cache line of their own, so they come from here
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  if (Allocation_fails()) return nullptr;
  return ::operator new(size, align);
}

namespace {

TEST(QueueDeathTest, ANodeThatCannotBeHadEndsTheProcessAndItsGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        queue_lk::queue_s* q_p = queue_lk::Allocate_queue();
        omp_set_lock(&q_p->lock);
        allocations_left = 0;
        Enqueue(q_p, 0, 1);
      },
      testing::ExitedWithCode(1), "^post: out of memory for a message\n$");
  EXPECT_EXIT(
      {
        allocations_left = 0;
        queue::Allocate_queue();
      },
      testing::ExitedWithCode(1), "^post: out of memory for a queue\n$");
}

// Where a death test's child writes its stdout: a folder that the parent
// makes and names in the environment, which the children it starts inherit.
std::string Child_output_folder() {
  if (const char* folder = std::getenv("POSTTEST_CHILD_OUTPUT")) return folder;
  char folder[] = "/tmp/posttest-XXXXXX";
  if (mkdtemp(folder) == nullptr) return "/tmp";
  setenv("POSTTEST_CHILD_OUTPUT", folder, 1);
  return folder;
}

TEST(QueueDeathTest, RunningOutMidRunKeepsTheFailingThreadsLinesAndInventsNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    int32_t threads;
    int32_t messages;
    long allocations;        // that succeed: a queue per thread, then nodes
    long want_lines;         // or -1: some, depending on who held what
    const char* stack_size;  // the threads' OMP_STACKSIZE, or null
  } const cases[] = {
      // one thread receives each message at once and holds its line: all 50
      // are still in its batch when the 51st node fails
      {1, 200, 1 + 50, 50, nullptr},
      {4, 500, 4 + 600, -1, nullptr},
      // a thread that fails on a small stack, which its thread-local lines
      // and generator already half fill, still has room to say so
      {4, 500, 4 + 600, -1, "24k"},
  };
  // a child runs the test again from its start: it must find its own file,
  // and reach nothing after the death tests
  std::string folder = Child_output_folder();
  std::vector<std::string> paths;
  for (const auto& test_case : cases) {
    paths.push_back(folder + "/out" + std::to_string(paths.size()));
    // the child reads it as its runtime starts
    if (test_case.stack_size != nullptr) setenv("OMP_STACKSIZE", test_case.stack_size, 1);
    EXPECT_EXIT(
        {
          std::fflush(stdout);  // what the test framework printed is not the run's
          int out_fd = open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          dup2(out_fd, STDOUT_FILENO);
          only_workers_fail = test_case.stack_size != nullptr;
          allocations_left = test_case.allocations;
          post::Run_exchange(&lockpost::PROGRAM, test_case.threads, test_case.messages);
        },
        // threads that fail at once each say so, a whole line each
        testing::ExitedWithCode(1), "^(post: out of memory for a message\n)+$")
        << test_case.threads << " threads";
    unsetenv("OMP_STACKSIZE");
  }
  for (size_t index = 0; index < paths.size(); ++index) {
    SCOPED_TRACE(std::to_string(cases[index].threads) + " threads");
    std::ifstream in(paths[index], std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(paths[index].c_str());
    if (cases[index].want_lines >= 0) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), cases[index].want_lines);
    }
    posttest::Expect_only_missing(out, cases[index].threads, cases[index].messages);
  }
  rmdir(folder.c_str());
  unsetenv("POSTTEST_CHILD_OUTPUT");
}

}  // namespace
#endif
