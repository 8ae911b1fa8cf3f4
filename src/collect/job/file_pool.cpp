#include "collect/job/file_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace vireon::collect {

namespace {

// Threads for per-file parsing: a few, so one big source keeps several cores busy.
constexpr unsigned MAX_FILE_THREADS = 8;

unsigned file_threads(std::size_t files) {
  const unsigned hw = std::max(1U, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>(files, std::min(hw, MAX_FILE_THREADS)));
}

}  // namespace

// Without a store every file is parsed. The files are parsed on a few threads while the calling
// thread collects the results strictly in list order, so "later files win" keeps holding for the
// de-duplication that follows, and finished tuples are turned into records as soon as their turn
// comes. A parser failure fails the whole call, after every thread has stopped.
std::vector<R> file_cached(const std::vector<fs::path>& files, const FileParser& parser) {
  std::vector<R> out;
  auto append = [&out](std::vector<RecordTuple>&& tuples) {
    for (const RecordTuple& t : tuples) out.push_back(rec_obj(t));
  };
  const unsigned threads = file_threads(files.size());
  if (threads <= 1) {
    for (const fs::path& f : files) append(parser(f));
    return out;
  }

  struct Slot {
    std::vector<RecordTuple> tuples;
    std::exception_ptr error;
    bool ready = false;
  };
  std::vector<Slot> slots(files.size());
  std::mutex lock;
  std::condition_variable cv;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};

  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= files.size() || stop.load()) return;
      Slot result;
      try {
        result.tuples = parser(files[i]);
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
    for (std::size_t i = 0; i < files.size(); ++i) {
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
      append(std::move(tuples));
    }
  }  // joins the pool
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace vireon::collect
