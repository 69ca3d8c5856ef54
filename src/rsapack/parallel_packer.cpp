#include "parallel_packer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fetch_ahead.hpp"
#include "huge_pages.hpp"
#include "random_draws.hpp"
#include "run.hpp"

namespace rsapack {

using packfold::Domain;
using packfold::Vector3d;

namespace {

constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ULL;

// The finaliser of splitmix64: a bijection of 64-bit words that mixes well.
inline std::uint64_t mix64(std::uint64_t z) {
    z += golden;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The draws of one candidate: word k of the stream keyed by (batch key, j).
class CandidateStream {
public:
    CandidateStream(std::uint64_t batch_key, std::uint64_t j) : key_(mix64(batch_key ^ mix64(j))) {}
    std::uint64_t word(std::uint64_t k) const { return mix64(key_ + k * golden); }
    // In [0, 1), from the top 53 bits.
    double unit(std::uint64_t k) const { return static_cast<double>(word(k) >> 11) * 0x1.0p-53; }

private:
    std::uint64_t key_;
};

constexpr AttemptCount largest_count = ~AttemptCount{0};
constexpr double count_range = 0x1.0p128;

// a + b, held at largest_count.
inline AttemptCount held_sum(AttemptCount a, AttemptCount b) { return b > largest_count - a ? largest_count : a + b; }

// Beyond this level a voxel is narrower than about 1e-10 of a diameter:
// doubles resolve no finer, and the pocket counts as filled.
constexpr int deepest_level = 32;

// Candidates per batch: enough to keep every thread busy and, in a large
// box, to bring a batch's tests near one another in memory (10^7 spheres
// pack about 7% faster on one thread with 2^20 than with 2^18); few enough
// that a batch takes little memory (about 50 bytes a candidate).
constexpr std::size_t smallest_batch = 4096;
constexpr std::size_t largest_batch = std::size_t{1} << 20;

// The plain phase (candidates over the whole box) ends once a batch places
// fewer than this share of its candidates.
constexpr double plain_acceptance_floor = 1.0 / 64.0;

// A round at one voxel level draws this many candidates per live voxel.
// Fewer than one: a pocket is mostly found once the voxels around it are
// about its size, however often each is drawn in, while a halving costs
// about as much per voxel as a draw and drops most of them. Drawing in a
// fifth of the voxels per round places the same spheres for less work.
constexpr double draws_per_voxel = 0.2;

// A frontier of at most this many voxels draws once in each: such rounds
// cost little, and the last pockets are found in fewer halvings.
constexpr std::size_t full_round_voxels = 4096;

// A round of voxel draws that places fewer than this share of its draws
// halves the voxels; one that places more draws again at the same level.
constexpr double split_acceptance = 1.0 / 16.0;

// A batch's candidates are sorted by place into buckets of about this many.
constexpr std::size_t candidates_per_bucket = 8;
// The buckets are sorted into groups of this many first (few enough groups
// that each chunk's share of a group fills cache lines of its own), and the
// groups are sorted this many at a time.
constexpr std::size_t buckets_per_group = 512;
constexpr std::size_t groups_per_chunk = 4;

// Work is handed out in chunks of this many items, whatever the thread count.
constexpr std::size_t chunk_items = 2048;
// Work whose items take long and vary (a batch's tests and decisions) is
// handed out in chunks of this many: the last chunks, which the other
// threads wait for, end sooner.
constexpr std::size_t fine_chunk_items = 512;

// The frontier keeps the voxels of each stretch of this many cells apart: a
// voxel's cell is a 16-bit offset in its stretch.
constexpr std::size_t piece_cells = chunk_items;
static_assert(piece_cells <= 65536, "cell offsets in a piece are 16-bit");

constexpr std::int32_t empty_cell = -1;

// Unequal radii: layers of coarser grids serve the larger spheres once the
// largest radius is more than this many times the smallest.
constexpr double layered_spread = 2.5;

// With layers, a voxel's spheres are gathered from the grid only as far as
// spheres of up to 2 radius_ may bound its fit below this many times radius_,
// and from the layers; past it, from the whole stencil again. Most voxels
// kept have a bound below it (98% in a uniform spread [0.1, 0.5]).
constexpr double near_fit_allowance = 2.0;

// A grid this small stays in a core's own cache: fetching ahead gains nothing.
constexpr std::size_t min_bytes_to_prefetch = std::size_t{1} << 20;

// Tests fetch the grid rows this many candidates ahead, about a memory
// latency's worth of tests, and the centres the rows name half as many.
constexpr std::size_t tests_ahead = 4;
constexpr std::size_t centres_ahead = 2;
// Deciding survivors does the same with the survivors in the order of their
// places: their grid rows this many survivors ahead, the survivors linked
// near them half as many, and their own records (at random in index order)
// twice as many; linking and unlinking a survivor's cell ask for it this
// many candidates ahead.
constexpr std::size_t decisions_ahead = 4;
constexpr std::size_t links_ahead = 2;
constexpr std::size_t records_ahead = 8;
constexpr std::size_t cells_ahead = 8;
// Renumbering the spheres in grid order reads them at random: the sphere of
// the cell this many cells ahead is asked for, some 16 spheres ahead (a cell
// holds about one sphere in eight then).
constexpr std::size_t renumbering_ahead = 128;

// A batch's candidates are written in the order of their places, at random
// in index order: each one's record is asked for this many candidates ahead.
constexpr std::size_t writes_ahead = 8;

// A candidate's stream words: 0-2 its coordinates, 3 its voxel (with unequal
// radii its piece of the frontier), 4 the plain attempts it skips; with
// unequal radii also its radius, its thinning and its voxel in the piece.
constexpr std::uint64_t radius_word = 5;
constexpr std::uint64_t thinning_word = 6;
constexpr std::uint64_t voxel_in_piece_word = 7;

// Unequal radii: the frontier keeps a stretch's voxels apart by the
// probability p that a drawn radius fits the largest radius they may hold,
// class c for p in [2^-c, 2^(1-c)) (and this one for the least), so that
// the voxels of a piece are drawn in at most twice their own share.
constexpr int least_size_class = 64;

// A hint to the core that this thread waits in a loop.
inline void pause_briefly() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Runs work(begin, end) over [0, n) in chunks on `threads` threads: the
// calling one and helpers started once. The first exception a chunk throws
// is rethrown once all threads are done with the job. Helpers that cannot be
// started are done without: the results do not depend on the number of
// threads. A job waits only for the helpers that took part in it: one that
// comes once the job is closed stays out. Between jobs a helper looks for the
// next one for a moment before it sleeps, and the calling thread for the
// helpers' last chunks: the work between a batch's jobs is short, and waking
// a thread takes longer.
class Workers {
public:
    explicit Workers(unsigned threads) {
        for (unsigned t = 1; t < threads; ++t) {
            try {
                helpers_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    ~Workers() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_.store(true);
        }
        wake_.notify_all();
        for (auto& helper : helpers_) {
            helper.join();
        }
    }

    // True once a chunk of the current job has thrown: long work may stop early.
    bool failing() const { return failed_.load(std::memory_order_relaxed); }
    // Called on the calling thread about every waiting_interval while it
    // waits for the helpers' last chunks, which may be long; what it throws
    // ends the job like a chunk's exception.
    void set_waiting(std::function<void()> waiting) { waiting_ = std::move(waiting); }

    template <typename Work>
    void for_each_fine_chunk(std::size_t n, const Work& work) {
        for_each_chunk(n, work, fine_chunk_items);
    }

    template <typename Work>
    void for_each_chunk(std::size_t n, const Work& work, std::size_t grain = chunk_items) {
        const std::size_t chunks = (n + grain - 1) / grain;
        std::atomic<std::size_t> next{0};
        std::atomic<bool>& failed = failed_;
        failed.store(false);
        std::exception_ptr failure;
        std::mutex failure_mutex;
        const std::function<void()> job = [&] {
            try {
                for (std::size_t c = next.fetch_add(1); c < chunks && !failed.load(std::memory_order_relaxed);
                     c = next.fetch_add(1)) {
                    work(c * grain, std::min(n, (c + 1) * grain));
                }
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
                failed.store(true);
            }
        };
        const bool shared = chunks > 1 && !helpers_.empty();
        if (shared) {
            job_.store(&job);
            bool sleeping = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                generation_.fetch_add(1);
                sleeping = sleepers_ > 0;
            }
            if (sleeping) {
                wake_.notify_all();
            }
        }
        job();
        if (shared) {
            // Every chunk is taken: only the helpers inside may still hold one.
            job_.store(nullptr);
            const auto until = std::chrono::steady_clock::now() + spinning_time;
            for (unsigned spins = 1; inside_.load() != 0; ++spins) {
                pause_briefly();
                if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) {
                    break;
                }
            }
            std::unique_lock<std::mutex> lock(mutex_);
            while (!left_.wait_for(lock, waiting_interval, [&] { return inside_.load() == 0; })) {
                if (!waiting_ || failed.load()) {
                    continue;
                }
                lock.unlock();
                try {
                    waiting_();
                } catch (...) {
                    const std::lock_guard<std::mutex> failure_lock(failure_mutex);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                    failed.store(true);
                }
                lock.lock();
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            const auto until = std::chrono::steady_clock::now() + spinning_time;
            for (unsigned spins = 1; generation_.load() == seen && !stopping_.load(); ++spins) {
                pause_briefly();
                if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    ++sleepers_;
                    wake_.wait(lock, [&] { return stopping_.load() || generation_.load() != seen; });
                    --sleepers_;
                    break;
                }
            }
            if (stopping_.load()) {
                return;
            }
            seen = generation_.load();
            // Counted inside before the job is read: a job is closed only once none are.
            inside_.fetch_add(1);
            const std::function<void()>* job = job_.load();
            if (job != nullptr) {
                (*job)();
            }
            if (inside_.fetch_sub(1) == 1) {
                const std::lock_guard<std::mutex> lock(mutex_);
                left_.notify_one();
            }
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable left_;
    std::atomic<const std::function<void()>*> job_{nullptr};  // the open job, if any
    std::atomic<std::uint64_t> generation_{0};                // jobs opened so far
    std::atomic<std::size_t> inside_{0};                      // helpers in a job
    std::size_t sleepers_ = 0;                                // helpers asleep on wake_
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::function<void()> waiting_;
    static constexpr std::chrono::milliseconds waiting_interval{20};
    static constexpr std::chrono::microseconds spinning_time{100};
};

// std::floor for the cell numbers of places in or near the box, without
// the library call that std::floor is on baseline x86-64.
inline std::int64_t floor_to_integer(double v) {
    const auto t = static_cast<std::int64_t>(v);
    return static_cast<double>(t) > v ? t - 1 : t;
}

// A hint that the cache line holding `p` is read soon; never faults.
PACKFOLD_FETCHES_AHEAD void prefetch_line(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    static_cast<void>(p);
#endif
}

// A hint that the record at `p`, of `bytes`, is written soon; never faults.
PACKFOLD_FETCHES_AHEAD void prefetch_for_writing(const void* p, std::size_t bytes) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
    __builtin_prefetch(static_cast<const char*>(p) + (bytes - 1), 1);
#else
    static_cast<void>(p);
    static_cast<void>(bytes);
#endif
}

// A voxel of the frontier: a cell of the grid and its sub-cube at the
// frontier's level (sub < 2^level per axis).
struct Voxel {
    std::uint32_t cell;
    std::uint32_t sub[3];
};

// Bytes that hold a voxel's sub-cube at a level: none at level 0 (the whole
// cell), one byte down to level 2, five bits per axis in two bytes down to
// level 5 (where the frontier is largest), then ten bits per axis in four
// bytes, then the three words.
inline std::size_t sub_bytes(int level) {
    if (level == 0) {
        return 0;
    }
    return level <= 2 ? 1 : level <= 5 ? 2 : level <= 10 ? 4 : 12;
}

inline void pack_sub(const Voxel& voxel, int level, std::uint8_t* out) {
    const std::size_t width = sub_bytes(level);
    if (width == 1) {
        out[0] = static_cast<std::uint8_t>(voxel.sub[0] | (voxel.sub[1] << 2) | (voxel.sub[2] << 4));
    } else if (width == 2) {
        const auto word = static_cast<std::uint16_t>(voxel.sub[0] | (voxel.sub[1] << 5) | (voxel.sub[2] << 10));
        std::memcpy(out, &word, sizeof word);
    } else if (width == 4) {
        const std::uint32_t word = voxel.sub[0] | (voxel.sub[1] << 10) | (voxel.sub[2] << 20);
        std::memcpy(out, &word, sizeof word);
    } else if (width == 12) {
        std::memcpy(out, voxel.sub, sizeof voxel.sub);
    }
}

inline Voxel unpack_sub(std::uint32_t cell, int level, const std::uint8_t* in) {
    Voxel voxel{cell, {0, 0, 0}};
    const std::size_t width = sub_bytes(level);
    if (width == 1) {
        for (int a = 0; a < 3; ++a) {
            voxel.sub[a] = (in[0] >> (2 * a)) & 3U;
        }
    } else if (width == 2) {
        std::uint16_t word = 0;
        std::memcpy(&word, in, sizeof word);
        for (int a = 0; a < 3; ++a) {
            voxel.sub[a] = (word >> (5U * static_cast<unsigned>(a))) & 31U;
        }
    } else if (width == 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, in, sizeof word);
        for (int a = 0; a < 3; ++a) {
            voxel.sub[a] = (word >> (10 * a)) & 1023U;
        }
    } else if (width == 12) {
        std::memcpy(voxel.sub, in, sizeof voxel.sub);
    }
    return voxel;
}

// Voxels of one level in a stretch of at most piece_cells cells of the grid,
// in grid order: their cells, as offsets from the stretch's first cell, and
// their packed sub-cubes (sub_bytes each). Equal radii: one piece a stretch.
// Unequal radii: a stretch's voxels are kept in pieces by level, size class
// and draws had.
struct FrontierPiece {
    std::uint32_t first_cell = 0;
    int level = 0;
    // Unequal radii: no radius above this fits in any of its voxels (widened for rounding).
    double fit = 0.0;
    // Unequal radii: the draws each of its voxels is expected to have had at
    // its level (fewer for some, never more).
    double drawn = 0.0;
    std::vector<std::uint16_t> offsets;
    std::vector<std::uint8_t> subs;
    std::size_t size() const { return offsets.size(); }
    std::uint32_t cell(std::size_t i) const { return first_cell + offsets[i]; }
};

// The voxels that may still hold a centre, in pieces (in the order of their
// stretches) that are refined stretch by stretch: a stretch's parent voxels
// are freed as soon as its children are found, so the frontier is never
// held twice.
class Frontier {
public:
    std::size_t size() const { return starts_.empty() ? 0 : starts_.back(); }
    std::size_t pieces() const { return pieces_.size(); }
    const FrontierPiece& piece(std::size_t k) const { return pieces_[k]; }
    FrontierPiece& piece(std::size_t k) { return pieces_[k]; }
    // The voxels before piece k.
    std::size_t start(std::size_t k) const { return starts_[k]; }
    Voxel voxel(const FrontierPiece& piece, std::size_t i) const {
        return unpack_sub(piece.cell(i), piece.level, piece.subs.data() + i * sub_bytes(piece.level));
    }
    // Where voxel i (in frontier order) is kept: its piece and its index there.
    struct Place {
        std::size_t piece;
        std::size_t index;
    };
    Place locate(std::size_t i) const {
        const auto k = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin());
        return {k - 1, i - starts_[k - 1]};
    }
    Voxel voxel(const Place& place) const { return voxel(pieces_[place.piece], place.index); }
    // Asks for the voxel's bytes ahead of reading them.
    PACKFOLD_FETCHES_AHEAD void prefetch(const Place& place) const {
        const FrontierPiece& piece = pieces_[place.piece];
        prefetch_line(piece.offsets.data() + place.index);
        if (sub_bytes(piece.level) > 0) {
            prefetch_line(piece.subs.data() + place.index * sub_bytes(piece.level));
        }
    }
    // Takes the pieces of `stretches`, in turn, as the frontier, empty ones left out.
    void assign(std::vector<std::vector<FrontierPiece>>&& stretches) {
        pieces_.clear();
        std::size_t count = 0;
        for (const auto& pieces : stretches) {
            count += pieces.size();
        }
        pieces_.reserve(count);
        for (auto& pieces : stretches) {
            for (auto& piece : pieces) {
                if (piece.size() != 0) {
                    pieces_.push_back(std::move(piece));
                }
            }
            std::vector<FrontierPiece>().swap(pieces);
        }
        std::vector<std::vector<FrontierPiece>>().swap(stretches);
        pieces_.shrink_to_fit();
        starts_.assign(1, 0);
        starts_.reserve(pieces_.size() + 1);
        for (const auto& piece : pieces_) {
            starts_.push_back(starts_.back() + piece.size());
        }
    }
    // Frees piece k once it is no longer read.
    void release(std::size_t k) { pieces_[k] = FrontierPiece{}; }
    void clear() {
        std::vector<FrontierPiece>().swap(pieces_);
        std::vector<std::size_t>().swap(starts_);
    }

private:
    std::vector<FrontierPiece> pieces_;
    std::vector<std::size_t> starts_;  // starts_[k]: the voxels before piece k; back(): all
};

// Collects a piece's voxels, then keeps them at their exact size.
class PieceBuilder {
public:
    explicit PieceBuilder(std::uint32_t first_cell) : first_cell_(first_cell) {}
    void add(const Voxel& voxel, int level) {
        offsets_.push_back(static_cast<std::uint16_t>(voxel.cell - first_cell_));
        const std::size_t width = sub_bytes(level);
        if (width > 0) {
            subs_.resize(subs_.size() + width);
            pack_sub(voxel, level, subs_.data() + subs_.size() - width);
        }
    }
    void finish(FrontierPiece& out) {
        out.first_cell = first_cell_;
        out.offsets.assign(offsets_.begin(), offsets_.end());
        out.subs.assign(subs_.begin(), subs_.end());
        offsets_.clear();
        subs_.clear();
    }

private:
    std::uint32_t first_cell_;
    std::vector<std::uint16_t> offsets_;
    std::vector<std::uint8_t> subs_;
};

// Collects a stretch's voxels into pieces by level, size class and draws
// had (in powers of two: pieces whose voxels have had about as many draws
// are kept as one, with the fewer).
class StretchBuilder {
public:
    explicit StretchBuilder(std::uint32_t first_cell) : first_cell_(first_cell) {}
    void add(const Voxel& voxel, int level, int size_class, double fit, double drawn) {
        const Key key{level, size_class, draws_bin(drawn)};
        if (last_ >= buckets_.size() || !(buckets_[last_].key == key)) {
            last_ = 0;
            while (last_ < buckets_.size() && !(buckets_[last_].key == key)) {
                ++last_;
            }
            if (last_ == buckets_.size()) {
                buckets_.push_back(Bucket{key, fit, drawn, PieceBuilder(first_cell_)});
            }
        }
        Bucket& bucket = buckets_[last_];
        bucket.fit = std::max(bucket.fit, fit);
        bucket.drawn = std::min(bucket.drawn, drawn);
        bucket.voxels.add(voxel, level);
    }
    // Equal radii: every voxel of the stretch at one level, in one piece.
    void add_equal(const Voxel& voxel, int level) {
        if (buckets_.empty()) {
            buckets_.push_back(Bucket{Key{level, 0, draws_bin(0.0)}, 0.0, 0.0, PieceBuilder(first_cell_)});
        }
        buckets_.front().voxels.add(voxel, level);
    }
    // Appends the pieces to `out`, in the order of their keys.
    void finish(std::vector<FrontierPiece>& out) {
        std::sort(buckets_.begin(), buckets_.end(), [](const Bucket& a, const Bucket& b) { return a.key < b.key; });
        for (Bucket& bucket : buckets_) {
            out.emplace_back();
            FrontierPiece& piece = out.back();
            bucket.voxels.finish(piece);
            piece.level = bucket.key.level;
            piece.fit = bucket.fit;
            piece.drawn = bucket.drawn;
        }
        buckets_.clear();
    }

private:
    struct Key {
        int level;
        int size_class;
        int draws;
        bool operator==(const Key& other) const {
            return level == other.level && size_class == other.size_class && draws == other.draws;
        }
        bool operator<(const Key& other) const {
            return level != other.level             ? level < other.level
                   : size_class != other.size_class ? size_class < other.size_class
                                                    : draws < other.draws;
        }
    };
    struct Bucket {
        Key key;
        double fit;
        double drawn;
        PieceBuilder voxels;
    };
    // None apart; then powers of two from 2^-64 (all fewer with it) to 2 (all more).
    static int draws_bin(double drawn) {
        if (!(drawn > 0.0)) {
            return -65;
        }
        return !(drawn < 2.0) ? 1 : std::max(-64, std::ilogb(drawn));
    }

    std::uint32_t first_cell_;
    std::vector<Bucket> buckets_;
    std::size_t last_ = 0;  // the bucket the last voxel went to
};

struct Candidate {
    Vector3d centre;
    double skipped;      // plain attempts before it that landed where nothing fits
    std::uint32_t cell;  // the grid cell holding the centre
    std::int32_t next;   // the next survivor in the same cell, while a batch is decided
};

enum : std::uint8_t { undecided = 0, accepted = 1, rejected = 2 };

// The plain attempts a candidate skips, held at largest_count.
inline AttemptCount skipped_attempts(const Candidate& candidate) {
    return candidate.skipped < count_range ? static_cast<AttemptCount>(candidate.skipped) : largest_count;
}

class ParallelRun {
public:
    ParallelRun(const Domain& domain, const RadiusDistribution& radii, const PackOptions& options, unsigned threads,
                RunObserver* observer);

    Packing run(std::chrono::steady_clock::time_point start);

private:
    // Grid geometry.
    std::uint32_t cell_of(const Vector3d& p) const;
    // The same, with the cell's coordinates into `c`.
    std::uint32_t cell_of(const Vector3d& p, std::int64_t c[3]) const;
    void cell_coordinates(std::uint32_t cell, std::int64_t c[3]) const;
    std::uint32_t cell_number(std::int64_t x, std::int64_t y, std::int64_t z) const;
    double wrapped(double d, int axis) const;
    // The squared distance from p to placed sphere `entry`'s centre, as both
    // overlap tests compare it.
    double squared_distance_to(const Vector3d& p, std::int32_t entry) const;
    // The cells whose spheres may reach into `cell`, axis by axis.
    int neighbours(std::int64_t c, int axis, std::int64_t out[]) const;
    template <typename Visit>
    bool any_nearby(std::uint32_t cell, const Visit& visit) const;
    // The same over the cells within a diameter of `p` (in `cell`), its own cell first.
    template <typename Visit>
    bool any_near_point(const Vector3d& p, std::uint32_t cell, const Visit& visit) const;
    template <typename Visit>
    bool any_near_point(const Vector3d& p, const std::int64_t c[3], const Visit& visit) const;
    // The placed spheres near `cell` (any_nearby's), into `out`.
    void gather_nearby(std::uint32_t cell, std::vector<std::int32_t>& out) const;
    // The middle of a grid cell, and half its diagonal widened against rounding.
    Vector3d cell_middle(std::uint32_t cell, double& half_diagonal) const;

    // Whether a placed sphere overlaps one at `p`, in the cell at coordinates `c`.
    bool overlaps_placed(const Vector3d& p, const std::int64_t c[3]) const;
    // Asks for the grid rows next to the cell at `c` ahead of a test there
    // (when the grid outgrows the caches): those most tests end in. Asking
    // for all the rows a test may read costs more than it saves: a test
    // waits on memory bandwidth more than on any one line.
    void prefetch_nearby(const std::int64_t c[3]) const;
    // Cell coordinate i on `axis`, less than a grid's width outside it:
    // wrapped in a periodic box; held to the grid in a closed one, where no
    // test reads past a face and fetching the face's cells does no harm.
    std::int64_t neighbour_coordinate(std::int64_t i, int axis) const {
        if (i < 0) {
            return periodic_ ? i + count_[axis] : 0;
        }
        if (i >= count_[axis]) {
            return periodic_ ? i - count_[axis] : count_[axis] - 1;
        }
        return i;
    }
    // Asks for the centres of the spheres in the cells next to the cell at
    // `c` (its grid rows asked for earlier): those most tests end on.
    void prefetch_next_spheres(const std::int64_t c[3]) const;
    // Asks for survivor s's record ahead of its decision.
    void prefetch_survivor(std::uint32_t s) const;
    // Asks for the grid rows near survivor s's cell ahead of its decision.
    void prefetch_decision(std::uint32_t s) const;
    // Asks for the survivors linked in the cells next to survivor s's (its grid rows asked for earlier).
    void prefetch_linked(std::uint32_t s) const;
    // Asks for the grid cell of candidate j when it survived: it is linked, then unlinked or filled.
    void prefetch_survivor_cell(std::size_t j) const;
    // A voxel's middle and half-edges, per axis, in box coordinates.
    struct VoxelBox {
        double middle[3];
        double half[3];
    };
    VoxelBox voxel_box(const Voxel& voxel, int level) const;
    // The squared distance from placed sphere `entry`'s centre to the
    // voxel's farthest corner: the zone that covers the voxel must reach it.
    double farthest_corner_squared(const VoxelBox& box, std::int32_t entry) const;
    bool voxel_covered(const Voxel& voxel, int level, const std::vector<std::int32_t>& nearby) const;
    // Whether one of `nearby` covers `parent` (at `level`); if none does, the
    // spheres near enough to cover one of its halves go into `out`.
    bool covered_or_reaching(const Voxel& parent, int level, const std::vector<std::int32_t>& nearby,
                             std::vector<std::int32_t>& out) const;
    // The halves of `parent` (at `level`) that no sphere of `reaching` covers:
    // bit k for the half at octant k (bit a of k: the upper half along axis a).
    unsigned uncovered_halves(const Voxel& parent, int level, const std::vector<std::int32_t>& reaching) const;

    void tick();
    // Called once per item of long work: on the calling thread it ticks now
    // and then, so that signals and progress are heard within a batch whose
    // searches reach far; on a helper it stops the work once a chunk has
    // thrown (a KeyboardInterrupt from a tick).
    void poll();
    // work(k) for k in [0, n), spread over the threads in slices with a tick
    // between them: a pass over every voxel of a large box takes seconds.
    template <typename Work>
    void for_each_piece_ticking(std::size_t n, const Work& work);
    bool may_go_on() const { return !stopped_; }
    // Draws batch after batch of `total` candidates over the whole box
    // (voxels empty) or over the frontier; returns the candidates placed.
    std::size_t draw_batch(std::size_t count, bool plain);
    // Keeps candidate j's test: a survivor is linked into its cell's list of survivors, undecided.
    void settle_test(std::size_t j, bool overlapping);
    void decide_survivors(std::size_t count);
    void decide(std::vector<std::uint32_t>& deciding);
    // What one chunk of a batch adds to the run's counts once its candidates are decided.
    struct ChunkTally {
        AttemptCount attempts = 0;        // those its candidates stand for (skipped + 1 each), held at largest_count
        AttemptCount first_run = 0;       // the rejections in a row up to its first placement; all, if none
        AttemptCount longest_run = 0;     // the longest run of rejections after one of its placements
        AttemptCount last_placement = 0;  // its attempts up to its last placement
        std::size_t placed = 0;
        std::size_t first_slot = 0;        // where its first sphere goes
        AttemptCount attempts_before = 0;  // the run's attempts before it
    };
    ChunkTally tally(std::size_t begin, std::size_t end) const;
    void account(std::size_t count);
    // Takes a decided survivor's link out of its cell, unless a placed sphere holds the cell.
    void unlink(std::uint32_t cell);
    void build_frontier();
    // Renumbers the placed spheres in grid order, so that spheres near one
    // another in space are near one another in memory; slot_rank_ keeps
    // their placement order.
    void renumber_in_grid_order();
    // Puts the centres (and radii) back in placement order, the renumbering undone.
    void restore_placement_order();
    template <typename Value>
    void undo_renumbering(std::vector<Value>& by_slot);
    // Drops the voxels one sphere covers; when `split`, halves the others in
    // the pieces whose voxels have had `ripe` draws each (all, for equal radii).
    void refine_frontier(bool split, double ripe);
    // Unequal radii: the spheres that may bound the fit of a voxel of `cell`
    // below radius_max_, those within radius_max_ + r_i of some point of the
    // cell. The covering spheres reach radius_ + radius_max_ alone: a voxel
    // farther than that from large spheres would keep a bound of radius_max_
    // however deep it is halved, and be drawn in as often as one where the
    // largest radius fits. Gathered only for voxels the covering spheres
    // leave that bound: the search reaches far.
    void gather_bounding(std::uint32_t cell, std::vector<std::int32_t>& out) const;
    // The bounding spheres of the cell last asked for, gathered once for its voxels.
    struct BoundingSpheres {
        std::vector<std::int32_t> spheres;
        std::uint32_t cell = 0;
        bool gathered = false;
    };
    // Keeps `voxel` (at `level`, `nearby` the spheres that may cover it, as
    // gather_near gathers them) in `out`, its voxels having had `drawn` draws
    // each; `covering` and `bounding` keep the spheres gathered for its cell
    // when the nearby ones do not settle its fit.
    void keep_voxel(StretchBuilder& out, const Voxel& voxel, int level, const std::vector<std::int32_t>& nearby,
                    BoundingSpheres& covering, BoundingSpheres& bounding, double drawn) const;

    const Domain domain_;
    const double radius_;
    const double diameter_squared_;
    const PackOptions options_;
    Workers workers_;
    RunObserver* observer_;
    double length_[3];
    std::int64_t count_[3];
    double side_[3];
    int reach_[3];
    double volume_;
    std::size_t cells_ = 0;
    bool prefetching_ = false;                           // whether prefetch_nearby asks for anything
    std::unique_ptr<std::atomic<std::int32_t>[]> grid_;  // sphere index, empty_cell, or -(2 + survivor)
    // Radii spread wide: the spheres of radius above 2 radius_ are kept too
    // in layers of coarser grids, layer k those in (2^k radius_, 2^(k+1)
    // radius_], in cells narrower than 2^(k+1) radius_ / sqrt(3) (one sphere
    // a cell). An overlap test then walks the grid only as far as the
    // spheres of up to 2 radius_ reach and each layer as far as its own
    // spheres do: the cells walked no longer grow with (radius_max_ /
    // radius_)^3 for the small candidates, which are most of them.
    struct Layer {
        std::unique_ptr<std::atomic<std::int32_t>[]> cells;  // sphere index or empty_cell
        std::size_t size = 0;
        std::int64_t count[3] = {1, 1, 1};
        double side[3] = {0.0, 0.0, 0.0};
        double smallest = 0.0;  // its spheres' radii are above this
        double largest = 0.0;   // and at most this
    };
    std::vector<Layer> layers_;
    // The largest radius of the spheres an overlap test finds in the grid alone.
    double grid_largest_ = 0.0;
    void build_layers();
    // The cell of layer `layer` holding `p`, with its coordinates into `c`.
    std::uint32_t layer_cell(const Layer& layer, const Vector3d& p, std::int64_t c[3]) const;
    // Enters the sphere in `slot` into its layer, if it has one.
    void enter_in_layer(std::size_t slot, const Vector3d& centre, double radius);
    // Empties the layers and enters every placed sphere again (after a renumbering).
    void refill_layers();
    std::size_t batch_size_ = smallest_batch;

    std::uint64_t batch_number_ = 0;
    std::vector<Candidate> candidates_;
    std::vector<std::uint8_t> overlapping_;    // per candidate: overlaps a placed sphere
    std::vector<std::uint32_t> keys_;          // per candidate: its place's bucket
    std::vector<std::uint32_t> order_;         // the candidates by bucket
    std::vector<std::uint32_t> group_counts_;  // per chunk and group of buckets: its candidates, then their first place
    std::vector<std::uint32_t> group_starts_;  // per group of buckets: where its candidates start in grouped_
    std::vector<std::uint32_t> grouped_;       // the candidates by group of buckets
    std::unique_ptr<std::atomic<std::uint8_t>[]> states_;  // per candidate
    std::size_t states_size_ = 0;
    std::vector<ChunkTally> tallies_;  // per chunk of fine_chunk_items candidates

    Frontier frontier_;
    // The placed spheres that may cover a voxel of `cell` at stencil_'s level, into `out`.
    void gather_covering(std::uint32_t cell, std::vector<std::int32_t>& out) const;
    // Per axis and cell offset |d| up to reach_, a bound below which the
    // square of |q - middle| + h of a voxel at `level` does not fall for a
    // sphere at q in the cell d away; false where the grid is too narrow for
    // offsets to name distinct cells (or the reach too long for a stencil).
    bool stencil_bounds(int level, double lowest[3][9]) const;
    // Cell offsets (x, y, z) whose bounds add up to less than `limit`.
    std::vector<std::array<int, 3>> stencil_within(const double lowest[3][9], double limit) const;
    // The pass's stencil: the offsets whose spheres may cover a voxel at its level; empty where none serves.
    std::vector<std::array<int, 3>> stencil_;
    std::vector<std::int64_t> stencil_steps_;  // stencil_'s offsets in cell numbers, where none wraps
    double stencil_lowest_[3][9] = {};
    double stencil_limit_ = 0.0;
    // Layers: the offsets whose spheres may cover a voxel (up to 2 radius_)
    // or bound its fit below near_fit_allowance radius_ (up to grid_largest_).
    std::vector<std::array<int, 3>> near_stencil_;
    std::vector<std::int64_t> near_steps_;
    double near_limit_ = 0.0;
    // Whether the pass gathers the near spheres (gather_near) for its voxels.
    bool near_only_ = false;
    // Whether the layers may stand in for the far part of the stencil: in a
    // closed box the stencil wraps at the faces, onto spheres too far to
    // bound a fit below the allowance only in a box wide enough.
    bool layers_serve_frontier_ = false;
    void set_stencil(int level);
    // The spheres in the cells at `offsets` from `cell` (`steps` in cell numbers where none wraps), into `out`.
    void gather_stencil(std::uint32_t cell, const std::vector<std::array<int, 3>>& offsets,
                        const std::vector<std::int64_t>& steps, std::vector<std::int32_t>& out) const;
    // With layers (near_only_): the spheres of the near stencil and those of
    // the layers in the rest of the stencil that may cover a voxel of `cell`
    // or bound its fit below the allowance; gather_covering's spheres otherwise.
    // Every test of coverage decides as with gather_covering's, and so does
    // a fit bound below the allowance (keep_voxel gathers those for the rest).
    void gather_near(std::uint32_t cell, std::vector<std::int32_t>& out) const;
    // The grid cells any_within visits from p (in the cell at `c`) for `distance`, per axis as it reckons them.
    struct CellRange {
        double x[3];
        std::int64_t c[3];
        std::int64_t low[3];
        std::int64_t high[3];
        bool whole[3];
        double limit;
    };
    CellRange cell_range(const Vector3d& p, const std::int64_t c[3], double distance) const;
    // Whether any_within visits the cell at `w` for `range`.
    bool in_cell_range(const CellRange& range, const std::int64_t w[3]) const;
    // With near_only_: the spheres above grid_largest_, by bucket of the box
    // (CSR), for gather_near; the spheres stay put while the frontier is refined.
    void sort_large_spheres();
    std::vector<std::uint32_t> large_starts_;
    std::vector<std::int32_t> large_spheres_;
    std::int64_t bucket_count_[3] = {1, 1, 1};
    double bucket_side_[3] = {0.0, 0.0, 0.0};
    double share_ = 1.0;  // the frontier's share of the box volume (unequal radii: of the plain attempts, at most)
    // Unequal radii: per piece, the share of one of its voxels, and the running sum of the pieces' shares.
    std::vector<double> voxel_shares_;
    std::vector<double> cumulative_shares_;
    std::size_t last_shared_piece_ = 0;  // the last piece with a share
    // Unequal radii: sets the shares above and share_; false when no voxel has any.
    bool settle_shares();
    // Unequal radii: credits each voxel with its expected draws of a round of `draws` candidates.
    void credit_draws(std::size_t draws, bool plain);

    std::vector<Vector3d> positions_;  // by slot: the grid's sphere numbers
    // The placement rank of the sphere in slot k < size(); slots from size()
    // on were filled after the last renumbering and are their own ranks.
    std::vector<std::uint32_t> slot_rank_;
    std::vector<double> placement_attempts_;
    double tracked_fraction_ = 0.0;
    AttemptCount attempts_ = 0;
    AttemptCount last_placement_ = 0;
    AttemptCount attempt_limit_;
    // A saturating run without max_attempts ends only when saturated: no
    // pocket is left open because its attempts would overflow the count.
    bool counts_past_limit_;
    double beyond_ = 0.0;  // the attempts past attempt_limit_, rounded
    bool stopped_ = false;
    std::chrono::steady_clock::time_point last_tick_;
    const std::thread::id caller_ = std::this_thread::get_id();
    std::uint32_t polls_ = 0;  // the calling thread's, between clock readings

    // A closed box: centres lie in [r, L - r] per axis, so the grid (and the
    // frontier, its cells) covers that range alone, from origin_, and
    // distances do not wrap. A periodic box: the grid is the box.
    bool periodic_ = true;
    double origin_[3] = {0.0, 0.0, 0.0};
    double extent_[3] = {0.0, 0.0, 0.0};      // the grid's edges: the range of centres
    bool pinned_[3] = {false, false, false};  // closed axes whose range is one point: one cell, never halved
    // Half the edges when periodic; infinite when closed, where nothing wraps.
    double wrap_half_[3] = {0.0, 0.0, 0.0};
    // Whether the periodic, equal-sphere searches (whose reach is bounded) serve.
    bool simple_search() const { return periodic_ && !unequal_; }
    // Calls visit(v) with the grid entry of every cell that may hold a
    // centre closer than `distance` to `p` (in `cell`), each once, until it
    // returns true; no wrap in a closed box, any reach.
    template <typename Visit>
    bool any_within(const Vector3d& p, std::uint32_t cell, double distance, const Visit& visit) const;
    // The same, from the coordinates `c` of p's cell.
    template <typename Visit>
    bool any_within(const Vector3d& p, const std::int64_t c[3], double distance, const Visit& visit) const {
        return any_within(grid_.get(), count_, side_, p, c, distance, visit);
    }
    // The same over a grid of `count` cells of `side` per axis over the fine grid's range.
    template <typename Visit>
    bool any_within(const std::atomic<std::int32_t>* cells, const std::int64_t count[3], const double side[3],
                    const Vector3d& p, const std::int64_t c[3], double distance, const Visit& visit) const;
    // any_near_point where it serves, any_within otherwise.
    template <typename Visit>
    bool near_point(const Vector3d& p, std::uint32_t cell, double distance, const Visit& visit) const {
        return simple_search() ? any_near_point(p, cell, visit) : any_within(p, cell, distance, visit);
    }
    // Unequal radii: each candidate draws its radius from radii_ (stream word
    // radius_word); radius_ is the smallest radius, which sizes the grid
    // (centres at least 2 radius_ apart: one sphere a cell), and the
    // searches reach radius_max_ farther. Saturated means that no sphere of
    // radius_ fits: the voxels track the zones r_i + radius_.
    const RadiusDistribution radii_;
    const bool unequal_;
    const double radius_max_;
    // Voxel draws in a piece take radii up to the piece's fit, beyond which
    // none fits in any of its voxels.
    double longest_edge_ = 0.0;
    bool frontier_started_ = false;
    std::vector<double> placed_radii_;     // unequal only, beside positions_
    std::vector<double> candidate_radii_;  // unequal only, per candidate of a batch
    double radius_of(std::int32_t entry) const { return placed_radii_[static_cast<std::size_t>(entry)]; }
    // Whether a placed sphere overlaps one of `radius` at `p`, in the cell at coordinates `c`.
    bool overlaps_placed_unequal(const Vector3d& p, const std::int64_t c[3], double radius) const;
    // An upper bound on the radius of a sphere centred in the voxel that
    // overlaps none of `nearby` and, in a closed box, lies inside it.
    double fit_bound(const Voxel& voxel, int level, const std::vector<std::int32_t>& nearby) const;
    // A fit bound widened for rounding and kept in [radius_, radius_max_]: radii above it fit nowhere.
    double widened_fit(double fit) const;
    // The size class of voxels whose widened fit is `fit`.
    int size_class(double fit) const;
    // The share of plain attempts that one voxel of `piece` stands for, at
    // most: its volume over the centre range of the piece's fit (in a closed
    // box the narrowest range, where centres are densest) times the
    // probability of a radius up to the fit; infinite where that range is
    // empty.
    double voxel_share(const FrontierPiece& piece) const;
    // Closed box, voxel draws in a piece of fit `fit`: whether a candidate of
    // `radius` at `x` stands for a plain attempt; thinned by unit draw `u` to
    // the density plain attempts with that radius have.
    bool admitted(const double x[3], double radius, double u, double fit) const;
    // A candidate coordinate on `axis` from a unit draw, for a sphere of `radius`.
    double plain_coordinate(double u, int axis, double radius) const {
        return coordinate_from_unit(u, length_[axis], radius, periodic_);
    }
    // A closed box's coordinate `x` nudged, as plain draws are, where rounding
    // would let a sphere of `radius` poke out of the box.
    double keep_in_range(double x, int axis, double radius) const {
        while (x + radius > length_[axis]) {
            x = std::nextafter(x, 0.0);
        }
        while (x - radius < 0.0) {
            x = std::nextafter(x, length_[axis]);
        }
        return x;
    }
};

ParallelRun::ParallelRun(const Domain& domain, const RadiusDistribution& radii, const PackOptions& options,
                         unsigned threads, RunObserver* observer)
    : domain_(domain), radius_(radii.smallest()),
      diameter_squared_((2.0 * radii.smallest()) * (2.0 * radii.smallest())), options_(options), workers_(threads),
      observer_(observer), attempt_limit_(options.max_attempts ? AttemptCount{*options.max_attempts} : largest_count),
      counts_past_limit_(options.saturate && !options.max_attempts), stopped_(options.max_spheres == 0),
      last_tick_(std::chrono::steady_clock::now()), radii_(radii), unequal_(!radii.single()),
      radius_max_(radii.largest()) {
    workers_.set_waiting([this] { tick(); });
    const double radius = radius_;
    length_[0] = domain.length_x;
    length_[1] = domain.length_y;
    length_[2] = domain.length_z;
    volume_ = packfold::volume(domain);
    longest_edge_ = std::max({length_[0], length_[1], length_[2]});
    periodic_ = domain.periodic;
    for (int a = 0; a < 3; ++a) {
        extent_[a] = periodic_ ? length_[a] : length_[a] - 2.0 * radius;
        origin_[a] = periodic_ ? 0.0 : radius;
        pinned_[a] = !periodic_ && !(extent_[a] > 0.0);
        wrap_half_[a] = periodic_ ? 0.5 * length_[a] : std::numeric_limits<double>::infinity();
        if (pinned_[a]) {
            extent_[a] = 0.0;
        }
    }
    const double diameter = 2.0 * radius;
    // Cells narrower than diameter / sqrt(3), so that two centres in one cell
    // always overlap: a cell holds at most one sphere.
    double cells = 1.0;
    for (int a = 0; a < 3; ++a) {
        double n = std::floor(extent_[a] * std::sqrt(3.0) / diameter) + 1.0;
        while (3.0 * (extent_[a] / n) * (extent_[a] / n) >= diameter_squared_ * (1.0 - 1e-9)) {
            n += 1.0;
        }
        cells *= n;
        if (!(cells < 4294967295.0)) {
            throw std::invalid_argument(
                "With threads, the box may hold at most 2**32 - 1 grid cells of 2 * radius_min / sqrt(3).");
        }
        count_[a] = static_cast<std::int64_t>(n);
        side_[a] = extent_[a] / n;
        // No reach beyond the grid: a closed box's range may be far narrower than a diameter.
        // The voxels' zones reach radius_ + radius_max_ (a diameter for equal spheres).
        reach_[a] = pinned_[a] ? 0 : static_cast<int>(std::min(std::ceil((radius + radius_max_) / side_[a]), n));
    }
    cells_ = static_cast<std::size_t>(cells);
    // Unequal radii test over wider reaches, with their own searches: no fetching ahead for them.
    prefetching_ = !unequal_ && cells_ * sizeof(std::int32_t) >= min_bytes_to_prefetch;
    for (int a = 0; a < 3; ++a) {
        prefetching_ = prefetching_ && 2 * reach_[a] + 1 < count_[a];  // rows wrap at most once
    }
    // Room for a little more than a saturated packing, so that the arrays
    // are not regrown (and briefly held twice) near the end.
    const double expected =
        std::min({0.40 * volume_ / (packfold::sphere_volume_factor * ((radius * radius) * radius)) + 16.0,
                  static_cast<double>(cells_), static_cast<double>(options.max_spheres)});
    positions_.reserve(static_cast<std::size_t>(expected));
    packfold::detail::advise_huge_pages(positions_.data(), positions_.capacity() * sizeof(Vector3d));
    placement_attempts_.reserve(static_cast<std::size_t>(expected));
    if (unequal_) {
        placed_radii_.reserve(static_cast<std::size_t>(expected));
    }
    batch_size_ = std::clamp<std::size_t>(cells_ / 64, smallest_batch, largest_batch);
    // A batch's candidates are written in the order of their places, at
    // random in index order: the largest batches on huge pages too.
    candidates_.reserve(batch_size_);
    packfold::detail::advise_huge_pages(candidates_.data(), batch_size_ * sizeof(Candidate));
    grid_.reset(new std::atomic<std::int32_t>[cells_]);
    packfold::detail::advise_huge_pages(grid_.get(), cells_ * sizeof(std::int32_t));
    workers_.for_each_chunk(cells_, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            grid_[c].store(empty_cell, std::memory_order_relaxed);
        }
    });
    build_layers();
}

void ParallelRun::build_layers() {
    grid_largest_ = radius_max_;
    // Radii closer than this share the grid alone: a layer's walk would cost
    // more than the part of the grid's it saves.
    if (!unequal_ || !(radius_max_ > layered_spread * radius_)) {
        return;
    }
    grid_largest_ = 2.0 * radius_;
    for (int k = 1; std::ldexp(radius_, k) < radius_max_; ++k) {
        Layer layer;
        layer.smallest = std::ldexp(radius_, k);
        layer.largest = std::min(std::ldexp(radius_, k + 1), radius_max_);
        // Centres in one cell are closer than 2 * smallest: of spheres above smallest, they overlap.
        const double diameter = 2.0 * layer.smallest;
        double cells = 1.0;
        for (int a = 0; a < 3; ++a) {
            double n = std::floor(extent_[a] * std::sqrt(3.0) / diameter) + 1.0;
            while (3.0 * (extent_[a] / n) * (extent_[a] / n) >= (diameter * diameter) * (1.0 - 1e-9)) {
                n += 1.0;
            }
            cells *= n;
            layer.count[a] = static_cast<std::int64_t>(n);
            layer.side[a] = extent_[a] / n;
        }
        layer.size = static_cast<std::size_t>(cells);  // fewer than the grid's
        layer.cells.reset(new std::atomic<std::int32_t>[layer.size]);
        std::atomic<std::int32_t>* held = layer.cells.get();
        workers_.for_each_chunk(layer.size, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                held[c].store(empty_cell, std::memory_order_relaxed);
            }
        });
        layers_.push_back(std::move(layer));
    }
    layers_serve_frontier_ = true;
    for (int a = 0; a < 3; ++a) {
        if (!periodic_ && !pinned_[a]) {
            const double wrapped_gap = static_cast<double>(count_[a] - reach_[a] - 1) * side_[a];
            layers_serve_frontier_ =
                layers_serve_frontier_ && wrapped_gap >= (near_fit_allowance * radius_ + radius_max_) * (1.0 + 1e-9);
        }
    }
}

std::uint32_t ParallelRun::layer_cell(const Layer& layer, const Vector3d& p, std::int64_t c[3]) const {
    const double x[3] = {p.x - origin_[0], p.y - origin_[1], p.z - origin_[2]};
    for (int a = 0; a < 3; ++a) {
        if (pinned_[a]) {
            c[a] = 0;
            continue;
        }
        const double i = std::clamp(x[a] / layer.side[a], 0.0, static_cast<double>(layer.count[a] - 1));
        c[a] = static_cast<std::int64_t>(i);
    }
    return static_cast<std::uint32_t>((c[0] * layer.count[1] + c[1]) * layer.count[2] + c[2]);
}

void ParallelRun::enter_in_layer(std::size_t slot, const Vector3d& centre, double radius) {
    for (Layer& layer : layers_) {
        if (radius > layer.smallest && radius <= layer.largest) {
            std::int64_t c[3];
            layer.cells[layer_cell(layer, centre, c)].store(static_cast<std::int32_t>(slot), std::memory_order_relaxed);
            return;
        }
    }
}

void ParallelRun::refill_layers() {
    for (Layer& layer : layers_) {
        std::atomic<std::int32_t>* held = layer.cells.get();
        workers_.for_each_chunk(layer.size, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                held[c].store(empty_cell, std::memory_order_relaxed);
            }
        });
    }
    if (layers_.empty()) {
        return;
    }
    workers_.for_each_chunk(positions_.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            enter_in_layer(k, positions_[k], placed_radii_[k]);
        }
    });
}

std::uint32_t ParallelRun::cell_number(std::int64_t x, std::int64_t y, std::int64_t z) const {
    return static_cast<std::uint32_t>((x * count_[1] + y) * count_[2] + z);
}

void ParallelRun::cell_coordinates(std::uint32_t cell, std::int64_t c[3]) const {
    // Two 32-bit divisions: every test and voxel starts here.
    const auto nz = static_cast<std::uint32_t>(count_[2]);
    const auto ny = static_cast<std::uint32_t>(count_[1]);
    const std::uint32_t row = cell / nz;
    c[2] = static_cast<std::int64_t>(cell - row * nz);
    c[1] = static_cast<std::int64_t>(row % ny);
    c[0] = static_cast<std::int64_t>(row / ny);
}

std::uint32_t ParallelRun::cell_of(const Vector3d& p) const {
    std::int64_t c[3];
    return cell_of(p, c);
}

std::uint32_t ParallelRun::cell_of(const Vector3d& p, std::int64_t c[3]) const {
    const double x[3] = {p.x - origin_[0], p.y - origin_[1], p.z - origin_[2]};
    for (int a = 0; a < 3; ++a) {
        if (pinned_[a]) {
            c[a] = 0;
            continue;
        }
        // Clamped before the conversion: a closed box's cells may be far narrower than its coordinates.
        const double i = std::clamp(x[a] / side_[a], 0.0, static_cast<double>(count_[a] - 1));
        c[a] = static_cast<std::int64_t>(i);
    }
    return cell_number(c[0], c[1], c[2]);
}

double ParallelRun::wrapped(double d, int axis) const {
    const double half = wrap_half_[axis];
    if (d > half) {
        return d - length_[axis];
    }
    if (d < -half) {
        return d + length_[axis];
    }
    return d;
}

int ParallelRun::neighbours(std::int64_t c, int axis, std::int64_t out[]) const {
    const std::int64_t n = count_[axis];
    const std::int64_t reach = reach_[axis];
    if (2 * reach + 1 >= n) {
        for (std::int64_t i = 0; i < n; ++i) {
            out[i] = i;
        }
        return static_cast<int>(n);
    }
    int k = 0;
    for (std::int64_t d = -reach; d <= reach; ++d) {
        out[k++] = ((c + d) % n + n) % n;
    }
    return k;
}

// Calls visit(v) with the grid entry of every cell near `cell` (each once)
// until it returns true.
template <typename Visit>
bool ParallelRun::any_nearby(std::uint32_t cell, const Visit& visit) const {
    std::int64_t c[3];
    cell_coordinates(cell, c);
    // reach is at most 4 (cells are at least diameter / 4 wide): 2 * 4 + 1.
    std::int64_t around[3][16];
    int k[3];
    for (int a = 0; a < 3; ++a) {
        k[a] = neighbours(c[a], a, around[a]);
    }
    for (int i = 0; i < k[0]; ++i) {
        for (int j = 0; j < k[1]; ++j) {
            const std::int64_t row = (around[0][i] * count_[1] + around[1][j]) * count_[2];
            for (int l = 0; l < k[2]; ++l) {
                if (visit(grid_[static_cast<std::size_t>(row + around[2][l])].load(std::memory_order_relaxed))) {
                    return true;
                }
            }
        }
    }
    return false;
}

template <typename Visit>
bool ParallelRun::any_near_point(const Vector3d& p, std::uint32_t cell, const Visit& visit) const {
    std::int64_t c[3];
    cell_coordinates(cell, c);
    return any_near_point(p, c, visit);
}

template <typename Visit>
bool ParallelRun::any_near_point(const Vector3d& p, const std::int64_t c[3], const Visit& visit) const {
    const double x[3] = {p.x, p.y, p.z};
    const double diameter = 2.0 * radius_;
    // Per axis: the own cell, then outwards to the cells a diameter away, with
    // the square of the gap between p and each (less a margin for the
    // rounding of cell_of): cells whose gaps add up to a diameter or more hold
    // nothing within a diameter of p.
    std::int64_t around[3][16];
    double gap[3][16];
    int k[3];
    int inner[3];  // per axis, the cells at most one from p's: listed first
    for (int a = 0; a < 3; ++a) {
        const std::int64_t n = count_[a];
        const std::int64_t low = floor_to_integer((x[a] - diameter) / side_[a]);
        const std::int64_t high = floor_to_integer((x[a] + diameter) / side_[a]);
        const double margin = 1e-7 * side_[a];
        const auto squared_gap = [&](double g) { return g > margin ? (g - margin) * (g - margin) : 0.0; };
        k[a] = 0;
        if (high - low + 1 >= n) {
            gap[a][k[a]] = 0.0;
            around[a][k[a]++] = c[a];
            for (std::int64_t i = 0; i < n; ++i) {
                if (i != c[a]) {
                    gap[a][k[a]] = 0.0;  // the box is a few cells wide: images may be nearer
                    around[a][k[a]++] = i;
                }
            }
            inner[a] = k[a];
            continue;
        }
        gap[a][k[a]] = 0.0;
        around[a][k[a]++] = c[a];
        for (std::int64_t d = 1; d <= high - low; ++d) {
            if (c[a] - d >= low) {
                gap[a][k[a]] = squared_gap(x[a] - static_cast<double>(c[a] - d + 1) * side_[a]);
                around[a][k[a]++] = c[a] - d < 0 ? c[a] - d + n : c[a] - d;  // d < n - 1: one wrap at most
            }
            if (c[a] + d <= high) {
                gap[a][k[a]] = squared_gap(static_cast<double>(c[a] + d) * side_[a] - x[a]);
                around[a][k[a]++] = c[a] + d >= n ? c[a] + d - n : c[a] + d;
            }
            if (d == 1) {
                inner[a] = k[a];
            }
        }
        if (high - low < 1) {
            inner[a] = k[a];
        }
    }
    const double limit = diameter_squared_;
    // Visits the cells of the first `extent` entries per axis; `past_inner`
    // leaves out those the inner pass has visited.
    const auto walk = [&](const int extent[3], bool past_inner) {
        for (int i = 0; i < extent[0]; ++i) {
            if (!(gap[0][i] < limit)) {
                continue;
            }
            for (int j = 0; j < extent[1]; ++j) {
                const double plane = gap[0][i] + gap[1][j];
                if (!(plane < limit)) {
                    continue;
                }
                const std::int64_t row = (around[0][i] * count_[1] + around[1][j]) * count_[2];
                for (int l = past_inner && i < inner[0] && j < inner[1] ? inner[2] : 0; l < extent[2]; ++l) {
                    if (plane + gap[2][l] < limit &&
                        visit(grid_[static_cast<std::size_t>(row + around[2][l])].load(std::memory_order_relaxed))) {
                        return true;
                    }
                }
            }
        }
        return false;
    };
    // The cells next to p's first: most overlapping spheres lie there, and
    // their centres are the ones fetched ahead. Then the rest, each once.
    return walk(inner, false) || walk(k, true);
}

template <typename Visit>
bool ParallelRun::any_within(const Vector3d& p, std::uint32_t cell, double distance, const Visit& visit) const {
    std::int64_t c[3];
    cell_coordinates(cell, c);
    return any_within(p, c, distance, visit);
}

template <typename Visit>
bool ParallelRun::any_within(const std::atomic<std::int32_t>* cells, const std::int64_t count[3], const double side[3],
                             const Vector3d& p, const std::int64_t c[3], double distance, const Visit& visit) const {
    const double x[3] = {p.x - origin_[0], p.y - origin_[1], p.z - origin_[2]};
    // Per axis the cells [low, high] (unwrapped), all of them once where a
    // periodic range would wrap onto itself.
    std::int64_t low[3];
    std::int64_t high[3];
    bool whole[3];
    for (int a = 0; a < 3; ++a) {
        const auto n = static_cast<double>(count[a]);
        whole[a] = pinned_[a];
        low[a] = 0;
        high[a] = count[a] - 1;
        if (pinned_[a]) {
            continue;
        }
        double from = std::floor((x[a] - distance) / side[a]);
        double to = std::floor((x[a] + distance) / side[a]);
        if (periodic_ && !(to - from + 1.0 < n)) {
            whole[a] = true;
            continue;
        }
        if (!periodic_) {
            from = std::clamp(from, 0.0, n - 1.0);
            to = std::clamp(to, 0.0, n - 1.0);
        }
        low[a] = std::min(static_cast<std::int64_t>(from), c[a]);
        high[a] = std::max(static_cast<std::int64_t>(to), c[a]);
    }
    // The square of the gap between p and the cells d along an axis, less a
    // margin for the rounding of cell_of: cells whose gaps add up to
    // `distance` or more hold nothing closer.
    const auto squared_gap = [&](int a, std::int64_t d) {
        if (whole[a] || d == c[a]) {
            return 0.0;
        }
        const double g =
            d < c[a] ? x[a] - static_cast<double>(d + 1) * side[a] : static_cast<double>(d) * side[a] - x[a];
        const double margin = 1e-7 * side[a];
        return g > margin ? (g - margin) * (g - margin) : 0.0;
    };
    const auto wrap = [&](int a, std::int64_t d) {
        const std::int64_t n = count[a];
        return d < 0 ? d + n : d >= n ? d - n : d;
    };
    const double limit = distance * distance;
    for (std::int64_t i = low[0]; i <= high[0]; ++i) {
        const double line = squared_gap(0, i);
        if (!(line < limit)) {
            continue;
        }
        for (std::int64_t j = low[1]; j <= high[1]; ++j) {
            const double plane = line + squared_gap(1, j);
            if (!(plane < limit)) {
                continue;
            }
            const std::int64_t row = (wrap(0, i) * count[1] + wrap(1, j)) * count[2];
            for (std::int64_t l = low[2]; l <= high[2]; ++l) {
                if (plane + squared_gap(2, l) < limit &&
                    visit(cells[static_cast<std::size_t>(row + wrap(2, l))].load(std::memory_order_relaxed))) {
                    return true;
                }
            }
        }
    }
    return false;
}

inline double ParallelRun::squared_distance_to(const Vector3d& p, std::int32_t entry) const {
    const Vector3d& q = positions_[static_cast<std::size_t>(entry)];
    const double dx = wrapped(p.x - q.x, 0);
    const double dy = wrapped(p.y - q.y, 1);
    const double dz = wrapped(p.z - q.z, 2);
    return (dx * dx + dy * dy) + dz * dz;
}

bool ParallelRun::overlaps_placed(const Vector3d& p, const std::int64_t c[3]) const {
    const auto touches = [&](std::int32_t entry) {
        if (entry < 0) {
            return false;
        }
        return squared_distance_to(p, entry) < diameter_squared_;
    };
    return simple_search() ? any_near_point(p, c, touches) : any_within(p, c, 2.0 * radius_, touches);
}

PACKFOLD_FETCHES_AHEAD void ParallelRun::prefetch_nearby(const std::int64_t c[3]) const {
    if (!prefetching_) {
        return;
    }
    const std::int64_t first_z = neighbour_coordinate(c[2] - reach_[2], 2);
    const std::int64_t last_z = neighbour_coordinate(c[2] + reach_[2], 2);
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const std::int64_t x = neighbour_coordinate(c[0] + dx, 0);
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            const std::int64_t row = (x * count_[1] + neighbour_coordinate(c[1] + dy, 1)) * count_[2];
            prefetch_line(&grid_[static_cast<std::size_t>(row + first_z)]);
            prefetch_line(&grid_[static_cast<std::size_t>(row + last_z)]);
        }
    }
}

PACKFOLD_FETCHES_AHEAD void ParallelRun::prefetch_next_spheres(const std::int64_t c[3]) const {
    if (!prefetching_) {
        return;
    }
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const std::int64_t x = neighbour_coordinate(c[0] + dx, 0);
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            const std::int64_t row = (x * count_[1] + neighbour_coordinate(c[1] + dy, 1)) * count_[2];
            for (std::int64_t dz = -1; dz <= 1; ++dz) {
                const std::int32_t entry =
                    grid_[static_cast<std::size_t>(row + neighbour_coordinate(c[2] + dz, 2))].load(
                        std::memory_order_relaxed);
                if (entry >= 0) {
                    prefetch_record(&positions_[static_cast<std::size_t>(entry)]);
                }
            }
        }
    }
}

PACKFOLD_FETCHES_AHEAD void ParallelRun::prefetch_survivor(std::uint32_t s) const {
    if (prefetching_) {
        prefetch_record(&candidates_[s]);
    }
}

PACKFOLD_FETCHES_AHEAD void ParallelRun::prefetch_decision(std::uint32_t s) const {
    if (!prefetching_) {
        return;
    }
    std::int64_t c[3];
    cell_coordinates(candidates_[s].cell, c);
    prefetch_nearby(c);
}

PACKFOLD_FETCHES_AHEAD void ParallelRun::prefetch_linked(std::uint32_t s) const {
    if (!prefetching_) {
        return;
    }
    std::int64_t c[3];
    cell_coordinates(candidates_[s].cell, c);
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const std::int64_t x = neighbour_coordinate(c[0] + dx, 0);
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            const std::int64_t row = (x * count_[1] + neighbour_coordinate(c[1] + dy, 1)) * count_[2];
            for (std::int64_t dz = -1; dz <= 1; ++dz) {
                const std::int32_t entry =
                    grid_[static_cast<std::size_t>(row + neighbour_coordinate(c[2] + dz, 2))].load(
                        std::memory_order_relaxed);
                if (entry <= -2) {
                    prefetch_line(&candidates_[static_cast<std::size_t>(-2 - entry)]);
                }
            }
        }
    }
}

PACKFOLD_FETCHES_AHEAD void ParallelRun::prefetch_survivor_cell(std::size_t j) const {
    if (prefetching_ && j < candidates_.size() && overlapping_[j] == 0) {
        prefetch_line(&grid_[candidates_[j].cell]);
    }
}

bool ParallelRun::overlaps_placed_unequal(const Vector3d& p, const std::int64_t c[3], double radius) const {
    const auto touches = [&](std::int32_t entry) {
        if (entry < 0) {
            return false;
        }
        const double contact = radius + radius_of(entry);
        return squared_distance_to(p, entry) < contact * contact;
    };
    // Most candidates that fail overlap a near sphere: the cells within half
    // the reach (an eighth of them) first.
    const double reach = radius + grid_largest_;
    if (any_within(p, c, 0.5 * reach, touches)) {
        return true;
    }
    for (const Layer& layer : layers_) {
        std::int64_t in_layer[3];
        layer_cell(layer, p, in_layer);
        if (any_within(layer.cells.get(), layer.count, layer.side, p, in_layer, radius + layer.largest, touches)) {
            return true;
        }
    }
    return any_within(p, c, reach, touches);
}

void ParallelRun::gather_nearby(std::uint32_t cell, std::vector<std::int32_t>& out) const {
    out.clear();
    const auto keep = [&](std::int32_t entry) {
        if (entry >= 0) {
            out.push_back(entry);
        }
        return false;
    };
    if (simple_search()) {
        any_nearby(cell, keep);
        return;
    }
    // The spheres within a diameter of some point of the cell: within a
    // diameter and half the cell's diagonal of its middle.
    double half_diagonal = 0.0;
    const Vector3d middle = cell_middle(cell, half_diagonal);
    any_within(middle, cell, (radius_ + radius_max_) + half_diagonal, keep);
}

Vector3d ParallelRun::cell_middle(std::uint32_t cell, double& half_diagonal) const {
    std::int64_t c[3];
    cell_coordinates(cell, c);
    double middle[3];
    double diagonal = 0.0;
    for (int a = 0; a < 3; ++a) {
        middle[a] = origin_[a] + (static_cast<double>(c[a]) + 0.5) * side_[a];
        diagonal += side_[a] * side_[a];
    }
    half_diagonal = std::sqrt(diagonal) * (0.5 + 1e-7);
    return Vector3d{middle[0], middle[1], middle[2]};
}

void ParallelRun::gather_bounding(std::uint32_t cell, std::vector<std::int32_t>& out) const {
    out.clear();
    double half_diagonal = 0.0;
    const Vector3d p = cell_middle(cell, half_diagonal);
    any_within(p, cell, (radius_max_ + radius_max_) + half_diagonal, [&](std::int32_t entry) {
        if (entry >= 0) {
            const double reach = (radius_max_ + radius_of(entry)) + half_diagonal;
            if (squared_distance_to(p, entry) < reach * reach * (1.0 + 1e-9)) {
                out.push_back(entry);
            }
        }
        return false;
    });
}

ParallelRun::VoxelBox ParallelRun::voxel_box(const Voxel& voxel, int level) const {
    std::int64_t c[3];
    cell_coordinates(voxel.cell, c);
    const double scale = std::ldexp(1.0, -level);
    VoxelBox box;
    for (int a = 0; a < 3; ++a) {
        const double h = side_[a] * scale;
        box.middle[a] =
            origin_[a] + static_cast<double>(c[a]) * side_[a] + (static_cast<double>(voxel.sub[a]) + 0.5) * h;
        box.half[a] = 0.5 * h;
    }
    return box;
}

inline double ParallelRun::farthest_corner_squared(const VoxelBox& box, std::int32_t entry) const {
    const Vector3d& q = positions_[static_cast<std::size_t>(entry)];
    const double dx = std::fabs(wrapped(q.x - box.middle[0], 0)) + box.half[0];
    const double dy = std::fabs(wrapped(q.y - box.middle[1], 1)) + box.half[1];
    const double dz = std::fabs(wrapped(q.z - box.middle[2], 2)) + box.half[2];
    return (dx * dx + dy * dy) + dz * dz;
}

// Whether one placed sphere's exclusion zone holds the whole voxel, so that
// no centre can go there any more; `nearby` holds the spheres near its cell.
bool ParallelRun::voxel_covered(const Voxel& voxel, int level, const std::vector<std::int32_t>& nearby) const {
    const VoxelBox box = voxel_box(voxel, level);
    if (unequal_) {
        for (std::int32_t entry : nearby) {
            const double zone = radius_of(entry) + radius_;  // for centres of radius_
            if (farthest_corner_squared(box, entry) < zone * zone) {
                return true;
            }
        }
        return false;
    }
    for (std::int32_t entry : nearby) {
        if (farthest_corner_squared(box, entry) < diameter_squared_) {
            return true;
        }
    }
    return false;
}

bool ParallelRun::covered_or_reaching(const Voxel& parent, int level, const std::vector<std::int32_t>& nearby,
                                      std::vector<std::int32_t>& out) const {
    out.clear();
    const VoxelBox box = voxel_box(parent, level);
    const double* middle = box.middle;
    const double* half = box.half;
    // Every half has the parent's middle for a corner: a sphere that covers
    // one lies within a diameter (its zone, with unequal radii) of it.
    const double limit = diameter_squared_ * (1.0 + 1e-9);
    // Kept without branches: whether a sphere reaches is a toss-up.
    out.resize(nearby.size());
    std::size_t kept = 0;
    for (std::int32_t entry : nearby) {
        const Vector3d& q = positions_[static_cast<std::size_t>(entry)];
        const double dx = wrapped(q.x - middle[0], 0);
        const double dy = wrapped(q.y - middle[1], 1);
        const double dz = wrapped(q.z - middle[2], 2);
        const double cx = std::fabs(dx) + half[0];
        const double cy = std::fabs(dy) + half[1];
        const double cz = std::fabs(dz) + half[2];
        // Zones r_i + radius_ (for centres of radius_) with unequal radii; a diameter otherwise.
        const double zone = unequal_ ? radius_of(entry) + radius_ : 0.0;
        if ((cx * cx + cy * cy) + cz * cz < (unequal_ ? zone * zone : diameter_squared_)) {
            out.resize(kept);
            return true;
        }
        out[kept] = entry;
        kept += (dx * dx + dy * dy) + dz * dz < (unequal_ ? zone * zone * (1.0 + 1e-9) : limit) ? 1 : 0;
    }
    out.resize(kept);
    return false;
}

unsigned ParallelRun::uncovered_halves(const Voxel& parent, int level,
                                       const std::vector<std::int32_t>& reaching) const {
    std::int64_t c[3];
    cell_coordinates(parent.cell, c);
    // The halves' middles and half-sides, as voxel_covered computes them for each.
    const double scale = std::ldexp(1.0, -(level + 1));
    double middle[3][2];
    double half[3];
    for (int a = 0; a < 3; ++a) {
        const double h = side_[a] * scale;
        for (std::uint32_t upper = 0; upper < 2; ++upper) {
            middle[a][upper] = origin_[a] + static_cast<double>(c[a]) * side_[a] +
                               (static_cast<double>(2 * parent.sub[a] + upper) + 0.5) * h;
        }
        half[a] = 0.5 * h;
    }
    unsigned covered = 0;
    for (std::int32_t entry : reaching) {
        const Vector3d& q = positions_[static_cast<std::size_t>(entry)];
        const double x[3] = {q.x, q.y, q.z};
        double term[3][2];
        for (int a = 0; a < 3; ++a) {
            for (int upper = 0; upper < 2; ++upper) {
                const double d = std::fabs(wrapped(x[a] - middle[a][upper], a)) + half[a];
                term[a][upper] = d * d;
            }
        }
        const double zone = unequal_ ? radius_of(entry) + radius_ : 0.0;  // for centres of radius_
        const double limit = unequal_ ? zone * zone : diameter_squared_;
        for (unsigned octant = 0; octant < 8; ++octant) {
            if ((term[0][octant & 1U] + term[1][(octant >> 1) & 1U]) + term[2][(octant >> 2) & 1U] < limit) {
                covered |= 1U << octant;
            }
        }
        if (covered == 0xFFU) {
            break;
        }
    }
    return ~covered & 0xFFU;
}

double ParallelRun::fit_bound(const Voxel& voxel, int level, const std::vector<std::int32_t>& nearby) const {
    const VoxelBox box = voxel_box(voxel, level);
    double fit = radius_max_;
    if (!periodic_) {
        for (int a = 0; a < 3; ++a) {
            // A sphere at x fits between the walls up to min(x, L - x).
            const double low = box.middle[a] - box.half[a];
            const double high = box.middle[a] + box.half[a];
            const double centre = 0.5 * length_[a];
            fit = std::min(fit, high < centre ? high : low > centre ? length_[a] - low : centre);
        }
    }
    // A centre in the voxel lies at most as far from q as the voxel's farthest corner.
    for (std::int32_t entry : nearby) {
        fit = std::min(fit, std::sqrt(farthest_corner_squared(box, entry)) - radius_of(entry));
    }
    return fit;
}

double ParallelRun::widened_fit(double fit) const {
    fit = std::max(fit, radius_);
    return std::min(radius_max_, fit + (1e-9 * fit + 1e-12 * longest_edge_));
}

int ParallelRun::size_class(double fit) const {
    const double p = radii_.probability_up_to(fit);
    if (!(p > 0.0)) {
        return least_size_class;
    }
    return std::min(least_size_class, -std::ilogb(p));
}

double ParallelRun::voxel_share(const FrontierPiece& piece) const {
    const double p = radii_.probability_up_to(piece.fit);
    if (!(p > 0.0)) {
        return 0.0;
    }
    double share = p;
    for (int a = 0; a < 3; ++a) {
        if (pinned_[a]) {
            continue;  // every attempt lands on the axis's one centre
        }
        const double range = periodic_ ? extent_[a] : length_[a] - 2.0 * piece.fit;
        if (!(range > 0.0)) {
            return std::numeric_limits<double>::infinity();
        }
        share *= std::ldexp(side_[a], -piece.level) / range;
    }
    return share;
}

bool ParallelRun::settle_shares() {
    const std::size_t pieces = frontier_.pieces();
    voxel_shares_.resize(pieces);
    cumulative_shares_.resize(pieces);
    double total = 0.0;
    for (std::size_t k = 0; k < pieces; ++k) {
        const FrontierPiece& piece = frontier_.piece(k);
        voxel_shares_[k] = voxel_share(piece);
        if (voxel_shares_[k] > 0.0) {
            total += static_cast<double>(piece.size()) * voxel_shares_[k];
            last_shared_piece_ = k;
        }
        cumulative_shares_[k] = total;
    }
    share_ = total;
    return total > 0.0;
}

void ParallelRun::credit_draws(std::size_t draws, bool plain) {
    // A plain draw is one attempt; a voxel draw stands for 1 / share_ of the attempts that land in the frontier.
    const double scale = plain ? static_cast<double>(draws) : static_cast<double>(draws) / share_;
    for (std::size_t k = 0; k < frontier_.pieces(); ++k) {
        if (voxel_shares_[k] > 0.0) {
            frontier_.piece(k).drawn += scale * voxel_shares_[k];
        }
    }
}

bool ParallelRun::admitted(const double x[3], double radius, double u, double fit) const {
    double acceptance = 1.0;
    for (int a = 0; a < 3; ++a) {
        if (!(x[a] - radius >= 0.0 && x[a] + radius <= length_[a])) {
            return false;  // outside this radius's centre range
        }
        acceptance *= (length_[a] - 2.0 * fit) / (length_[a] - 2.0 * radius);
    }
    return u < acceptance;
}

void ParallelRun::tick() {
    if (observer_ == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_tick_).count() < observer_interval_seconds) {
        return;
    }
    last_tick_ = now;
    const AttemptCount counted = attempts_;
    // The frontier's share of the box is the open share once the voxels have started; before, there is none.
    double open_share = share_ < 1.0 ? share_ : std::numeric_limits<double>::quiet_NaN();
    if (unequal_ && frontier_started_) {
        open_share = std::min(share_, 1.0);  // a bound past 1 while the voxels are coarse
    }
    observer_->on_tick(
        positions_.size(),
        counted > statistics_count_ceiling ? statistics_count_ceiling : static_cast<std::uint64_t>(counted),
        open_share);
    // The interval runs from the callback's return: a slow callback still leaves the run its time.
    last_tick_ = std::chrono::steady_clock::now();
}

// Leaves a helper's chunk once another chunk has failed: the job's failure is already kept.
struct WorkAbandoned {};

void ParallelRun::poll() {
    if (std::this_thread::get_id() == caller_) {
        if ((++polls_ & 15U) == 0) {
            tick();
        }
    } else if (workers_.failing()) {
        throw WorkAbandoned{};
    }
}

std::size_t ParallelRun::draw_batch(std::size_t count, bool plain) {
    const std::uint64_t batch_key = mix64(mix64(options_.seed) ^ mix64(golden * ++batch_number_));
    candidates_.resize(count);
    overlapping_.resize(count);
    if (states_size_ < count) {
        states_.reset(new std::atomic<std::uint8_t>[count]);
        states_size_ = count;
    }
    const double log_miss = plain || !(share_ < 1.0) ? 0.0 : std::log1p(-share_);
    // A voxel's edge over its cell's, per level.
    std::array<double, deepest_level + 1> scales{};
    for (int level = 0; level <= deepest_level; ++level) {
        scales[static_cast<std::size_t>(level)] = std::ldexp(1.0, -level);
    }
    const std::size_t voxels = frontier_.size();
    // Lemire's multiply-shift: uniform over the voxels to 2^-64.
    __extension__ typedef unsigned __int128 Wide;
    const auto pick_of = [&](const CandidateStream& stream) {
        return static_cast<std::size_t>((Wide{stream.word(3)} * Wide{voxels}) >> 64);
    };
    // Unequal radii: a piece in proportion to its voxels' shares, then a voxel of it, uniform.
    const auto place_of = [&](const CandidateStream& stream) {
        if (!unequal_) {
            return frontier_.locate(pick_of(stream));
        }
        const double target = stream.unit(3) * share_;
        auto k =
            static_cast<std::size_t>(std::upper_bound(cumulative_shares_.begin(), cumulative_shares_.end(), target) -
                                     cumulative_shares_.begin());
        if (k >= cumulative_shares_.size()) {
            k = last_shared_piece_;  // the product rounded up to the sum
        }
        const std::size_t size = frontier_.piece(k).size();
        return Frontier::Place{k,
                               static_cast<std::size_t>((Wide{stream.word(voxel_in_piece_word)} * Wide{size}) >> 64)};
    };
    // Plain draws take the radius first, as a plain attempt does: a closed box's centres depend on it.
    const auto plain_radius = [&](const CandidateStream& stream) {
        return unequal_ ? radii_.from_unit(stream.unit(radius_word)) : radius_;
    };
    const auto plain_point = [&](const CandidateStream& stream, double x[3]) {
        for (int a = 0; a < 3; ++a) {
            if (!periodic_) {
                x[a] = plain_coordinate(stream.unit(static_cast<std::uint64_t>(a)), a, plain_radius(stream));
                continue;
            }
            x[a] = length_[a] * stream.unit(static_cast<std::uint64_t>(a));
            if (!(x[a] < length_[a])) {
                x[a] = 0.0;  // rounded up to the edge: the periodic image
            }
        }
    };
    // The candidates are tested in the order of their places (the frontier
    // and the grid are in grid order), so that neighbouring tests read
    // neighbouring memory; each test depends on its candidate alone.
    const std::size_t range = plain ? cells_ : voxels;
    const std::size_t buckets = (count + candidates_per_bucket - 1) / candidates_per_bucket;
    const std::size_t width = (range + buckets - 1) / buckets;
    // Sorted in two steps, each chunk counting into its own row (no counter
    // shared between threads): by group of buckets, then within each group.
    const std::size_t groups = (buckets + buckets_per_group - 1) / buckets_per_group;
    const std::size_t chunks = (count + chunk_items - 1) / chunk_items;
    group_counts_.resize(chunks * groups);
    keys_.resize(count);
    if (unequal_) {
        candidate_radii_.resize(count);
    }
    workers_.for_each_chunk(count, [&](std::size_t begin, std::size_t end) {
        std::uint32_t* counts = group_counts_.data() + begin / chunk_items * groups;
        std::fill(counts, counts + groups, 0U);
        for (std::size_t j = begin; j < end; ++j) {
            const CandidateStream stream(batch_key, j);
            std::size_t place;
            if (plain) {
                double x[3];
                plain_point(stream, x);
                place = cell_of(Vector3d{x[0], x[1], x[2]});
            } else if (!unequal_) {
                place = pick_of(stream);
            } else {
                const Frontier::Place at = place_of(stream);
                place = frontier_.start(at.piece) + at.index;
            }
            keys_[j] = static_cast<std::uint32_t>(place / width);
            ++counts[keys_[j] / buckets_per_group];
        }
    });
    // Each chunk's row becomes where its candidates of each group go: the
    // groups in turn, each group's candidates chunk by chunk.
    group_starts_.resize(groups + 1);
    std::uint32_t filled = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        group_starts_[g] = filled;
        for (std::size_t k = 0; k < chunks; ++k) {
            const std::uint32_t held = group_counts_[k * groups + g];
            group_counts_[k * groups + g] = filled;
            filled += held;
        }
    }
    group_starts_[groups] = filled;
    grouped_.resize(count);
    workers_.for_each_chunk(count, [&](std::size_t begin, std::size_t end) {
        std::uint32_t* next = group_counts_.data() + begin / chunk_items * groups;
        for (std::size_t j = begin; j < end; ++j) {
            grouped_[next[keys_[j] / buckets_per_group]++] = static_cast<std::uint32_t>(j);
        }
    });
    order_.resize(count);
    workers_.for_each_chunk(
        groups,
        [&](std::size_t first, std::size_t last) {
            std::vector<std::uint32_t> starts(buckets_per_group + 1);
            for (std::size_t g = first; g < last; ++g) {
                std::fill(starts.begin(), starts.end(), 0U);
                const std::uint32_t from = group_starts_[g];
                const std::uint32_t to = group_starts_[g + 1];
                for (std::uint32_t i = from; i < to; ++i) {
                    ++starts[keys_[grouped_[i]] % buckets_per_group + 1];
                }
                starts[0] = from;
                for (std::size_t b = 0; b < buckets_per_group; ++b) {
                    starts[b + 1] += starts[b];
                }
                for (std::uint32_t i = from; i < to; ++i) {
                    const std::uint32_t j = grouped_[i];
                    order_[starts[keys_[j] % buckets_per_group]++] = j;
                }
            }
        },
        groups_per_chunk);
    workers_.for_each_fine_chunk(count, [&](std::size_t begin, std::size_t end) {
        // The voxels' places first, their bytes asked for at once; then the
        // candidates; then their tests, each asking for the grid rows of a
        // test a few candidates ahead.
        std::vector<Frontier::Place> places;
        // The candidates' centres and cells' coordinates in the order of their tests.
        std::vector<Vector3d> centres(end - begin);
        std::vector<std::array<std::int64_t, 3>> where(end - begin);
        if (!plain) {
            places.resize(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
                places[i - begin] = place_of(CandidateStream(batch_key, order_[i]));
                frontier_.prefetch(places[i - begin]);
            }
        }
        for (std::size_t i = begin; i < std::min(end, begin + writes_ahead); ++i) {
            prefetch_for_writing(&candidates_[order_[i]], sizeof(Candidate));
        }
        for (std::size_t i = begin; i < end; ++i) {
            poll();
            if (i + writes_ahead < end) {
                prefetch_for_writing(&candidates_[order_[i + writes_ahead]], sizeof(Candidate));
            }
            const std::size_t j = order_[i];
            const CandidateStream stream(batch_key, j);
            Candidate& candidate = candidates_[j];
            double x[3];
            double radius = radius_;
            bool admit = true;
            if (plain) {
                plain_point(stream, x);
                candidate.skipped = 0.0;
                radius = plain_radius(stream);
            } else {
                const FrontierPiece& piece = frontier_.piece(places[i - begin].piece);
                const Voxel voxel = frontier_.voxel(piece, places[i - begin].index);
                const double scale = scales[static_cast<std::size_t>(piece.level)];
                std::int64_t c[3];
                cell_coordinates(voxel.cell, c);
                for (int a = 0; a < 3; ++a) {
                    x[a] = static_cast<double>(c[a]) * side_[a] +
                           (static_cast<double>(voxel.sub[a]) + stream.unit(static_cast<std::uint64_t>(a))) *
                               (side_[a] * scale);
                    if (!periodic_) {
                        x[a] = keep_in_range(origin_[a] + x[a], a, radius_);
                        continue;
                    }
                    if (!(x[a] < length_[a])) {
                        x[a] = 0.0;  // rounded up to the edge: the periodic image
                    }
                }
                candidate.skipped = log_miss == 0.0 ? 0.0 : std::floor(std::log(1.0 - stream.unit(4)) / log_miss);
                if (unequal_) {
                    // Radii that fit nowhere in the piece are left out of its draws and of its share.
                    radius = radii_.up_to_from_unit(piece.fit, stream.unit(radius_word));
                    admit = periodic_ || admitted(x, radius, stream.unit(thinning_word), piece.fit);
                }
            }
            candidate.centre = Vector3d{x[0], x[1], x[2]};
            candidate.cell = cell_of(candidate.centre, where[i - begin].data());
            centres[i - begin] = candidate.centre;
            if (unequal_) {
                candidate_radii_[j] = radius;
                settle_test(j, !admit || overlaps_placed_unequal(candidate.centre, where[i - begin].data(), radius));
            }
        }
        if (unequal_) {
            return;  // tested as drawn: their searches reach past the rows fetched ahead
        }
        for (std::size_t i = begin; i < std::min(end, begin + tests_ahead); ++i) {
            prefetch_nearby(where[i - begin].data());
        }
        for (std::size_t i = begin; i < std::min(end, begin + centres_ahead); ++i) {
            prefetch_next_spheres(where[i - begin].data());
        }
        for (std::size_t i = begin; i < end; ++i) {
            if (i + tests_ahead < end) {
                prefetch_nearby(where[i + tests_ahead - begin].data());
            }
            if (i + centres_ahead < end) {
                prefetch_next_spheres(where[i + centres_ahead - begin].data());
            }
            settle_test(order_[i], overlaps_placed(centres[i - begin], where[i - begin].data()));
        }
    });
    decide_survivors(count);
    const std::size_t before = positions_.size();
    account(count);
    return positions_.size() - before;
}

void ParallelRun::settle_test(std::size_t j, bool overlapping) {
    overlapping_[j] = overlapping ? 1 : 0;
    if (overlapping) {
        states_[j].store(rejected, std::memory_order_relaxed);
        return;
    }
    // Linked now, while its cell is at hand: the tests read placed spheres alone.
    states_[j].store(undecided, std::memory_order_relaxed);
    Candidate& candidate = candidates_[j];
    std::atomic<std::int32_t>& head = grid_[candidate.cell];
    std::int32_t old = head.load(std::memory_order_relaxed);
    do {
        candidate.next = old;
    } while (!head.compare_exchange_weak(old, -2 - static_cast<std::int32_t>(j), std::memory_order_relaxed));
}

// Decides the batch's survivors: one is placed once every overlapping
// survivor of lower index is rejected, and rejected once one of them is
// placed. A thread that meets an overlapping survivor of lower index still
// undecided decides that one first (the chain only goes down in index, so it
// ends), so the batch is decided in one pass whatever the threads meet; two
// threads deciding the same survivor reach the same decision. The survivors
// are taken in the order of their places, as they were tested, so that
// neighbouring decisions read neighbouring memory (in index order they lie
// anywhere in a large box); the decisions do not depend on the order. The
// chunks' counts are tallied once all are decided.
void ParallelRun::decide_survivors(std::size_t count) {
    workers_.for_each_fine_chunk(count, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> deciding;  // the survivors being decided, each waiting on the next
        std::vector<std::uint32_t> survivors;
        for (std::size_t i = begin; i < end; ++i) {
            if (overlapping_[order_[i]] == 0) {
                survivors.push_back(order_[i]);
            }
        }
        for (std::size_t k = 0; k < std::min(survivors.size(), records_ahead); ++k) {
            prefetch_survivor(survivors[k]);
        }
        for (std::size_t k = 0; k < std::min(survivors.size(), decisions_ahead); ++k) {
            prefetch_decision(survivors[k]);
        }
        for (std::size_t k = 0; k < std::min(survivors.size(), links_ahead); ++k) {
            prefetch_linked(survivors[k]);
        }
        for (std::size_t k = 0; k < survivors.size(); ++k) {
            if (k + records_ahead < survivors.size()) {
                prefetch_survivor(survivors[k + records_ahead]);
            }
            if (k + decisions_ahead < survivors.size()) {
                prefetch_decision(survivors[k + decisions_ahead]);
            }
            if (k + links_ahead < survivors.size()) {
                prefetch_linked(survivors[k + links_ahead]);
            }
            const std::uint32_t j = survivors[k];
            if (states_[j].load(std::memory_order_relaxed) == undecided) {
                deciding.push_back(j);
                decide(deciding);
            }
        }
    });
    tallies_.assign((count + fine_chunk_items - 1) / fine_chunk_items, ChunkTally{});
    workers_.for_each_fine_chunk(
        count, [&](std::size_t begin, std::size_t end) { tallies_[begin / fine_chunk_items] = tally(begin, end); });
}

// Decides the last survivor of `deciding`, and first the undecided ones it meets.
void ParallelRun::decide(std::vector<std::uint32_t>& deciding) {
    while (!deciding.empty()) {
        poll();
        const std::uint32_t s = deciding.back();
        if (states_[s].load(std::memory_order_relaxed) != undecided) {
            deciding.pop_back();  // decided meanwhile by another thread
            continue;
        }
        const Candidate& candidate = candidates_[s];
        const double radius = unequal_ ? candidate_radii_[s] : radius_;
        const double reach = radius + radius_max_;
        std::uint32_t waiting_on = s;  // the lowest undecided one that overlaps it; s while none
        const bool beaten = near_point(candidate.centre, candidate.cell, reach, [&](std::int32_t entry) {
            for (std::int32_t t = entry; t <= -2;) {
                const auto other = static_cast<std::uint32_t>(-2 - t);
                const Candidate& earlier = candidates_[other];
                t = earlier.next;
                if (other >= s) {
                    continue;
                }
                const double dx = wrapped(candidate.centre.x - earlier.centre.x, 0);
                const double dy = wrapped(candidate.centre.y - earlier.centre.y, 1);
                const double dz = wrapped(candidate.centre.z - earlier.centre.z, 2);
                const double contact = unequal_ ? radius + candidate_radii_[other] : 0.0;
                if (!((dx * dx + dy * dy) + dz * dz < (unequal_ ? contact * contact : diameter_squared_))) {
                    continue;
                }
                const std::uint8_t state = states_[other].load(std::memory_order_relaxed);
                if (state == accepted) {
                    return true;
                }
                if (state == undecided) {
                    waiting_on = std::min(waiting_on, other);
                }
            }
            return false;
        });
        if (beaten) {
            states_[s].store(rejected, std::memory_order_relaxed);
            deciding.pop_back();
        } else if (waiting_on != s) {
            deciding.push_back(waiting_on);  // s is looked at again once that one is decided
        } else {
            states_[s].store(accepted, std::memory_order_relaxed);
            deciding.pop_back();
        }
    }
}

ParallelRun::ChunkTally ParallelRun::tally(std::size_t begin, std::size_t end) const {
    ChunkTally chunk;
    AttemptCount last = 0;  // the attempts of the chunk up to its last placement
    for (std::size_t j = begin; j < end; ++j) {
        const AttemptCount skipped = skipped_attempts(candidates_[j]);
        if (states_[j].load(std::memory_order_relaxed) == accepted) {
            const AttemptCount in_a_row = held_sum(chunk.attempts, skipped) - last;
            if (chunk.placed == 0) {
                chunk.first_run = in_a_row;
            } else {
                chunk.longest_run = std::max(chunk.longest_run, in_a_row);
            }
            ++chunk.placed;
            chunk.attempts = held_sum(chunk.attempts, held_sum(skipped, 1));
            last = chunk.attempts;
        } else {
            chunk.attempts = held_sum(chunk.attempts, held_sum(skipped, 1));
        }
    }
    if (chunk.placed == 0) {
        chunk.first_run = chunk.attempts;
    } else {
        chunk.longest_run = std::max(chunk.longest_run, chunk.attempts - last);
        chunk.last_placement = last;
    }
    return chunk;
}

// Counts the batch's attempts in index order and places its accepted
// candidates, up to where a limit ends the run: the chunks that a limit
// cannot end are placed all at once from their tallies, on every thread;
// from the chunk where one may end, the candidates are counted one by one.
void ParallelRun::account(std::size_t count) {
    const bool saturate = options_.saturate;
    const AttemptCount gap_limit = options_.max_consecutive_rejections;
    const std::size_t before = positions_.size();
    std::size_t spheres = before;
    std::size_t whole = 0;  // the chunks placed from their tallies
    for (; whole < tallies_.size(); ++whole) {
        ChunkTally& chunk = tallies_[whole];
        // Whether the attempt limit, the sphere limit or (a run that does
        // not saturate) the rejections in a row end the run in this chunk.
        if (!(chunk.attempts < attempt_limit_ - attempts_) || spheres + chunk.placed >= options_.max_spheres ||
            (!saturate && ((attempts_ - last_placement_) + chunk.first_run >= gap_limit ||
                           (chunk.placed > 0 && chunk.longest_run >= gap_limit)))) {
            break;
        }
        chunk.first_slot = spheres;
        chunk.attempts_before = attempts_;
        spheres += chunk.placed;
        if (chunk.placed > 0) {
            last_placement_ = attempts_ + chunk.last_placement;
        }
        attempts_ += chunk.attempts;
    }
    positions_.resize(spheres);
    placement_attempts_.resize(spheres);
    if (unequal_) {
        placed_radii_.resize(spheres);
    }
    workers_.for_each_fine_chunk(count, [&](std::size_t begin, std::size_t end) {
        const std::size_t k = begin / fine_chunk_items;
        if (k >= whole) {
            // Counted one by one below: only the survivors' links go.
            for (std::size_t j = begin; j < end; ++j) {
                prefetch_survivor_cell(j + cells_ahead);
                if (overlapping_[j] == 0) {
                    unlink(candidates_[j].cell);
                }
            }
            return;
        }
        std::size_t slot = tallies_[k].first_slot;
        AttemptCount reached = tallies_[k].attempts_before;
        for (std::size_t j = begin; j < end; ++j) {
            prefetch_survivor_cell(j + cells_ahead);
            const Candidate& candidate = candidates_[j];
            reached += static_cast<AttemptCount>(candidate.skipped) + 1;
            if (states_[j].load(std::memory_order_relaxed) == accepted) {
                positions_[slot] = candidate.centre;
                placement_attempts_[slot] = static_cast<double>(reached);
                if (unequal_) {
                    placed_radii_[slot] = candidate_radii_[j];
                    enter_in_layer(slot, candidate.centre, candidate_radii_[j]);
                }
                grid_[candidate.cell].store(static_cast<std::int32_t>(slot), std::memory_order_relaxed);
                ++slot;
            } else if (overlapping_[j] == 0) {
                unlink(candidate.cell);
            }
        }
    });
    // The packing fraction is summed in placement order, as one thread would.
    for (std::size_t k = before; k < spheres; ++k) {
        const double radius = unequal_ ? placed_radii_[k] : radius_;
        tracked_fraction_ += (packfold::sphere_volume_factor * ((radius * radius) * radius)) / volume_;
    }
    for (std::size_t j = whole * fine_chunk_items; j < count; ++j) {
        const Candidate& candidate = candidates_[j];
        const bool placed = states_[j].load(std::memory_order_relaxed) == accepted;
        const AttemptCount room = attempt_limit_ - attempts_;
        if (!(candidate.skipped < count_range) || static_cast<AttemptCount>(candidate.skipped) >= room) {
            if (counts_past_limit_) {
                // Past 2^128 - 1 attempts: the count holds there, and what lies beyond is summed in doubles.
                beyond_ += (candidate.skipped - static_cast<double>(room)) + 1.0;
                attempts_ = attempt_limit_;
            } else {
                // The attempt limit falls among the rejections this candidate skips, and so may, first, the
                // limit on rejections in a row: the run ends at the earlier.
                attempts_ = saturate ? attempt_limit_ : std::min(attempt_limit_, last_placement_ + gap_limit);
                stopped_ = true;
                break;
            }
        } else {
            const AttemptCount reached = attempts_ + static_cast<AttemptCount>(candidate.skipped) + 1;
            // The rejections in a row this candidate would end (placed) or extend.
            const AttemptCount in_a_row = placed ? reached - 1 - last_placement_ : reached - last_placement_;
            if (!saturate && in_a_row >= gap_limit) {
                attempts_ = std::min(attempt_limit_, last_placement_ + gap_limit);
                stopped_ = true;
                break;
            }
            attempts_ = reached;
        }
        if (placed) {
            const auto index = static_cast<std::int32_t>(positions_.size());
            grid_[candidate.cell].store(index, std::memory_order_relaxed);
            positions_.push_back(candidate.centre);
            placement_attempts_.push_back(static_cast<double>(attempts_) + beyond_);
            last_placement_ = attempts_;
            const double radius = unequal_ ? candidate_radii_[j] : radius_;
            if (unequal_) {
                placed_radii_.push_back(radius);
                enter_in_layer(static_cast<std::size_t>(index), candidate.centre, radius);
            }
            tracked_fraction_ += (packfold::sphere_volume_factor * ((radius * radius) * radius)) / volume_;
            if (positions_.size() >= options_.max_spheres) {
                stopped_ = true;
                break;
            }
        }
        if (attempts_ >= attempt_limit_ && !counts_past_limit_) {
            stopped_ = true;
            break;
        }
    }
}

void ParallelRun::unlink(std::uint32_t cell) {
    // Survivors that share a cell overlap: one of them at most is placed, perhaps by another thread.
    std::atomic<std::int32_t>& entry = grid_[cell];
    std::int32_t seen = entry.load(std::memory_order_relaxed);
    while (seen <= -2 && !entry.compare_exchange_weak(seen, empty_cell, std::memory_order_relaxed)) {
    }
}

void ParallelRun::renumber_in_grid_order() {
    const std::size_t n = positions_.size();
    // The slot of the first sphere in each chunk of cells, counted chunk by chunk.
    const std::size_t chunks = (cells_ + chunk_items - 1) / chunk_items;
    std::vector<std::size_t> firsts(chunks + 1, 0);
    workers_.for_each_chunk(cells_, [&](std::size_t begin, std::size_t end) {
        std::size_t held = 0;
        for (std::size_t c = begin; c < end; ++c) {
            held += grid_[c].load(std::memory_order_relaxed) >= 0 ? 1 : 0;
        }
        firsts[begin / chunk_items + 1] = held;
    });
    for (std::size_t k = 0; k < chunks; ++k) {
        firsts[k + 1] += firsts[k];
    }
    std::vector<Vector3d> sorted;
    sorted.reserve(positions_.capacity());  // the same room for the spheres still to come
    packfold::detail::advise_huge_pages(sorted.data(), sorted.capacity() * sizeof(Vector3d));
    sorted.resize(n);
    std::vector<double> sorted_radii;  // unequal only: a sphere's radius moves with its centre
    if (unequal_) {
        sorted_radii.reserve(placed_radii_.capacity());
        sorted_radii.resize(n);
    }
    std::vector<std::uint32_t> ranks(n);
    workers_.for_each_chunk(cells_, [&](std::size_t begin, std::size_t end) {
        std::size_t slot = firsts[begin / chunk_items];
        for (std::size_t c = begin; c < end; ++c) {
            if (prefetching_ && c + renumbering_ahead < end) {
                const std::int32_t ahead = grid_[c + renumbering_ahead].load(std::memory_order_relaxed);
                if (ahead >= 0) {
                    prefetch_record(&positions_[static_cast<std::size_t>(ahead)]);
                    if (static_cast<std::size_t>(ahead) < slot_rank_.size()) {
                        prefetch_line(&slot_rank_[static_cast<std::size_t>(ahead)]);
                    }
                }
            }
            const std::int32_t entry = grid_[c].load(std::memory_order_relaxed);
            if (entry < 0) {
                continue;
            }
            const auto old = static_cast<std::size_t>(entry);
            sorted[slot] = positions_[old];
            if (unequal_) {
                sorted_radii[slot] = placed_radii_[old];
            }
            ranks[slot] = old < slot_rank_.size() ? slot_rank_[old] : static_cast<std::uint32_t>(old);
            grid_[c].store(static_cast<std::int32_t>(slot), std::memory_order_relaxed);
            ++slot;
        }
    });
    positions_.swap(sorted);
    placed_radii_.swap(sorted_radii);
    slot_rank_.swap(ranks);
    refill_layers();
}

template <typename Value>
void ParallelRun::undo_renumbering(std::vector<Value>& by_slot) {
    const std::size_t n = by_slot.size();
    std::vector<Value> ordered;
    ordered.reserve(n);
    packfold::detail::advise_huge_pages(ordered.data(), n * sizeof(Value));
    ordered.resize(n);
    workers_.for_each_chunk(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            ordered[k < slot_rank_.size() ? slot_rank_[k] : k] = by_slot[k];
        }
    });
    by_slot.swap(ordered);
}

void ParallelRun::restore_placement_order() {
    if (slot_rank_.empty()) {
        return;
    }
    undo_renumbering(positions_);
    if (unequal_) {
        undo_renumbering(placed_radii_);
    }
    std::vector<std::uint32_t>().swap(slot_rank_);
}

bool ParallelRun::stencil_bounds(int level, double lowest[3][9]) const {
    for (int a = 0; a < 3; ++a) {
        if (2 * reach_[a] + 1 > count_[a]) {
            return false;  // offsets would wrap onto one cell twice
        }
        if (reach_[a] > 8) {
            return false;  // a wide spread of radii: the searches without a stencil serve
        }
    }
    // A sphere at q covers a voxel with half-sides h when, axis by axis,
    // sum (|q - middle| + h)^2 < D^2. The voxel's middle lies at least h
    // inside its cell, so a sphere in the cell at offset d has
    // |q - middle| + h >= (|d| - 1) * side + 2h (h for d = 0); cells where
    // these bounds already reach D can hold no covering sphere. The margin
    // keeps cells the rounding of cell_of could matter for.
    for (int a = 0; a < 3; ++a) {
        const double h = std::ldexp(side_[a], -(level + 1));
        for (int d = 0; d <= reach_[a]; ++d) {
            const double bound = d == 0 ? h : (d - 1) * side_[a] + 2.0 * h;
            lowest[a][d] = bound * bound;
        }
    }
    return true;
}

std::vector<std::array<int, 3>> ParallelRun::stencil_within(const double lowest[3][9], double limit) const {
    std::vector<std::array<int, 3>> offsets;
    for (int x = -reach_[0]; x <= reach_[0]; ++x) {
        for (int y = -reach_[1]; y <= reach_[1]; ++y) {
            for (int z = -reach_[2]; z <= reach_[2]; ++z) {
                if ((lowest[0][std::abs(x)] + lowest[1][std::abs(y)]) + lowest[2][std::abs(z)] < limit) {
                    offsets.push_back({x, y, z});
                }
            }
        }
    }
    return offsets;
}

void ParallelRun::set_stencil(int level) {
    stencil_.clear();
    near_stencil_.clear();
    near_only_ = false;
    if (stencil_bounds(level, stencil_lowest_)) {
        const double zone = radius_ + radius_max_;  // the widest zone: a diameter for equal spheres
        stencil_limit_ = (unequal_ ? zone * zone : diameter_squared_) * (1.0 + 1e-6);
        stencil_ = stencil_within(stencil_lowest_, stencil_limit_);
        const double near = near_fit_allowance * radius_ + grid_largest_;
        // Below 3 radius_ of spread the near zone would reach past the
        // stencil: spheres gathered beyond it would lower the fit bounds.
        if (layers_serve_frontier_ && near < zone) {
            near_limit_ = (near * near) * (1.0 + 1e-6);
            near_stencil_ = stencil_within(stencil_lowest_, near_limit_);
            near_only_ = !stencil_.empty();
        }
    } else {
        near_only_ = !layers_.empty();  // gather_nearby's cells stand for the stencil: none wraps in a closed box
    }
    const auto steps_of = [&](const std::vector<std::array<int, 3>>& offsets, std::vector<std::int64_t>& steps) {
        steps.clear();
        for (const auto& d : offsets) {
            steps.push_back((d[0] * count_[1] + d[1]) * count_[2] + d[2]);
        }
    };
    steps_of(stencil_, stencil_steps_);
    steps_of(near_stencil_, near_steps_);
}

void ParallelRun::gather_covering(std::uint32_t cell, std::vector<std::int32_t>& out) const {
    if (stencil_.empty()) {
        gather_nearby(cell, out);
        return;
    }
    gather_stencil(cell, stencil_, stencil_steps_, out);
}

void ParallelRun::gather_near(std::uint32_t cell, std::vector<std::int32_t>& out) const {
    if (!near_only_) {
        gather_covering(cell, out);
        return;
    }
    const bool stencilled = !stencil_.empty();
    std::int64_t c[3];
    cell_coordinates(cell, c);
    double half_diagonal = 0.0;
    const Vector3d middle = cell_middle(cell, half_diagonal);
    const double allowance = near_fit_allowance * radius_;
    CellRange nearby;  // without a stencil: gather_nearby's cells
    if (stencilled) {
        gather_stencil(cell, near_stencil_, near_steps_, out);
    } else {
        // The small spheres whose cells lie within the near reach of the
        // middle (a subset of gather_nearby's); the large ones come from the
        // buckets below.
        out.clear();
        const double near = ((allowance + grid_largest_) + half_diagonal) * (1.0 + 1e-9);
        any_within(middle, c, near, [&](std::int32_t entry) {
            if (entry >= 0 && radius_of(entry) <= grid_largest_) {
                out.push_back(entry);
            }
            return false;
        });
        nearby = cell_range(middle, c, (radius_ + radius_max_) + half_diagonal);
    }
    // The buckets around the middle's: they hold every large sphere within a bucket's side of it.
    std::int64_t around[3][3];
    int k[3];
    for (int a = 0; a < 3; ++a) {
        const std::int64_t n = bucket_count_[a];
        const double x[3] = {middle.x, middle.y, middle.z};
        const std::int64_t b = n == 1 ? 0
                                      : static_cast<std::int64_t>(std::clamp((x[a] - origin_[a]) / bucket_side_[a], 0.0,
                                                                             static_cast<double>(n - 1)));
        k[a] = 0;
        if (n <= 3) {
            for (std::int64_t i = 0; i < n; ++i) {
                around[a][k[a]++] = i;
            }
            continue;
        }
        for (std::int64_t i = b - 1; i <= b + 1; ++i) {
            if (i >= 0 && i < n) {
                around[a][k[a]++] = i;
            } else if (periodic_) {
                around[a][k[a]++] = i < 0 ? i + n : i - n;
            }
        }
    }
    for (int i = 0; i < k[0]; ++i) {
        for (int j = 0; j < k[1]; ++j) {
            for (int l = 0; l < k[2]; ++l) {
                const auto bucket = static_cast<std::size_t>(
                    (around[0][i] * bucket_count_[1] + around[1][j]) * bucket_count_[2] + around[2][l]);
                for (std::uint32_t at = large_starts_[bucket]; at < large_starts_[bucket + 1]; ++at) {
                    const std::int32_t entry = large_spheres_[at];
                    // A sphere farther from the middle bounds no voxel of the
                    // cell below the allowance, nor covers one: it matters
                    // only where gather_covering's spheres are gathered anyway.
                    const double reach = ((allowance + radius_of(entry)) + half_diagonal) * (1.0 + 1e-9);
                    if (!(squared_distance_to(middle, entry) < reach * reach)) {
                        continue;
                    }
                    std::int64_t w[3];
                    cell_of(positions_[static_cast<std::size_t>(entry)], w);
                    if (!stencilled) {
                        if (in_cell_range(nearby, w)) {
                            out.push_back(entry);
                        }
                        continue;
                    }
                    // Kept when its cell is in the stencil (wrapped, as
                    // gather_stencil wraps) but not in the near one, which has it already.
                    int d[3];
                    bool within = true;
                    for (int a = 0; a < 3; ++a) {
                        std::int64_t offset = w[a] - c[a];
                        offset -= offset > reach_[a] ? count_[a] : offset < -reach_[a] ? -count_[a] : 0;
                        within = within && offset <= reach_[a] && offset >= -reach_[a];
                        d[a] = static_cast<int>(offset < 0 ? -offset : offset);
                    }
                    if (!within) {
                        continue;
                    }
                    const double bound =
                        (stencil_lowest_[0][d[0]] + stencil_lowest_[1][d[1]]) + stencil_lowest_[2][d[2]];
                    if (bound < stencil_limit_ && !(bound < near_limit_)) {
                        out.push_back(entry);
                    }
                }
            }
        }
    }
}

ParallelRun::CellRange ParallelRun::cell_range(const Vector3d& p, const std::int64_t c[3], double distance) const {
    CellRange range;
    range.x[0] = p.x - origin_[0];
    range.x[1] = p.y - origin_[1];
    range.x[2] = p.z - origin_[2];
    for (int a = 0; a < 3; ++a) {
        const auto n = static_cast<double>(count_[a]);
        range.c[a] = c[a];
        range.whole[a] = pinned_[a];
        range.low[a] = 0;
        range.high[a] = count_[a] - 1;
        if (pinned_[a]) {
            continue;
        }
        double from = std::floor((range.x[a] - distance) / side_[a]);
        double to = std::floor((range.x[a] + distance) / side_[a]);
        if (periodic_ && !(to - from + 1.0 < n)) {
            range.whole[a] = true;
            continue;
        }
        if (!periodic_) {
            from = std::clamp(from, 0.0, n - 1.0);
            to = std::clamp(to, 0.0, n - 1.0);
        }
        range.low[a] = std::min(static_cast<std::int64_t>(from), c[a]);
        range.high[a] = std::max(static_cast<std::int64_t>(to), c[a]);
    }
    range.limit = distance * distance;
    return range;
}

bool ParallelRun::in_cell_range(const CellRange& range, const std::int64_t w[3]) const {
    double gap[3];
    for (int a = 0; a < 3; ++a) {
        if (range.whole[a]) {
            gap[a] = 0.0;
            continue;
        }
        // The unwrapped cell number in [low, high] that names w: one at most, the range being narrower than the grid.
        std::int64_t d = w[a];
        if (periodic_ && d > range.high[a]) {
            d -= count_[a];
        } else if (periodic_ && d < range.low[a]) {
            d += count_[a];
        }
        if (d < range.low[a] || d > range.high[a]) {
            return false;
        }
        if (d == range.c[a]) {
            gap[a] = 0.0;
            continue;
        }
        const double g = d < range.c[a] ? range.x[a] - static_cast<double>(d + 1) * side_[a]
                                        : static_cast<double>(d) * side_[a] - range.x[a];
        const double margin = 1e-7 * side_[a];
        gap[a] = g > margin ? (g - margin) * (g - margin) : 0.0;
    }
    return (gap[0] + gap[1]) + gap[2] < range.limit;
}

void ParallelRun::sort_large_spheres() {
    if (!near_only_) {
        return;
    }
    // Buckets at least as wide as the farthest reach gather_near asks of a cell's middle.
    double widest = 0.0;
    for (int a = 0; a < 3; ++a) {
        widest += side_[a] * side_[a];
    }
    const double reach =
        ((near_fit_allowance * radius_ + radius_max_) + std::sqrt(widest) * (0.5 + 1e-7)) * (1.0 + 1e-6);
    std::size_t buckets = 1;
    for (int a = 0; a < 3; ++a) {
        const double n = pinned_[a] ? 1.0 : std::max(1.0, std::floor(extent_[a] / reach));
        bucket_count_[a] = static_cast<std::int64_t>(n);
        bucket_side_[a] = pinned_[a] ? 0.0 : extent_[a] / n;
        buckets *= static_cast<std::size_t>(n);
    }
    const auto bucket_of = [&](const Vector3d& p) {
        const double x[3] = {p.x, p.y, p.z};
        std::int64_t b[3];
        for (int a = 0; a < 3; ++a) {
            const std::int64_t n = bucket_count_[a];
            b[a] = n == 1 ? 0
                          : static_cast<std::int64_t>(
                                std::clamp((x[a] - origin_[a]) / bucket_side_[a], 0.0, static_cast<double>(n - 1)));
        }
        return static_cast<std::size_t>((b[0] * bucket_count_[1] + b[1]) * bucket_count_[2] + b[2]);
    };
    large_starts_.assign(buckets + 1, 0);
    const std::size_t n = positions_.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (placed_radii_[k] > grid_largest_) {
            ++large_starts_[bucket_of(positions_[k]) + 1];
        }
    }
    for (std::size_t b = 0; b < buckets; ++b) {
        large_starts_[b + 1] += large_starts_[b];
    }
    large_spheres_.resize(large_starts_[buckets]);
    std::vector<std::uint32_t> next(large_starts_.begin(), large_starts_.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
        if (placed_radii_[k] > grid_largest_) {
            large_spheres_[next[bucket_of(positions_[k])]++] = static_cast<std::int32_t>(k);
        }
    }
}

void ParallelRun::gather_stencil(std::uint32_t cell, const std::vector<std::array<int, 3>>& offsets,
                                 const std::vector<std::int64_t>& steps, std::vector<std::int32_t>& out) const {
    out.clear();
    std::int64_t c[3];
    cell_coordinates(cell, c);
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
        inside = inside && c[a] >= reach_[a] && c[a] + reach_[a] < count_[a];
    }
    if (inside) {
        // Without branches: a cell holds a sphere about one time in seven, at random.
        out.resize(steps.size());
        std::int32_t* kept = out.data();
        std::size_t n = 0;
        for (const std::int64_t step : steps) {
            const std::int32_t entry =
                grid_[static_cast<std::size_t>(static_cast<std::int64_t>(cell) + step)].load(std::memory_order_relaxed);
            kept[n] = entry;
            n += entry >= 0 ? 1 : 0;
        }
        out.resize(n);
        for (const std::int32_t entry : out) {
            prefetch_line(&positions_[static_cast<std::size_t>(entry)]);  // read next, all at once
        }
        return;
    }
    for (const auto& d : offsets) {
        std::int64_t w[3];
        for (int a = 0; a < 3; ++a) {
            w[a] = c[a] + d[a];
            w[a] += w[a] < 0 ? count_[a] : w[a] >= count_[a] ? -count_[a] : 0;
        }
        const std::int32_t entry = grid_[cell_number(w[0], w[1], w[2])].load(std::memory_order_relaxed);
        if (entry >= 0) {
            out.push_back(entry);
        }
    }
}

template <typename Work>
void ParallelRun::for_each_piece_ticking(std::size_t n, const Work& work) {
    // Pieces of up to piece_cells cells: a second or so on one thread. The
    // calling thread ticks within the slices too (poll, and while it waits),
    // so each slice's last pieces, which keep the other threads waiting, are
    // what the slice's size sets.
    constexpr std::size_t slice = 1024;
    for (std::size_t start = 0; start < n; start += slice) {
        workers_.for_each_chunk(
            std::min(slice, n - start),
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    work(start + k);
                }
            },
            1);
        tick();
    }
}

void ParallelRun::keep_voxel(StretchBuilder& out, const Voxel& voxel, int level,
                             const std::vector<std::int32_t>& nearby, BoundingSpheres& covering,
                             BoundingSpheres& bounding, double drawn) const {
    if (!unequal_) {
        out.add_equal(voxel, level);
        return;
    }
    double bound = fit_bound(voxel, level, nearby);
    if (near_only_ && !(bound < (near_fit_allowance * radius_) * (1.0 - 1e-9))) {
        // The spheres the near ones leave out bound no fit below the
        // allowance: past it, the stencil's spheres settle it.
        if (!covering.gathered || covering.cell != voxel.cell) {
            gather_covering(voxel.cell, covering.spheres);
            covering.cell = voxel.cell;
            covering.gathered = true;
        }
        bound = fit_bound(voxel, level, covering.spheres);
    }
    double fit = widened_fit(bound);
    if (!(fit < radius_max_)) {
        if (!bounding.gathered || bounding.cell != voxel.cell) {
            gather_bounding(voxel.cell, bounding.spheres);
            bounding.cell = voxel.cell;
            bounding.gathered = true;
        }
        fit = widened_fit(fit_bound(voxel, level, bounding.spheres));
    }
    out.add(voxel, level, size_class(fit), fit, drawn);
}

// The cells no single sphere covers: the frontier at level 0, each stretch
// of piece_cells cells in pieces of its own.
void ParallelRun::build_frontier() {
    const std::size_t stretches = (cells_ + piece_cells - 1) / piece_cells;
    std::vector<std::vector<FrontierPiece>> found(stretches);
    set_stencil(0);
    sort_large_spheres();
    for_each_piece_ticking(stretches, [&](std::size_t k) {
        StretchBuilder out(static_cast<std::uint32_t>(k * piece_cells));
        std::vector<std::int32_t> nearby;
        BoundingSpheres covering;
        BoundingSpheres bounding;
        const std::size_t end = std::min(cells_, (k + 1) * piece_cells);
        for (std::size_t c = k * piece_cells; c < end; ++c) {
            poll();
            const Voxel voxel{static_cast<std::uint32_t>(c), {0, 0, 0}};
            if (grid_[c].load(std::memory_order_relaxed) >= 0) {
                continue;
            }
            gather_near(voxel.cell, nearby);
            if (!voxel_covered(voxel, 0, nearby)) {
                keep_voxel(out, voxel, 0, nearby, covering, bounding, 0.0);
            }
        }
        out.finish(found[k]);
    });
    frontier_.assign(std::move(found));
}

// Drops the voxels one sphere covers and, when `split`, halves the others
// (keeping the halves no sphere covers) in the pieces whose voxels have had
// `ripe` draws each: a voxel where only radii of a small share fit is drawn
// in seldom, and halved before it has had its draws its children would all
// stay, the frontier growing eightfold a round. Stretch by stretch, in
// frontier order.
void ParallelRun::refine_frontier(bool split, double ripe) {
    const auto halved = [&](const FrontierPiece& piece) {
        // The draws' sums round: a piece drawn in at the round's mean rate counts as ripe.
        return split && (!unequal_ || piece.drawn >= ripe * (1.0 - 1e-9));
    };
    // The stretches' first pieces; the deepest level the pass makes, whose
    // stencil holds those of the shallower ones (smaller voxels are covered
    // from farther).
    std::vector<std::size_t> stretch_starts;
    int deepest = 0;
    for (std::size_t k = 0; k < frontier_.pieces(); ++k) {
        const FrontierPiece& piece = frontier_.piece(k);
        if (k == 0 || piece.first_cell != frontier_.piece(k - 1).first_cell) {
            stretch_starts.push_back(k);
        }
        deepest = std::max(deepest, piece.level + (halved(piece) && piece.level < deepest_level ? 1 : 0));
    }
    stretch_starts.push_back(frontier_.pieces());
    set_stencil(deepest);
    sort_large_spheres();
    std::vector<std::vector<FrontierPiece>> found(stretch_starts.size() - 1);
    // A pinned axis is not halved: no upper half along it (bit a of an octant).
    unsigned unpinned_octants = 0;
    for (unsigned octant = 0; octant < 8; ++octant) {
        if (!((pinned_[0] && (octant & 1U) != 0) || (pinned_[1] && (octant & 2U) != 0) ||
              (pinned_[2] && (octant & 4U) != 0))) {
            unpinned_octants |= 1U << octant;
        }
    }
    for_each_piece_ticking(found.size(), [&](std::size_t s) {
        StretchBuilder out(frontier_.piece(stretch_starts[s]).first_cell);
        std::vector<std::int32_t> nearby;
        std::vector<std::int32_t> reaching;
        BoundingSpheres covering;
        BoundingSpheres bounding;
        std::vector<FrontierPiece> carried;
        // The pieces refined, whether each is halved, and how far each has
        // got: each lists its voxels in cell order, and they are walked
        // together cell by cell, so that one gathering serves a cell's voxels
        // in all of them (and the pieces they go to are in cell order too).
        std::vector<std::size_t> walked;
        std::vector<std::uint8_t> halving;
        std::vector<std::size_t> at;
        for (std::size_t k = stretch_starts[s]; k < stretch_starts[s + 1]; ++k) {
            const FrontierPiece& piece = frontier_.piece(k);
            const bool split_piece = halved(piece);
            if (split_piece && piece.level >= deepest_level) {
                frontier_.release(k);  // narrower than doubles resolve: counted as filled
                continue;
            }
            if (split && !split_piece) {
                // Unequal radii, a piece still owed draws: kept as it is until it has had them (or a round
                // halves none). Its covered voxels cost draws in proportion to its share, which is small.
                carried.push_back(std::move(frontier_.piece(k)));
                continue;
            }
            walked.push_back(k);
            halving.push_back(split_piece ? 1 : 0);
            at.push_back(0);
        }
        for (;;) {
            bool left = false;
            std::uint32_t cell = 0;
            for (std::size_t i = 0; i < walked.size(); ++i) {
                const FrontierPiece& piece = frontier_.piece(walked[i]);
                if (at[i] < piece.size() && (!left || piece.cell(at[i]) < cell)) {
                    cell = piece.cell(at[i]);
                    left = true;
                }
            }
            if (!left) {
                break;
            }
            const bool filled = grid_[cell].load(std::memory_order_relaxed) >= 0;
            if (!filled) {
                gather_near(cell, nearby);
            }
            for (std::size_t i = 0; i < walked.size(); ++i) {
                const FrontierPiece& piece = frontier_.piece(walked[i]);
                const int level = piece.level;
                const bool split_piece = halving[i] != 0;
                const int next_level = split_piece ? level + 1 : level;
                for (; at[i] < piece.size() && piece.cell(at[i]) == cell; ++at[i]) {
                    poll();
                    if (filled) {
                        continue;
                    }
                    const Voxel voxel = frontier_.voxel(piece, at[i]);
                    if (!split_piece) {
                        if (!voxel_covered(voxel, level, nearby)) {
                            keep_voxel(out, voxel, level, nearby, covering, bounding, piece.drawn);
                        }
                        continue;
                    }
                    if (covered_or_reaching(voxel, level, nearby, reaching)) {
                        continue;
                    }
                    const unsigned open = uncovered_halves(voxel, level, reaching) & unpinned_octants;
                    for (std::uint32_t octant = 0; octant < 8; ++octant) {
                        if ((open >> octant) & 1U) {
                            Voxel child{voxel.cell, {0, 0, 0}};
                            for (int a = 0; a < 3; ++a) {
                                child.sub[a] = 2 * voxel.sub[a] + ((octant >> a) & 1U);
                            }
                            // All the spheres near: those reaching no corner bound the pocket.
                            keep_voxel(out, child, next_level, nearby, covering, bounding, 0.0);
                        }
                    }
                }
            }
        }
        for (const std::size_t k : walked) {
            frontier_.release(k);
        }
        out.finish(found[s]);
        for (FrontierPiece& piece : carried) {
            found[s].push_back(std::move(piece));
        }
    });
    frontier_.assign(std::move(found));
}

Packing ParallelRun::run(std::chrono::steady_clock::time_point start) {
    // Plain phase: candidates over the whole box, until they mostly miss.
    while (may_go_on()) {
        const std::size_t placed = draw_batch(batch_size_, true);
        tick();
        if (static_cast<double>(placed) < plain_acceptance_floor * static_cast<double>(batch_size_)) {
            break;
        }
    }
    bool saturated = false;
    if (may_go_on()) {
        renumber_in_grid_order();
        build_frontier();
        frontier_started_ = true;
        tick();
        while (may_go_on()) {
            if (frontier_.size() == 0) {
                saturated = true;
                break;
            }
            if (unequal_) {
                if (!settle_shares()) {
                    saturated = true;  // no radius that may be drawn fits anywhere
                    break;
                }
            } else {
                // Equal radii: one level.
                double share = static_cast<double>(frontier_.size());
                for (int a = 0; a < 3; ++a) {
                    if (!pinned_[a]) {  // a pinned axis: every attempt lands on its one centre
                        share *= std::ldexp(side_[a], -frontier_.piece(0).level) / extent_[a];
                    }
                }
                share_ = share;
            }
            const std::size_t voxels = frontier_.size();
            const std::size_t round =
                std::max(static_cast<std::size_t>(std::ceil(draws_per_voxel * static_cast<double>(voxels))),
                         std::min(voxels, full_round_voxels));
            // A share bound past 1 (unequal radii, coarse voxels) gives no skip to draw: plain draws serve.
            const bool plain = unequal_ && !(share_ < 1.0);
            std::size_t placed = 0;
            std::size_t drawn = 0;
            for (std::size_t draws = round; draws > 0 && may_go_on();) {
                const std::size_t batch = std::min(draws, batch_size_);
                placed += draw_batch(batch, plain);
                drawn += batch;
                draws -= batch;
                tick();
            }
            if (may_go_on()) {
                if (unequal_) {
                    credit_draws(drawn, plain);
                }
                // While rounds still place many spheres, the voxels are
                // dropped but not halved: halving multiplies them first.
                // Voxels are halved once they have had the round's mean
                // number of draws.
                refine_frontier(static_cast<double>(placed) < split_acceptance * static_cast<double>(round),
                                static_cast<double>(round) / static_cast<double>(voxels));
                tick();
            }
        }
    }
    if (saturated) {
        if (options_.saturate) {
            attempts_ = last_placement_;
        } else {
            // Every further attempt would be rejected.
            attempts_ = std::min(attempt_limit_, last_placement_ + options_.max_consecutive_rejections);
        }
    }
    frontier_.clear();
    std::vector<Candidate>().swap(candidates_);
    std::vector<double>().swap(candidate_radii_);
    grid_.reset();
    layers_.clear();
    states_.reset();

    packfold::Statistics statistics{};
    auto count = [](AttemptCount c) {
        return c > statistics_count_ceiling ? statistics_count_ceiling : static_cast<std::uint64_t>(c);
    };
    const std::size_t spheres = positions_.size();
    statistics.attempted_insertions = count(attempts_);
    statistics.accepted_insertions = spheres;
    statistics.rejected_insertions = count(attempts_ - spheres);
    statistics.consecutive_rejections = count(attempts_ - last_placement_);
    statistics.sphere_count = spheres;
    statistics.packing_fraction_simulator = tracked_fraction_;
    restore_placement_order();
    std::vector<double> radii = unequal_ ? std::move(placed_radii_) : std::vector<double>(spheres, radius_);
    double sphere_volume = 0.0;
    for (double r : radii) {
        sphere_volume += packfold::sphere_volume_factor * ((r * r) * r);
    }
    statistics.packing_fraction_geometry = sphere_volume / volume_;
    fill_radius_statistics(radii, statistics);
    Packing packing{packfold::Result(std::move(positions_), std::move(radii), domain_), statistics,
                    std::move(placement_attempts_)};
    packing.statistics.total_runtime_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return packing;
}

}  // namespace

Packing pack_in_parallel(const Domain& domain, const RadiusDistribution& radii, const PackOptions& options,
                         unsigned threads, RunObserver* observer) {
    const auto start = std::chrono::steady_clock::now();
    auto run = std::make_unique<ParallelRun>(domain, radii, options, threads, observer);
    return run->run(start);
}

}  // namespace rsapack
