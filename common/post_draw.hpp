// Each thread's own pseudo-random generator: std::mt19937 seeded with the
// thread's rank, so a thread's messages depend on its rank alone.
#pragma once

#include <cstdint>

namespace post {

inline constexpr int32_t MAX_MSG = 10000;

void Seed_generator(int32_t my_rank);

// The two draws of one send, the value first and the destination second.
void Draw_send(int32_t thread_count, int32_t* mesg_p, int32_t* dest_p);

}  // namespace post
