#pragma once

#include <cstddef>
#include <cstdint>

#include "mt19937_64_block.hpp"

namespace rsapack {

// The packer's random source: std::mt19937_64's sequence, word for word (the
// same seeding, regeneration and tempering). The standard library's
// regeneration branches on the low bit of every word, a coin toss the CPU
// mispredicts half the time; here it is masked in, and the runs with many
// voxel draws spent a twelfth of their time on that alone.
class Generator {
public:
    using result_type = std::uint64_t;

    Generator() : Generator(5489U) {}  // std::mt19937_64's default seed
    explicit Generator(std::uint64_t seed) : state_(seed) {}

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }

    result_type operator()() {
        if (next_ == packfold::detail::mt_state_words) {
            regenerate();
        }
        std::uint64_t y = state_.words[next_++];
        y ^= (y >> 29) & packfold::detail::mt_temper_d;
        y ^= (y << 17) & packfold::detail::mt_temper_b;
        y ^= (y << 37) & packfold::detail::mt_temper_c;
        return y ^ (y >> 43);
    }

private:
    void regenerate();

    packfold::detail::Mt19937_64State state_;
    std::size_t next_ = packfold::detail::mt_state_words;  // regenerated before the first word
};

}  // namespace rsapack
