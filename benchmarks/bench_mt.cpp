// Reference timings for bench_speed.py, which builds this program with the
// package's compile flags.
//
//     bench_mt <draws> <repetitions> [<records>]
//
// prints the best time in seconds of a std::mt19937_64 producing <draws>
// outputs and, with <records>, the best time of <draws> plain random reads of
// 24-byte records from an array of that many: the memory floor of an
// estimator that reads two random records per pair.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

template <typename Work>
double best_seconds(int repetitions, Work work) {
    double best = 1e300;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Keeps results alive without the cost of I/O.
volatile std::uint64_t sink_bits;
volatile double sink_value;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_mt <draws> <repetitions> [<records>]\n");
        return 2;
    }
    const std::uint64_t draws = std::strtoull(argv[1], nullptr, 10);
    const int repetitions = std::atoi(argv[2]);

    const double generator_seconds = best_seconds(repetitions, [draws] {
        std::mt19937_64 generator(0);
        std::uint64_t sum = 0;
        for (std::uint64_t i = 0; i < draws; ++i) {
            sum += generator();
        }
        sink_bits = sum;
    });
    std::printf("mt19937_64 %.6f\n", generator_seconds);

    if (argc > 3) {
        const std::uint64_t records = std::strtoull(argv[3], nullptr, 10);
        std::vector<std::array<double, 3>> positions(records, {1.0, 2.0, 3.0});
        const double read_seconds = best_seconds(repetitions, [&] {
            // A cheap xorshift picks the records, so that the reads dominate.
            std::uint64_t state = 88172645463325252ULL;
            double sum = 0.0;
            for (std::uint64_t i = 0; i < draws; ++i) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const auto index = static_cast<std::uint64_t>((static_cast<unsigned __int128>(state) * records) >> 64);
                const std::array<double, 3>& record = positions[index];
                sum += record[0] + record[1] + record[2];
            }
            sink_value = sum;
        });
        std::printf("random_reads %.6f\n", read_seconds);
    }
    return 0;
}
