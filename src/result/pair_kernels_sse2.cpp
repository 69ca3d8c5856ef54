// SSE2 kernels of the block-wise pair sampler: two lanes, available on
// every x86-64 CPU.
#include "pair_kernels_x86.hpp"

#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>
#include <limits>

namespace packfold::detail {

namespace {

using namespace x86;

// Twists two state words at once: y takes the upper bits of current and the lower bits of next,
// and the result is far ^ (y >> 1), with mt_matrix XORed in where y is odd.
__m128i twist_sse2(__m128i current, __m128i next, __m128i far) {
    const __m128i y = _mm_or_si128(_mm_and_si128(current, _mm_set1_epi64x(as_lane(mt_upper_mask))),
                                   _mm_and_si128(next, _mm_set1_epi64x(as_lane(mt_lower_mask))));
    const __m128i odd = _mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(y, _mm_set1_epi64x(1)));
    return _mm_xor_si128(_mm_xor_si128(far, _mm_srli_epi64(y, 1)),
                         _mm_and_si128(odd, _mm_set1_epi64x(as_lane(mt_matrix))));
}

// Each tempering step reads the y left by the step before, so the four steps must run in this
// order.
__m128i temper_sse2(__m128i y) {
    y = _mm_xor_si128(y, _mm_and_si128(_mm_srli_epi64(y, 29), _mm_set1_epi64x(as_lane(mt_temper_d))));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi64(y, 17), _mm_set1_epi64x(as_lane(mt_temper_b))));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi64(y, 37), _mm_set1_epi64x(as_lane(mt_temper_c))));
    return _mm_xor_si128(y, _mm_srli_epi64(y, 43));
}

void regenerate_sse2(std::uint64_t* words) {
    // state[] is dereferenced directly, which is an aligned 16-byte access, so words must be
    // 16-byte aligned; only the next vectors at odd offsets use unaligned loads.
    auto* state = reinterpret_cast<__m128i*>(words);
    std::size_t i = 0;
    // Words below 156 pair with old words 156 ahead; the ones above with the
    // new words 156 behind, which the lag keeps out of the same vector.
    for (; i < mt_shift; i += 2) {
        // Words i + 1 and i + 2 still hold old values here, because only words below i have been
        // rewritten so far; at i = 154 word 156 is still old, since the second loop rewrites it
        // later.
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i + 1));
        state[i / 2] = twist_sse2(state[i / 2], next, state[(i + mt_shift) / 2]);
    }
    // Stops with two words left (i = 310 for 312 words): a vector load of words i + 1 and i + 2
    // there would read past the end, so mt_twist_tail finishes them.
    for (; i + 2 < mt_state_words; i += 2) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i + 1));
        state[i / 2] = twist_sse2(state[i / 2], next, state[(i - mt_shift) / 2]);
    }
    mt_twist_tail(words, i);
}

// See max_narrow_count. Flagged lanes have all ones in their low half.
struct NarrowDrawSse2 {
    __m128i index;
    __m128i maybe_rejected;
};

// The sum cannot overflow: x_high * n is at most (2^32 - 1)^2, and adding a value below 2^32 still
// stays below 2^64. Example: n = 3 and x = 2^63 give x_high = 2^31 and x_low = 0, so sum = 3 *
// 2^31 and the index is sum >> 32 = 1; the low half is 2^31, so the lane is not flagged.
NarrowDrawSse2 draw_narrow_sse2(__m128i output, __m128i n) {
    const __m128i low_product = _mm_mul_epu32(output, n);
    const __m128i high_product = _mm_mul_epu32(_mm_srli_epi64(output, 32), n);
    const __m128i sum = _mm_add_epi64(high_product, _mm_srli_epi64(low_product, 32));
    const __m128i sum_low_half = _mm_and_si128(sum, _mm_set1_epi64x(0xFFFFFFFFLL));
    // The compare works on 32-bit halves, and the high half of sum_low_half is always zero, so
    // every lane's upper half of maybe_rejected is all ones.
    return NarrowDrawSse2{_mm_srli_epi64(sum, 32), _mm_cmpeq_epi32(sum_low_half, _mm_setzero_si128())};
}

bool draw_block_sse2(std::uint64_t* words, std::uint64_t n, std::uint64_t threshold, std::uint64_t* indices) {
    regenerate_sse2(words);
    const auto* state = reinterpret_cast<const __m128i*>(words);
    auto* out = reinterpret_cast<__m128i*>(indices);
    if (n > max_narrow_count) {
        for (std::size_t k = 0; k < mt_state_words / 2; ++k) {
            _mm_storeu_si128(out + k, temper_sse2(state[k]));
        }
        return draw_wide_indices(n, threshold, indices);
    }
    const __m128i n_lanes = _mm_set1_epi64x(as_lane(n));
    __m128i flagged = _mm_setzero_si128();
    for (std::size_t k = 0; k < mt_state_words / 2; ++k) {
        const NarrowDrawSse2 draw = draw_narrow_sse2(temper_sse2(state[k]), n_lanes);
        _mm_storeu_si128(out + k, draw.index);
        flagged = _mm_or_si128(flagged, draw.maybe_rejected);
    }
    return (_mm_movemask_epi8(flagged) & 0x0F0F) == 0;  // the low halves' bytes
}

struct AxisShiftSse2 {
    __m128d length;
    __m128d half;
    __m128d negative_half;
    __m128d negative_length;

    explicit AxisShiftSse2(AxisShift axis)
        : length(_mm_set1_pd(axis.length)),
          half(_mm_set1_pd(axis.half)),
          negative_half(_mm_set1_pd(axis.negative_half)),
          negative_length(_mm_set1_pd(axis.negative_length)) {}

    // Example with L = 10: delta 6 subtracts 10, giving -4; delta -6 subtracts -10, giving 4;
    // delta 3 subtracts +0. The andnot lets the above mask win.
    __m128d apply(__m128d delta) const {
        const __m128d above = _mm_cmpgt_pd(delta, half);
        const __m128d below = _mm_and_pd(_mm_cmplt_pd(delta, negative_half), negative_length);
        return _mm_sub_pd(delta, _mm_or_pd(_mm_and_pd(above, length), _mm_andnot_pd(above, below)));
    }
};

// Truncation of values in [0, 2^51): round to nearest through 2^52, then
// step down where that rounded up.
__m128i truncate_small_sse2(__m128d value) {
    const __m128d offset = _mm_set1_pd(two_to_52);
    const __m128d shifted = _mm_add_pd(value, offset);
    const __m128d rounded_up = _mm_cmpgt_pd(_mm_sub_pd(shifted, offset), value);
    const __m128i rounded = _mm_sub_epi64(_mm_castpd_si128(shifted), _mm_castpd_si128(offset));
    return _mm_add_epi64(rounded, _mm_castpd_si128(rounded_up));  // all-ones lanes are -1
}

// Writes one bin per pair, in pair order, with job.bins for pairs not counted, plus one padding
// entry when count is odd. Returns the number of entries written, so count rounded up to even must
// fit bins_out_capacity.
std::size_t bin_pairs_sse2(const PairBinning& job, const std::uint64_t* pairs, std::size_t count,
                           const std::uint64_t* ahead, std::size_t ahead_count, std::uint64_t* bins_out) {
    const bool periodic = job.domain.periodic;
    const AxisShiftSse2 shift_x(axis_shift(job.domain.length_x));
    const AxisShiftSse2 shift_y(axis_shift(job.domain.length_y));
    const AxisShiftSse2 shift_z(axis_shift(job.domain.length_z));
    const __m128d r_max = _mm_set1_pd(job.r_max);
    const __m128d bin_width = _mm_set1_pd(job.bin_width);
    const __m128d bin_limit = _mm_set1_pd(job.bin_limit);
    const __m128i not_counted = _mm_set1_epi64x(as_lane(job.bins));

    alignas(16) double squared[bins_out_capacity];
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        prefetch_pairs(job, ahead, i, i + 2 <= ahead_count ? i + 2 : ahead_count);
        const Vector3d& a0 = job.positions[pairs[2 * i]];
        const Vector3d& b0 = job.positions[pairs[2 * i + 1]];
        const Vector3d& a1 = job.positions[pairs[2 * i + 2]];
        const Vector3d& b1 = job.positions[pairs[2 * i + 3]];
        const __m128d xy0 = _mm_sub_pd(_mm_loadu_pd(&b0.x), _mm_loadu_pd(&a0.x));
        const __m128d xy1 = _mm_sub_pd(_mm_loadu_pd(&b1.x), _mm_loadu_pd(&a1.x));
        __m128d dz = _mm_sub_pd(_mm_loadh_pd(_mm_load_sd(&b0.z), &b1.z), _mm_loadh_pd(_mm_load_sd(&a0.z), &a1.z));
        __m128d dx = _mm_unpacklo_pd(xy0, xy1);
        __m128d dy = _mm_unpackhi_pd(xy0, xy1);
        if (periodic) {
            dx = shift_x.apply(dx);
            dy = shift_y.apply(dy);
            dz = shift_z.apply(dz);
        }
        _mm_store_pd(squared + i, _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz)));
    }
    prefetch_pairs(job, ahead, i, ahead_count);
    for (; i < count; ++i) {
        squared[i] = squared_distance_of_pair(job, pairs, i);
    }
    // Rounds up to even, for example a count of 5 gives 6 entries.
    const std::size_t entries = count + count % 2;
    if (entries != count) {
        squared[count] = std::numeric_limits<double>::quiet_NaN();  // a lane that is never counted
    }

    for (std::size_t j = 0; j < entries; j += 2) {
        const __m128d distance = _mm_sqrt_pd(_mm_load_pd(squared + j));
        const __m128d scaled = _mm_div_pd(distance, bin_width);
        // The padding NaN fails both ordered compares, so its lane is never counted.
        const __m128d counted = _mm_and_pd(_mm_cmplt_pd(distance, r_max), _mm_cmplt_pd(scaled, bin_limit));
        // Zero in the lanes not counted, so that they convert to a valid bin.
        const __m128i bin = truncate_small_sse2(_mm_and_pd(counted, scaled));
        const __m128i counted_bits = _mm_castpd_si128(counted);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bins_out + j),
                         _mm_or_si128(_mm_and_si128(counted_bits, bin), _mm_andnot_si128(counted_bits, not_counted)));
    }
    return entries;
}

}  // namespace

// There is no SSE2 equal-pair kernel, so the scalar check is used.
const SamplingKernels sse2_kernels{draw_block_sse2, has_equal_pair_scalar, bin_pairs_sse2};

}  // namespace packfold::detail

#endif  // defined(__x86_64__)
