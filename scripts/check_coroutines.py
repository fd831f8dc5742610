#!/usr/bin/env python3
"""Finds the coroutine forms GCC 12 miscompiles, the five rules of lib/rt/rt.hpp:
a temporary built inside the call a co_await takes, that is
  1. a braced value (`T{...}`, `{...}`),
  2. a lambda that captures by value,
  3. a variant built from an alternative (`Variant(alternative)`);
  4. a class-type default argument on a coroutine (`= {}`, `= T{...}`,
     `= T(...)`, `= std::nullopt`, a string literal);
  5. two co_awaits in one conditional; and a std::expected nested in another
     as a coroutine's result.
Such a value is named before the co_await instead. Prints file:line: form for
each and exits 1 if any; reads the files named, or every tracked C++ file."""

import re
import subprocess
import sys

PAIRS = {"(": ")", "[": "]", "{": "}"}
# Captures that copy nothing: the closure is trivially destructible.
BY_REFERENCE = re.compile(r"^\s*(?:(?:&|this|&\s*\w+)(?:\s*,\s*(?:this|&\s*\w+))*)?\s*$")


def blank(text):
    """The source with comments and literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif (m := re.match(r'R"([^(\s]*)\(', text[i:])) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
        elif text[i] in "\"'" and not (text[i] == "'" and i > 0 and text[i - 1].isalnum()):
            # A digit separator (1'000) is not a literal.
            j = i + 1
            while j < n and text[j] != text[i] and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j += 1
        else:
            out.append(text[i])
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:j]))
        i = j
    return "".join(out)


def close(text, i):
    """The index just past the bracket that closes the one at i."""
    stack = [PAIRS[text[i]]]
    j = i + 1
    while j < len(text) and stack:
        if text[j] in PAIRS:
            stack.append(PAIRS[text[j]])
        elif text[j] in ")]}":
            stack.pop()
        j += 1
    return j


def awaited(text, start):
    """The expression a co_await at `start` takes: up to the end of its operand."""
    depth, j = 0, start
    while j < len(text):
        c = text[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and (c in ";," or (c in "?:" and text[j - 1 : j + 1] != "::" and text[j : j + 2] != "::")):
            break
        j += 1
    return text[start:j]


def variant_names(texts):
    """The names of the variant types the sources declare."""
    names = set()
    for text in texts:
        names.update(re.findall(r"\busing\s+(\w+)\s*=\s*std::variant<", text))
    return names


def split_top(params):
    """The parameters of a list, split at the commas outside brackets."""
    out, depth, start = [], 0, 0
    for i, c in enumerate(params):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(params[start:i])
            start = i + 1
    out.append(params[start:])
    return out


# A default of class type: braces, a constructor call, an empty optional, or a
# (blanked) string literal.
CLASS_DEFAULT = re.compile(r"\{|^\s*(?:[\w:]+\s*(?:<[^=]*>)?\s*\(|std::nullopt\b)|^\s*$")


def default_arguments(text):
    """(line, name) of coroutine declarations with a class-type default argument."""
    for m in re.finditer(r"\bawaitable<", text):
        # The name and parameter list after the closing '>' of the result type.
        depth, j = 1, m.end()
        while j < len(text) and depth:
            depth += {"<": 1, ">": -1}.get(text[j], 0)
            j += 1
        name = re.match(r"\s*[\w:~]+\s*\(", text[j:])
        if not name:
            continue
        open_at = j + name.end() - 1
        params = text[open_at + 1 : close(text, open_at) - 1]
        for param in split_top(params):
            head, eq, default = param.partition("=")
            if eq and not default.startswith("=") and CLASS_DEFAULT.search(default):
                yield text.count("\n", 0, m.start()) + 1, name.group(0).strip(" (").split("::")[-1]


def findings(text, variants=frozenset()):
    text = blank(text)
    for line, _ in sorted(set(default_arguments(text))):
        yield line, "a class-type default argument on a coroutine"
    for m in re.finditer(r"\bawaitable<\s*(?:std::)?expected<\s*(?:std::)?expected<", text):
        yield text.count("\n", 0, m.start()) + 1, "a std::expected nested in another as a coroutine's result"
    for m in re.finditer(r"\bco_await\b", text):
        expr = awaited(text, m.end())
        line = text.count("\n", 0, m.start()) + 1
        call = expr.find("(")
        if call < 0:
            continue
        args = expr[call:]
        # Lambdas first: their bodies are code, not temporaries.
        for lm in list(re.finditer(r"(?<=[(,])\s*\[", args)):
            i = lm.end() - 1
            j = close(args, i)
            if not BY_REFERENCE.match(args[i + 1 : j - 1]):
                yield line, "a lambda that captures by value"
            body = args.find("{", j)
            if body >= 0:
                end = close(args, body)
                args = args[:j] + " " * (end - j) + args[end:]
        for v in variants:
            if re.search(r"\b" + v + r"\s*\(", args):
                yield line, "a variant built from an alternative"
        if re.search(r"(?:\w|>)\s*\{", args):
            yield line, "a braced temporary"
        elif re.search(r"[(,]\s*\{", args):
            yield line, "a braced argument"
    for m in re.finditer(r"\?\s*co_await\b(?:[^;:]|::)*?(?<!:):(?!:)\s*co_await\b", text):
        yield text.count("\n", 0, m.start()) + 1, "two co_awaits in one conditional"


def main(paths):
    if not paths:
        paths = subprocess.run(["git", "ls-files", "--", "*.cpp", "*.hpp"], capture_output=True, text=True,
                               check=True).stdout.split()
    texts = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            texts[path] = f.read()
    variants = variant_names(texts.values())
    bad = 0
    for path, text in texts.items():
        if "co_await" not in text and "awaitable<" not in text:
            continue
        for line, form in findings(text, variants):
            print(f"{path}:{line}: {form}: see the rules in lib/rt/rt.hpp")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
