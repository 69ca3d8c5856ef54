// AVX-512 kernels of the block-wise pair sampler: eight lanes, with per-lane
// masks doing what the narrower kernels do with blends. Needs AVX-512 F, VL
// and DQ; compiled for that target function by function and only called
// after a runtime CPU check.

// GCC 12 takes the deliberately undefined pass-through operand inside its
// AVX-512 intrinsics for an uninitialised variable (fixed in GCC 13): quiet
// for the intrinsics headers only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "pair_kernels_x86.hpp"

#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>
#include <limits>

#define PACKFOLD_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq")))

namespace packfold::detail {

namespace {

using namespace x86;

// Bitwise ternary-logic selectors: operands (a, b, c).
constexpr int select_a_where_c = 0xE4;  // (a & c) | (b & ~c)
constexpr int a_xor_b_and_c = 0x78;     // a ^ (b & c)

PACKFOLD_AVX512 __m512i twist_avx512(__m512i current, __m512i next, __m512i far) {
    const __m512i y =
        _mm512_ternarylogic_epi64(current, next, _mm512_set1_epi64(as_lane(mt_upper_mask)), select_a_where_c);
    const __m512i shifted = _mm512_xor_si512(far, _mm512_srli_epi64(y, 1));
    const __mmask8 odd = _mm512_test_epi64_mask(y, _mm512_set1_epi64(1));
    return _mm512_mask_xor_epi64(shifted, odd, shifted, _mm512_set1_epi64(as_lane(mt_matrix)));
}

PACKFOLD_AVX512 __m512i temper_avx512(__m512i y) {
    y = _mm512_ternarylogic_epi64(y, _mm512_srli_epi64(y, 29), _mm512_set1_epi64(as_lane(mt_temper_d)),
                                  a_xor_b_and_c);
    y = _mm512_ternarylogic_epi64(y, _mm512_slli_epi64(y, 17), _mm512_set1_epi64(as_lane(mt_temper_b)),
                                  a_xor_b_and_c);
    y = _mm512_ternarylogic_epi64(y, _mm512_slli_epi64(y, 37), _mm512_set1_epi64(as_lane(mt_temper_c)),
                                  a_xor_b_and_c);
    return _mm512_xor_si512(y, _mm512_srli_epi64(y, 43));
}

PACKFOLD_AVX512 void twist_lanes_avx512(std::uint64_t* words, std::size_t i, std::size_t far, __mmask8 lanes) {
    const __m512i current = _mm512_maskz_loadu_epi64(lanes, words + i);
    const __m512i next = _mm512_maskz_loadu_epi64(lanes, words + i + 1);
    const __m512i partner = _mm512_maskz_loadu_epi64(lanes, words + far);
    _mm512_mask_storeu_epi64(words + i, lanes, twist_avx512(current, next, partner));
}

PACKFOLD_AVX512 void regenerate_avx512(std::uint64_t* words) {
    constexpr __mmask8 all_lanes = 0xFF;
    std::size_t i = 0;
    // Words below 156 pair with old words 156 ahead; 156 is not a multiple
    // of eight, so the first half ends with four lanes.
    for (; i + 8 <= mt_shift; i += 8) {
        twist_lanes_avx512(words, i, i + mt_shift, all_lanes);
    }
    twist_lanes_avx512(words, i, i + mt_shift, 0x0F);
    i += 4;
    // The others pair with the new words 156 behind.
    for (; i + 8 < mt_state_words; i += 8) {
        twist_lanes_avx512(words, i, i - mt_shift, all_lanes);
    }
    mt_twist_tail(words, i);
}

PACKFOLD_AVX512 bool draw_block_avx512(std::uint64_t* words, std::uint64_t n, std::uint64_t threshold,
                                       std::uint64_t* indices) {
    regenerate_avx512(words);
    if (n > max_narrow_count) {
        for (std::size_t k = 0; k < mt_state_words; k += 8) {
            _mm512_storeu_si512(indices + k, temper_avx512(_mm512_load_si512(words + k)));
        }
        return draw_wide_indices(n, threshold, indices);
    }
    // See max_narrow_count.
    const __m512i n_lanes = _mm512_set1_epi64(as_lane(n));
    const __m512i low_half = _mm512_set1_epi64(0xFFFFFFFFLL);
    __mmask8 flagged = 0;
    for (std::size_t k = 0; k < mt_state_words; k += 8) {
        const __m512i output = temper_avx512(_mm512_load_si512(words + k));
        const __m512i low_product = _mm512_mul_epu32(output, n_lanes);
        const __m512i high_product = _mm512_mul_epu32(_mm512_srli_epi64(output, 32), n_lanes);
        const __m512i sum = _mm512_add_epi64(high_product, _mm512_srli_epi64(low_product, 32));
        flagged = _kor_mask8(flagged, _mm512_testn_epi64_mask(sum, low_half));
        _mm512_storeu_si512(indices + k, _mm512_srli_epi64(sum, 32));
    }
    return flagged == 0;
}

PACKFOLD_AVX512 bool has_equal_pair_avx512(const std::uint64_t* pairs, std::size_t count) {
    __mmask8 equal = 0;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m512i four_pairs = _mm512_loadu_si512(pairs + 2 * i);
        const __m512i swapped = _mm512_permutex_epi64(four_pairs, _MM_SHUFFLE(2, 3, 0, 1));
        equal = _kor_mask8(equal, _mm512_cmpeq_epi64_mask(four_pairs, swapped));
    }
    return equal != 0 || has_equal_pair_scalar(pairs + 2 * i, count - i);
}

// Exact minimum image with lane masks: delta - L above half the edge (which
// wins), delta + L below minus half only.
struct AxisShiftAvx512 {
    __m512d length;
    __m512d half;
    __m512d negative_half;

    PACKFOLD_AVX512 explicit AxisShiftAvx512(AxisShift axis)
        : length(_mm512_set1_pd(axis.length)),
          half(_mm512_set1_pd(axis.half)),
          negative_half(_mm512_set1_pd(axis.negative_half)) {}

    PACKFOLD_AVX512 __m512d apply(__m512d delta) const {
        const __mmask8 above = _mm512_cmp_pd_mask(delta, half, _CMP_GT_OQ);
        const __mmask8 below = _mm512_cmp_pd_mask(delta, negative_half, _CMP_LT_OQ);
        const __m512d lowered = _mm512_mask_sub_pd(delta, above, delta, length);
        return _mm512_mask_add_pd(lowered, _kandn_mask8(above, below), lowered, length);
    }
};

// One record as (x, y, z, 0); the fourth lane is never read.
PACKFOLD_AVX512 __m256d load_record_avx512(const Vector3d& record) {
    return _mm256_maskz_loadu_pd(0x7, &record.x);
}

// The displacements b - a of two pairs, one per 256-bit half.
PACKFOLD_AVX512 __m512d load_two_displacements_avx512(const Vector3d* positions, const std::uint64_t* pairs) {
    const __m256d first = _mm256_sub_pd(load_record_avx512(positions[pairs[1]]), load_record_avx512(positions[pairs[0]]));
    const __m256d second = _mm256_sub_pd(load_record_avx512(positions[pairs[3]]), load_record_avx512(positions[pairs[2]]));
    return _mm512_insertf64x4(_mm512_castpd256_pd512(first), second, 1);
}

// Squared distances of eight pairs, (dx * dx + dy * dy) + dz * dz per lane,
// in the pair order 0 2 1 3 4 6 5 7 (the histogram does not care).
PACKFOLD_AVX512 __m512d squared_distances_avx512(const Vector3d* positions, const std::uint64_t* pairs, bool periodic,
                                                 const AxisShiftAvx512& shift_x, const AxisShiftAvx512& shift_y,
                                                 const AxisShiftAvx512& shift_z) {
    const __m512d d01 = load_two_displacements_avx512(positions, pairs);
    const __m512d d23 = load_two_displacements_avx512(positions, pairs + 4);
    const __m512d d45 = load_two_displacements_avx512(positions, pairs + 8);
    const __m512d d67 = load_two_displacements_avx512(positions, pairs + 12);
    const __m512d low0123 = _mm512_unpacklo_pd(d01, d23);   // x0 x2 z0 z2 x1 x3 z1 z3
    const __m512d high0123 = _mm512_unpackhi_pd(d01, d23);  // y0 y2 .. .. y1 y3 .. ..
    const __m512d low4567 = _mm512_unpacklo_pd(d45, d67);
    const __m512d high4567 = _mm512_unpackhi_pd(d45, d67);
    const __m512i first_pairs_of_lanes = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13);
    const __m512i second_pairs_of_lanes = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
    __m512d dx = _mm512_permutex2var_pd(low0123, first_pairs_of_lanes, low4567);
    __m512d dy = _mm512_permutex2var_pd(high0123, first_pairs_of_lanes, high4567);
    __m512d dz = _mm512_permutex2var_pd(low0123, second_pairs_of_lanes, low4567);
    if (periodic) {
        dx = shift_x.apply(dx);
        dy = shift_y.apply(dy);
        dz = shift_z.apply(dz);
    }
    return _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
}

PACKFOLD_AVX512 std::size_t bin_pairs_avx512(const PairBinning& job, const std::uint64_t* pairs, std::size_t count,
                                             const std::uint64_t* ahead, std::size_t ahead_count,
                                             std::uint64_t* bins_out) {
    const bool periodic = job.domain.periodic;
    const AxisShiftAvx512 shift_x(axis_shift(job.domain.length_x));
    const AxisShiftAvx512 shift_y(axis_shift(job.domain.length_y));
    const AxisShiftAvx512 shift_z(axis_shift(job.domain.length_z));
    const __m512d squared_cutoff = _mm512_set1_pd(job.squared_cutoff);
    const __m512d r_max = _mm512_set1_pd(job.r_max);
    const __m512d bin_width = _mm512_set1_pd(job.bin_width);
    const __m512d bin_limit = _mm512_set1_pd(job.bin_limit);
    const __m512i not_counted = _mm512_set1_epi64(as_lane(job.bins));

    // Squared distances first, keeping only those below the cut-off: the
    // square roots and divisions are then spent on pairs that can count.
    alignas(64) double squared[bins_out_capacity];
    std::size_t kept = 0;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        prefetch_pairs(job, ahead, i, i + 8 <= ahead_count ? i + 8 : ahead_count);
        const __m512d square = squared_distances_avx512(job.positions, pairs + 2 * i, periodic, shift_x, shift_y, shift_z);
        const __mmask8 below_cutoff = _mm512_cmp_pd_mask(square, squared_cutoff, _CMP_LT_OQ);
        _mm512_storeu_pd(squared + kept, _mm512_maskz_compress_pd(below_cutoff, square));
        kept += static_cast<std::size_t>(__builtin_popcount(below_cutoff));
    }
    prefetch_pairs(job, ahead, i, ahead_count);
    for (; i < count; ++i) {
        const double square = squared_distance_of_pair(job, pairs, i);
        squared[kept] = square;
        kept += static_cast<std::size_t>(square < job.squared_cutoff);
    }
    const std::size_t entries = (kept + 7) / 8 * 8;
    for (std::size_t j = kept; j < entries; ++j) {
        squared[j] = std::numeric_limits<double>::quiet_NaN();  // lanes that are never counted
    }

    const bool use_reciprocal = job.inverse_width > 0.0;
    const __m512d inverse_width = _mm512_set1_pd(job.inverse_width);
    const __m512d margin_scale = _mm512_set1_pd(quotient_margin);
    const __m512d one = _mm512_set1_pd(1.0);
    for (std::size_t j = 0; j < entries; j += 8) {
        const __m512d distance = _mm512_sqrt_pd(_mm512_load_pd(squared + j));
        const __mmask8 in_range = _mm512_cmp_pd_mask(distance, r_max, _CMP_LT_OQ);
        __m512d scaled = _mm512_setzero_pd();
        bool divide = !use_reciprocal;
        if (use_reciprocal) {
            scaled = _mm512_mul_pd(distance, inverse_width);
            const __m512d fraction =
                _mm512_sub_pd(scaled, _mm512_roundscale_pd(scaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
            const __m512d margin = _mm512_mul_pd(scaled, margin_scale);
            const __mmask8 clear = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(fraction, margin, _CMP_GT_OQ),
                                                           _mm512_sub_pd(one, fraction), margin, _CMP_GT_OQ);
            divide = _kandn_mask8(clear, in_range) != 0;
        }
        if (divide) {
            scaled = _mm512_div_pd(distance, bin_width);
        }
        const __mmask8 counted = _mm512_mask_cmp_pd_mask(in_range, scaled, bin_limit, _CMP_LT_OQ);
        _mm512_storeu_si512(bins_out + j, _mm512_mask_cvttpd_epu64(not_counted, counted, scaled));
    }
    return entries;
}

}  // namespace

const SamplingKernels avx512_kernels{draw_block_avx512, has_equal_pair_avx512, bin_pairs_avx512};

bool cpu_has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
           __builtin_cpu_supports("avx512dq") != 0;
}

}  // namespace packfold::detail

#endif  // defined(__x86_64__)
