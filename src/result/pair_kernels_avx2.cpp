// AVX2 kernels of the block-wise pair sampler: four lanes. Compiled for
// that target function by function and only called after a runtime CPU check.
#include "pair_kernels_x86.hpp"

#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>
#include <limits>

// The AVX2 build of the block-wise pair sampler's three kernels, exported only through the
// avx2_kernels table. draw_block_avx2 regenerates the 312-word mt19937_64 state in place, tempers
// four words at a time and maps each to an index below n. It reports whether any lane might have
// hit the rejection zone. bin_pairs_avx2 works in two passes: squared distances (minimum image in
// periodic boxes) are left-packed below the cut-off into a stack buffer, then rooted and turned
// into a bin index, or job.bins for a pair not counted. Each function carries the target
// attribute, so only these functions contain AVX2 instructions.
#define PACKFOLD_AVX2 __attribute__((target("avx2")))

namespace packfold::detail {

namespace {

using namespace x86;

PACKFOLD_AVX2 __m256i twist_avx2(__m256i current, __m256i next, __m256i far) {
    const __m256i y = _mm256_or_si256(_mm256_and_si256(current, _mm256_set1_epi64x(as_lane(mt_upper_mask))),
                                      _mm256_and_si256(next, _mm256_set1_epi64x(as_lane(mt_lower_mask))));
    // 0 - (y & 1) is all ones for odd y and zero for even y, so the AND below applies mt_matrix
    // only to odd y, as mt_twist does.
    const __m256i odd = _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_and_si256(y, _mm256_set1_epi64x(1)));
    return _mm256_xor_si256(_mm256_xor_si256(far, _mm256_srli_epi64(y, 1)),
                            _mm256_and_si256(odd, _mm256_set1_epi64x(as_lane(mt_matrix))));
}

// The same shifts and masks as mt_temper, lane by lane, so each output word equals
// std::mt19937_64's.
PACKFOLD_AVX2 __m256i temper_avx2(__m256i y) {
    y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_srli_epi64(y, 29), _mm256_set1_epi64x(as_lane(mt_temper_d))));
    y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi64(y, 17), _mm256_set1_epi64x(as_lane(mt_temper_b))));
    y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi64(y, 37), _mm256_set1_epi64x(as_lane(mt_temper_c))));
    return _mm256_xor_si256(y, _mm256_srli_epi64(y, 43));
}

PACKFOLD_AVX2 void regenerate_avx2(std::uint64_t* words) {
    // Access through state needs words to be 32-byte aligned; word i + 1 is one word off that
    // alignment, so it goes through an unaligned load.
    auto* state = reinterpret_cast<__m256i*>(words);
    std::size_t i = 0;
    // 156 is a multiple of 4, so this loop stops exactly at word 156; these words pair with old
    // words 156 ahead, not yet rewritten.
    for (; i < mt_shift; i += 4) {
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i + 1));
        state[i / 4] = twist_avx2(state[i / 4], next, state[(i + mt_shift) / 4]);
    }
    // Partners lie 156 behind and are already new. The loop stops at i = 308, leaving words 308 to
    // 311 to mt_twist_tail, because word 311's next is the new word 0.
    for (; i + 4 < mt_state_words; i += 4) {
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i + 1));
        state[i / 4] = twist_avx2(state[i / 4], next, state[(i - mt_shift) / 4]);
    }
    mt_twist_tail(words, i);
}

// See max_narrow_count. Returns the indices; `lowest` keeps the running
// minimum of each 32-bit half of the sums, so a zero low half shows at the end.
PACKFOLD_AVX2 __m256i draw_narrow_avx2(__m256i output, __m256i n, __m256i& lowest) {
    // mul_epu32 multiplies the low 32 bits of each lane. The shuffle moves the high half of output
    // down for the second product. The sum's high word is floor(output * n / 2^64). Example: n =
    // 3, output = 2^63 gives sum 3 * 2^31, index 1, low half 2^31.
    const __m256i low_product = _mm256_mul_epu32(output, n);
    const __m256i high_product = _mm256_mul_epu32(_mm256_shuffle_epi32(output, _MM_SHUFFLE(3, 3, 1, 1)), n);
    const __m256i sum = _mm256_add_epi64(high_product, _mm256_srli_epi64(low_product, 32));
    // min_epu32 tracks both 32-bit halves, but only the low halves are tested at the end.
    lowest = _mm256_min_epu32(lowest, sum);
    return _mm256_srli_epi64(sum, 32);
}

PACKFOLD_AVX2 bool draw_block_avx2(std::uint64_t* words, std::uint64_t n, std::uint64_t threshold,
                                   std::uint64_t* indices) {
    regenerate_avx2(words);
    const auto* state = reinterpret_cast<const __m256i*>(words);
    auto* out = reinterpret_cast<__m256i*>(indices);
    // For wider n the tempered words are stored as they are and draw_wide_indices makes the
    // indices; threshold is used only on this path.
    if (n > max_narrow_count) {
        for (std::size_t k = 0; k < mt_state_words / 4; ++k) {
            _mm256_storeu_si256(out + k, temper_avx2(state[k]));
        }
        return draw_wide_indices(n, threshold, indices);
    }
    const __m256i n_lanes = _mm256_set1_epi64x(as_lane(n));
    __m256i lowest = _mm256_set1_epi64x(-1);
    for (std::size_t k = 0; k < mt_state_words / 4; ++k) {
        _mm256_storeu_si256(out + k, draw_narrow_avx2(temper_avx2(state[k]), n_lanes, lowest));
    }
    // The 0xFFFFFFFF mask picks the low half of each 64-bit lane: true means no sum had a zero low
    // half, so no lane needs rejection.
    const __m256i zero_halves = _mm256_cmpeq_epi32(lowest, _mm256_setzero_si256());
    return _mm256_testz_si256(zero_halves, _mm256_set1_epi64x(0xFFFFFFFFLL)) != 0;
}

PACKFOLD_AVX2 bool has_equal_pair_avx2(const std::uint64_t* pairs, std::size_t count) {
    __m256i equal = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m256i two_pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 2 * i));
        // Swaps the two lanes of each stored (a, b) pair, so the compare flags a == b; an odd last
        // pair goes to has_equal_pair_scalar.
        const __m256i swapped = _mm256_permute4x64_epi64(two_pairs, _MM_SHUFFLE(2, 3, 0, 1));
        equal = _mm256_or_si256(equal, _mm256_cmpeq_epi64(two_pairs, swapped));
    }
    return _mm256_testz_si256(equal, equal) == 0 || has_equal_pair_scalar(pairs + 2 * i, count - i);
}

struct AxisShiftAvx2 {
    __m256d length;
    __m256d half;
    __m256d negative_half;
    __m256d negative_length;

    PACKFOLD_AVX2 explicit AxisShiftAvx2(AxisShift axis)
        : length(_mm256_set1_pd(axis.length)),
          half(_mm256_set1_pd(axis.half)),
          negative_half(_mm256_set1_pd(axis.negative_half)),
          negative_length(_mm256_set1_pd(axis.negative_length)) {}

    PACKFOLD_AVX2 __m256d apply(__m256d delta) const {
        // Where delta > half, blendv picks +L and wins over the below test. Otherwise below is -L
        // where delta < -half, else 0. Example: L = 10, delta = 6 gives -4; delta = -7 gives 3.
        const __m256d above = _mm256_cmp_pd(delta, half, _CMP_GT_OQ);
        const __m256d below = _mm256_and_pd(_mm256_cmp_pd(delta, negative_half, _CMP_LT_OQ), negative_length);
        return _mm256_sub_pd(delta, _mm256_blendv_pd(below, length, above));
    }
};

// One record as a vector (x, y, z, 0). The fourth lane is masked off and
// never read, so the last record of the array is read safely.
PACKFOLD_AVX2 __m256d load_record_avx2(const Vector3d& record) {
    // _mm256_set_epi64x lists the highest lane first, so lanes 0 to 2 are loaded and lane 3 reads
    // as zero.
    return _mm256_maskload_pd(&record.x, _mm256_set_epi64x(0, -1, -1, -1));
}

PACKFOLD_AVX2 __m256d load_displacement_avx2(const Vector3d* positions, const std::uint64_t* pair) {
    return _mm256_sub_pd(load_record_avx2(positions[pair[1]]), load_record_avx2(positions[pair[0]]));
}

// Squared distances of four pairs: (dx * dx + dy * dy) + dz * dz per lane.
PACKFOLD_AVX2 __m256d squared_distances_avx2(const Vector3d* positions, const std::uint64_t* pairs, bool periodic,
                                             const AxisShiftAvx2& shift_x, const AxisShiftAvx2& shift_y,
                                             const AxisShiftAvx2& shift_z) {
    const __m256d d0 = load_displacement_avx2(positions, pairs);
    const __m256d d1 = load_displacement_avx2(positions, pairs + 2);
    const __m256d d2 = load_displacement_avx2(positions, pairs + 4);
    const __m256d d3 = load_displacement_avx2(positions, pairs + 6);
    const __m256d low01 = _mm256_unpacklo_pd(d0, d1);   // x0 x1 z0 z1
    const __m256d high01 = _mm256_unpackhi_pd(d0, d1);  // y0 y1 .. ..
    const __m256d low23 = _mm256_unpacklo_pd(d2, d3);   // x2 x3 z2 z3
    const __m256d high23 = _mm256_unpackhi_pd(d2, d3);  // y2 y3 .. ..
    // 0x20 joins the low 128-bit halves (x0 x1 x2 x3); 0x31 below joins the high halves (z0 z1 z2
    // z3).
    __m256d dx = _mm256_permute2f128_pd(low01, low23, 0x20);
    __m256d dy = _mm256_permute2f128_pd(high01, high23, 0x20);
    __m256d dz = _mm256_permute2f128_pd(low01, low23, 0x31);
    if (periodic) {
        dx = shift_x.apply(dx);
        dy = shift_y.apply(dy);
        dz = shift_z.apply(dz);
    }
    // Added in the scalar path's order, so sums agree bit for bit.
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
}

// Truncation of values in [0, 2^51), as integer bits in a double vector.
PACKFOLD_AVX2 __m256d truncate_small_avx2(__m256d value) {
    const __m256d offset = _mm256_set1_pd(two_to_52);
    // After truncation toward zero, adding the offset places the integer in the mantissa bits.
    // Subtracting the offset's bit pattern as a 64-bit integer leaves that integer in the lane.
    // Example: 5.7 becomes 5.
    const __m256d shifted = _mm256_add_pd(_mm256_round_pd(value, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), offset);
    return _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_castpd_si256(shifted), _mm256_castpd_si256(offset)));
}

// For each 4-bit lane mask, the 32-bit lane order that moves the selected
// 64-bit lanes to the front.
struct LeftPackTable {
    // Rows of eight 32-bit indices for permutevar8x32, two per 64-bit lane.
    alignas(32) std::int32_t order[16][8];

    constexpr LeftPackTable() : order{} {
        // Example: mask 0b0101 selects lanes 0 and 2, giving 0 1 4 5, then 4 5 6 7 as filler.
        for (int mask = 0; mask < 16; ++mask) {
            int next = 0;
            for (int lane = 0; lane < 4; ++lane) {
                if ((mask >> lane & 1) != 0) {
                    order[mask][next++] = 2 * lane;
                    order[mask][next++] = 2 * lane + 1;
                }
            }
            for (; next < 8; ++next) {
                order[mask][next] = next;
            }
        }
    }
};

constexpr LeftPackTable left_pack{};

PACKFOLD_AVX2 std::size_t bin_pairs_avx2(const PairBinning& job, const std::uint64_t* pairs, std::size_t count,
                                         const std::uint64_t* ahead, std::size_t ahead_count,
                                         std::uint64_t* bins_out) {
    const bool periodic = job.domain.periodic;
    const AxisShiftAvx2 shift_x(axis_shift(job.domain.length_x));
    const AxisShiftAvx2 shift_y(axis_shift(job.domain.length_y));
    const AxisShiftAvx2 shift_z(axis_shift(job.domain.length_z));
    const __m256d squared_cutoff = _mm256_set1_pd(job.squared_cutoff);
    const __m256d r_max = _mm256_set1_pd(job.r_max);
    const __m256d bin_width = _mm256_set1_pd(job.bin_width);
    const __m256d bin_limit = _mm256_set1_pd(job.bin_limit);
    // job.bins as integer bits, one past the last bin, marks a pair as not counted.
    const __m256d not_counted = _mm256_castsi256_pd(_mm256_set1_epi64x(as_lane(job.bins)));

    // Squared distances first, keeping only those below the cut-off: the
    // square roots and divisions, the costliest steps, are then spent on
    // pairs that can be counted.
    alignas(32) double squared[bins_out_capacity];
    std::size_t kept = 0;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        prefetch_pairs(job, ahead, i, i + 4 <= ahead_count ? i + 4 : ahead_count);
        const __m256d square = squared_distances_avx2(job.positions, pairs + 2 * i, periodic, shift_x, shift_y, shift_z);
        const int mask = _mm256_movemask_pd(_mm256_cmp_pd(square, squared_cutoff, _CMP_LT_OQ));
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(left_pack.order[mask]));
        // All four lanes are stored, but kept advances only by the lanes below the cut-off. The
        // filler is overwritten by the next store or by the NaN padding.
        _mm256_storeu_pd(squared + kept, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(square), order)));
        kept += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
    }
    prefetch_pairs(job, ahead, i, ahead_count);
    // The last count mod 4 pairs go one at a time; each is written, but kept advances only when it
    // is below the cut-off.
    for (; i < count; ++i) {
        const double square = squared_distance_of_pair(job, pairs, i);
        squared[kept] = square;
        kept += static_cast<std::size_t>(square < job.squared_cutoff);
    }
    // Rounds kept up to whole vectors, e.g. 9 to 12; NaN lanes fail every comparison and end up as
    // not_counted.
    const std::size_t entries = (kept + 3) / 4 * 4;
    for (std::size_t j = kept; j < entries; ++j) {
        squared[j] = std::numeric_limits<double>::quiet_NaN();  // lanes that are never counted
    }

    const bool use_reciprocal = job.inverse_width > 0.0;
    const __m256d inverse_width = _mm256_set1_pd(job.inverse_width);
    const __m256d margin_scale = _mm256_set1_pd(quotient_margin);
    const __m256d one = _mm256_set1_pd(1.0);
    for (std::size_t j = 0; j < entries; j += 4) {
        const __m256d distance = _mm256_sqrt_pd(_mm256_load_pd(squared + j));
        const __m256d in_range = _mm256_cmp_pd(distance, r_max, _CMP_LT_OQ);
        __m256d scaled = _mm256_setzero_pd();
        bool divide = !use_reciprocal;
        if (use_reciprocal) {
            scaled = _mm256_mul_pd(distance, inverse_width);
            const __m256d fraction =
                _mm256_sub_pd(scaled, _mm256_round_pd(scaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
            const __m256d margin = _mm256_mul_pd(scaled, margin_scale);
            const __m256d clear = _mm256_and_pd(_mm256_cmp_pd(fraction, margin, _CMP_GT_OQ),
                                                _mm256_cmp_pd(_mm256_sub_pd(one, fraction), margin, _CMP_GT_OQ));
            // The whole vector is divided if any in-range lane's product lies too near an integer
            // to truncate like the quotient.
            divide = _mm256_movemask_pd(_mm256_andnot_pd(clear, in_range)) != 0;
        }
        if (divide) {
            scaled = _mm256_div_pd(distance, bin_width);
        }
        const __m256d counted = _mm256_and_pd(in_range, _mm256_cmp_pd(scaled, bin_limit, _CMP_LT_OQ));
        // Zero in the lanes not counted, so that they convert to a valid bin.
        const __m256d bin = truncate_small_avx2(_mm256_and_pd(counted, scaled));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bins_out + j),
                            _mm256_castpd_si256(_mm256_blendv_pd(not_counted, bin, counted)));
    }
    // Every written entry, padding lanes included, holds either a bin or job.bins.
    return entries;
}

}  // namespace

// Field order must match SamplingKernels: draw, equal-pair check, binning.
const SamplingKernels avx2_kernels{draw_block_avx2, has_equal_pair_avx2, bin_pairs_avx2};

bool cpu_has_avx2() {
    // Tests AVX2 alone.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

}  // namespace packfold::detail

#endif  // defined(__x86_64__)
