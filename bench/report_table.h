#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sondaline {

// A three-column text table: what was measured, the figure, and the goal it is read
// against (text only; nothing is judged).
class ReportTable {
 public:
  void add(std::string metric, std::string value, std::string goal = {});
  void print(std::FILE* out) const;

 private:
  struct Row {
    std::string metric;
    std::string value;
    std::string goal;
  };
  std::vector<Row> rows_;
};

// "12,345" style grouping for large counts.
[[nodiscard]] std::string groupedNumber(double value);

}  // namespace sondaline
