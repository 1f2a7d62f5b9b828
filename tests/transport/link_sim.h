// A datagram link on virtual time, for transport tests and benchmarks that
// need a bad network without a kernel that has netem: one-way delay, jitter
// (datagrams overtake each other unless kept in order), loss by rate or by
// schedule, duplication, corruption, a serialisation rate with a drop-tail
// queue, and an MTU.
//
// A Link is one direction. Nothing here reads a real clock; the caller owns
// time (microseconds) and asks for what is due. Random draws come from the
// seed, so a run repeats exactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace linksim {

struct LinkConfig {
    uint64_t delay_us = 0;   // fixed part of the one-way delay
    uint64_t jitter_us = 0;  // plus uniform 0..jitter_us
    bool in_order = false;   // deliver in send order even with jitter
    double loss = 0;         // probability that a datagram is lost
    // Drops datagram number n (0-based, counting every Send) when true;
    // applied before the random loss.
    std::function<bool(uint64_t n)> drop;
    double duplicate = 0;      // probability of a second copy with its own delay
    double corrupt = 0;        // probability that one bit of a copy flips
    uint64_t rate_bps = 0;     // serialisation rate, bits per second; 0 unlimited
    uint64_t queue_bytes = 0;  // with a rate: bytes waiting before drop-tail; 0 unlimited
    uint32_t mtu = 0;          // longer datagrams are dropped; 0 no limit
};

struct LinkStats {
    uint64_t sent = 0;  // Send calls
    uint64_t delivered = 0;
    uint64_t lost = 0;  // by schedule or rate
    uint64_t too_big = 0;
    uint64_t queue_full = 0;
    uint64_t duplicated = 0;
    uint64_t corrupted = 0;
};

class Link {
public:
    explicit Link(LinkConfig cfg = {}, uint64_t seed = 1) : cfg_(std::move(cfg)), rng_(seed) {}

    void Configure(LinkConfig cfg) { cfg_ = std::move(cfg); }
    const LinkConfig &Config() const { return cfg_; }

    void Send(uint64_t now_us, const void *data, size_t len)
    {
        uint64_t n = stats_.sent++;
        if (cfg_.mtu && len > cfg_.mtu) {
            stats_.too_big++;
            return;
        }
        if (cfg_.drop && cfg_.drop(n)) {
            stats_.lost++;
            return;
        }
        if (cfg_.loss > 0 && _chance(cfg_.loss)) {
            stats_.lost++;
            return;
        }
        uint64_t leave = now_us;
        if (cfg_.rate_bps) {
            uint64_t start = std::max(now_us, tx_free_us_);
            if (cfg_.queue_bytes) {
                uint64_t backlog = (start - now_us) * cfg_.rate_bps / 8000000u;
                if (backlog + len > cfg_.queue_bytes) {
                    stats_.queue_full++;
                    return;
                }
            }
            tx_free_us_ = start + (uint64_t{len} * 8000000u + cfg_.rate_bps - 1) / cfg_.rate_bps;
            leave = tx_free_us_;
        }
        auto *p = static_cast<const uint8_t *>(data);
        _enqueue(leave, std::vector<uint8_t>(p, p + len));
        if (cfg_.duplicate > 0 && _chance(cfg_.duplicate)) {
            stats_.duplicated++;
            _enqueue(leave, std::vector<uint8_t>(p, p + len));
        }
    }

    // Hands every datagram due at or before now_us to fn(data, len), in
    // delivery order; returns how many.
    template <class F>
    size_t Deliver(uint64_t now_us, F &&fn)
    {
        size_t n = 0;
        while (!queue_.empty() && queue_.top().due_us <= now_us) {
            // Moved out before the call: fn may send on this link.
            std::vector<uint8_t> bytes = std::move(const_cast<Item &>(queue_.top()).bytes);
            queue_.pop();
            stats_.delivered++;
            fn(bytes.data(), bytes.size());
            n++;
        }
        return n;
    }

    // Due time of the next datagram, UINT64_MAX when none is in flight.
    uint64_t NextDue() const { return queue_.empty() ? UINT64_MAX : queue_.top().due_us; }
    size_t InFlight() const { return queue_.size(); }
    const LinkStats &Stats() const { return stats_; }

private:
    struct Item {
        uint64_t due_us;
        uint64_t seq;
        std::vector<uint8_t> bytes;
    };
    struct Later {
        bool operator()(const Item &a, const Item &b) const
        {
            return a.due_us != b.due_us ? a.due_us > b.due_us : a.seq > b.seq;
        }
    };

    bool _chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }

    void _enqueue(uint64_t leave_us, std::vector<uint8_t> bytes)
    {
        uint64_t due = leave_us + cfg_.delay_us;
        if (cfg_.jitter_us) due += std::uniform_int_distribution<uint64_t>(0, cfg_.jitter_us)(rng_);
        if (cfg_.in_order) {
            due = std::max(due, last_due_us_);
            last_due_us_ = due;
        }
        if (cfg_.corrupt > 0 && !bytes.empty() && _chance(cfg_.corrupt)) {
            size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng_);
            bytes[at] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng_));
            stats_.corrupted++;
        }
        queue_.push(Item{due, seq_++, std::move(bytes)});
    }

    LinkConfig cfg_;
    std::mt19937_64 rng_;
    std::priority_queue<Item, std::vector<Item>, Later> queue_;
    uint64_t seq_ = 0;
    uint64_t tx_free_us_ = 0;
    uint64_t last_due_us_ = 0;
    LinkStats stats_;
};

// A drop schedule that loses exactly `per_block` of every `block` datagrams,
// at positions shuffled anew for each block.
inline std::function<bool(uint64_t)> ShuffledDrops(unsigned per_block, unsigned block, uint64_t seed)
{
    struct State {
        std::mt19937_64 rng;
        uint64_t block_no = UINT64_MAX;
        std::vector<bool> lose;
    };
    auto st = std::make_shared<State>();
    st->rng.seed(seed);
    return [st, per_block, block](uint64_t n) {
        uint64_t b = n / block;
        if (b != st->block_no) {
            st->block_no = b;
            st->lose.assign(block, false);
            std::fill(st->lose.begin(), st->lose.begin() + std::min(per_block, block), true);
            std::shuffle(st->lose.begin(), st->lose.end(), st->rng);
        }
        return static_cast<bool>(st->lose[n % block]);
    };
}

// Loses the datagrams whose numbers are listed.
inline std::function<bool(uint64_t)> DropNumbers(std::vector<uint64_t> numbers)
{
    std::sort(numbers.begin(), numbers.end());
    return [numbers](uint64_t n) { return std::binary_search(numbers.begin(), numbers.end(), n); };
}

// Virtual time shared by both ends of a simulation.
struct VirtualClock {
    uint64_t now_us = 0;
    uint64_t Ns() const { return now_us * 1000u; }
    uint64_t Ms() const { return now_us / 1000u; }
};

}  // namespace linksim
