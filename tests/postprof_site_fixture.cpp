// Calls at known lines, for the reports' tests of site resolution: built
// once with debug information and once without. Each entry point gives
// the return address of its call, as a wrapper of the runtime sees one,
// and the line of that call. Two of them are named and shaped as the
// exchange programs' guarded operations.
#include <cstdint>

namespace site_fixture {

[[gnu::noinline]] void Note(uintptr_t* address_p) {
  *address_p = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  asm volatile("" ::: "memory");
}

// Inlined into its caller: the call is at this line, in the caller's code.
[[gnu::always_inline]] inline void Inner(uintptr_t* address_p, int* line_p) {
  *line_p = __LINE__ + 1;
  Note(address_p);
  asm volatile("" ::: "memory");  // a call, not a jump: the return address is here
}

// As the exchange programs take a guard: in a lambda, handed to a template.
template <class Take>
[[gnu::always_inline]] inline void Drive(Take take, uintptr_t* address_p, int* line_p) {
  take(address_p, line_p);
}

[[gnu::noinline]] void Send_msg(uintptr_t* address_p, int* line_p) {
  Drive(
      [](uintptr_t* lambda_address_p, int* lambda_line_p) {
        *lambda_line_p = __LINE__ + 1;
        Note(lambda_address_p);
        asm volatile("" ::: "memory");
      },
      address_p, line_p);
}

[[gnu::noinline]] void Try_receive(uintptr_t* address_p, int* line_p) {
  Inner(address_p, line_p);
}

// A parallel region: the compiler outlines its body into a function of its own.
[[gnu::noinline]] void Region(uintptr_t* address_p, int* line_p) {
#pragma omp parallel num_threads(1)
  {
    *line_p = __LINE__ + 1;
    Note(address_p);
    asm volatile("" ::: "memory");
  }
}

// A member function defined out of its class, inlined: its definition
// names the declaration in the class, which holds its scopes.
struct Queue {
  void Take(uintptr_t* address_p, int* line_p);
};

[[gnu::always_inline]] inline void Queue::Take(uintptr_t* address_p, int* line_p) {
  *line_p = __LINE__ + 1;
  Note(address_p);
  asm volatile("" ::: "memory");
}

}  // namespace site_fixture

extern "C" [[gnu::noinline]] void Site_fixture_outer(uintptr_t* address_p, int* line_p) {
  site_fixture::Inner(address_p, line_p);
}

extern "C" void Site_fixture_send(uintptr_t* address_p, int* line_p) {
  site_fixture::Send_msg(address_p, line_p);
  asm volatile("" ::: "memory");
}

extern "C" void Site_fixture_receive(uintptr_t* address_p, int* line_p) {
  site_fixture::Try_receive(address_p, line_p);
  asm volatile("" ::: "memory");
}

extern "C" void Site_fixture_region(uintptr_t* address_p, int* line_p) {
  site_fixture::Region(address_p, line_p);
  asm volatile("" ::: "memory");
}

extern "C" [[gnu::noinline]] void Site_fixture_member(uintptr_t* address_p, int* line_p) {
  site_fixture::Queue queue;
  queue.Take(address_p, line_p);
  asm volatile("" ::: "memory");
}
