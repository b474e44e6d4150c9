// jemalloc reads its settings from this symbol at start-up; every program
// links this file itself, since nothing refers to the symbol.
//
// One arena: with an arena per core a new thread's arena may fail to be
// mapped under an address-space limit (ulimit -v), and jemalloc then
// dereferences a null arena; the threads' caches keep the one arena's lock
// off the fast path.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1";
}
