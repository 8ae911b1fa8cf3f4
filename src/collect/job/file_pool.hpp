#pragma once
// The per-file pool: a source's files parsed on several threads, the results taken in file order.
#include <cstddef>
#include <functional>
#include <vector>

#include "collect/job/job.hpp"

namespace vireon::collect {

// Runs `parse(i)` for every i below `count` on up to eight threads, and hands each result to
// `take(i, tuples)` on the calling thread strictly in index order, as soon as its turn comes, so
// "later files win" keeps holding for the de-duplication that follows. `parse` must be safe to call
// concurrently. A failure of `parse` fails the whole call, after every thread has stopped.
using IndexParser = std::function<std::vector<RecordTuple>(std::size_t)>;
using InOrderTaker = std::function<void(std::size_t, std::vector<RecordTuple>&&)>;
void parse_in_order(std::size_t count, const IndexParser& parse, const InOrderTaker& take);

}  // namespace vireon::collect
