#include "packfold/statistics.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

#include "packfold/decimal_text.hpp"

namespace packfold {

namespace {

constexpr const char* border = "+--------------------------------+-----------------+\n";

// "%f" honours the C numeric locale (LC_NUMERIC) for its radix character.
std::string fixed_text(double value) {
    const int length = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%f", value);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void write_row(std::ostringstream& table, const char* label, const std::string& value) {
    table << "| " << std::left << std::setw(30) << label << " | " << std::right << std::setw(15) << value << " |\n";
}

// Counts in plain digits, fractions and radii as "%f".
std::string value_text(std::uint64_t value) { return std::to_string(value); }
std::string value_text(double value) { return fixed_text(value); }

// A packing fraction in a line: "%.4f" (without the locale's radix character)
// for the values a run gives, and four significant digits with an exponent for
// those that "%.4f" would show as 0.0000 or at length (the record checks
// nothing): "0.3841", "1e+300", "4.941e-324".
std::string short_fraction(double value) {
    const double magnitude = std::fabs(value);
    const bool fixed = !std::isfinite(value) || value == 0.0 || (magnitude >= 0.5e-4 && magnitude < 1e4);
    char text[32];  // "-9999.9999", "-2.225e-308"
    const auto written = fixed ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 4)
                               : std::to_chars(text, text + sizeof text, value, std::chars_format::general, 4);
    return std::string(text, written.ptr);
}

#define PACKFOLD_STATISTICS_ONE(type, name, row, label) +1
constexpr std::size_t row_count = 0 PACKFOLD_STATISTICS_FIELDS(PACKFOLD_STATISTICS_ONE);
#undef PACKFOLD_STATISTICS_ONE

}  // namespace

std::string summary_table(const Statistics& statistics) {
    // The rows in the table's order, which is not the record's.
    std::array<std::pair<const char*, std::string>, row_count> rows;
#define PACKFOLD_STATISTICS_ROW(type, name, row, label) rows[row] = {label, value_text(statistics.name)};
    PACKFOLD_STATISTICS_FIELDS(PACKFOLD_STATISTICS_ROW)
#undef PACKFOLD_STATISTICS_ROW
    std::ostringstream table;
    table.imbue(std::locale::classic());  // integers: plain digits, no grouping
    table << border;
    for (const auto& [label, value] : rows) {
        write_row(table, label, value);
    }
    table << border << '\n';
    return table.str();
}

std::string summary_table_html(const Statistics& statistics) {
    std::string html = "<pre>";
    for (const char c : summary_table(statistics)) {
        switch (c) {
            case '&':
                html += "&amp;";
                break;
            case '<':
                html += "&lt;";
                break;
            case '>':
                html += "&gt;";
                break;
            default:
                html += c;
        }
    }
    return html + "</pre>";
}

std::string summary_line(const Statistics& statistics) {
    return "<Statistics: " + std::to_string(statistics.sphere_count) +
           (statistics.sphere_count == 1 ? " sphere" : " spheres") + ", packing fraction " +
           short_fraction(statistics.packing_fraction_geometry) + ", radius " +
           shortest_decimal(statistics.radius_min) + " to " + shortest_decimal(statistics.radius_max) + ">";
}

void Statistics::print() const {
    const std::string text = summary_table(*this);
    // A failed earlier write leaves the error flag set; clear it so that a
    // table printed once output is back is written whole. Failures are not
    // reported to the caller.
    std::clearerr(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace packfold
