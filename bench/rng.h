#pragma once
// A small deterministic generator (splitmix64). The workload must be the same on every machine and
// with every standard library, so neither std::mt19937 seeding nor std::*_distribution is used:
// their outputs are not fixed by the standard.

#include <cmath>
#include <cstddef>
#include <cstdint>

class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}

    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    // In [0, n); n > 0.
    size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
    // Standard normal (Box-Muller; one value per call keeps the sequence simple).
    double Normal() {
        const double u1 = 1.0 - Uniform();
        const double u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    uint64_t state_;
};
