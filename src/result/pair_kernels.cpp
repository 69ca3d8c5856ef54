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

#include "mt19937_64_block.hpp"
#include "pair_sampling.hpp"

namespace packfold::detail {

namespace {

// The vector-traits layer: the width, and the two operations that GCC's
// vector types do not spell (intrinsics of the same name at every width).
#if defined(__AVX512F__)
constexpr std::size_t lanes = 8;
#define PACKFOLD_WIDE(operation) _mm512_##operation
#elif defined(__AVX2__)
constexpr std::size_t lanes = 4;
#define PACKFOLD_WIDE(operation) _mm256_##operation
#else
constexpr std::size_t lanes = 2;
#define PACKFOLD_WIDE(operation) _mm_##operation
#endif

// GCC vector types: operators act lane by lane, comparisons give all-ones
// lanes, ?: selects lane by lane, and a cast reinterprets the bits.
typedef double Doubles __attribute__((vector_size(lanes * 8)));
typedef std::uint64_t Words __attribute__((vector_size(lanes * 8)));
typedef long long Integers __attribute__((vector_size(lanes * 8)));  // the intrinsics' integer vectors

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

template <class Vector, class Scalar>
Vector broadcast(Scalar value) {
    Vector vector{};
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        vector[lane] = value;
    }
    return vector;
}

template <class Mask>
bool any(Mask mask) {
    long long set = 0;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        set |= mask[lane];
    }
    return set != 0;
}

Doubles square_root(Doubles value) { return PACKFOLD_WIDE(sqrt_pd)(value); }

// x_low * y_low of the low 32-bit halves, as 64 bits.
Words multiply_low_halves(Words x, Words y) {
    return reinterpret_cast<Words>(PACKFOLD_WIDE(mul_epu32)(reinterpret_cast<Integers>(x), reinterpret_cast<Integers>(y)));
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

bool draw_block(std::uint64_t* words, std::uint64_t n, std::uint64_t threshold, std::uint64_t* indices) {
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
    return wide_rejected == 0 && !any(narrow_rejected);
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

// Squared distances, (dx * dx + dy * dy) + dz * dz, of the pairs at `pairs`,
// of which `count` are real: the lanes beyond get NaN, which is never counted.
Doubles squared_distances(const PairBinning& job, const std::uint64_t* pairs, std::size_t count,
                          const AxisShift (&shifts)[3]) {
    Doubles d[3] = {broadcast<Doubles>(std::numeric_limits<double>::quiet_NaN()), Doubles{}, Doubles{}};
    for (std::size_t lane = 0; lane < lanes && lane < count; ++lane) {
        const Vector3d& a = job.positions[pairs[2 * lane]];
        const Vector3d& b = job.positions[pairs[2 * lane + 1]];
        d[0][lane] = b.x - a.x;
        d[1][lane] = b.y - a.y;
        d[2][lane] = b.z - a.z;
    }
    if (job.domain.periodic) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            d[axis] = shifts[axis].apply(d[axis]);
        }
    }
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

// Both ends of the 24-byte record: one in four straddles two cache lines.
void prefetch_pairs(const PairBinning& job, const std::uint64_t* pairs, std::size_t begin, std::size_t end) {
    for (std::size_t i = 2 * begin; i < 2 * end; ++i) {
        const char* record = reinterpret_cast<const char*>(job.positions + pairs[i]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + sizeof(Vector3d) - 1);
    }
}

// Truncation of values in [0, 2^51): adding 2^52 rounds to an integer, one
// is taken off where that rounded up.
constexpr double two_to_52 = 4503599627370496.0;
static_assert(max_bins_for_block_sampling <= (std::uint64_t{1} << 51), "bins must convert exactly");

Doubles truncate_small(Doubles value) {
    const Doubles offset = broadcast<Doubles>(two_to_52);
    const Doubles rounded = (value + offset) - offset;
    return rounded > value ? rounded - 1.0 : rounded;
}

// An integer-valued double below 2^51 plus 2^52 carries it in its low bits.
Words to_integers(Doubles integral) {
    const Doubles offset = broadcast<Doubles>(two_to_52);
    return reinterpret_cast<Words>(integral + offset) - reinterpret_cast<Words>(offset);
}

// Quotients by multiplication: with v = 1 / w rounded (w and v normal), the
// rounded product q = d * v lies within 3.01 u q of the rounded quotient
// d / w (u = 2^-53), or both are far below 1. Where q is farther than
// 2^-50 q from both neighbouring integers, the quotient lies strictly between
// the same two integers: it truncates to the same bin and compares with the
// bin count the same way. Elsewhere the kernel divides.
constexpr double quotient_margin = 0x1p-50;

auto clear_of_integers(Doubles product) {
    const Doubles fraction = product - truncate_small(product);
    const Doubles margin = product * quotient_margin;
    return (fraction > margin) & ((1.0 - fraction) > margin);
}

std::size_t bin_pairs(const PairBinning& job, const std::uint64_t* pairs, std::size_t count,
                      const std::uint64_t* ahead, std::size_t ahead_count, std::uint64_t* bins_out) {
    const AxisShift shifts[3] = {AxisShift(job.domain.length_x), AxisShift(job.domain.length_y),
                                 AxisShift(job.domain.length_z)};
    // Squared distances first, keeping only those below the cut-off: the
    // square roots and divisions, the costliest steps, are then spent on
    // pairs that can be counted.
    alignas(64) double squared[bins_out_capacity];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; i += lanes) {
        prefetch_pairs(job, ahead, i, i + lanes <= ahead_count ? i + lanes : ahead_count);
        const Doubles square = squared_distances(job, pairs + 2 * i, count - i, shifts);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            squared[kept] = square[lane];
            kept += static_cast<std::size_t>(square[lane] < job.squared_cutoff);
        }
    }
    const std::size_t entries = (kept + lanes - 1) / lanes * lanes;
    for (std::size_t j = kept; j < entries; ++j) {
        squared[j] = std::numeric_limits<double>::quiet_NaN();  // lanes that are never counted
    }

    const bool use_reciprocal = job.inverse_width > 0.0;
    const Words not_counted = broadcast<Words>(job.bins);
    for (std::size_t j = 0; j < entries; j += lanes) {
        const Doubles distance = square_root(load<Doubles>(squared + j));
        const auto in_range = distance < job.r_max;
        Doubles scaled = distance * job.inverse_width;
        if (!use_reciprocal || any(in_range & ~clear_of_integers(scaled))) {
            scaled = distance / job.bin_width;
        }
        const auto counted = in_range & (scaled < job.bin_limit);
        store(bins_out + j, counted ? to_integers(truncate_small(scaled)) : not_counted);
    }
    return entries;
}

}  // namespace

extern const SamplingKernels PACKFOLD_KERNEL_TABLE;
const SamplingKernels PACKFOLD_KERNEL_TABLE{draw_block, bin_pairs};

}  // namespace packfold::detail
