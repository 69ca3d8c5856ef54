// The block-wise pair sampler's kernels, written once for any vector width.
// CMake compiles this file once per x86-64 target (SSE2, AVX2, AVX-512) with
// that target's flags, PACKFOLD_KERNEL_TABLE naming the table it defines; the
// estimator picks a table by CPU at run time. Every lane performs the scalar
// path's IEEE operations in the scalar path's order, so all targets give
// bit-identical results.
//
// Built with instructions that older CPUs lack, this file must not emit a
// copy of an inline function that baseline code also calls: the linker could
// keep that copy for every caller. So all it calls is its own (unnamed
// namespace) or has internal linkage (mt19937_64_block.hpp).

// GCC 12 takes the deliberately undefined pass-through operand inside its
// AVX-512 intrinsics for an uninitialised variable (fixed in GCC 13): quiet
// for the intrinsics headers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "mt19937_64_block.hpp"
#include "pair_sampling.hpp"

namespace packfold::detail {

namespace {

// The vector-traits layer. GCC vector types spell most operations for any
// width: operators act lane by lane, comparisons give all-ones lanes, ?:
// selects lane by lane, and a cast reinterprets the bits. The rest are
// intrinsics, most with the same name at every width.
#if defined(__AVX512F__)
#define PACKFOLD_LANES 8
#define PACKFOLD_WIDE(operation) _mm512_##operation
#elif defined(__AVX2__)
#define PACKFOLD_LANES 4
#define PACKFOLD_WIDE(operation) _mm256_##operation
#else
#define PACKFOLD_LANES 2
#define PACKFOLD_WIDE(operation) _mm_##operation
#endif
constexpr std::size_t lanes = PACKFOLD_LANES;

typedef double Doubles __attribute__((vector_size(lanes * 8)));
typedef std::uint64_t Words __attribute__((vector_size(lanes * 8)));
typedef long long Integers __attribute__((vector_size(lanes * 8)));  // the intrinsics' integer vectors
typedef float Halves __attribute__((vector_size(lanes * 8)));         // each double as two floats
typedef std::int32_t HalfIndices __attribute__((vector_size(lanes * 8)));
typedef double Record __attribute__((vector_size(32)));  // x, y, z and a fourth lane

template <class Vector>
Vector load(const void* source) {
    Vector value;
    std::memcpy(&value, source, sizeof value);
    return value;
}

template <class Vector>
void store(void* target, const Vector& value) {
    std::memcpy(target, &value, sizeof value);
}

Doubles square_root(Doubles value) { return PACKFOLD_WIDE(sqrt_pd)(value); }

// x_low * y_low of the low 32-bit halves, as 64 bits.
Words multiply_low_halves(Words x, Words y) {
    return reinterpret_cast<Words>(PACKFOLD_WIDE(mul_epu32)(reinterpret_cast<Integers>(x), reinterpret_cast<Integers>(y)));
}

// Bit k set where lane k of a comparison's result is.
template <class Mask>
unsigned lane_bits(Mask mask) {
#if defined(__AVX512F__)
    return _mm512_movepi64_mask(reinterpret_cast<Integers>(mask));
#else
    return static_cast<unsigned>(PACKFOLD_WIDE(movemask_pd)(reinterpret_cast<Doubles>(mask)));
#endif
}

// lane_bits(a < b), in one instruction where comparisons give bits.
unsigned less_bits(Doubles a, Doubles b) {
#if PACKFOLD_LANES == 8
    return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
#else
    return lane_bits(a < b);
#endif
}

// The lanes whose bit is set, moved to the front in order (the others follow
// in any order).
#if PACKFOLD_LANES == 8
Doubles left_pack(Doubles values, unsigned bits) { return _mm512_maskz_compress_pd(static_cast<__mmask8>(bits), values); }
#elif PACKFOLD_LANES == 4
struct LeftPackTable {
    std::int32_t order[1U << lanes][2 * lanes];

    constexpr LeftPackTable() : order{} {
        for (unsigned bits = 0; bits < (1U << lanes); ++bits) {
            int next = 0;
            for (int lane = 0; lane < static_cast<int>(lanes); ++lane) {
                if ((bits >> lane & 1U) != 0) {
                    order[bits][next++] = 2 * lane;
                    order[bits][next++] = 2 * lane + 1;
                }
            }
        }
    }
};
constexpr LeftPackTable left_pack_table{};

Doubles left_pack(Doubles values, unsigned bits) {
    return reinterpret_cast<Doubles>(__builtin_shuffle(reinterpret_cast<Halves>(values), load<HalfIndices>(left_pack_table.order[bits])));
}
#endif

template <class Vector, class Scalar>
Vector broadcast(Scalar value) {
    Vector vector{};
    for (std::size_t lane = 0; lane < sizeof(Vector) / sizeof(Scalar); ++lane) {
        vector[lane] = value;
    }
    return vector;
}

// --- The generator: the state twisted in place ------------------------------

void twist_at(std::uint64_t* words, std::size_t i, std::size_t partner) {
    store(words + i, mt_twist(load<Words>(words + i), load<Words>(words + i + 1), load<Words>(words + partner)));
}

void regenerate(std::uint64_t* words) {
    std::size_t i = 0;
    // Words below 156 pair with old words 156 ahead; the ones above with the
    // new words 156 behind, which the lag keeps out of the same vector.
    for (; i + lanes <= mt_shift; i += lanes) {
        twist_at(words, i, i + mt_shift);
    }
    if constexpr (mt_shift % lanes != 0) {  // eight lanes: four words are left
        for (; i < mt_shift; ++i) {
            words[i] = mt_twist(words[i], words[i + 1], words[i + mt_shift]);
        }
    }
    for (; i + lanes < mt_state_words; i += lanes) {
        twist_at(words, i, i - mt_shift);
    }
    mt_twist_tail(words, i);
}

// For n of up to 32 bits the vector code forms x * n from two 32 x 32-bit
// products: with sum = x_high * n + ((x_low * n) >> 32), the high word of
// x * n is sum >> 32 and the top half of its low word is sum's low half.
// Only a low word below 2^32 can fall below 2^64 mod n, so a lane whose sum
// has a zero low half is reported as possibly rejected. Wider n takes one
// 128-bit product per output.
constexpr std::uint64_t max_narrow_count = 0xFFFFFFFFULL;

// Each kernel is one function, its helpers inlined (flatten): calls would
// pass every vector through memory.
[[gnu::flatten]] bool draw_block(std::uint64_t* words, std::uint64_t n, std::uint64_t threshold, std::uint64_t* indices) {
    regenerate(words);
    std::uint64_t wide_rejected = 0;
    Words narrow_rejected{};
    const Words n_lanes = broadcast<Words>(n);
    for (std::size_t k = 0; k < mt_state_words; k += lanes) {
        const Words output = mt_temper(load<Words>(words + k));
        if (n > max_narrow_count) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const unsigned __int128 product = static_cast<unsigned __int128>(output[lane]) * n;
                indices[k + lane] = static_cast<std::uint64_t>(product >> 64);
                wide_rejected |= static_cast<std::uint64_t>(static_cast<std::uint64_t>(product) < threshold);
            }
            continue;
        }
        const Words sum = multiply_low_halves(output >> 32, n_lanes) + (multiply_low_halves(output, n_lanes) >> 32);
        narrow_rejected |= reinterpret_cast<Words>((sum & max_narrow_count) == 0);
        store(indices + k, sum >> 32);
    }
    return wide_rejected == 0 && lane_bits(narrow_rejected) == 0;
}

// Whether one of `count` pairs, pair i being (pairs[2i], pairs[2i+1]), has
// two equal indices: each lane is compared with its partner lane.
template <std::size_t... lane>
constexpr Words lane_numbers(std::index_sequence<lane...>) {
    return Words{lane...};
}
constexpr Words lane_number = lane_numbers(std::make_index_sequence<lanes>());

[[gnu::flatten]] bool has_equal_pair(const std::uint64_t* pairs, std::size_t count) {
    const Words partners = lane_number ^ 1U;
    Words equal{};
    std::size_t i = 0;
    for (; 2 * i + lanes <= 2 * count; i += lanes / 2) {
        const Words indices = load<Words>(pairs + 2 * i);
        equal |= reinterpret_cast<Words>(indices == __builtin_shuffle(indices, partners));
    }
    for (; i < count; ++i) {
        equal[0] |= static_cast<std::uint64_t>(pairs[2 * i] == pairs[2 * i + 1]);
    }
    return lane_bits(equal) != 0;
}

// --- Binning ------------------------------------------------------------------

// The minimum image as a subtraction: the shift is +L above half the edge
// (which wins, as in minimum_image), -L below minus half, else +0. In IEEE
// arithmetic delta - (-L) is delta + L and delta - (+0) is delta, so every
// lane gets exactly the scalar result.
struct AxisShift {
    Doubles length;
    Doubles half;
    Doubles negative_half;
    Doubles negative_length;

    explicit AxisShift(double edge)
        : length(broadcast<Doubles>(edge)), half(broadcast<Doubles>(edge * 0.5)),
          negative_half(broadcast<Doubles>(-(edge * 0.5))), negative_length(broadcast<Doubles>(-edge)) {}

    Doubles apply(Doubles delta) const {
        return delta - (delta > half ? length : (delta < negative_half ? negative_length : Doubles{}));
    }
};

#if PACKFOLD_LANES >= 4
// One position as (x, y, z, 0): the fourth lane is never read, so the last
// record of the array is read safely.
Record load_record(const Vector3d& position) {
#if PACKFOLD_LANES == 8
    return _mm256_maskz_loadu_pd(0x7, &position.x);
#else
    return _mm256_maskload_pd(&position.x, _mm256_set_epi64x(0, -1, -1, -1));
#endif
}

#endif

// Squared distances, (dx * dx + dy * dy) + dz * dz, of the `lanes` pairs at
// `pairs`, of which the first `real` count: the others get NaN, which no
// comparison counts.
Doubles squared_distances(const Vector3d* positions, const std::uint64_t* pairs, std::size_t real, bool periodic,
                          const AxisShift (&shifts)[3]) {
    constexpr double missing = std::numeric_limits<double>::quiet_NaN();
#if PACKFOLD_LANES == 2
    // Two records' x and y as whole vectors, z on its own.
    const Vector3d& a0 = positions[pairs[0]];
    const Vector3d& b0 = positions[pairs[1]];
    const Vector3d& a1 = positions[pairs[2]];
    const Vector3d& b1 = positions[pairs[3]];
    const Doubles xy0 = load<Doubles>(&b0.x) - load<Doubles>(&a0.x);
    const Doubles xy1 = load<Doubles>(&b1.x) - load<Doubles>(&a1.x);
    Doubles d[3] = {__builtin_shufflevector(xy0, xy1, 0, 2), __builtin_shufflevector(xy0, xy1, 1, 3),
                    Doubles{b0.z, b1.z} - Doubles{a0.z, a1.z}};
    d[0] = lane_number < real ? d[0] : broadcast<Doubles>(missing);
#else
    // The records b - a, then their x, y and z lanes gathered: unpacking
    // takes the x and z lanes of two records apart from their y lanes.
    Record records[lanes];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        records[lane] = lane < real ? load_record(positions[pairs[2 * lane + 1]]) - load_record(positions[pairs[2 * lane]])
                                    : broadcast<Record>(missing);
    }
#if PACKFOLD_LANES == 4
    const Doubles x_z01 = __builtin_shufflevector(records[0], records[1], 0, 4, 2, 6);  // x0 x1 z0 z1
    const Doubles y01 = __builtin_shufflevector(records[0], records[1], 1, 5, 3, 7);    // y0 y1 .. ..
    const Doubles x_z23 = __builtin_shufflevector(records[2], records[3], 0, 4, 2, 6);
    const Doubles y23 = __builtin_shufflevector(records[2], records[3], 1, 5, 3, 7);
    Doubles d[3] = {__builtin_shufflevector(x_z01, x_z23, 0, 1, 4, 5), __builtin_shufflevector(y01, y23, 0, 1, 4, 5),
                    __builtin_shufflevector(x_z01, x_z23, 2, 3, 6, 7)};
#else
    // Two records a vector; the pairs end up in the lane order 0 2 1 3 4 6 5 7.
    Doubles two[4];
    for (std::size_t k = 0; k < 4; ++k) {
        two[k] = __builtin_shufflevector(records[2 * k], records[2 * k + 1], 0, 1, 2, 3, 4, 5, 6, 7);
    }
    const Doubles x_z0123 = __builtin_shufflevector(two[0], two[1], 0, 8, 2, 10, 4, 12, 6, 14);
    const Doubles y0123 = __builtin_shufflevector(two[0], two[1], 1, 9, 3, 11, 5, 13, 7, 15);
    const Doubles x_z4567 = __builtin_shufflevector(two[2], two[3], 0, 8, 2, 10, 4, 12, 6, 14);
    const Doubles y4567 = __builtin_shufflevector(two[2], two[3], 1, 9, 3, 11, 5, 13, 7, 15);
    Doubles d[3] = {__builtin_shufflevector(x_z0123, x_z4567, 0, 1, 4, 5, 8, 9, 12, 13),
                    __builtin_shufflevector(y0123, y4567, 0, 1, 4, 5, 8, 9, 12, 13),
                    __builtin_shufflevector(x_z0123, x_z4567, 2, 3, 6, 7, 10, 11, 14, 15)};
#endif
#endif
    if (periodic) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            d[axis] = shifts[axis].apply(d[axis]);
        }
    }
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

// Both ends of the 24-byte record: one in four straddles two cache lines.
void prefetch_pairs(const Vector3d* positions, const std::uint64_t* pairs, std::size_t begin, std::size_t end) {
    for (std::size_t i = 2 * begin; i < 2 * end; ++i) {
        const char* record = reinterpret_cast<const char*>(positions + pairs[i]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + sizeof(Vector3d) - 1);
    }
}

// Truncation of values in [0, 2^51), and their conversion to integers. SSE2
// has neither instruction: there adding 2^52 rounds to an integer, carried
// in the low mantissa bits, and one is taken off where that rounded up.
constexpr double two_to_52 = 4503599627370496.0;
static_assert(max_bins_for_block_sampling <= (std::uint64_t{1} << 51), "bins must convert exactly");

Doubles truncate_small(Doubles value) {
#if PACKFOLD_LANES == 8
    return _mm512_roundscale_pd(value, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
#elif PACKFOLD_LANES == 4
    return _mm256_round_pd(value, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
#else
    const Doubles offset = broadcast<Doubles>(two_to_52);
    const Doubles rounded = (value + offset) - offset;
    return rounded > value ? rounded - 1.0 : rounded;
#endif
}

Words truncate_to_integers(Doubles value) {
#if PACKFOLD_LANES == 8
    return reinterpret_cast<Words>(_mm512_cvttpd_epu64(value));
#else
    const Doubles offset = broadcast<Doubles>(two_to_52);
    return reinterpret_cast<Words>(truncate_small(value) + offset) - reinterpret_cast<Words>(offset);
#endif
}

// Quotients by multiplication: with v = 1 / w rounded (w and v normal), the
// rounded product q = d * v lies within 3.01 u q of the rounded quotient
// d / w (u = 2^-53), or both are far below 1. Where q is farther than
// 2^-50 q from both neighbouring integers, the quotient lies strictly between
// the same two integers: it truncates to the same bin and compares with the
// bin count the same way. Elsewhere the kernel divides.
constexpr double quotient_margin = 0x1p-50;

unsigned clear_of_integers(Doubles product) {
    const Doubles fraction = product - truncate_small(product);
    const Doubles margin = product * quotient_margin;
    return less_bits(margin, fraction) & less_bits(margin, 1.0 - fraction);
}

[[gnu::flatten]] std::size_t bin_pairs(const PairBinning& job, const std::uint64_t* pairs, std::size_t count,
                                       const std::uint64_t* ahead, std::size_t ahead_count, std::uint64_t* bins_out) {
    // The job's fields as locals: the stores below could alias them.
    const Vector3d* const positions = job.positions;
    const bool periodic = job.domain.periodic;
    const AxisShift shifts[3] = {AxisShift(job.domain.length_x), AxisShift(job.domain.length_y),
                                 AxisShift(job.domain.length_z)};
    [[maybe_unused]] const Doubles squared_cutoff = broadcast<Doubles>(job.squared_cutoff);
    const Doubles r_max = broadcast<Doubles>(job.r_max);
    const Doubles bin_width = broadcast<Doubles>(job.bin_width);
    const Doubles inverse_width = broadcast<Doubles>(job.inverse_width);
    const Doubles bin_limit = broadcast<Doubles>(job.bin_limit);
    const Words not_counted = broadcast<Words>(job.bins);
    const bool use_reciprocal = job.inverse_width > 0.0;

    // Squared distances first, keeping only those below the cut-off: the
    // square roots and divisions, the costliest steps, are then spent on
    // pairs that can be counted.
    alignas(64) double squared[bins_out_capacity];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; i += lanes) {
        prefetch_pairs(positions, ahead, i, i + lanes <= ahead_count ? i + lanes : ahead_count);
        Doubles square;
        if (i + lanes <= count) {
            square = squared_distances(positions, pairs + 2 * i, lanes, periodic, shifts);
        } else {  // the last pairs, padded with (0, 0) so that every index read is valid
            std::uint64_t padded[2 * lanes] = {};
            std::memcpy(padded, pairs + 2 * i, 2 * (count - i) * sizeof(std::uint64_t));
            square = squared_distances(positions, padded, count - i, periodic, shifts);
        }
#if PACKFOLD_LANES >= 4
        const unsigned below_cutoff = less_bits(square, squared_cutoff);
        store(squared + kept, left_pack(square, below_cutoff));
        kept += static_cast<std::size_t>(__builtin_popcount(below_cutoff));
#else
        store(squared + kept, square);  // two lanes gain nothing from dropping pairs
        kept += lanes;
#endif
    }
    const std::size_t entries = (kept + lanes - 1) / lanes * lanes;
    for (std::size_t j = kept; j < entries; ++j) {
        squared[j] = std::numeric_limits<double>::quiet_NaN();  // lanes that are never counted
    }

    for (std::size_t j = 0; j < entries; j += lanes) {
        const Doubles distance = square_root(load<Doubles>(squared + j));
        const unsigned in_range = less_bits(distance, r_max);
        Doubles scaled = distance * inverse_width;
        if (!use_reciprocal || (in_range & ~clear_of_integers(scaled)) != 0) {
            scaled = distance / bin_width;
        }
        const auto counted = (distance < r_max) & (scaled < bin_limit);
        store(bins_out + j, counted ? truncate_to_integers(scaled) : not_counted);
    }
    return entries;
}

}  // namespace

extern const SamplingKernels PACKFOLD_KERNEL_TABLE;
const SamplingKernels PACKFOLD_KERNEL_TABLE{draw_block, has_equal_pair, bin_pairs};

}  // namespace packfold::detail
