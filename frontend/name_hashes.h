#pragma once
// A set of names kept as their 64-bit hashes in one open-addressed table: 11 to 22 bytes a
// name, where a set of strings or of hash nodes costs several times that, so that a run's
// memory stays nearly flat however many files a set holds. Two names of one hash count as one:
// about one pair in 10^8 among a million names.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace frontend {

class NameHashes {
  public:
    void insert(const std::string& name) { insert_hash(hash_of(name)); }
    bool contains(const std::string& name) const {
        if (slots_.empty()) return false;
        for (size_t at = slot_of(hash_of(name));; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at] == Empty) return false;
            if (slots_[at] == hash_of(name)) return true;
        }
    }
    bool empty() const { return count_ == 0; }

  private:
    static constexpr uint64_t Empty = 0;
    static uint64_t hash_of(const std::string& name) {
        const uint64_t hash = std::hash<std::string>{}(name);
        return hash == Empty ? 1 : hash;
    }
    size_t slot_of(uint64_t hash) const {
        return static_cast<size_t>(hash * 0x9E3779B97F4A7C15ull >> 1) & (slots_.size() - 1);
    }
    void insert_hash(uint64_t hash) {
        // At most three quarters full: a look-up still meets an empty slot within a few steps.
        if ((count_ + 1) * 4 > slots_.size() * 3) grow();
        for (size_t at = slot_of(hash);; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at] == hash) return;
            if (slots_[at] == Empty) {
                slots_[at] = hash;
                ++count_;
                return;
            }
        }
    }
    void grow() {
        std::vector<uint64_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Empty);
        count_ = 0;
        for (const uint64_t hash : old)
            if (hash != Empty) insert_hash(hash);
    }

    std::vector<uint64_t> slots_;
    size_t count_ = 0;
};

} // namespace frontend
