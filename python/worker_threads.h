// The one scaffold of the bulk calls (batches, Arrow, bytes, streams): how
// many parts a piece of work is worth, when the interpreter lock is let go,
// and running the parts on the process's worker pool: part 0 on the calling
// thread, the first failure of any part (running out of memory) raised on
// the caller once all have finished.
#pragma once

#include "interpreter_lock.h"
#include "worker_pool.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

namespace quorin::python {

// The least input a part needs for a thread of its own to pay, in units the
// engine reads (UTF-8 bytes, or code points for a batch). Starting and
// joining a thread costs some 20 to 50 microseconds, while non-ASCII text
// goes through the UTF-8 route at about 2 ns a byte: a part of 128 KiB
// takes several times what its thread costs. ASCII text is an order of
// magnitude faster still, and below a few MiB gains little from threads
// whatever the split; that cannot be known before the text is read.
constexpr std::size_t kMinimumPartSize = std::size_t{128} * 1024;

// How many parts work of `size` units is split into with up to `threads`
// threads: as many as get kMinimumPartSize each, and at least one.
constexpr std::size_t parts_worth_starting(std::size_t threads,
                                           std::size_t size) {
  return std::clamp<std::size_t>(size / kMinimumPartSize, 1,
                                 std::max<std::size_t>(threads, 1));
}

// How many parts each thread is given at most, where work is split among
// several: parts go to whichever thread asks first, so that a thread that
// runs slower (on a processor shared with other work) leaves the others
// its later parts instead of holding up the call with the last one.
constexpr std::size_t kPartsPerThread = 4;

// How many parts work of `size` units is split into for `threads` threads
// taking them as they come: one for one thread, else up to kPartsPerThread
// each, with kMinimumPartSize in each part.
constexpr std::size_t parts_for_threads(std::size_t threads, std::size_t size) {
  return threads <= 1 ? 1
                      : parts_worth_starting(threads * kPartsPerThread, size);
}

// Below this much input (in the same units) a bulk call keeps the
// interpreter lock: handing it over and taking it back costs more than the
// work, as for a single text. Work split among threads is always above it,
// so a caller waits on the pool only without the lock.
constexpr std::size_t kReleaseLockFrom = 32768;
static_assert(2 * kMinimumPartSize >= kReleaseLockFrom);

// Calls work(part) for every part in [0, parts) on up to `threads` threads
// of the process's worker pool (worker_pool.h; by default a thread for each
// part), part 0 on the calling thread; the first failure of any part
// (running out of memory) is raised here once all have finished. work must
// not touch any Python object.
template <class Work>
void run_parts(std::size_t parts, Work &&work, std::size_t threads = 0) {
  struct Context {
    Work &work;
    std::vector<std::exception_ptr> failures;
  } context{work, std::vector<std::exception_ptr>(parts)};
  run_on_pool(
      parts, threads == 0 ? parts : threads,
      [](void *opaque, std::size_t part) noexcept {
        auto &context = *static_cast<Context *>(opaque);
        try {
          context.work(part);
        } catch (...) {
          context.failures[part] = std::current_exception();
        }
      },
      &context);
  for (const std::exception_ptr &failure : context.failures)
    if (failure)
      std::rethrow_exception(failure);
}

// Runs a bulk call's native work (which may split itself with run_parts)
// on `size` units of input: without the interpreter lock from
// kReleaseLockFrom on, so that the thread ending at the interpreter's exit
// (interpreter_lock.h) is unwound only where the lock is taken back.
template <class Work> void run_bulk_work(std::size_t size, Work &&work) {
  if (size < kReleaseLockFrom) {
    work();
    return;
  }
  run_without_lock([&] {
    work();
    return true;
  });
}

// How many bytes copied cost about as much as one unit of normalizing: a
// copy into fresh storage runs at several GB/s, the engine at a few hundred
// MB/s to 2 GB/s.
constexpr std::size_t kCopiedPerUnit = 16;

// The least a thread copies of a result: a thread's wake-up costs about as
// much as copying a tenth of this into fresh pages.
constexpr std::size_t kCopyPartSize = std::size_t{1} << 20;
static_assert(2 * kCopyPartSize / kCopiedPerUnit >= kReleaseLockFrom);

// Runs copy(part) for every part in [0, parts), which copy `size` bytes
// between them into storage that no Python code sees yet: on the pool where
// each part has kCopyPartSize on average, else on the calling thread; the
// lock is let go as for work of size / kCopiedPerUnit units.
template <class Copy>
void run_copy_parts(std::size_t size, std::size_t parts, std::size_t threads,
                    Copy &&copy) {
  const bool split = parts > 1 && size / parts >= kCopyPartSize;
  run_bulk_work(size / kCopiedPerUnit, [&] {
    if (split)
      run_parts(parts, copy, threads);
    else
      for (std::size_t part = 0; part < parts; ++part)
        copy(part);
  });
}

} // namespace quorin::python
