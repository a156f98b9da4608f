// Splitting native work among threads: part 0 runs on the calling thread,
// the others on threads of their own, and the first failure of any part
// (running out of memory) is raised on the caller once all have finished.
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace quorin::python {

// Calls work(part) for every part in [0, parts). Where a thread cannot be
// started, its part runs on the calling thread instead.
template <class Work> void run_parts(std::size_t parts, Work &&work) {
  std::vector<std::exception_ptr> failures(parts);
  const auto run = [&](std::size_t part) noexcept {
    try {
      work(part);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> left_over;
  threads.reserve(parts);
  left_over.reserve(parts);
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      threads.emplace_back(run, part);
    } catch (const std::system_error &) {
      left_over.push_back(part);
    }
  }
  run(0);
  for (std::size_t part : left_over)
    run(part);
  for (std::thread &thread : threads)
    thread.join();
  for (const std::exception_ptr &failure : failures)
    if (failure)
      std::rethrow_exception(failure);
}

} // namespace quorin::python
