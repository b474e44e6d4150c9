#include "post_line.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace post {

namespace {

// set once by the first failed write; read by the driver after the region
std::atomic<int> stdout_errno{0};

char* Append(char* at_p, const char* text) {
  size_t length = std::strlen(text);
  std::memcpy(at_p, text, length);
  return at_p + length;
}

}  // namespace

line_sink_f line_sink = Stdout_sink;

size_t Format_line(char* line, int32_t receiver, int32_t mesg, int32_t src) {
  char* const end_p = line + LINE_CAPACITY;
  char* at_p = Append(line, "Thread ");
  at_p = std::to_chars(at_p, end_p, receiver).ptr;
  at_p = Append(at_p, " > received ");
  at_p = std::to_chars(at_p, end_p, mesg).ptr;
  at_p = Append(at_p, " from ");
  at_p = std::to_chars(at_p, end_p, src).ptr;
  *at_p++ = '\n';
  return static_cast<size_t>(at_p - line);
}

void Stdout_sink(const char* line, size_t length) {
  if (std::fwrite(line, 1, length, stdout) != length) {
    int expected = 0;
    // relaxed: only the first error is kept; the region's end orders the read
    stdout_errno.compare_exchange_strong(expected, errno != 0 ? errno : EIO,
                                         std::memory_order_relaxed);
  }
}

int Stdout_error() { return stdout_errno.load(std::memory_order_relaxed); }

void Emit_line(int32_t receiver, int32_t mesg, int32_t src) {
#if defined(POST_PRINTF_LINES)
  // the plain design, kept for the benchmarks to measure against
  std::printf("Thread %d > received %d from %d\n", receiver, mesg, src);
#else
  char line[LINE_CAPACITY];
  size_t length = Format_line(line, receiver, mesg, src);
  line_sink(line, length);
#endif
}

}  // namespace post
