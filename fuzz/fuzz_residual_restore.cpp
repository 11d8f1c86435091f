// The restore of residual runtimes from a dynamic-constraint transfer: a
// tokenizer whose terminals 1 to 3 are served by residual runtimes is loaded
// without them, and the input is the stored oracle of terminal 2 (a bounded
// code) in the transfer's sidecar. Any input must give a restore error or a
// tokenizer whose runtimes answer every query; a restored one is stepped over
// the input's last bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/tokenizer.hpp"
#include "quorvel/lexer/virtual_runtime_install.hpp"
#include "quorvel/lexer/virtual_runtime_restore.hpp"

using namespace quorvel::lexer;

namespace {

Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr cls(std::string_view s) { return Expr::byte_class(U8Set::from_bytes(s)); }
Expr rep(Expr e, uint64_t min, std::optional<uint64_t> max) {
  return Expr::repeat(std::move(e), min, max);
}
Expr seq(std::vector<Expr> items) { return Expr::raw_seq(std::move(items)); }

// Terminal 0 "if" (static); 1 q[ab]{0,5000}; 2 a bounded code with an
// oracle; 3 an intersection without a repeat plan.
std::vector<Expr> terminal_exprs() {
  const Expr code = seq({lit("<"), rep(seq({lit("a"), cls("bc")}), 0, 5000), lit(">")});
  return {lit("if"), seq({lit("q"), rep(cls("ab"), 0, 5000)}),
          Expr::intersect(code, seq({rep(cls("<>abc"), 0, std::nullopt), lit("c>")})),
          Expr::intersect(rep(cls("ab"), 1, 5000),
                          seq({rep(cls("ab"), 0, std::nullopt), lit("b")}))};
}

// 0 -eps-> 1 -i-> 2 -f-> 3 (accepts terminal 0).
Tokenizer if_tokenizer(uint32_t terminals) {
  LexerDfa dfa(4);
  dfa.set_num_groups(terminals);
  dfa.set_transition(1, 'i', 2);
  dfa.set_transition(2, 'f', 3);
  dfa.add_epsilon(0, 1);
  const BitSet zero = BitSet::from_indices(terminals, {0u});
  for (uint32_t s : {0u, 1u, 2u}) dfa.set_future_groups(s, zero);
  dfa.set_state_groups(3, zero, BitSet(terminals));
  dfa.set_group_u8set(0, U8Set::from_bytes("if"));
  return Tokenizer::from_dfa(std::move(dfa), terminals);
}

struct Fixture {
  std::shared_ptr<const std::vector<Expr>> exprs =
      std::make_shared<const std::vector<Expr>>(terminal_exprs());
  Tokenizer original = if_tokenizer(4);
  std::vector<VirtualTerminalRoot> roots;

  Fixture() {
    const std::vector<std::pair<Expr, uint32_t>> items{
        {(*exprs)[1], 1}, {(*exprs)[2], 2}, {(*exprs)[3], 3}};
    if (!install_virtual_residuals_from_exprs(original, items, false, false)) __builtin_trap();
    roots = original.virtual_terminal_roots();
  }
  // The tokenizer as a loader sees it: same static automaton, no runtime.
  Tokenizer loaded() const {
    Tokenizer copy = original.clone();
    copy.virtual_unit_repeat = nullptr;
    copy.virtual_repeat_intersections.clear();
    copy.virtual_residuals.clear();
    copy.exprs = nullptr;
    copy.clear_lazy_caches();
    return copy;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  Tokenizer tok = fixture.loaded();
  const std::vector<ResidualOracleSidecarEntry> sidecar{{2, std::vector<uint8_t>(data, data + size)}};
  if (!restore_virtual_runtimes_transfer(tok, fixture.exprs, fixture.roots, sidecar)) return 0;
  // Step every root of the restored runtimes over the input's last bytes.
  const size_t walk = size < 12 ? size : 12;
  for (const VirtualTerminalRoot& root : fixture.roots) {
    uint32_t state = root.root_state;
    for (size_t i = size - walk; i < size; ++i) {
      (void)tok.finalizers(state);
      (void)tok.future_groups(state);
      std::optional<uint32_t> next = tok.next_state(state, data[i]);
      if (!next) break;
      state = *next;
    }
  }
  return 0;
}
