#include "collect/job/file_pool.hpp"
#include "collect/job/scratch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace vireon::collect {

namespace {

// Threads for per-file parsing: a few, so one big source keeps several cores busy. More than eight
// (one per core on a large machine) measured slower, not faster, beside the job pool's own workers,
// and each thread keeps its own line and parser buffers.
constexpr unsigned MAX_FILE_THREADS = 8;

unsigned file_threads(std::size_t files) {
  const unsigned hw = std::max(1U, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>(files, std::min(hw, MAX_FILE_THREADS)));
}

}  // namespace

// The items are parsed on several threads while the calling thread collects the results strictly
// in index order.
void parse_in_order(std::size_t count, const IndexParser& parse, const InOrderTaker& take) {
  const unsigned threads = file_threads(count);
  if (threads <= 1) {
    const ScratchScope scope;  // one set of buffers for every file, unless the caller's scope serves
    for (std::size_t i = 0; i < count; ++i) take(i, parse(i));
    return;
  }

  struct Slot {
    std::vector<RecordTuple> tuples;
    std::exception_ptr error;
    bool ready = false;
  };
  std::vector<Slot> slots(count);
  std::mutex lock;
  std::condition_variable cv;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};

  auto work = [&] {
    const ScratchScope scope;  // the thread's line and parser buffers, freed before the thread ends
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count || stop.load()) return;
      Slot result;
      try {
        result.tuples = parse(i);
      } catch (...) {
        result.error = std::current_exception();
      }
      {
        std::lock_guard g(lock);
        slots[i].tuples = std::move(result.tuples);
        slots[i].error = result.error;
        slots[i].ready = true;
      }
      cv.notify_all();
    }
  };

  std::exception_ptr failure;
  {
    std::vector<std::jthread> pool;
    // Declared after the pool, so it runs first when the merge below is left early by an
    // exception: the workers stop taking files before the pool joins them.
    struct StopOnExit {
      std::atomic<bool>& flag;
      ~StopOnExit() { flag = true; }
    } stop_on_exit{stop};
    pool.reserve(threads);
    for (unsigned k = 0; k < threads; ++k) pool.emplace_back(work);
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<RecordTuple> tuples;
      {
        std::unique_lock g(lock);
        cv.wait(g, [&] { return slots[i].ready; });
        if (slots[i].error) {
          failure = slots[i].error;
          stop = true;
          break;
        }
        tuples = std::move(slots[i].tuples);
        slots[i].tuples = {};
      }
      take(i, std::move(tuples));
    }
  }  // joins the pool
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vireon::collect
