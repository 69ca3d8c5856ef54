#include "plain_phase.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "generator.hpp"
#include "random_draws.hpp"

namespace rsapack {

namespace {

// Below this many spheres the index fits in the cache, sorted or not.
constexpr std::uint64_t first_sort = 4096;

// The plain phase draws its attempts this many ahead of the one it tests,
// and asks for the index memory their tests will read: the cell heads this
// far ahead, the first spheres of those cells half as far. With a large
// index nearly every test would otherwise wait on memory, twice. The draws
// depend on nothing a test changes, so drawing them early changes nothing.
constexpr std::uint64_t draws_ahead = 16;
constexpr std::uint64_t spheres_ahead = draws_ahead / 2;

// The generator's state is kept every this many attempts (two of them at
// a time), so that the draws made ahead can be taken back when the phase
// ends and the saturation phase goes on from the generator.
constexpr std::uint64_t checkpoint_every = 64;
static_assert(draws_ahead < checkpoint_every, "the older checkpoint must lie at or before the attempt tested");

struct PlainDraw {
    double radius;
    packfold::Vector3d centre;
};

// Draw order is part of reproducibility: radius, then x, y, z.
PlainDraw draw_plain(const Run& run, Generator& generator) {
    PlainDraw draw{};
    draw.radius = run.radius_distribution().draw(generator);
    const packfold::Domain& domain = run.domain();
    draw.centre.x = draw_coordinate(generator, domain.length_x, draw.radius, domain.periodic);
    draw.centre.y = draw_coordinate(generator, domain.length_y, draw.radius, domain.periodic);
    draw.centre.z = draw_coordinate(generator, domain.length_z, draw.radius, domain.periodic);
    return draw;
}

// Plain attempts drawn ahead of their tests, with what it takes to give
// back the ones not tested. Large (two generator states): kept off the
// stack, which may be a thread's 32 KiB.
class DrawsAhead {
public:
    explicit DrawsAhead(Run& run) : run_(run) {}

    // The next attempt to test; the draws ahead of it are made and their
    // memory asked for.
    const PlainDraw& next() {
        if ((tested_ & 1023U) == 0) {
            fetching_ = run_.index().worth_fetching_ahead();
        }
        while (drawn_ < tested_ + draws_ahead + 1) {
            if (drawn_ % checkpoint_every == 0) {
                Checkpoint& kept = checkpoints_[(drawn_ / checkpoint_every) % 2];
                kept.state = run_.generator();
                kept.attempt = drawn_;
            }
            PlainDraw& draw = ring_[drawn_ % ring_size];
            draw = draw_plain(run_, run_.generator());
            if (fetching_) {
                run_.index().prefetch_heads_around(draw.centre, draw.radius);
            }
            ++drawn_;
        }
        if (fetching_) {
            const PlainDraw& soon = ring_[(tested_ + spheres_ahead) % ring_size];
            run_.index().prefetch_spheres_around(soon.centre, soon.radius);
        }
        return ring_[tested_++ % ring_size];
    }

    // Leaves the generator as if only the attempts tested had been drawn.
    void give_back_untested() {
        if (drawn_ == tested_) {
            return;
        }
        // The later checkpoint at or before the attempt tested: the older one
        // always is, as it lies checkpoint_every draws behind the newer.
        const Checkpoint* from = nullptr;
        for (const Checkpoint& kept : checkpoints_) {
            if (kept.attempt != not_kept && kept.attempt <= tested_ &&
                (from == nullptr || kept.attempt > from->attempt)) {
                from = &kept;
            }
        }
        run_.generator() = from->state;
        for (std::uint64_t k = from->attempt; k < tested_; ++k) {
            draw_plain(run_, run_.generator());
        }
        drawn_ = tested_;
    }

private:
    static constexpr std::size_t ring_size = 32;
    static_assert(ring_size > draws_ahead, "the ring holds every attempt drawn and not yet tested");

    static constexpr std::uint64_t not_kept = ~std::uint64_t{0};
    struct Checkpoint {
        Generator state;
        std::uint64_t attempt = not_kept;  // the attempts drawn before it
    };

    Run& run_;
    std::array<PlainDraw, ring_size> ring_{};
    std::array<Checkpoint, 2> checkpoints_{};
    std::uint64_t drawn_ = 0;
    std::uint64_t tested_ = 0;
    bool fetching_ = false;
};

}  // namespace

void plain_attempt(Run& run) {
    const PlainDraw draw = draw_plain(run, run.generator());
    run.test_candidate(draw.centre, draw.radius);
}

void run_plain_phase(Run& run) {
    // A saturating run sorts its index by cell each time its spheres have
    // doubled, so that the overlap tests read each cell's spheres in sequence
    // rather than one cache line per sphere: a tenth to a fifth faster with
    // wide radius spreads, the same answers. The sort copies the index, as
    // the voxel phase's sorts do anyway; plain runs keep their lower peak.
    std::uint64_t sorted_at = first_sort / 2;
    const auto ahead = std::make_unique<DrawsAhead>(run);
    while (run.may_go_on() && !run.plain_phase_done()) {
        run.clock().tick();
        const PlainDraw& draw = ahead->next();
        run.test_candidate(draw.centre, draw.radius);
        if (run.saturate() && run.spheres() >= 2 * sorted_at) {
            sorted_at = run.spheres();
            run.sort_index();
        }
    }
    ahead->give_back_untested();
}

}  // namespace rsapack
