// DwaRowIter: walks the transitions of one DWA row in label order, whatever
// the row's form, without building anything.
//
// Owned and Shared rows are walked over their map's flat entry array; a
// Packed row is walked straight over its pool's label, target and weight-id
// lists, in stored order (ascending signed labels for any pool that passed
// the checked constructor), whether or not its map was ever decoded: the
// iterator never decodes it. Each step yields (label, target, weight) with
// the weight borrowed, so a step costs a few loads and no reference-count
// traffic.
//
//   for (const DwaRowStep step : DwaRowIter(dwa.state(s).transitions)) {
//     use(step.label, step.target, *step.weight);
//   }
//
// Lifetime: the iterator borrows the row (and through it the map or pool);
// it is invalidated by any write to the row. One thread per iterator; many
// iterators may walk the rows of one shared automaton at once.
//
// A Packed row whose target or weight-id list is shorter than its label
// list, or whose weight id names no pool weight, breaks an invariant of the
// pool: fatal ("packed DWA row lists have different lengths", "packed DWA
// row weight id outside its pool").
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::weighted_automata {

// One transition yielded by DwaRowIter. `weight` is borrowed from the row's
// map or pool and valid as long as the row is.
struct DwaRowStep {
  Label label;
  StateId target;
  const weight::Weight* weight;
};

class DwaRowIter {
 public:
  explicit DwaRowIter(const DwaRow& row);

  // The next transition, or none at the end.
  std::optional<DwaRowStep> next() {
    if (pos_ == len_) return std::nullopt;
    return step_at(pos_++);
  }
  // The exact number of transitions still to come.
  std::size_t remaining() const { return len_ - pos_; }

  // Range-for support; the range consumes this iterator.
  class Cursor {
   public:
    using value_type = DwaRowStep;
    using difference_type = std::ptrdiff_t;
    DwaRowStep operator*() const { return iter_->step_at(iter_->pos_); }
    Cursor& operator++() {
      ++iter_->pos_;
      return *this;
    }
    void operator++(int) { ++iter_->pos_; }
    friend bool operator==(const Cursor& c, std::default_sentinel_t) {
      return c.iter_->remaining() == 0;
    }

   private:
    friend class DwaRowIter;
    explicit Cursor(DwaRowIter* iter) : iter_(iter) {}
    DwaRowIter* iter_;
  };
  Cursor begin() { return Cursor(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  DwaRowStep step_at(std::size_t pos) const {
    if (entries_ != nullptr) {
      const DwaTransition& t = entries_[pos];
      return DwaRowStep{t.label, t.target, &t.weight};
    }
    const std::uint32_t id = weight_ids_[pos];
    if (id >= num_weights_) [[unlikely]] weight_id_outside_pool();
    return DwaRowStep{labels_[pos], targets_[pos], &weights_[id]};
  }
  [[noreturn]] static void weight_id_outside_pool();

  // Map form: entries_ is the map's array. Packed form: entries_ is null and
  // the four list pointers are set.
  const DwaTransition* entries_ = nullptr;
  const Label* labels_ = nullptr;
  const StateId* targets_ = nullptr;
  const std::uint32_t* weight_ids_ = nullptr;
  const weight::Weight* weights_ = nullptr;
  std::size_t num_weights_ = 0;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace quorvel::weighted_automata
