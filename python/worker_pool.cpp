// The pool behind run_on_pool: one queue of calls, each handing out its
// parts one at a time to whichever thread asks first, the caller's own
// thread included. Since a caller takes its own parts too, a call finishes
// even when every helper is busy with other calls (or none could start).
#include "worker_pool.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace quorin::python {
namespace {

// One call's parts. It lives on the caller's stack: the caller returns only
// once no helper holds a part of it, and helpers touch it only under the
// pool's mutex or while running a part.
struct Call {
  Call(void (*run_part)(void *, std::size_t), void *part_context,
       std::size_t part_count, std::size_t helper_count)
      : run(run_part), context(part_context), parts(part_count),
        helpers(helper_count) {}

  void (*run)(void *, std::size_t);
  void *context;
  std::size_t parts;
  std::size_t helpers;    // how many helpers may join it, at most
  std::size_t joined = 0; // helpers that have joined it
  std::size_t next = 1;   // the next part to hand out
  std::size_t helped = 0; // parts that helpers run now
  Call *later = nullptr;  // the next call in the queue
  std::condition_variable finished;
};

class Pool {
public:
  explicit Pool(pid_t owner) : m_owner(owner) {}

  pid_t owner() const noexcept { return m_owner; }

  void run(Call &call) {
    {
      const std::lock_guard lock(m_mutex);
      grow(std::min(call.helpers, kMaxPoolThreads));
      enqueue(call);
    }
    for (std::size_t helper = 0; helper < call.helpers; ++helper)
      m_ready.notify_one();
    call.run(call.context, 0);
    std::unique_lock lock(m_mutex);
    while (call.next < call.parts) {
      const std::size_t part = take(call);
      lock.unlock();
      call.run(call.context, part);
      lock.lock();
    }
    call.finished.wait(lock, [&] { return call.helped == 0; });
  }

private:
  // Starts threads until there are `wanted`; stops at the first that
  // cannot start (its parts are left to the caller). Under m_mutex.
  void grow(std::size_t wanted) {
    while (m_threads < wanted) {
      try {
        std::thread(&Pool::serve, this).detach();
      } catch (const std::system_error &) {
        return;
      } catch (const std::bad_alloc &) {
        return;
      }
      ++m_threads;
    }
  }

  void enqueue(Call &call) {
    if (m_last == nullptr)
      m_first = &call;
    else
      m_last->later = &call;
    m_last = &call;
  }

  // The call's next part; the call leaves the queue with its last part.
  // Under m_mutex.
  std::size_t take(Call &call) {
    const std::size_t part = call.next++;
    if (call.next == call.parts) {
      Call *before = nullptr;
      for (Call *at = m_first; at != &call; at = at->later)
        before = at;
      (before == nullptr ? m_first : before->later) = call.later;
      if (m_last == &call)
        m_last = before;
    }
    return part;
  }

  // The first queued call that another helper may join. Under m_mutex.
  Call *joinable() const noexcept {
    Call *call = m_first;
    while (call != nullptr && call->joined == call->helpers)
      call = call->later;
    return call;
  }

  // A helper's life, for ever: it joins the first queued call that has room
  // for it (no call has more threads than it asked for) and runs that
  // call's parts until none is left to hand out. Signals are left to the
  // process's other threads (the interpreter handles them on its main
  // thread).
  void serve() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_ready.wait(lock, [&] { return joinable() != nullptr; });
      Call &call = *joinable();
      ++call.joined;
      // The caller returns only once no part is handed out or running, so
      // the call lives while this helper holds one.
      while (call.next < call.parts) {
        const std::size_t part = take(call);
        ++call.helped;
        lock.unlock();
        call.run(call.context, part);
        lock.lock();
        if (--call.helped == 0 && call.next == call.parts)
          call.finished.notify_one();
      }
    }
  }

  const pid_t m_owner;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  Call *m_first = nullptr, *m_last = nullptr;
  std::size_t m_threads = 0;
};

// The pool of this process. A child made by fork() has none of its
// parent's threads, and the parent's pool may have been in any state (its
// mutex held) at the fork: the child leaves it untouched and makes its own.
// A pool is never freed: threads wait on it until the process ends, and it
// must outlive every static destructor that a thread still running a part
// at exit could meet.
std::atomic<Pool *> g_pool = nullptr;

Pool &current_pool() {
  const pid_t process = getpid();
  Pool *pool = g_pool.load(std::memory_order_acquire);
  if (pool != nullptr && pool->owner() == process)
    return *pool;
  auto fresh = std::make_unique<Pool>(process);
  // Another thread of this process may have replaced it first: then `pool`
  // holds that one, which is this process's.
  if (g_pool.compare_exchange_strong(pool, fresh.get(),
                                     std::memory_order_acq_rel,
                                     std::memory_order_acquire))
    return *fresh.release();
  return *pool;
}

} // namespace

void run_on_pool(std::size_t parts, std::size_t threads,
                 void (*run)(void *, std::size_t), void *context) {
  if (parts <= 1 || threads <= 1) {
    for (std::size_t part = 0; part < parts; ++part)
      run(context, part);
    return;
  }
  Call call(run, context, parts, std::min(parts, threads) - 1);
  current_pool().run(call);
}

} // namespace quorin::python
