#include "packfold/statistics.hpp"

#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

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

}  // namespace

void Statistics::print() const {
    std::ostringstream table;
    table.imbue(std::locale::classic());  // integers: plain digits, no grouping
    table << border;
    write_row(table, "sphere count", std::to_string(sphere_count));
    write_row(table, "packing fraction geometry", fixed_text(packing_fraction_geometry));
    write_row(table, "packing fraction simulator", fixed_text(packing_fraction_simulator));
    write_row(table, "attempted insertions", std::to_string(attempted_insertions));
    write_row(table, "accepted insertions", std::to_string(accepted_insertions));
    write_row(table, "rejected insertions", std::to_string(rejected_insertions));
    write_row(table, "consecutive rejections", std::to_string(consecutive_rejections));
    write_row(table, "radius min", fixed_text(radius_min));
    write_row(table, "radius max", fixed_text(radius_max));
    write_row(table, "radius mean", fixed_text(radius_mean));
    write_row(table, "radius median", fixed_text(radius_median));
    write_row(table, "radius std", fixed_text(radius_std));
    write_row(table, "total_runtime [seconds]", fixed_text(total_runtime_seconds));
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
