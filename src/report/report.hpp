#pragma once
// The terminal report: the dashboard's summary payload (built afresh or the refresher's last
// build) folded into one view and printed as an aligned table, JSON or CSV.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/figures.hpp"
#include "core/json.hpp"

namespace vireon::report {

using core::Json;

enum class View {
  Daily,
  Weekly,
  Monthly,
  Session,
  Agents,
  Models,
  Limits,
  Blocks,
  Projects,
  Hourly,
  Devices
};
enum class Format { Table, JsonDoc, Csv };

struct Options {
  View view = View::Daily;
  Format format = Format::Table;
  std::optional<std::string> since, until;  // YYYY-MM-DD, inclusive, days of the payload's zone
  std::vector<std::string> agents, models;  // empty: all
  std::vector<std::string> devices;         // --device: names, ids or 本机; empty: all
  bool snapshot = false;
  bool english = false;
  // --currency CODE and --rate N: the display currency instead of the settings' one.
  std::optional<std::string> currency;
  std::optional<std::string> currency_rate;
  bool help = false;
  bool version = false;
};

struct Parsed {
  Options options;
  std::string error;  // one line naming the argument; empty when the arguments are good
};

// The arguments after the program name.
Parsed parse_args(const std::vector<std::string>& args);

std::string usage(bool english);

// The error line for an --agent or --model the data does not know, naming the ones it has; empty
// when every filter is known. An agent is known when the data has it or `known_agents` (the ids of
// every tool the collection reads) lists it, a model when the data has it; case is ignored.
std::string unknown_filter(const Json& payload, const Options& options,
                           const std::vector<std::string>& known_agents);

const char* view_name(View view);

// Whether a --agent or --model list takes `value`: an empty list takes everything; case is
// ignored.
bool filter_lists(const std::vector<std::string>& wanted, const std::string& value);

// The view's rows from the payload's matrix, filtered: each an object with the matrix's member
// names (the key members of the view, then tokens, cost, requests, inp, out, cr, cw, think,
// priced, unpriced), in the view's order.
Json view_rows(const Json& payload, const Options& options);

// The sums of every row's numbers, with the same member names.
Json totals(const Json& rows);

// The JSON document: view, filters, generated_at, rows, totals and the payload's scan errors.
Json json_report(const Json& payload, const Options& options, const Json& rows);

// CSV, UTF-8, a header row of member names, one line per row, no total row; `extra` members
// after the matrix's numbers.
std::string csv_report(const Json& rows, View view, const std::vector<std::string>& extra = {});

struct TableStyle {
  int width = 80;  // terminal columns the table must fit in
  bool color = false;
  bool english = false;
  core::figures::Display display;  // the currency of the cost column
};

// The aligned table with a total line; numbers with thousands separators, or K/M/B when the full
// figures do not fit, and the less important columns dropped when even those do not fit.
std::string table_report(const Json& rows, View view, const TableStyle& style);

// Terminal columns a UTF-8 text takes (East Asian wide characters count two).
int display_width(const std::string& text);

// The texts every view writes: 1234567 as "1,234,567" or "1.2M", US dollars as "$1,234.56" (or
// "$12.3K" in short form), a CSV field quoted where it must be, a number as CSV writes it.
std::string grouped(std::int64_t n);
std::string compact(std::int64_t n);
std::string money(double usd, bool short_form);
std::string csv_field(const std::string& s);
std::string plain_number(const Json& v);

}  // namespace vireon::report
