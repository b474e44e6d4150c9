#include "post_draw.hpp"

#include <random>

namespace post {

namespace {

// one engine per thread: no draw is ever shared, so none needs a guard
thread_local std::mt19937 my_generator;

}  // namespace

void Seed_generator(int32_t my_rank) {
  my_generator.seed(static_cast<std::mt19937::result_type>(my_rank));
}

void Draw_send(int32_t thread_count, int32_t* mesg_p, int32_t* dest_p) {
  auto value_draw = static_cast<uint32_t>(my_generator());
  auto dest_draw = static_cast<uint32_t>(my_generator());
  *mesg_p = static_cast<int32_t>(value_draw % static_cast<uint32_t>(MAX_MSG));
  *dest_p = static_cast<int32_t>(dest_draw % static_cast<uint32_t>(thread_count));
}

}  // namespace post
