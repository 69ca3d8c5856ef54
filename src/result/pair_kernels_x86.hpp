#pragma once
// Internal to the x86 kernels of the block-wise pair sampler: the plain
// scalar helpers they share. Every kernel performs the scalar path's IEEE
// operations in the scalar path's order, lane by lane, so all paths give
// bit-identical results.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "mt19937_64_block.hpp"
#include "pair_sampling.hpp"

namespace packfold::detail::x86 {

inline long long as_lane(std::uint64_t bits) { return static_cast<long long>(bits); }

// Both ends of the 24-byte record: one in four straddles two cache lines.
inline void prefetch_position(const PairBinning& job, std::uint64_t index) {
    const char* record = reinterpret_cast<const char*>(job.positions + index);
    _mm_prefetch(record, _MM_HINT_T0);
    _mm_prefetch(record + sizeof(Vector3d) - 1, _MM_HINT_T0);
}

inline void prefetch_pairs(const PairBinning& job, const std::uint64_t* pairs, std::size_t begin,
                           std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        prefetch_position(job, pairs[2 * i]);
        prefetch_position(job, pairs[2 * i + 1]);
    }
}

inline double squared_distance_of_pair(const PairBinning& job, const std::uint64_t* pairs, std::size_t i) {
    return squared_pair_distance(job.positions[pairs[2 * i]], job.positions[pairs[2 * i + 1]], job.domain);
}

// For n of up to 32 bits the vector code forms x * n from two 32 x 32-bit
// products: with sum = x_high * n + ((x_low * n) >> 32), the high word of
// x * n is sum >> 32 and the top half of its low word is sum's low half.
// Only a low word below 2^32 can fall below 2^64 mod n, so a lane whose sum
// has a zero low half is reported as possibly rejected.
constexpr std::uint64_t max_narrow_count = 0xFFFFFFFFULL;

// The bounded draws of tempered outputs (in place) when n needs more than 32
// bits: one 128-bit product each. Returns false if one of them is rejected.
inline bool draw_wide_indices(std::uint64_t n, std::uint64_t threshold, std::uint64_t* indices) {
    std::uint64_t rejected = 0;
    for (std::size_t i = 0; i < mt_state_words; ++i) {
        const unsigned __int128 product = static_cast<unsigned __int128>(indices[i]) * n;
        indices[i] = static_cast<std::uint64_t>(product >> 64);
        rejected |= static_cast<std::uint64_t>(static_cast<std::uint64_t>(product) < threshold);
    }
    return rejected == 0;
}

// An integer-valued double below 2^52 plus 2^52 carries that integer in its
// low mantissa bits: bins are converted without leaving the vector.
constexpr double two_to_52 = 4503599627370496.0;
static_assert(max_bins_for_block_sampling <= (std::uint64_t{1} << 51), "bins must convert exactly");

// Quotients by multiplication: with v = 1 / w rounded (w and v normal), the
// rounded product q = d * v lies within 3.01 u q of the rounded quotient
// d / w (u = 2^-53), or both are far below 1. Where q is farther than
// 2^-50 q from both neighbouring integers, the quotient lies strictly between
// the same two integers: it truncates to the same bin and compares with the
// bin count the same way. Elsewhere the kernels divide.
constexpr double quotient_margin = 0x1p-50;

// The minimum image as a subtraction: the shift is +L above half the edge
// (which wins, as in minimum_image), -L below minus half, else +0. In IEEE
// arithmetic delta - (-L) is delta + L and delta - (+0) is delta, so every
// lane gets exactly the scalar result.
struct AxisShift {
    double length;
    double half;
    double negative_half;
    double negative_length;
};

inline AxisShift axis_shift(double length) {
    const double half = length * 0.5;
    return AxisShift{length, half, -half, -length};
}

}  // namespace packfold::detail::x86

#endif  // defined(__x86_64__)
