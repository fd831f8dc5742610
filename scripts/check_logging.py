#!/usr/bin/env python3
"""Keeps logging in one style: every line goes through the structured logger
(lib/core/log.hpp), whose fields escape what a model or a device wrote, and its
target names where the line comes from: the library folder under lib/ ("ssh",
"files::transfer"), or "app::" and the folder under app/ ("app::chat",
"app::llm::byok"). Prints file:line: fault for each and exits 1 if any; reads
the files named, or every tracked C++ file outside the tests."""

import re
import subprocess
import sys

EVENT = re.compile(r"\bCORVANE_LOG_(?:ERROR|WARN|INFO|DEBUG|TRACE)\(\s*\"([^\"]*)\"")
PLAIN = re.compile(r"\bspdlog::(?:trace|debug|info|warn|error|critical|log)\s*\(|\bSPDLOG_(?:TRACE|DEBUG|INFO|WARN|ERROR|CRITICAL)\s*\(")
# The logger itself forwards plain spdlog calls of libraries it does not own.
PLAIN_ALLOWED = {"lib/core/log.cpp", "lib/core/log.hpp"}


def is_test(path):
    return bool(re.search(r"(^|/)(tests|fuzz|bench)/", path))


def prefix_of(path):
    """The target a line from this file starts with."""
    parts = path.split("/")
    if parts[0] == "lib" and len(parts) > 2:
        return parts[1]
    if parts[0] == "app":
        return "::".join(["app", *parts[1:-1]])
    return None


def code_only(text):
    """The text with comments blanked (strings kept: the target is one)."""
    return re.sub(r"//[^\n]*|/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)


def findings(path, text):
    text = code_only(text)
    prefix = prefix_of(path)
    for m in EVENT.finditer(text):
        target = m.group(1)
        if prefix and target != prefix and not target.startswith(prefix + "::"):
            line = text.count("\n", 0, m.start()) + 1
            yield line, f'log target "{target}" is not "{prefix}" or below it'
    if path not in PLAIN_ALLOWED:
        for m in PLAIN.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            yield line, "a plain spdlog call; log through CORVANE_LOG_* with fields"


def main(paths):
    if not paths:
        paths = subprocess.run(["git", "ls-files", "--", "lib/*.cpp", "lib/*.hpp", "app/*.cpp", "app/*.hpp"],
                               capture_output=True, text=True, check=True).stdout.split()
    bad = 0
    for path in paths:
        if is_test(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for line, fault in findings(path, text):
            print(f"{path}:{line}: {fault}")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
