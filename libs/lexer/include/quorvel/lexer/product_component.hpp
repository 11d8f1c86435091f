// ProductComponent: one compiled component of a product automaton, and the
// per-component services every product walk builds on.
//
// A terminal that intersects or excludes sub-languages is compiled as the
// product of small components, one per group expression. A component is one
// of three automata, each with integer states and two flags per state
// (accepting, future = can still accept after more bytes):
//
//   tag  kind              states                      accepting        future
//   0,1  DFA               the one-group DFA's states  group 0 final    group 0 in futures
//   2    ByteSetSequence   0 .. L (bytes read)         s == L           low bit of flags[s]
//   3    VirtualRepeat     k*n + q (k iterations done, q == 0, k >= min k < max
//                          body state q)
//
// Tag 1 is a DFA produced by a structural compile; it carries compile data
// that the product never reads and is otherwise treated exactly like tag 0.
// A virtual repeat stands for body{min,max} without unrolling the body.
//
// The product works over byte classes: product_byte_classes() gives the
// coarsest partition that no component move splits, component_class_rows()
// rewrites every component over it, and product_state_group_sets() gives a
// product state's per-group finalizer and future sets.
//
//   std::vector<ProductComponent> coords = {ProductComponent::dfa(a),
//                                           ProductComponent::dfa(b)};
//   ByteClassPartition classes = product_byte_classes(coords);
//   std::vector<ComponentClassRows> rows = component_class_rows(coords, classes);
//
// Components are immutable once built and share their payloads by reference
// count; copying a ProductComponent copies pointers only. Safe to read from
// many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/byte_classes.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_tuple.hpp"
#include "quorvel/lexer/transition_rows.hpp"

namespace quorvel::lexer {

// The two flags of one component state.
struct ComponentStateFlags {
  bool accepting = false;
  bool future = false;
  friend bool operator==(const ComponentStateFlags&, const ComponentStateFlags&) = default;
};

// A tag and its payload. Only the fields of the tag are meaningful; the
// others stay empty. Build through the named constructors, which check the
// payload's invariants.
struct ProductComponent {
  enum class Tag : uint32_t {
    kDfa = 0,
    kCompiledDfa = 1,
    kByteSetSequence = 2,
    kVirtualRepeat = 3,
  };

  Tag tag = Tag::kDfa;
  // Tags 0 and 1: the single-group automaton. Tag 3: the single-group body
  // (at least one state).
  std::shared_ptr<const LexerDfa> dfa;
  // Tag 1 only: further data of the structural compile, opaque to products.
  std::shared_ptr<const void> compile_data;
  // Tag 2: one byte set per position, the length L and one flag byte per
  // position (bit 0: the rest of the sequence can still be read).
  std::shared_ptr<const std::vector<U8Set>> byte_sets;
  uint64_t length = 0;
  std::shared_ptr<const std::vector<uint8_t>> flags;
  // Tag 3: iteration bounds; (max + 1) * body states fits in 32 bits.
  uint32_t min = 0;
  uint32_t max = 0;

  // ---- Named constructors -------------------------------------------------

  // Tag 0. A null automaton is a fatal error.
  static ProductComponent from_dfa(std::shared_ptr<const LexerDfa> dfa);
  // Tag 1: like tag 0, carrying the compile's own data along.
  static ProductComponent from_compiled_dfa(std::shared_ptr<const LexerDfa> dfa,
                                            std::shared_ptr<const void> compile_data);
  // Tag 2: L = sets.size(); flags[i] bit 0 set when every set from position
  // i to the end is non-empty (the sequence can still be completed).
  static ProductComponent byte_set_sequence(std::vector<U8Set> sets);
  // Tag 2 with explicit flags (flags may be shorter than L: positions past
  // the list have no future).
  static ProductComponent byte_set_sequence_with_flags(std::vector<U8Set> sets,
                                                       std::vector<uint8_t> flags);
  // Tag 3. Fatal when the body is null or has no states, when max < min, or
  // when (max + 1) * body states does not fit in 32 bits.
  static ProductComponent virtual_repeat(uint32_t min, uint32_t max,
                                         std::shared_ptr<const LexerDfa> body);

  // ---- Queries --------------------------------------------------------------

  bool is_dfa() const { return tag == Tag::kDfa || tag == Tag::kCompiledDfa; }
  bool is_byte_set_sequence() const { return tag == Tag::kByteSetSequence; }
  bool is_virtual_repeat() const { return tag == Tag::kVirtualRepeat; }

  // States of the component: the DFA's count, L + 1, or (max + 1) * n.
  uint64_t num_states() const;

  // (accepting, future) of state s as tabled above. A DFA state out of range
  // is the fatal error "product component state out of range"; states past
  // L of a sequence and past the last iteration of a repeat have neither flag.
  ComponentStateFlags state_flags(uint32_t s) const;

  // The first state (of the DFA, or of a virtual repeat's body) that accepts
  // nothing and moves to itself on all 256 bytes; byte-set sequences have
  // none. Product walks drop a coordinate that enters it.
  std::optional<uint32_t> trap_state() const;
};

// Kind of a row table; matches the component kind (DFA tags 0 and 1 share
// kind 0).
enum class ClassRowsKind : uint32_t {
  kDfa = 0,              // one row per DFA state
  kByteSetSequence = 1,  // one row per position 0 .. L (row L is empty)
  kVirtualRepeat = 2,    // one row per body state; targets are body states
};

// A component's moves over the product's byte classes: one class row per
// state (see kind), each ascending by class id with at most one entry per
// class. Immutable once built.
struct ComponentClassRows {
  ClassRowsKind kind = ClassRowsKind::kDfa;
  std::vector<ClassRow> rows;

  uint32_t num_rows() const { return static_cast<uint32_t>(rows.size()); }
  // Row r; r out of range is the fatal error "class row out of range".
  std::span<const ClassTransition> row(uint32_t r) const;
  // Entries over all rows.
  uint64_t num_entries() const;
};

// The coarsest byte partition in which every set of bytes that leads one
// DFA or body state to one target, and every byte set of every byte-set
// sequence, is a union of classes. Splitters are applied in coordinate
// order, state order and then order of first byte; a splitter met again is
// skipped; classes are numbered by final position. No component: one class
// of all 256 bytes.
ByteClassPartition product_byte_classes(std::span<const ProductComponent> coordinates);

// Every coordinate's rows over `classes` (which must not split any move of
// the coordinate; a class whose members lead one state to two targets is
// the fatal error "byte classes split a component move").
std::vector<ComponentClassRows> component_class_rows(
    std::span<const ProductComponent> coordinates, const ByteClassPartition& classes);
ComponentClassRows component_class_rows_of(const ProductComponent& component,
                                            const ByteClassPartition& classes);

// Finalizer and future sets (G bits each) of a product state: for each pair
// (c, s) of the tuple, the flags of coordinate c at s set bit g of the
// finalizer resp. future set for every group g < G listed for c in
// `coordinate_groups`. A coordinate index past either list is the fatal
// error "product coordinate out of range".
std::pair<BitSet, BitSet> product_state_group_sets(
    std::span<const ProductComponent> coordinates,
    std::span<const std::vector<uint32_t>> coordinate_groups, uint32_t num_groups,
    const ProductTuple& tuple);

// Group sets of a product of multi-group DFAs (the adaptive product): the
// union over members (k, s) of component k's finalizer and future sets at s,
// each group shifted by group_offsets[k]; groups at or past total_groups are
// dropped. A component or state out of range is the fatal error
// "product member out of range".
std::pair<BitSet, BitSet> product_member_group_sets(
    std::span<const LexerDfa* const> components, std::span<const uint64_t> group_offsets,
    std::span<const CoordinateState> members, uint64_t total_groups);

// True when the live part of a one-group DFA (states with group 0 final or
// in the futures) reachable from state 0 through live states has no cycle;
// also true when the DFA is empty or state 0 is not live.
bool dfa_live_part_is_acyclic(const LexerDfa& dfa);

// DFA components: dfa_live_part_is_acyclic of the automaton. Byte-set
// sequences: true. Virtual repeats: false (their body loops by design; the
// product paths that need a finite partner never pair two repeats).
bool component_is_finite(const ProductComponent& component);

}  // namespace quorvel::lexer
