// Text and JSON building blocks of the fleet reports.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace telvar::rollout {

// An instance as the reports name it: its identifier and inventory line.
struct InstanceRef {
  std::string instance;
  size_t line = 0;
};

// Left-aligned columns, two blanks apart; numbers right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> header);
  void add(std::vector<std::string> row);
  void print(std::ostream& out) const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// "1 instance", "3 instances".
std::string plural(size_t n, const std::string& noun);

// The first few instances, one per line, and how many more there are.
void printSome(std::ostream& out, const std::vector<InstanceRef>& refs, size_t limit = 10);

nlohmann::ordered_json refsJson(const std::vector<InstanceRef>& refs);

// A report as JSON, indented, on a line of its own. Document text that is
// not UTF-8 comes out with U+FFFD in its place.
void printJson(std::ostream& out, const nlohmann::ordered_json& report);

}  // namespace telvar::rollout
