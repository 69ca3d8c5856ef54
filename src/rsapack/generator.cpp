#include "generator.hpp"

namespace rsapack {

// In place, word 0 first, as std::mt19937_64 does: the first 156 words from
// old partners, the rest from new ones.
void Generator::regenerate() {
    using packfold::detail::mt_shift;
    std::uint64_t* words = state_.words;
    for (std::size_t i = 0; i < mt_shift; ++i) {
        words[i] = packfold::detail::mt_twist(words[i], words[i + 1], words[i + mt_shift]);
    }
    packfold::detail::mt_twist_tail(words, mt_shift);
    next_ = 0;
}

}  // namespace rsapack
