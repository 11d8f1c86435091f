// The sparse coordinate product.
//
// One expansion touches only the classes on which some live coordinate
// moves. Per class the walk keeps a successor tuple buffer, a touched flag
// and the running fingerprint of the buffer; all three are reset only for
// the classes an expansion touched, so the per-state cost is proportional to
// the moves walked, not to the class count.
//
// The fingerprint is folded pair by pair while the buffer grows, so in
// fingerprint mode a successor is looked up without hashing its tuple again.
//
// The growth trace counts, for every prefix length i, the distinct
// projections of the reachable states onto coordinates 0..i: a trie over the
// per-coordinate values (0 = absent, state + 1 = present) whose new nodes at
// depth i are counted. It shows which coordinate makes the product grow.
#include "quorvel/lexer/coordinate_product.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/product_interning.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/transition_rows.hpp"

namespace quorvel::lexer {

using base::fatal;

namespace {

constexpr uint64_t kFingerprintEntryThreshold = 20'000;
constexpr size_t kSerialCoordinateLimit = 32;

class ProductGrowthTrace {
 public:
  explicit ProductGrowthTrace(size_t num_coordinates) : counters_(num_coordinates, 0) {}

  void record_state(const ProductTuple& tuple) {
    uint32_t node = 0;  // root
    size_t next_pair = 0;
    for (size_t i = 0; i < counters_.size(); ++i) {
      uint32_t value = 0;
      if (next_pair < tuple.size() && tuple[next_pair].coordinate == i) {
        const uint32_t s = tuple[next_pair].state;
        value = s == std::numeric_limits<uint32_t>::max() ? s : s + 1;
        ++next_pair;
      }
      auto [it, inserted] = children_.try_emplace(std::pair{node, value}, num_nodes_);
      if (inserted) {
        ++num_nodes_;
        ++counters_[i];
      }
      node = it->second;
    }
  }

  uint64_t counter(size_t i) const { return counters_[i]; }

 private:
  std::vector<uint64_t> counters_;
  // (parent node, value) -> child node; lookup only, the counters carry the
  // result.
  base::FxHashMap<std::pair<uint32_t, uint32_t>, uint32_t> children_;
  uint32_t num_nodes_ = 1;
};

void print_growth_lines(const ProductGrowthTrace& trace, const SparseProductInputs& in) {
  for (size_t i = 0; i < in.coordinates.size(); ++i) {
    const uint64_t before = i == 0 ? 0 : trace.counter(i - 1);
    const uint64_t after = trace.counter(i);
    base::DiagLine line(base::DiagTag::kProfile, "tokenizer/product-growth");
    line.kv("component_index", i)
        .kv("states_before", before)
        .kv("states_after", after)
        .kv("delta_states", after >= before ? after - before : 0);
    if (in.labels.has_value() && i < in.labels->size()) {
      const ComponentProfileLabel& label = (*in.labels)[i];
      line.kv("name", label.name).kv("origin", label.kind).kv("shared", label.contains_shared);
    } else {
      line.kv("expr", i < in.exprs.size() ? truncate_profile_label(in.exprs[i]) : std::string());
    }
    line.emit();
  }
}

void check_inputs(const SparseProductInputs& in) {
  const size_t n = in.coordinates.size();
  if (in.classes == nullptr) fatal("sparse product needs byte classes");
  if (in.coordinate_groups.size() != n || in.class_rows.size() != n || in.trap_states.size() != n) {
    fatal("product coordinate out of range");
  }
  for (size_t c = 0; c < n; ++c) {
    const ProductComponent& comp = in.coordinates[c];
    const ClassRowsKind kind = in.class_rows[c].kind;
    const bool fits = (comp.is_dfa() && kind == ClassRowsKind::kDfa) ||
                      (comp.is_byte_set_sequence() && kind == ClassRowsKind::kByteSetSequence) ||
                      (comp.is_virtual_repeat() && kind == ClassRowsKind::kVirtualRepeat);
    if (!fits) fatal("component and class-transition kinds must match");
    if (comp.is_virtual_repeat() && comp.dfa->num_states() == 0) {
      fatal("virtual repeat body has no states");
    }
  }
}

}  // namespace

bool sparse_product_uses_fingerprints(bool structural,
                                      std::span<const ComponentClassRows> class_rows) {
  if (!structural) return false;
  if (base::switches::read_now::disable_product_state_fingerprint()) return false;
  if (base::switches::read_now::experiment_product_state_fingerprint()) return true;
  uint64_t entries = 0;
  for (const ComponentClassRows& rows : class_rows) entries += rows.num_entries();
  return entries >= kFingerprintEntryThreshold;
}

SparseProductResult build_sparse_coordinate_product(const SparseProductInputs& in) {
  check_inputs(in);
  const bool timed = in.timing || in.trace;
  const base::Instant call_start = base::Instant::now();
  const ByteClassPartition& classes = *in.classes;
  const uint32_t num_classes = classes.num_classes();

  ProductBuilder builder;
  builder.rule.coordinates = in.coordinates;
  builder.rule.coordinate_groups = in.coordinate_groups;
  builder.rule.num_groups = in.num_groups;
  builder.rule.direct = in.direct_single_visible_group;
  builder.rule.exclusions = in.exclusions;
  builder.rule.intersections = in.intersections;
  const bool fingerprints = sparse_product_uses_fingerprints(in.structural, in.class_rows);
  builder.index = fingerprints ? ProductStateIndex::fingerprint() : ProductStateIndex::tuple_map();

  // Step 1-2: the product DFA and its start state.
  LexerDfa dfa;
  dfa.set_num_groups(builder.rule.output_groups());
  std::optional<ProductGrowthTrace> trace;
  if (in.trace) trace.emplace(in.coordinates.size());
  std::vector<ProductTuple> state_tuples;  // structural, tuple mode

  const base::Instant expand_start = timed ? base::Instant::now() : call_start;
  ProductTuple start;
  for (uint32_t c = 0; c < in.coordinates.size(); ++c) start.push(c, 0);
  if (in.structural && !fingerprints) state_tuples.push_back(start);
  if (trace) trace->record_state(start);
  intern_product_state(dfa, builder, std::move(start));

  // Scratch per class, reset only where touched.
  std::vector<ProductTuple> successor(num_classes);
  std::vector<uint64_t> running(num_classes, 0);
  std::vector<uint8_t> touched_flag(num_classes, 0);
  std::vector<uint8_t> touched;
  touched.reserve(num_classes);
  auto touch = [&](uint8_t cls) {
    if (cls >= num_classes) fatal("byte class out of range");
    if (!touched_flag[cls]) {
      touched_flag[cls] = 1;
      touched.push_back(cls);
      running[cls] = kProductFingerprintSeed;
    }
  };
  auto append = [&](uint8_t cls, uint32_t coordinate, uint32_t state) {
    successor[cls].push(coordinate, state);
    if (fingerprints) {
      running[cls] = product_fingerprint_step(running[cls], CoordinateState{coordinate, state}.word());
    }
  };

  std::vector<ClassRow> class_rows;
  for (uint32_t id = 0; !builder.queue.empty(); ++id) {
    const ProductTuple tuple = builder.queue.pop_front();
    // Step 5.1: walk every live coordinate's row.
    for (const CoordinateState& p : tuple) {
      const uint32_t c = p.coordinate;
      if (c >= in.coordinates.size()) fatal("product coordinate out of range");
      const ProductComponent& comp = in.coordinates[c];
      const ComponentClassRows& rows = in.class_rows[c];
      const std::optional<uint32_t> trap = in.trap_states[c];
      switch (comp.tag) {
        case ProductComponent::Tag::kDfa:
        case ProductComponent::Tag::kCompiledDfa:
          for (const ClassTransition& e : rows.row(p.state)) {
            touch(e.class_id);
            if (trap && e.target == *trap) continue;
            append(e.class_id, c, e.target);
          }
          break;
        case ProductComponent::Tag::kByteSetSequence:
          for (const ClassTransition& e : rows.row(p.state)) {
            touch(e.class_id);
            append(e.class_id, c, e.target);
          }
          break;
        case ProductComponent::Tag::kVirtualRepeat: {
          const LexerDfa& body = *comp.dfa;
          const uint32_t n = body.num_states();
          const uint32_t k = p.state / n;
          const uint32_t q = p.state % n;
          if (k >= comp.max || body.state(q).finalizers.contains(0)) break;
          for (const ClassTransition& e : rows.row(q)) {
            touch(e.class_id);
            if (trap && e.target == *trap) continue;
            if (e.target >= n) fatal("product component state out of range");
            const uint32_t next =
                body.state(e.target).finalizers.contains(0) ? (k + 1) * n : k * n + e.target;
            append(e.class_id, c, next);
          }
          break;
        }
      }
    }
    // Step 5.2: find or create each successor, in touched order.
    ClassRow row;
    row.reserve(touched.size());
    for (uint8_t cls : touched) {
      ProductTuple& succ = successor[cls];
      const uint64_t fp = fingerprints ? running[cls] : 0;
      const uint32_t before = dfa.num_states();
      InternedState got = intern_product_state_with_fingerprint(dfa, builder, succ, fp);
      if (got.created) {
        if (dfa.num_states() != before + 1) fatal("product state ids must be dense");
        if (in.structural && !fingerprints) state_tuples.push_back(succ);
        if (trace) trace->record_state(succ);
      }
      row.push_back({cls, got.id});
      succ.clear();
      touched_flag[cls] = 0;
      running[cls] = 0;
    }
    touched.clear();
    if (class_rows.size() != id) fatal("product state ids must be dense");
    class_rows.push_back(std::move(row));
  }

  SparseProductResult result;
  const base::Instant future_start = timed ? base::Instant::now() : call_start;
  if (timed) result.product_state_expand_ms = base::elapsed_ms(expand_start, future_start);

  // Step 6: direct mode futures over the class rows.
  if (in.direct_single_visible_group) direct_product_futures(dfa, class_rows);
  const base::Instant bytes_start = timed ? base::Instant::now() : call_start;
  if (timed) result.direct_future_ms = base::elapsed_ms(future_start, bytes_start);

  // Step 7: trace lines.
  if (trace) {
    print_growth_lines(*trace, in);
    const double construct_ms = in.build_start ? in.build_start->elapsed_ms() : call_start.elapsed_ms();
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("product_reachable")
        .kv("states", dfa.num_states())
        .kv("classes", num_classes)
        .kv_ms("construct_ms", construct_ms)
        .emit();
  }

  // Step 8: class rows to byte rows.
  const RowsExecution execution =
      in.serial_small && in.coordinates.size() <= kSerialCoordinateLimit ? RowsExecution::kSerial
                                                                         : RowsExecution::kParallel;
  std::vector<ByteRow> byte_rows =
      expand_class_rows_to_bytes(std::move(class_rows), classes.class_members, execution);
  if (byte_rows.size() != dfa.num_states()) fatal("product state ids must be dense");
  for (uint32_t s = 0; s < byte_rows.size(); ++s) dfa.set_transitions(s, std::move(byte_rows[s]));
  dfa.invalidate_caches();
  if (timed) result.byte_expand_ms = bytes_start.elapsed_ms();

  if (in.structural) {
    ProductStateData data;
    data.tuples = std::move(state_tuples);
    data.coordinates.assign(in.coordinates.begin(), in.coordinates.end());
    data.coordinate_groups.assign(in.coordinate_groups.begin(), in.coordinate_groups.end());
    data.index = std::move(builder.index);
    data.direct_single_visible_group = in.direct_single_visible_group;
    result.state_data = std::move(data);
  }
  result.dfa = std::move(dfa);
  return result;
}

}  // namespace quorvel::lexer
