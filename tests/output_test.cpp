// How lines reach stdout: whole lines only, in batches that fit a pipe's
// atomic write, and on a terminal one line at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "post_line.hpp"

namespace {

std::vector<std::string> handed;

// Copies the bytes, so a record stays valid whatever becomes of the caller's buffer.
void Record_sink(const char* bytes, size_t length) { handed.emplace_back(bytes, length); }

class OutputTest : public testing::Test {
 protected:
  void SetUp() override {
    handed.clear();
    saved_sink = post::line_sink;
    post::line_sink = Record_sink;
  }
  void TearDown() override {
    // Flushed while Record_sink is still in place, so lines a test left pending don't reach the
    // saved sink.
    post::Flush_lines();
    post::line_sink = saved_sink;
    post::Set_lines_at_once(false);
  }
  post::line_sink_f saved_sink = nullptr;
};

// Lines of different lengths, so that batches end at different places.
std::vector<std::string> Emit_some(int count) {
  std::vector<std::string> lines;
  for (int index = 0; index < count; ++index) {
    // Index 0, 7, 14 and so on get a ten-digit receiver, the others one to three digits.
    int32_t receiver = index % 7 == 0 ? 2147483647 : index;
    int32_t mesg = (index * 7919) % 10000;
    char line[post::LINE_CAPACITY];
    lines.emplace_back(line, post::Format_line(line, receiver, mesg, index % 3));
    post::Emit_line(receiver, mesg, index % 3);
  }
  return lines;
}

TEST_F(OutputTest, BatchesCarryWholeLinesAndGoOnlyWhenTheNextWouldNotFit) {
  post::Set_lines_at_once(false);
  std::vector<std::string> lines = Emit_some(1000);
  post::Flush_lines();

  std::string all;
  for (const std::string& line : lines) all += line;
  std::string joined;
  size_t next_line = 0;
  for (size_t batch = 0; batch < handed.size(); ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const std::string& bytes = handed[batch];
    EXPECT_LE(bytes.size(), post::BATCH_CAPACITY);
    // whole lines: the batch is exactly the next lines, nothing cut
    size_t taken = 0;
    // Only lengths are matched here: with lines of 10 and 12 bytes, a 25-byte batch takes 22 and
    // fails as cut. The comparison of joined with all checks the content.
    while (next_line < lines.size() && taken + lines[next_line].size() <= bytes.size())
      taken += lines[next_line++].size();
    EXPECT_EQ(taken, bytes.size());
    // The last batch is exempt, since the final flush may send it part full.
    if (batch + 1 < handed.size() && next_line < lines.size()) {
      EXPECT_GT(bytes.size() + lines[next_line].size(), post::BATCH_CAPACITY);
    }
    joined += bytes;
  }
  EXPECT_EQ(joined, all);
  // With a single batch, the check that batches are full would never have run.
  EXPECT_GT(handed.size(), 1u);
}

TEST_F(OutputTest, OnATerminalEachLineGoesAtOnce) {
  post::Set_lines_at_once(true);
  for (int count = 1; count <= 3; ++count) {
    std::vector<std::string> lines = Emit_some(1);
    // No flush comes before this, so each line must have been handed over by Emit_line itself.
    ASSERT_EQ(handed.size(), static_cast<size_t>(count));
    EXPECT_EQ(handed.back(), lines[0]);
  }
}

TEST_F(OutputTest, FlushingNothingHandsNothingOver) {
  post::Flush_lines();
  Emit_some(3);
  post::Flush_lines();
  post::Flush_lines();
  // Only the middle flush has lines pending; the first and last must not add an empty record.
  EXPECT_EQ(handed.size(), 1u);
}

}  // namespace
