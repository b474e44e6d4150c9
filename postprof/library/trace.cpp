// The trace's window. Unless the launcher fixes one, a thread keeps each
// acquisition in every candidate window it overlaps (one waited for or held
// across a whole candidate is part of it too), and keeps only the candidates
// that may still hold the run's middle: the run lasts at least until now, so
// its middle is at now / 2 or later, and every candidate before the one
// holding now / 2 is dropped, its chunks kept for reuse. Per thread and
// window at most trace_events events, over all threads at most trace_total;
// where a bound cut it is written down.
#include "trace.hpp"

#include <pthread.h>

#include <algorithm>

#include "runtime.hpp"

namespace postprof {

bool trace_on = false;

namespace {

// A thread's first chunk of a window, in acquisitions; each next one doubles.
constexpr uint32_t FIRST_CHUNK = 16;

struct config_s {
  uint64_t start;         // ticks at the program's start
  uint64_t ticks_per_ms;
  bool fixed;             // the launcher chose the window: [from, to), kept as window 0
  uint64_t from;          // ticks after the start
  uint64_t to;
  uint64_t events;        // a thread's bound in each window, in events (3 an acquisition)
  uint64_t total;         // all threads' bound in each window
} config{};

// Lowers a first moment (0: none yet) to `ticks`; true when it did.
bool Lower(std::atomic<uint64_t>* first_p, uint64_t ticks) {
  // relaxed, the load and the exchange: a moment read after the program's end
  uint64_t seen = first_p->load(std::memory_order_relaxed);
  while (seen == 0 || ticks < seen)
    if (first_p->compare_exchange_weak(seen, ticks, std::memory_order_relaxed)) return true;
  return false;
}

// Room for one more acquisition in window `window` over all threads.
bool Reserve(int window) {
  std::atomic<uint64_t>* kept_p = &header_p->window_events[window];
  // relaxed, the load and the exchange: the bound is all that hangs on the count,
  // and every thread adds to it by this loop
  uint64_t seen = kept_p->load(std::memory_order_relaxed);
  do {
    if (seen + 3 > config.total) return false;
  } while (!kept_p->compare_exchange_weak(seen, seen + 3, std::memory_order_relaxed));
  return true;
}

trace_state_s* Trace_state_made(thread_state_s* me) {
  if (Growth_failed()) return nullptr;
  uint64_t offset = 0;
  pthread_mutex_lock(&map_mutex);  // the file's growth
  auto* trace_p = static_cast<trace_state_s*>(Allocate(sizeof(trace_state_s), &offset));
  pthread_mutex_unlock(&map_mutex);
  me->trace_p = trace_p;
  return trace_p;
}

// The candidate holding `since`, remembered with its span for the next look.
int Window_at(trace_state_s* trace_p, uint64_t since) {
  if (since >= trace_p->span_from && since < trace_p->span_to) return trace_p->span_window;
  int window = Window_of(since, config.ticks_per_ms);
  trace_p->span_window = window;
  trace_p->span_from = Window_start(window, config.ticks_per_ms);
  trace_p->span_to =
      window + 1 < TRACE_WINDOWS ? Window_start(window + 1, config.ticks_per_ms) : UINT64_MAX;
  return window;
}

// Drops the candidates that can no longer hold the middle of a run that has lasted `since`.
void Drop_dead(thread_state_s* me, trace_state_s* trace_p, uint64_t since) {
  int live = Window_of(since / 2, config.ticks_per_ms);
  trace_p->live_from = live;
  trace_p->live_until = live + 1 < TRACE_WINDOWS
                            ? 2 * Window_start(live + 1, config.ticks_per_ms)
                            : UINT64_MAX;
  for (int slot = 0; slot < THREAD_WINDOWS; ++slot) {
    thread_window_s* window_p = &me->record_p->windows[slot];
    if (window_p->window < 0 || window_p->window >= live) continue;
    // relaxed: the count stays that of the events kept; the bound of a dropped window is moot
    header_p->window_events[window_p->window].fetch_sub(window_p->events_kept,
                                                         std::memory_order_relaxed);
    for (uint32_t at = 0; at < trace_p->chunks[slot]; ++at)
      if (trace_p->spare_count < WINDOW_CHUNKS)
        trace_p->spare[trace_p->spare_count++] = trace_p->kept[slot][at];
    trace_p->chunks[slot] = 0;
    *window_p = {-1, 0, 0, 0, 0, 0};
  }
}

// A chunk for a window's next acquisitions: a dropped window's, or new.
trace_chunk_s* New_chunk(trace_state_s* trace_p, int slot, thread_window_s* window_p) {
  uint32_t count = trace_p->chunks[slot];
  if (count == WINDOW_CHUNKS) return nullptr;
  uint64_t left = (config.events - window_p->events_kept) / 3;
  uint64_t wanted =
      count == 0 ? FIRST_CHUNK : 2 * uint64_t{trace_p->kept[slot][count - 1].chunk_p->capacity};
  if (wanted > left || count + 1 == WINDOW_CHUNKS) wanted = left;
  if (wanted > UINT32_MAX) wanted = UINT32_MAX;
  chunk_at_s found{nullptr, 0};
  for (uint32_t at = trace_p->spare_count; at-- > 0;) {
    if (trace_p->spare[at].chunk_p->capacity < wanted) continue;
    found = trace_p->spare[at];
    trace_p->spare[at] = trace_p->spare[--trace_p->spare_count];
    break;
  }
  if (found.chunk_p == nullptr && !Growth_failed()) {
    pthread_mutex_lock(&map_mutex);  // the file's growth
    found.chunk_p = static_cast<trace_chunk_s*>(
        Allocate(sizeof(trace_chunk_s) + wanted * sizeof(trace_acquisition_s), &found.offset));
    pthread_mutex_unlock(&map_mutex);
    if (found.chunk_p != nullptr) found.chunk_p->capacity = static_cast<uint32_t>(wanted);
  }
  if (found.chunk_p == nullptr) return nullptr;
  found.chunk_p->next = 0;
  found.chunk_p->used = 0;
  if (count == 0)
    window_p->first_chunk = found.offset;
  else
    trace_p->kept[slot][count - 1].chunk_p->next = found.offset;
  trace_p->kept[slot][count] = found;
  trace_p->chunks[slot] = count + 1;
  return found.chunk_p;
}

void Keep_in(thread_state_s* me, trace_state_s* trace_p, int window, const held_s* held_p,
             uint64_t released) {
  thread_s* thread_p = me->record_p;
  // where a bound refuses it, the window is whole up to here: its begin, or
  // the window's own start for one that began before
  uint64_t opens =
      config.start + (config.fixed ? config.from : Window_start(window, config.ticks_per_ms));
  uint64_t refused_at = held_p->began > opens ? held_p->began : opens;
  int slot = -1;
  int free_slot = -1;
  for (int at = 0; at < THREAD_WINDOWS && slot < 0; ++at) {
    if (thread_p->windows[at].window == window)
      slot = at;
    else if (free_slot < 0 && thread_p->windows[at].window < 0)
      free_slot = at;
  }
  if (slot < 0) {
    if (free_slot < 0) return;  // every candidate kept may still be the middle: cannot happen
    slot = free_slot;
    thread_p->windows[slot] = {window, 0, 0, 0, 0, 0};
    trace_p->chunks[slot] = 0;
  }
  thread_window_s* window_p = &thread_p->windows[slot];
  // room is left for the guards the thread holds still (it is releasing one),
  // which may have begun before the window: one of them refused would leave
  // the window whole only up to its start
  uint64_t outer = me->held_count > 0 ? me->held_count - 1 : 0;
  if (window_p->events_kept + 3 * (outer + 1) > config.events) {
    window_p->events_cut += 3;
    if (window_p->full_ticks == 0 || refused_at < window_p->full_ticks)
      window_p->full_ticks = refused_at;
    return;
  }
  uint32_t count = trace_p->chunks[slot];
  trace_chunk_s* chunk_p = count > 0 ? trace_p->kept[slot][count - 1].chunk_p : nullptr;
  if (chunk_p == nullptr || chunk_p->used >= chunk_p->capacity)
    chunk_p = New_chunk(trace_p, slot, window_p);
  if (chunk_p == nullptr) {
    window_p->events_cut += 3;
    // relaxed: a count read after the program's end
    header_p->lost_events.fetch_add(3, std::memory_order_relaxed);
    return;
  }
  if (!Reserve(window)) {
    window_p->events_cut += 3;
    if (Lower(&header_p->window_full_ticks[window], refused_at))
      // relaxed: read after the program's end, beside the moment just lowered
      header_p->window_full_thread[window].store(thread_p->index, std::memory_order_relaxed);
    return;
  }
  Chunk_acquisitions(chunk_p)[chunk_p->used++] = {held_p->began, held_p->acquired, released,
                                                  held_p->guard_p->index, held_p->pair_p->site};
  window_p->events_kept += 3;
}

}  // namespace

void Trace_configure() {
  config.start = header_p->start_ticks;
  config.ticks_per_ms = header_p->ticks_per_ms;
  config.fixed = header_p->trace_from != UINT64_MAX;
  config.from = header_p->trace_from;
  config.to = header_p->trace_for != 0 && header_p->trace_from <= UINT64_MAX - header_p->trace_for
                  ? header_p->trace_from + header_p->trace_for
                  : UINT64_MAX;
  config.events = header_p->trace_events - header_p->trace_events % 3;
  config.total = header_p->trace_total;
  trace_on = config.events != 0;
}

void Trace_keep(thread_state_s* me, const held_s* held_p, uint64_t released) {
  trace_state_s* trace_p = me->trace_p != nullptr ? me->trace_p : Trace_state_made(me);
  if (trace_p == nullptr) {
    // relaxed: a count read after the program's end
    header_p->lost_events.fetch_add(3, std::memory_order_relaxed);
    return;
  }
  uint64_t began = held_p->began > config.start ? held_p->began - config.start : 0;
  uint64_t ended = released > config.start ? released - config.start : 0;
  if (config.fixed) {
    if (ended >= config.from && began < config.to) Keep_in(me, trace_p, 0, held_p, released);
    return;
  }
  if (ended >= trace_p->live_until) Drop_dead(me, trace_p, ended);
  int first = Window_at(trace_p, began);
  int last = Window_at(trace_p, ended);
  // at most the three candidates from live_from on: a thread's windows never run out
  for (int window = std::max(first, trace_p->live_from); window <= last; ++window)
    Keep_in(me, trace_p, window, held_p, released);
}

}  // namespace postprof
