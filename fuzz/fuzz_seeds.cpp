// Writes a starting corpus for the fuzz targets: valid inputs of every form
// each reader accepts, so that mutation starts from deep inside the formats.
//
//   quorvel_fuzz_seeds <dir>   writes <dir>/oracle/*, <dir>/tokenizer/* and
//                              <dir>/restore/*
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/bounded_code_oracle_wire.hpp"
#include "quorvel/lexer/compressed_tokenizer.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/fast_tokenizer.hpp"
#include "quorvel/lexer/packed_tokenizer.hpp"
#include "quorvel/lexer/testing/bounded_code_runtime_fixture.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace fs = std::filesystem;
using namespace quorvel::lexer;

namespace {

void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Expr lit(std::string_view s) { return Expr::bytes(s); }
Expr cls(std::string_view s) { return Expr::byte_class(U8Set::from_bytes(s)); }
Expr code(std::string_view prefix, Expr body, uint64_t min, uint64_t max, std::string_view suffix) {
  return Expr::raw_seq({lit(prefix), Expr::repeat(std::move(body), min, max), lit(suffix)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quorvel_fuzz_seeds <dir>\n";
    return 2;
  }
  const fs::path root(argv[1]);
  fs::create_directories(root / "oracle");
  fs::create_directories(root / "tokenizer");
  fs::create_directories(root / "restore");

  const Expr body = Expr::raw_choice({lit("ab"), lit("cd")});
  const Expr counting = Expr::raw_seq(
      {lit("x"),
       Expr::repeat(Expr::raw_seq({cls("ac"), cls("bd"), cls("ac"), cls("bd"), cls("ac"), cls("bd")}),
                    0, std::nullopt),
       lit("y")});
  const std::vector<Expr> terminals = {
      Expr::intersect(code("x", body, 0, 7, "y"), counting),
      Expr::intersect(code("[", cls("0123456789"), 1, 40, "]"), code("[", cls("0123456789"), 0, 30, "]")),
      Expr::intersect(code("q", body, 2, 5, "z"), lit("qababz")),
  };
  int n = 0;
  for (const Expr& e : terminals) {
    for (bool canonical : {false, true}) {
      std::optional<BoundedCodeIntersectionOracle> o = bounded_code_oracle(e, canonical);
      if (!o) continue;
      (void)o->one_code_relation();
      write(root / "oracle" / ("sparse_" + std::to_string(n)), encode_bounded_code_oracle_sparse(*o));
      write(root / "oracle" / ("plain_" + std::to_string(n)), quorvel::lexer::testing::encode_plain_oracle(*o));
      ++n;
    }
  }

  const std::vector<Expr> token_exprs = {
      Expr::raw_choice({lit("if"), lit("else"), Expr::repeat(cls("abcdefghij"), 1, std::nullopt)}),
      Expr::raw_seq({lit("\""), Expr::repeat(cls("abc\\ "), 0, std::nullopt), lit("\"")}),
  };
  // The stored oracle of the restore target's bounded-code terminal, in the
  // canonical form a preserve-mode runtime builds.
  const Expr restore_code = Expr::raw_seq(
      {lit("<"), Expr::repeat(Expr::raw_seq({lit("a"), cls("bc")}), 0, 5000), lit(">")});
  const Expr restore_terminal = Expr::intersect(
      restore_code, Expr::raw_seq({Expr::repeat(cls("<>abc"), 0, std::nullopt), lit("c>")}));
  for (bool canonical : {true, false}) {
    std::optional<BoundedCodeIntersectionOracle> o = bounded_code_oracle(restore_terminal, canonical);
    if (!o) continue;
    write(root / "restore" / (canonical ? "canonical" : "plain_build"),
          encode_bounded_code_oracle_sparse(*o));
    (void)o->one_code_relation();
    write(root / "restore" / (canonical ? "canonical_slot0" : "plain_build_slot0"),
          encode_bounded_code_oracle_sparse(*o));
  }

  int t = 0;
  for (const Expr& e : token_exprs) {
    auto compiled = single_expr_path(e);
    if (!compiled.has_value()) continue;
    Tokenizer tok = Tokenizer::from_dfa(std::move(compiled->dfa), 1);
    write(root / "tokenizer" / ("fast_" + std::to_string(t)), encode_fast_tokenizer(tok));
    write(root / "tokenizer" / ("tkf3_" + std::to_string(t)), encode_tkf3_tokenizer(tok));
    write(root / "tokenizer" / ("compressed_" + std::to_string(t)), encode_compressed_tokenizer(tok));
    write(root / "tokenizer" / ("packed_" + std::to_string(t)), encode_packed_tokenizer(tok));
    ++t;
  }
  std::cout << n << " oracle seeds pairs, " << t << " tokenizer seed sets\n";
  return n > 0 && t > 0 ? 0 : 1;
}
