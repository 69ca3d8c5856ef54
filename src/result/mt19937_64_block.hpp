#pragma once
// mt19937_64 for block consumers: the state is regenerated and tempered 312
// words at a time, which SIMD code does several words per instruction. The
// output sequence is std::mt19937_64's, word for word: the same seeding, the
// same regeneration (in place, word 0 first) and the same tempering.
//
// The functions take one word or a GCC vector of words alike, and have
// internal linkage: the kernel sources compile them with other targets'
// instructions, and the linker must not keep one such copy for every caller.

#include <cstddef>
#include <cstdint>

namespace packfold::detail {

constexpr std::size_t mt_state_words = 312;
constexpr std::size_t mt_shift = 156;
constexpr std::uint64_t mt_matrix = 0xB5026F5AA96619E9ULL;
constexpr std::uint64_t mt_upper_mask = ~std::uint64_t{0} << 31;
constexpr std::uint64_t mt_lower_mask = (std::uint64_t{1} << 31) - 1;
constexpr std::uint64_t mt_temper_b = 0x71D67FFFEDA60000ULL;
constexpr std::uint64_t mt_temper_c = 0xFFF7EEE000000000ULL;
constexpr std::uint64_t mt_temper_d = 0x5555555555555555ULL;

// Aligned for 64-byte vector loads; word 156 then starts a 32-byte vector
// as word 0 does.
struct alignas(64) Mt19937_64State {
    std::uint64_t words[mt_state_words];

    explicit Mt19937_64State(std::uint64_t seed) {
        words[0] = seed;
        for (std::size_t k = 1; k < mt_state_words; ++k) {
            const std::uint64_t previous = words[k - 1];
            words[k] = 6364136223846793005ULL * (previous ^ (previous >> 62)) + k;
        }
    }
};

namespace {

template <class Word>
Word mt_twist(Word current, Word next, Word far) {
    const Word y = (current & mt_upper_mask) | (next & mt_lower_mask);
    return far ^ (y >> 1) ^ ((0 - (y & 1)) & mt_matrix);
}

template <class Word>
Word mt_temper(Word y) {
    y ^= (y >> 29) & mt_temper_d;
    y ^= (y << 17) & mt_temper_b;
    y ^= (y << 37) & mt_temper_c;
    return y ^ (y >> 43);
}

// Regenerates words [first, 312) of the second half, whose lag-156 partners
// are already new; word 311 pairs with the new word 0.
inline void mt_twist_tail(std::uint64_t* words, std::size_t first) {
    for (std::size_t i = first; i + 1 < mt_state_words; ++i) {
        words[i] = mt_twist(words[i], words[i + 1], words[i - mt_shift]);
    }
    constexpr std::size_t last = mt_state_words - 1;
    words[last] = mt_twist(words[last], words[0], words[last - mt_shift]);
}

}  // namespace

}  // namespace packfold::detail
