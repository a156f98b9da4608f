// The process's pool of worker threads for bulk calls (batches, Arrow,
// bytes, streams). Threads start when a call first needs them and stay for
// the process, so a call that splits its work pays a wake-up per part, not
// a thread's start and join. The pool knows nothing of Python: its threads
// never touch the interpreter, and a caller waits on it only without the
// interpreter lock (worker_threads.h).
#pragma once

#include <cstddef>

namespace quorin::python {

// The most helper threads the pool ever holds: a call asks for at most 1024
// threads, and its own thread is one of them.
constexpr std::size_t kMaxPoolThreads = 1023;

// Calls run(context, part) once for every part in [0, parts), on up to
// `threads` threads: part 0 on the calling thread first, then whatever parts
// the pool's threads have not taken yet, also on the calling thread;
// returns once every part has returned. Parts go to whichever thread asks
// first, so that more parts than threads even out threads that run slower
// (a processor shared with other work). run must not throw. The pool grows
// to threads - 1 helpers (up to kMaxPoolThreads); where a thread cannot be
// started, the caller runs more parts itself. Safe from any number of
// threads at once, and in a child after fork(): the child starts a pool of
// its own, since the parent's threads do not exist there.
void run_on_pool(std::size_t parts, std::size_t threads,
                 void (*run)(void *, std::size_t), void *context);

} // namespace quorin::python
