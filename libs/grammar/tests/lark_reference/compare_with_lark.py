#!/usr/bin/python3
r"""Differential check of the Lark import path against the lark package.

For every *.lark grammar in a directory this script
  1. loads the grammar with lark itself (Earley, dynamic_complete lexer, so
     that terminals are matched at every length, as a scannerless reader of
     the grammar would);
  2. generates sample strings: random derivations of lark's own parsed
     grammar under a depth bound (terminals sampled from their regular
     expressions, ignored text sprinkled between terminals), plus mutations
     of those (deletions, insertions, replacements, swaps, duplications,
     truncations, concatenations) that are mostly outside the language;
  3. decides membership of every sample with lark;
  4. asks the tool under test (lark_membership_tool: our Lark parser, our
     lowering and a reference Earley recognizer over the lowered grammar)
     for its verdicts;
  5. requires both to agree on every sample, printing each disagreement.

The grammars stay inside the part of Lark that our importer reads: no
templates, no flags after literals or regular expressions, no %import (every
terminal is defined in the file). Regular expressions avoid alternatives
whose earlier branch is a prefix of a later one, because lark's dynamic lexer
re-matches Python's leftmost-first regex on prefixes of the greedy match and
would then miss some match lengths; nor do they use \w or \s, whose Python
meaning covers non-ASCII characters.

Everything is seeded, so a run is reproducible. Exit status 0 when all
grammars agree, 1 otherwise.

Usage: compare_with_lark.py --tool PATH [--grammars DIR] [--seed N]
                            [--derivations N] [--mutations N]
                            [--only PREFIX[,PREFIX...]]
"""

import argparse
import glob
import os
import random
import re
import subprocess
import sys
import time

try:
    import re._parser as sre_parse  # Python 3.11+
    import re._constants as sre_constants
except ImportError:  # pragma: no cover - older interpreters
    import sre_parse
    import sre_constants

import lark
from lark.grammar import NonTerminal, Terminal

# Characters that mutations insert besides those seen in samples.
EXTRA_CHARS = list(" \t\n()[]{}<>,;:.+-*/=\"'\\_#@!?|~0aZz") + ["é", "中"]
# Characters tried for negated classes, "." and character categories.
CLASS_ALPHABET = [chr(c) for c in range(32, 127)] + ["\t", "\n", "é", "ß", "中", "😀"]

MAXREPEAT = sre_constants.MAXREPEAT


class RegexSampler:
    """Random members of a Python regular expression (the subset lark
    grammars use: literals, classes, categories, alternation, groups and
    greedy or lazy repetition)."""

    def __init__(self, rng, max_extra_repeats=3):
        self.rng = rng
        self.max_extra = max_extra_repeats

    def sample(self, pattern, flags=0):
        parsed = sre_parse.parse(pattern, flags)
        out = []
        self._emit(parsed, out)
        return "".join(out)

    def _category_member(self, cat, ch):
        if cat == sre_constants.CATEGORY_DIGIT:
            return ch.isdigit() and ch.isascii()
        if cat == sre_constants.CATEGORY_NOT_DIGIT:
            return not (ch.isdigit() and ch.isascii())
        if cat == sre_constants.CATEGORY_SPACE:
            return ch in " \t\n\r\f\v"
        if cat == sre_constants.CATEGORY_NOT_SPACE:
            return ch not in " \t\n\r\f\v"
        if cat == sre_constants.CATEGORY_WORD:
            return ch.isalnum() or ch == "_"
        if cat == sre_constants.CATEGORY_NOT_WORD:
            return not (ch.isalnum() or ch == "_")
        return False

    def _in_class(self, items, ch):
        negate = False
        hit = False
        for op, av in items:
            if op == sre_constants.NEGATE:
                negate = True
            elif op == sre_constants.LITERAL:
                hit |= ord(ch) == av
            elif op == sre_constants.RANGE:
                hit |= av[0] <= ord(ch) <= av[1]
            elif op == sre_constants.CATEGORY:
                hit |= self._category_member(av, ch)
        return hit != negate

    def _pick_in(self, items):
        candidates = []
        for op, av in items:
            if op == sre_constants.LITERAL:
                candidates.append(chr(av))
            elif op == sre_constants.RANGE:
                lo, hi = av
                candidates += [chr(lo), chr(hi), chr(self.rng.randint(lo, hi))]
        candidates += CLASS_ALPHABET
        members = [c for c in candidates if self._in_class(items, c)]
        if not members:
            raise ValueError("empty character class")
        # Prefer explicitly named members, but keep the others reachable.
        return self.rng.choice(members)

    def _emit(self, parsed, out):
        for op, av in parsed:
            if op == sre_constants.LITERAL:
                out.append(chr(av))
            elif op == sre_constants.NOT_LITERAL:
                out.append(self.rng.choice([c for c in CLASS_ALPHABET if ord(c) != av]))
            elif op == sre_constants.ANY:
                out.append(self.rng.choice([c for c in CLASS_ALPHABET if c != "\n"]))
            elif op == sre_constants.IN:
                out.append(self._pick_in(av))
            elif op == sre_constants.CATEGORY:
                out.append(self.rng.choice(
                    [c for c in CLASS_ALPHABET if self._category_member(av, c)]))
            elif op == sre_constants.BRANCH:
                self._emit(self.rng.choice(av[1]), out)
            elif op == sre_constants.SUBPATTERN:
                self._emit(av[3], out)
            elif op in (sre_constants.MAX_REPEAT, sre_constants.MIN_REPEAT):
                lo, hi, sub = av
                top = lo + self.max_extra if hi == MAXREPEAT else min(hi, lo + self.max_extra)
                for _ in range(self.rng.randint(lo, top)):
                    self._emit(sub, out)
            elif op == sre_constants.AT:
                pass
            else:
                raise ValueError("regex construct %s is not sampled" % op)


class GrammarSampler:
    """Random derivations of a grammar as lark has compiled it."""

    def __init__(self, parser, rng, max_depth):
        self.rng = rng
        self.max_depth = max_depth
        self.regex = RegexSampler(rng)
        self.expansions = {}
        for rule in parser.rules:
            self.expansions.setdefault(rule.origin.name, []).append(list(rule.expansion))
        self.terminals = {t.name: t for t in parser.terminals}
        self.ignore = list(parser.ignore_tokens)
        self.height = self._heights()

    def _heights(self):
        # Least derivation height of every nonterminal (terminals: 0).
        inf = float("inf")
        height = {name: inf for name in self.expansions}
        changed = True
        while changed:
            changed = False
            for name, exps in self.expansions.items():
                for exp in exps:
                    h = 1 + max([0] + [height.get(s.name, inf) if isinstance(s, NonTerminal) else 0
                                       for s in exp])
                    if h < height[name]:
                        height[name] = h
                        changed = True
        return height

    def terminal_text(self, name):
        pattern = self.terminals[name].pattern
        if isinstance(pattern, lark.lexer.PatternStr):
            return pattern.value
        flags = 0
        for f in pattern.flags:
            flags |= getattr(re, f.upper())
        return self.regex.sample(pattern.value, flags)

    def ignored_text(self):
        return self.terminal_text(self.rng.choice(self.ignore))

    def derive(self, start):
        tokens = []
        # Explicit stack of (symbol, depth) so deep derivations cannot
        # exhaust Python's recursion limit.
        stack = [(NonTerminal(start), 0)]
        while stack:
            sym, depth = stack.pop()
            if isinstance(sym, Terminal):
                tokens.append(self.terminal_text(sym.name))
                continue
            exps = self.expansions[sym.name]
            if depth >= self.max_depth:
                best = min(self._exp_height(e) for e in exps)
                exps = [e for e in exps if self._exp_height(e) == best]
            exp = self.rng.choice(exps)
            for s in reversed(exp):
                stack.append((s, depth + 1))
        if not self.ignore:
            return "".join(tokens)
        out = []
        if self.rng.random() < 0.2:
            out.append(self.ignored_text())
        for i, tok in enumerate(tokens):
            if i > 0 and self.rng.random() < 0.5:
                out.append(self.ignored_text())
            out.append(tok)
        if self.rng.random() < 0.2:
            out.append(self.ignored_text())
        return "".join(out)

    def _exp_height(self, exp):
        return max([0] + [self.height.get(s.name, float("inf")) if isinstance(s, NonTerminal)
                          else 0 for s in exp])


def mutate(rng, s, alphabet, pool):
    kind = rng.randrange(8)
    n = len(s)
    if kind == 0 and n:
        i = rng.randrange(n)
        return s[:i] + s[i + 1:]
    if kind == 1:
        i = rng.randrange(n + 1)
        return s[:i] + rng.choice(alphabet) + s[i:]
    if kind == 2 and n:
        i = rng.randrange(n)
        return s[:i] + rng.choice(alphabet) + s[i + 1:]
    if kind == 3 and n >= 2:
        i = rng.randrange(n - 1)
        return s[:i] + s[i + 1] + s[i] + s[i + 2:]
    if kind == 4 and n:
        i = rng.randrange(n)
        j = rng.randrange(i, n) + 1
        return s[:j] + s[i:j] + s[j:]
    if kind == 5 and n:
        return s[:rng.randrange(n)]
    if kind == 6 and n:
        return s[rng.randrange(1, n + 1):]
    return s + rng.choice(pool)


def lark_accepts(parser, text):
    try:
        parser.parse(text)
        return True
    except lark.exceptions.UnexpectedInput:
        return False


def run_tool(tool, grammar_path, samples):
    # One sample per line: a colon, then the UTF-8 bytes in hexadecimal (the
    # colon keeps the empty sample visible as a line of its own).
    payload = "".join(":" + s.encode("utf-8").hex() + "\n" for s in samples)
    proc = subprocess.run([tool, grammar_path], input=payload.encode("ascii"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if proc.returncode != 0:
        return None, proc.stderr.decode("utf-8", "replace").strip()
    lines = proc.stdout.decode("ascii").split()
    if len(lines) != len(samples):
        return None, "tool answered %d of %d samples" % (len(lines), len(samples))
    verdicts = []
    for line in lines:
        if line not in ("accept", "reject"):
            return None, "unexpected tool answer %r" % line
        verdicts.append(line == "accept")
    return verdicts, None


def check_grammar(path, tool, seed, derivations, mutations, max_depth, max_len):
    name = os.path.basename(path)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        parser = lark.Lark(text, parser="earley", lexer="dynamic_complete", start="start")
    except lark.exceptions.LarkError as e:
        print("FAIL %s: lark cannot load the grammar: %s" % (name, str(e).strip().splitlines()[0]))
        return False
    rng = random.Random("%s/%d" % (name, seed))
    sampler = GrammarSampler(parser, rng, max_depth)

    positives = []
    seen = set()
    attempts = 0
    while len(positives) < derivations and attempts < derivations * 20:
        attempts += 1
        s = sampler.derive("start")
        if len(s) <= max_len and s not in seen:
            seen.add(s)
            positives.append(s)
    alphabet = sorted(set("".join(positives)) | set(EXTRA_CHARS))
    samples = list(positives)
    if "" not in seen:
        seen.add("")
        samples.append("")
    attempts = 0
    pool = positives or [""]
    while len(samples) < len(positives) + mutations and attempts < mutations * 20:
        attempts += 1
        s = rng.choice(pool)
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            s = mutate(rng, s, alphabet, pool)
        if len(s) <= max_len * 2 and s not in seen:
            seen.add(s)
            samples.append(s)

    expected = [lark_accepts(parser, s) for s in samples]
    bad_positives = [s for s, e in zip(positives, expected) if not e]
    verdicts, error = run_tool(tool, path, samples)
    if verdicts is None:
        print("FAIL %s: the tool failed: %s" % (name, error))
        return False
    disagreements = [(s, e, v) for s, e, v in zip(samples, expected, verdicts) if e != v]
    accepted = sum(expected)
    status = "ok" if not disagreements else "FAIL"
    print("%s %s: %d samples (%d accepted by lark, %d generated derivations)%s" %
          (status, name, len(samples), accepted, len(positives),
           "" if not bad_positives else
           ", note: lark rejects %d generated derivations" % len(bad_positives)))
    for s, e, v in disagreements[:40]:
        print("    %r: lark %s, ours %s" % (s, "accepts" if e else "rejects",
                                           "accepts" if v else "rejects"))
    if len(disagreements) > 40:
        print("    ... and %d more disagreements" % (len(disagreements) - 40))
    return not disagreements


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--grammars", default=here)
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--derivations", type=int, default=120)
    ap.add_argument("--mutations", type=int, default=200)
    ap.add_argument("--max-depth", type=int, default=7)
    ap.add_argument("--max-len", type=int, default=60)
    ap.add_argument("--only", default=None)
    args = ap.parse_args()

    paths = sorted(glob.glob(os.path.join(args.grammars, "*.lark")))
    if args.only:
        prefixes = args.only.split(",")
        paths = [p for p in paths if any(os.path.basename(p).startswith(x) for x in prefixes)]
    if not paths:
        print("no grammars found in %s" % args.grammars)
        return 1
    started = time.monotonic()
    ok = True
    for path in paths:
        ok &= check_grammar(path, args.tool, args.seed, args.derivations, args.mutations,
                            args.max_depth, args.max_len)
    print("%d grammars, %.1f s, %s" % (len(paths), time.monotonic() - started,
                                       "all agree" if ok else "DISAGREEMENTS"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
