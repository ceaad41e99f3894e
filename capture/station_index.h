// station_index.h: finding a frame's station by its address in one lookup. A run watches a
// handful of stations (--mac) or up to a few hundred (--all-stations); every frame looks up both
// of its addresses, so the lookup is on the frame's road. Two ways are kept, measured side by
// side in bench/station_index_bench.cpp: a small open-addressing table, which the program uses,
// and a sorted array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace trafcast {

// The six bytes of an address as one number, the first byte highest.
inline std::uint64_t mac_key(const std::uint8_t* mac) {
    return std::uint64_t{mac[0]} << 40 | std::uint64_t{mac[1]} << 32 | std::uint64_t{mac[2]} << 24 |
           std::uint64_t{mac[3]} << 16 | std::uint64_t{mac[4]} << 8 | std::uint64_t{mac[5]};
}

// Open addressing with linear probing, kept at most half full, so a lookup of an address that
// is not there (most frames' other address) ends at the first or second slot. No key is ever
// removed. An empty slot is one without a value: any 48-bit key may be a frame's address.
template <typename T>
class open_index {
  public:
    // The value stored under `key`, or null.
    T* find(std::uint64_t key) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const slot& s = slots_[i];
            if (s.value == nullptr) return nullptr;
            if (s.key == key) return s.value;
        }
    }
    // Stores `value` (not null) under `key`, which must not be there yet.
    void insert(std::uint64_t key, T* value) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        put(key, value);
    }
    std::size_t size() const { return count_; }

  private:
    struct slot {
        std::uint64_t key = 0;
        T* value = nullptr;
    };
    // Fibonacci hashing: the top bits of the key times 2^64 / phi.
    std::size_t slot_of(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    void put(std::uint64_t key, T* value) {
        std::size_t i = slot_of(key);
        while (slots_[i].value != nullptr) i = (i + 1) & mask_;
        slots_[i] = slot{key, value};
        ++count_;
    }
    void grow() {
        std::vector<slot> old;
        old.swap(slots_);
        const std::size_t n = old.empty() ? 8 : 2 * old.size();
        slots_.assign(n, slot{});
        mask_ = n - 1;
        shift_ = 64;
        for (std::size_t m = n; m > 1; m >>= 1) --shift_;
        count_ = 0;
        for (const slot& s : old)
            if (s.value != nullptr) put(s.key, s.value);
    }
    std::vector<slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t count_ = 0;
};

// The same as a sorted array searched by halves.
template <typename T>
class sorted_index {
  public:
    T* find(std::uint64_t key) const {
        auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
        if (it == keys_.end() || *it != key) return nullptr;
        return values_[static_cast<std::size_t>(it - keys_.begin())];
    }
    void insert(std::uint64_t key, T* value) {
        auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
        const auto at = it - keys_.begin();
        keys_.insert(it, key);
        values_.insert(values_.begin() + at, value);
    }
    std::size_t size() const { return keys_.size(); }

  private:
    std::vector<std::uint64_t> keys_;
    std::vector<T*> values_;
};

}  // namespace trafcast
