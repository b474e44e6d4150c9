// The programs with another output design, to measure the batches against:
// POST_VARIANT_PER_LINE, the earlier design, a stdio call per line;
// POST_VARIANT_PRINTF, with printf_lines.cpp in place of the batches, a
// printf per line; POST_VARIANT_BATCH, smaller batches of that many bytes.
#include "output_variants.hpp"
#include "post_driver.hpp"

#if defined(POST_VARIANT_LOCKPOST)
#include "lockpost.hpp"
#define POST_VARIANT_PROGRAM lockpost::PROGRAM
#else
#include "critpost.hpp"
#define POST_VARIANT_PROGRAM critpost::PROGRAM
#endif

int main(int argc, char* argv[]) {
#if defined(POST_VARIANT_PER_LINE)
  bench::Use_per_line_output();
#elif defined(POST_VARIANT_PRINTF)
  bench::Use_waiting_stdio();
#elif defined(POST_VARIANT_BATCH)
  post::Set_batch_limit(POST_VARIANT_BATCH);
#endif
  return post::Post_main(&POST_VARIANT_PROGRAM, argc, argv);
}
