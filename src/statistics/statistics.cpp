#include "packfold/statistics.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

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

#define PACKFOLD_STATISTICS_ONE(type, name, row, label) +1
constexpr std::size_t row_count = 0 PACKFOLD_STATISTICS_FIELDS(PACKFOLD_STATISTICS_ONE);
#undef PACKFOLD_STATISTICS_ONE

}  // namespace

void Statistics::print() const {
    // The rows in the table's order, which is not the record's.
    std::array<std::pair<const char*, std::string>, row_count> rows;
#define PACKFOLD_STATISTICS_ROW(type, name, row, label) rows[row] = {label, value_text(name)};
    PACKFOLD_STATISTICS_FIELDS(PACKFOLD_STATISTICS_ROW)
#undef PACKFOLD_STATISTICS_ROW
    std::ostringstream table;
    table.imbue(std::locale::classic());  // integers: plain digits, no grouping
    table << border;
    for (const auto& [label, value] : rows) {
        write_row(table, label, value);
    }
    table << border << '\n';

    const std::string text = table.str();
    // A failed earlier write leaves the error flag set; clear it so that a
    // table printed once output is back is written whole. Failures are not
    // reported to the caller.
    std::clearerr(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace packfold
