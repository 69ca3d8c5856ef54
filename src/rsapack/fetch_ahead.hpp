#pragma once
// Asking for memory ahead of its use.

namespace rsapack {

// GCC takes a function that does nothing but prefetch for one without
// effect, and drops its calls: such functions are inlined before it can.
#if defined(__GNUC__)
#define PACKFOLD_FETCHES_AHEAD inline __attribute__((always_inline))
#else
#define PACKFOLD_FETCHES_AHEAD inline
#endif

// Asks for every cache line `object` spans: records of 40 or 56 bytes laid
// end to end straddle two lines at most of their places, and a prefetch of
// the first line alone leaves the second to be waited for.
template <typename Record>
PACKFOLD_FETCHES_AHEAD void prefetch_record(const Record* object) {
    __builtin_prefetch(object);
    __builtin_prefetch(reinterpret_cast<const char*>(object) + (sizeof(Record) - 1));
}

}  // namespace rsapack
