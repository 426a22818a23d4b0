/*
 * Lays the rows out as aligned text columns. print finds the widest metric and value, no narrower
 * than their headers, pads each cell to that display width, and trims trailing spaces.
 * groupedNumber rounds to a whole number and inserts a comma every three digits.
 */
#include "bench/report_table.h"

#include <algorithm>
#include <cmath>

namespace sondaline {
namespace {

// Display width: UTF-8 continuation bytes take no column.
size_t widthOf(const std::string& text) {
  size_t width = 0;
  // Counts every byte except 10xxxxxx continuation bytes, so "µs" is three bytes but two columns.
  for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
  return width;
}

std::string padded(const std::string& text, size_t width) {
  return text + std::string(width > widthOf(text) ? width - widthOf(text) : 0, ' ');
}

}  // namespace

void ReportTable::add(std::string metric, std::string value, std::string goal) {
  rows_.push_back({std::move(metric), std::move(value), std::move(goal)});
}

void ReportTable::print(std::FILE* out) const {
  // These minimums are the widths of the "metric" and "value" headers.
  size_t metricWidth = 6;
  size_t valueWidth = 5;
  for (const Row& row : rows_) {
    metricWidth = std::max(metricWidth, widthOf(row.metric));
    valueWidth = std::max(valueWidth, widthOf(row.value));
  }
  const auto line = [&](const std::string& a, const std::string& b, const std::string& c) {
    // Trailing spaces are trimmed so rows with an empty goal do not end in padding.
    std::string text = padded(a, metricWidth) + "  " + padded(b, valueWidth) + "  " + c;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::fprintf(out, "%s\n", text.c_str());
  };
  line("metric", "value", "goal");
  line(std::string(metricWidth, '-'), std::string(valueWidth, '-'), "----");
  for (const Row& row : rows_) line(row.metric, row.value, row.goal);
}

std::string groupedNumber(double value) {
  const long long whole = std::llround(value);
  const std::string digits = std::to_string(whole < 0 ? -whole : whole);
  // Built front to back: inserting into the digits trips a false -Wrestrict in GCC 12.
  std::string grouped = whole < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before digit i when the digits left are a multiple of three: 1234567 becomes
    // "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

}  // namespace sondaline
