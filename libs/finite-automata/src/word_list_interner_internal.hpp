// WordListInterner: numbers distinct word lists (subsets of NFA states,
// state signatures) 0, 1, 2, ... in order of first interning, which is the
// numbering that subset construction and both minimizers give their states
// and classes.
//
// All lists live back to back in one arena, and the hash set holds only list
// numbers, hashed and compared through the arena. So interning a list that
// is already known allocates nothing, and a new list costs an append to the
// arena rather than a heap block of its own. The set's iteration order is
// never used (it only answers lookups), so its address-salted layout cannot
// reach state numbering.
//
// Not copyable or movable: the set's hash and equality functors point back
// at this object.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "quorvel/base/fx_hash.hpp"

namespace quorvel::finite_automata::internal {

template <typename Word>
class WordListInterner {
 public:
  WordListInterner() : index_(0, Hash{this}, Eq{this}) { offsets_.push_back(0); }
  WordListInterner(const WordListInterner&) = delete;
  WordListInterner& operator=(const WordListInterner&) = delete;

  // The number of `list`, and whether this call gave it (a new list gets
  // size() before the call).
  std::pair<std::uint32_t, bool> intern(std::span<const Word> list) {
    const std::uint64_t hash = hash_words(list);
    const auto found = index_.find(Probe{list, hash});
    if (found != index_.end()) return {*found, false};
    const auto id = static_cast<std::uint32_t>(hashes_.size());
    words_.insert(words_.end(), list.begin(), list.end());
    offsets_.push_back(words_.size());
    hashes_.push_back(hash);
    index_.insert(id);
    return {id, true};
  }

  // The list numbered `id`. Valid until the next intern or clear (the arena
  // may move).
  std::span<const Word> list(std::uint32_t id) const {
    return std::span<const Word>(words_).subspan(offsets_[id], offsets_[id + 1] - offsets_[id]);
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(hashes_.size()); }

  // Forgets every list, keeping the storage for the next round.
  void clear() {
    index_.clear();
    words_.clear();
    offsets_.resize(1);
    hashes_.clear();
  }

 private:
  // A list being looked up, with its hash computed once.
  struct Probe {
    std::span<const Word> words;
    std::uint64_t hash;
  };

  // FxHash of the length and the words. The product's low bits depend only
  // on the last word's low bits, so the table hash rotates the mixed high
  // bits down, as FxTableHash does.
  static std::uint64_t hash_words(std::span<const Word> list) {
    base::FxHasher h;
    h.add(list.size());
    for (const Word w : list) h.add(static_cast<std::uint64_t>(w));
    return std::rotl(h.finish(), 26);
  }

  struct Hash {
    using is_transparent = void;
    const WordListInterner* self;
    std::size_t operator()(std::uint32_t id) const { return self->hashes_[id]; }
    std::size_t operator()(const Probe& p) const { return p.hash; }
  };

  struct Eq {
    using is_transparent = void;
    const WordListInterner* self;
    static bool same(std::span<const Word> a, std::span<const Word> b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
    bool operator()(std::uint32_t a, const Probe& b) const { return same(self->list(a), b.words); }
    bool operator()(const Probe& a, std::uint32_t b) const { return same(a.words, self->list(b)); }
  };

  std::vector<Word> words_;             // every list, back to back
  std::vector<std::size_t> offsets_;    // list i is words_[offsets_[i], offsets_[i+1])
  std::vector<std::uint64_t> hashes_;   // table hash of list i, kept to rehash cheaply
  absl::flat_hash_set<std::uint32_t, Hash, Eq> index_;
};

}  // namespace quorvel::finite_automata::internal
