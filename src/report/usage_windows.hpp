#pragma once
// The report's two views over time windows: `limits` (the account limits the tools reported) and
// `blocks` (5-hour blocks per agent family), from the payload's `limits` and `blocks` members.
#include <string>

#include "core/json.hpp"
#include "report/report.hpp"

namespace vireon::report {

bool is_window_view(View view);

// The view's rows, filtered by --agent (limits and blocks) and --since/--until (the day a block
// starts, in the payload's zone). `expired` and `active` are judged again at `now`: a stored build may be
// old.
Json limits_rows(const Json& payload, const Options& options, double now);
Json blocks_rows(const Json& payload, const Options& options, double now);

// The sums of the blocks' tokens, cost and requests.
Json blocks_totals(const Json& rows);

// The whole output of a window view in the chosen format: JSON `{"view", "generated_at",
// "limits"}` or `{"view", "generated_at", "rows", "totals", "active", "weekly"}`, CSV of the rows,
// or an aligned table.
std::string window_report(const Json& payload, const Options& options, const TableStyle& style, double now);

}  // namespace vireon::report
