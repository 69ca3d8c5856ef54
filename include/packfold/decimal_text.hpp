#pragma once

#include <charconv>
#include <string>

namespace packfold {

// The shortest decimal that reads back as `value` ("20", "0.1", "1e+200", "nan"), the same in
// every locale.
inline std::string shortest_decimal(double value) {
    char text[32];  // the longest shortest form of a double is 24 characters
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

}  // namespace packfold
