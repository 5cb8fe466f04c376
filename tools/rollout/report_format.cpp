/*
 * Renders the pieces the fleet reports share: aligned tables, counted nouns, shortened instance
 * lists and JSON. A Table only collects rows until print, because column widths depend on all of
 * them; the header is simply row 0.
 */
#include "tools/rollout/report_format.h"

#include <algorithm>

#include <fmt/format.h>

namespace telvar::rollout {
namespace {

// Digits only: "42" counts as a number, while "1.10", "-3" and an empty cell are text.
bool isNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Table::Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }

void Table::add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

void Table::print(std::ostream& out) const {
  std::vector<size_t> width;
  for (const auto& row : rows_)
    for (size_t i = 0; i < row.size(); i++) {
      // Rows may differ in length; the width list grows to the longest.
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], row[i].size());
    }
  for (size_t r = 0; r < rows_.size(); r++) {
    std::string line;
    for (size_t i = 0; i < rows_[r].size(); i++) {
      const std::string& cell = rows_[r][i];
      // A left-aligned last cell gets no padding, so lines do not end in blanks.
      bool last = i + 1 == rows_[r].size();
      if (i > 0) line += "  ";
      // Row 0 is the header, which stays left-aligned even if a title is all digits.
      if (r > 0 && isNumber(cell))
        line += fmt::format("{:>{}}", cell, width[i]);
      else
        line += last ? cell : fmt::format("{:<{}}", cell, width[i]);
    }
    out << line << "\n";
  }
}

std::string plural(size_t n, const std::string& noun) { return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s"); }

void printSome(std::ostream& out, const std::vector<InstanceRef>& refs, size_t limit) {
  for (size_t i = 0; i < refs.size() && i < limit; i++)
    out << fmt::format("  {} (inventory line {})\n", refs[i].instance, refs[i].line);
  // The comparison also keeps the unsigned subtraction from wrapping.
  if (refs.size() > limit) out << fmt::format("  and {} more (--format json lists all)\n", refs.size() - limit);
}

nlohmann::ordered_json refsJson(const std::vector<InstanceRef>& refs) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : refs) list.push_back({{"instance", r.instance}, {"line", r.line}});
  return list;
}

void printJson(std::ostream& out, const nlohmann::ordered_json& report) {
  out << report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

}  // namespace telvar::rollout
