#pragma once
// The console audit of the hand-written sources: what each source yields, which are counted and
// which are only listed, merged totals, totals per agent, a cost estimate and the fixed reasoning
// behind the excluded sources.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "collect/job/job.hpp"

namespace vireon::collect {

// Prints the whole report. The scanners run one after another on the calling thread, unwrapped.
// The report lines scanners hand back are printed before their job's line. A failing scanner
// prints its line with 0 records and a note, and the report goes on.
void run_audit(std::ostream& out);

// The body of the cost section (its four-line header is printed by run_audit) for the merged
// records of the counted sources.
void print_cost_section(std::ostream& out, const std::vector<R>& merged);

// Helpers for fixed-width report lines; widths count characters (code points), not bytes.
namespace audit_text {
std::string ljust(std::string_view s, std::size_t width);
std::string rjust(std::string_view s, std::size_t width);
// 1234567 -> "1,234,567".
std::string thousands(std::int64_t v);
// 1234.5 with 2 decimals -> "1,234.50".
std::string fixed_thousands(double v, int decimals);
// A scan meta value as the report writes it: texts as they are, whole numbers in digits, decimals
// in their shortest form with at least one digit after the point, maps as {'name': 3, 'other': 1}.
std::string meta_value(const Json& v);
}  // namespace audit_text

}  // namespace vireon::collect
