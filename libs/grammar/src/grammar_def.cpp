// The grammar model's queries: terminal nullability and display names, the
// nullability of the whole grammar, and the nonterminal count.
#include "quorvel/grammar/grammar_def.hpp"

#include <algorithm>
#include <deque>
#include <ostream>
#include <set>

#include "quorvel/lexer/lexer_regex.hpp"

namespace quorvel::grammar {

// ---------------------------------------------------------------------------
// Symbols and rules.

std::string debug_string(const Symbol& s) {
  return (s.is_terminal() ? "Terminal(" : "Nonterminal(") + std::to_string(s.id) + ")";
}

void PrintTo(const Symbol& s, std::ostream* os) { *os << debug_string(s); }

void fx_hash_append(base::FxHasher& h, const Rule& r) {
  h.add(r.lhs);
  h.add(r.rhs.size());
  for (const Symbol& s : r.rhs) fx_hash_append(h, s);
}

void PrintTo(const Rule& r, std::ostream* os) {
  *os << r.lhs << " ->";
  for (const Symbol& s : r.rhs) *os << ' ' << debug_string(s);
}

// ---------------------------------------------------------------------------
// Terminal.

std::uint32_t Terminal::id() const {
  return std::visit([](const auto& t) { return t.id; }, node_);
}

void Terminal::set_id(std::uint32_t id) {
  std::visit([id](auto& t) { t.id = id; }, node_);
}

bool Terminal::is_nullable() const {
  switch (kind()) {
    case TerminalKind::kLiteral:
      return std::get<Literal>(node_).bytes.empty();
    case TerminalKind::kPattern: {
      const Pattern& p = std::get<Pattern>(node_);
      const base::Result<lexer::Expr> parsed = lexer::parse_pattern_or_literal(p.pattern, p.utf8);
      // A pattern the lexer refuses outright (nesting beyond its limit,
      // invalid UTF-8 in character mode) can only stand for its own text,
      // which is empty exactly when the pattern is.
      if (!parsed) return p.pattern.empty();
      return parsed->is_nullable();
    }
    case TerminalKind::kExpr:
      return std::get<Expr>(node_).expr.is_nullable();
    case TerminalKind::kSpecialToken:
      return false;
  }
  return false;
}

std::string utf8_lossy(std::string_view bytes) {
  // Each maximal prefix of a valid sequence that breaks off becomes one
  // U+FFFD, and decoding resumes at the byte that broke it.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    const std::uint8_t b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) break;
      const std::uint8_t c = at(i + k);
      const std::uint8_t l = (k == 1) ? lo : 0x80;
      const std::uint8_t h = (k == 1) ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += k;
    }
  }
  return out;
}

std::string Terminal::display_name() const {
  switch (kind()) {
    case TerminalKind::kLiteral:
      return utf8_lossy(std::get<Literal>(node_).bytes);
    case TerminalKind::kPattern:
      return std::get<Pattern>(node_).pattern;
    case TerminalKind::kExpr:
      return std::get<Expr>(node_).expr.debug_string();
    case TerminalKind::kSpecialToken:
      return "@token(" + std::to_string(std::get<SpecialToken>(node_).token_id) + ")";
  }
  return "";
}

void fx_hash_append(base::FxHasher& h, const Terminal& t) {
  h.add(static_cast<std::uint64_t>(t.kind()));
  switch (t.kind()) {
    case TerminalKind::kLiteral: {
      const auto& l = *t.as<Terminal::Literal>();
      h.add(l.id);
      fx_hash_append(h, l.bytes);
      break;
    }
    case TerminalKind::kPattern: {
      const auto& p = *t.as<Terminal::Pattern>();
      h.add(p.id);
      fx_hash_append(h, p.pattern);
      h.add(p.utf8 ? 1 : 0);
      break;
    }
    case TerminalKind::kExpr: {
      const auto& e = *t.as<Terminal::Expr>();
      h.add(e.id);
      e.expr.hash(h);
      break;
    }
    case TerminalKind::kSpecialToken: {
      const auto& s = *t.as<Terminal::SpecialToken>();
      h.add(s.id);
      h.add(s.token_id);
      break;
    }
  }
}

void PrintTo(const Terminal& t, std::ostream* os) {
  switch (t.kind()) {
    case TerminalKind::kLiteral:
      *os << "Literal { id: " << t.id() << ", bytes: \"" << t.display_name() << "\" }";
      break;
    case TerminalKind::kPattern:
      *os << "Pattern { id: " << t.id() << ", pattern: " << t.as<Terminal::Pattern>()->pattern
          << ", utf8: " << (t.as<Terminal::Pattern>()->utf8 ? "true" : "false") << " }";
      break;
    case TerminalKind::kExpr:
      *os << "Expr { id: " << t.id() << ", expr: " << t.display_name() << " }";
      break;
    case TerminalKind::kSpecialToken:
      *os << "SpecialToken { id: " << t.id()
          << ", token_id: " << t.as<Terminal::SpecialToken>()->token_id << " }";
      break;
  }
}

// ---------------------------------------------------------------------------
// GrammarDef queries.

bool GrammarDef::is_nullable() const {
  std::set<std::uint32_t> nullable_terminals;
  for (const Terminal& t : terminals) {
    if (t.is_nullable()) nullable_terminals.insert(t.id());
  }

  // The direct regular automaton, when present, answers "yes" on its own;
  // otherwise the rules still decide.
  if (direct_regular_automaton) {
    const DirectRegularAutomaton& a = *direct_regular_automaton;
    std::vector<std::uint8_t> visited(a.states.size(), 0);
    std::deque<std::uint32_t> work;
    const auto visit = [&](std::uint32_t s) {
      if (s >= a.states.size() || visited[s]) return;
      visited[s] = 1;
      work.push_back(s);
    };
    for (const std::uint32_t s : a.start_states) visit(s);
    while (!work.empty()) {
      const DirectRegularState& state = a.states[work.front()];
      work.pop_front();
      if (state.is_accepting) return true;
      for (const std::uint32_t t : state.epsilons) visit(t);
      for (const auto& [terminal, targets] : state.transitions) {
        if (!nullable_terminals.contains(terminal)) continue;
        for (const std::uint32_t t : targets) visit(t);
      }
    }
  }

  // Productive-empty fixpoint: a rule discharges when every nonterminal
  // occurrence in it is nullable; a non-nullable (or unknown) terminal kills
  // it for good.
  std::vector<std::uint32_t> remaining(rules.size(), 0);
  std::vector<std::uint8_t> dead(rules.size(), 0);
  std::map<std::uint32_t, std::vector<std::size_t>> uses;  // nonterminal -> rule indexes
  std::set<std::uint32_t> nullable;
  std::deque<std::uint32_t> work;
  const auto make_nullable = [&](std::uint32_t nt) {
    if (nullable.insert(nt).second) work.push_back(nt);
  };
  for (std::size_t r = 0; r < rules.size(); ++r) {
    for (const Symbol& s : rules[r].rhs) {
      if (s.is_nonterminal()) {
        ++remaining[r];
        uses[s.id].push_back(r);
      } else if (!nullable_terminals.contains(s.id)) {
        dead[r] = 1;
      }
    }
    if (!dead[r] && remaining[r] == 0) make_nullable(rules[r].lhs);
  }
  while (!work.empty()) {
    const std::uint32_t nt = work.front();
    work.pop_front();
    const auto it = uses.find(nt);
    if (it == uses.end()) continue;
    for (const std::size_t r : it->second) {
      if (dead[r] || remaining[r] == 0) continue;
      if (--remaining[r] == 0) make_nullable(rules[r].lhs);
    }
  }
  return nullable.contains(start);
}

std::uint32_t GrammarDef::nonterminal_count() const {
  if (rules.empty()) return 0;
  std::uint32_t max_id = rules.front().lhs;
  for (const Rule& r : rules) {
    max_id = std::max(max_id, r.lhs);
    for (const Symbol& s : r.rhs) {
      if (s.is_nonterminal()) max_id = std::max(max_id, s.id);
    }
  }
  // An id of UINT32_MAX cannot be counted in a u32; it saturates.
  return max_id == UINT32_MAX ? max_id : max_id + 1;
}

std::string GrammarDef::terminal_display_name(std::uint32_t id) const {
  if (const auto it = terminal_names.find(id); it != terminal_names.end()) return it->second;
  for (const Terminal& t : terminals) {
    if (t.id() == id) return t.display_name();
  }
  return "T" + std::to_string(id);
}

void PrintTo(const GrammarDef& g, std::ostream* os) {
  *os << "GrammarDef { start: " << g.start << ", rules: [";
  for (std::size_t i = 0; i < g.rules.size(); ++i) {
    *os << (i ? "; " : "");
    PrintTo(g.rules[i], os);
  }
  *os << "], terminals: [";
  for (std::size_t i = 0; i < g.terminals.size(); ++i) {
    *os << (i ? ", " : "");
    PrintTo(g.terminals[i], os);
  }
  *os << "], nonterminal_names: {";
  for (const auto& [id, name] : g.nonterminal_names) *os << ' ' << id << ": " << name;
  *os << " }, terminal_names: {";
  for (const auto& [id, name] : g.terminal_names) *os << ' ' << id << ": " << name;
  *os << " }, ignore_terminal: ";
  if (g.ignore_terminal) {
    *os << *g.ignore_terminal;
  } else {
    *os << "None";
  }
  *os << ", lexer_partitions: {";
  for (const auto& [id, name] : g.lexer_partitions) *os << ' ' << id << ": " << name;
  *os << " }, residual_isolation_classes: {";
  for (const auto& [a, b] : g.residual_isolation_classes) *os << ' ' << a << ": " << b;
  *os << " }, requires_global_terminal_observation: "
      << (g.requires_global_terminal_observation ? "true" : "false")
      << ", direct_regular_automaton: " << (g.direct_regular_automaton ? "Some(..)" : "None")
      << " }";
}

}  // namespace quorvel::grammar
