#pragma once
// The vector-traits layer of the sampler's kernels (pair_kernels.cpp), which
// alone include it: the width that the target's flags allow, and the few
// operations GCC's vector types do not spell. GCC vector types spell most
// operations at any width: operators and comparisons (all-ones lanes) act lane
// by lane, ?: selects lane by lane, a cast reinterprets the bits. The rest are
// intrinsics, most of them named alike at every width. Internal linkage
// throughout, as each target's kernels need their own copies.

// GCC 12 takes the deliberately undefined pass-through operand inside its
// AVX-512 intrinsics for an uninitialised variable (fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "packfold/vector3d.hpp"

namespace packfold::detail {

namespace {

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
typedef double Record __attribute__((vector_size(32)));              // x, y, z and a lane never read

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
    for (std::size_t lane = 0; lane < sizeof(Vector) / sizeof(Scalar); ++lane) {
        vector[lane] = value;
    }
    return vector;
}

template <std::size_t... lane>
constexpr Words lane_numbers(std::index_sequence<lane...>) {
    return Words{lane...};
}
constexpr Words lane_number = lane_numbers(std::make_index_sequence<lanes>());

// x_low * y_low of the low 32-bit halves, as 64 bits.
Words multiply_low_halves(Words x, Words y) {
    return reinterpret_cast<Words>(
        PACKFOLD_WIDE(mul_epu32)(reinterpret_cast<Integers>(x), reinterpret_cast<Integers>(y)));
}

// Bit k set where the top bit of lane k is (all of a comparison's lane).
template <class Mask>
unsigned lane_bits(Mask mask) {
#if PACKFOLD_LANES == 8
    return _mm512_movepi64_mask(reinterpret_cast<Integers>(mask));
#else
    return static_cast<unsigned>(PACKFOLD_WIDE(movemask_pd)(reinterpret_cast<Doubles>(mask)));
#endif
}

// lane_bits(a < b), in one instruction where comparisons give bits.
auto less_bits(Doubles a, Doubles b) {
#if PACKFOLD_LANES == 8
    return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
#else
    return lane_bits(a < b);
#endif
}

// Truncation of values in [0, 2^51), and their conversion to integers. SSE2
// has neither instruction: there adding 2^52 rounds to an integer, carried
// in the low mantissa bits, and one is taken off where that rounded up.
constexpr double two_to_52 = 4503599627370496.0;

Doubles truncate_small(Doubles value) {
#if PACKFOLD_LANES == 8
    return _mm512_roundscale_pd(value, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
#elif PACKFOLD_LANES == 4
    return _mm256_round_pd(value, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
#else
    const Doubles rounded = (value + two_to_52) - two_to_52;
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

// The lanes whose bit is set moved to the front, in order. Four lanes: a
// table of 32-bit lane orders, one for each set of bits.
#if PACKFOLD_LANES == 8
Doubles left_pack(Doubles values, unsigned bits) {
    return _mm512_maskz_compress_pd(static_cast<__mmask8>(bits), values);
}
#else
struct LeftPackOrders {
    std::int32_t order[16][8];
    constexpr LeftPackOrders() : order{} {
        for (unsigned bits = 0; bits < 16; ++bits) {
            for (int lane = 0, next = 0; lane < 4; ++lane) {
                if ((bits >> lane & 1U) != 0) {
                    order[bits][next++] = 2 * lane;
                    order[bits][next++] = 2 * lane + 1;
                }
            }
        }
    }
};
constexpr LeftPackOrders left_pack_orders{};

Doubles left_pack(Doubles values, unsigned bits) {
    return _mm256_castps_pd(
        _mm256_permutevar8x32_ps(_mm256_castpd_ps(values), load<__m256i>(left_pack_orders.order[bits])));
}
#endif
#endif

}  // namespace

}  // namespace packfold::detail
