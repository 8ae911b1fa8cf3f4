#pragma once
// The report's `projects` and `hourly` views, from the payload's `projects` and `hours` rows,
// filtered by --since/--until (days of the payload's display zone), --agent and --model as the
// matrix views are.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "report/report.hpp"

namespace vireon::report {

bool is_usage_view(View view);

// CSV of the rows' `columns` (a header line, CRLF line ends; lists joined by ";", null as empty).
std::string csv_of(const Json& rows, const std::vector<const char*>& columns);

// The zone the payload's days and hours are in, as its labels name it ("UTC+8" for a payload
// built before the zone was recorded).
std::string zone_label(const Json& payload);

// One row per project, by tokens high to low: {"project", "tokens", "cost", "requests",
// "sessions", "agents": [...], "last_active"}.
Json project_rows(const Json& payload, const Options& options);
// {"tokens", "cost", "requests", "sessions", "projects"}.
Json project_totals(const Json& payload, const Options& options, const Json& rows);

// One row per weekday and hour with usage, Monday 00 first: {"weekday" (0 Monday), "hour",
// "tokens", "cost", "requests"}.
Json hourly_rows(const Json& payload, const Options& options);

// The whole output of either view in the chosen format: JSON {"view", "zone", "generated_at",
// "since", "until", "agents", "models", "rows", "totals", "scan_errors"} (the hourly view adds
// "untimed": the filtered usage without a known time, which no hour holds), CSV of the rows, or a
// table (projects: one line per project; hourly: hours down, weekdays across).
std::string usage_report(const Json& payload, const Options& options, const TableStyle& style);

}  // namespace vireon::report
