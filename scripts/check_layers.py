#!/usr/bin/env python3
"""Refuses includes and imports that run against the direction of the layers.

app/: each folder (and each top-level file, by its stem) sits in one layer of
APP_LAYERS, lowest first. A file may include its own unit and any unit of a
lower layer; an include of a unit in its own layer or a higher one is refused,
so siblings such as the session tables stay independent. A forward declaration
of a type that another unit of the same or a higher layer defines is refused
too: it is the same backwards dependency with the include left out. lib/ never
includes app/. app/tests/ is the tests' and may include anything.

ui/src/ipc/: the interface's command table and wire types sit below the
feature folders: its modules import from ipc/ and the bridge only (its tests
also from the test helpers), never from a feature folder.

Prints one line per backwards include (file:line, the include, why) and exits
1 when there is any.
"""

import os
import re
import subprocess
import sys

APP_LAYERS = [
    # Lowest first.
    ("base", ["ipc", "paths", "app_context"]),
    ("settings", ["settings", "exit_state", "menu", "network", "fonts", "deep_link"]),
    ("state", ["app_state"]),
    # What every terminal session shares: the output bridge, the session log.
    ("session", ["session"]),
    # The session tables, and areas that stand on their own.
    (
        "tables",
        [
            "ssh",
            "console",
            "local_shell",
            "cloud",
            "llm",
            "pcap",
            "policy",
            "secret_commands",
            "inventory_commands",
            "shell_commands",
        ],
    ),
    # Above the tables: the terminal hub, file transfer over SSH.
    ("hub", ["terminal", "files"]),
    ("approval", ["approval"]),
    # Agent-facing areas.
    ("agent", ["api", "chat", "captures"]),
    ("import", ["import"]),
    # The command table and the setup sequence, then the programs.
    ("setup", ["commands", "core_setup"]),
    ("entry", ["main"]),
]

UI_IPC_ALLOWED = {"ipc", "bridge"}
UI_IPC_TEST_ALLOWED = UI_IPC_ALLOWED | {"test"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
NAMESPACE = re.compile(r"^\s*namespace\s+([\w:]+)\s*\{")
DEFINITION = re.compile(r"^\s*(?:template\s*<.*>\s*)?(?:class|struct)\s+(\w+)(?:\s+final)?\s*(?::[^;{]*)?\{")
FORWARD = re.compile(r"^\s*(?:class|struct)\s+(\w+)\s*;")
UI_IMPORT = re.compile(r"""(?:\bfrom\s+|\bimport\s*\(?\s*)['"](\.{1,2}/[^'"]*)['"]""")


def tracked(root, *patterns):
    out = subprocess.run(
        ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "--", *patterns],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    # New files count before they are committed; deleted ones do not.
    return sorted({line for line in out.splitlines() if line and os.path.isfile(os.path.join(root, line))})


def app_unit(path):
    # "app/ssh/connect.cpp" -> "ssh"; "app/app_state.cpp" -> "app_state".
    parts = path.split("/")
    if len(parts) == 2:
        return os.path.splitext(parts[1])[0]
    return parts[1]


def declarations(lines, pattern):
    """(line number, namespace, name) of each match, with the namespace of the
    nearest opening before it (enough for this tree's one-level namespaces)."""
    out = []
    namespace = ""
    for number, line in enumerate(lines, 1):
        m = NAMESPACE.match(line)
        if m:
            namespace = m.group(1)
            # One-line forms: namespace corvane::app { class X; }
            line = line[m.end():]
        m = pattern.match(line)
        if m:
            out.append((number, namespace, m.group(1)))
    return out


def app_sources(root):
    out = {}
    for path in tracked(root, "app/*.cpp", "app/*.hpp"):
        if path.startswith("app/tests/"):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            out[path] = f.readlines()
    return out


def check_forward_declarations(sources, layer_of):
    problems = []
    defined_in = {}
    for path, lines in sources.items():
        if not path.endswith(".hpp"):
            continue
        for _, namespace, name in declarations(lines, DEFINITION):
            defined_in.setdefault((namespace, name), set()).add(app_unit(path))
    for path, lines in sources.items():
        source = app_unit(path)
        if source not in layer_of:
            continue
        for number, namespace, name in declarations(lines, FORWARD):
            for target in sorted(defined_in.get((namespace, name), ())):
                if target == source or target not in layer_of:
                    continue
                (s_rank, s_name), (t_rank, t_name) = layer_of[source], layer_of[target]
                if t_rank < s_rank:
                    continue
                where = f"{path}:{number}: declares {namespace}::{name}, a type of app/{target}"
                if t_rank > s_rank:
                    problems.append(
                        f"{where}: backwards dependency: {source} (layer '{s_name}') may not name "
                        f"{target} (layer '{t_name}', above it); let the command take it as a state of its own"
                    )
                else:
                    problems.append(
                        f"{where}: {source} and {target} share the layer '{s_name}' and stay independent; "
                        f"move what both need into a lower layer"
                    )
    return problems


def check_app(root, layer_of):
    problems = []
    for path in tracked(root, "app/*.cpp", "app/*.hpp", "lib/*.cpp", "lib/*.hpp"):
        if path.startswith("app/tests/"):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        source = app_unit(path) if path.startswith("app/") else None
        if source is not None and source not in layer_of:
            problems.append(f"{path}: app/{source} has no layer: add it to APP_LAYERS in scripts/check_layers.py")
            continue
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m or not m.group(1).startswith("app/"):
                continue
            target_path = m.group(1)
            where = f"{path}:{number}: includes {target_path}"
            if source is None:
                problems.append(f"{where}: lib/ sits below app/ and never includes it")
                continue
            target = app_unit(target_path)
            if target == source:
                continue
            if target not in layer_of:
                problems.append(f"{where}: app/{target} has no layer: add it to APP_LAYERS")
                continue
            (s_rank, s_name), (t_rank, t_name) = layer_of[source], layer_of[target]
            if t_rank > s_rank:
                problems.append(
                    f"{where}: backwards include: {source} (layer '{s_name}') may not include "
                    f"{target} (layer '{t_name}', above it)"
                )
            elif t_rank == s_rank:
                problems.append(
                    f"{where}: {source} and {target} share the layer '{s_name}' and stay independent; "
                    f"move what both need into a lower layer"
                )
    return problems


def check_ui_ipc(root):
    problems = []
    src = os.path.join(root, "ui", "src")
    for path in tracked(root, "ui/src/ipc/*.ts", "ui/src/ipc/*.tsx"):
        is_test = re.search(r"\.test\.tsx?$", path) is not None
        allowed = UI_IPC_TEST_ALLOWED if is_test else UI_IPC_ALLOWED
        full = os.path.join(root, path)
        with open(full, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            for m in UI_IMPORT.finditer(line):
                resolved = os.path.normpath(os.path.join(os.path.dirname(full), m.group(1)))
                rel = os.path.relpath(resolved, src)
                folder = rel.split(os.sep)[0]
                if rel.startswith("..") or folder not in allowed:
                    problems.append(
                        f"{path}:{number}: imports {m.group(1)}: ui/src/ipc sits below the feature folders "
                        f"and imports only from {', '.join(sorted(allowed))}; "
                        f"wire types belong in ui/src/ipc/types.ts"
                    )
    return problems


def main():
    root = subprocess.run(
        ["git", "rev-parse", "--show-toplevel"],
        cwd=os.path.dirname(os.path.abspath(__file__)),
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    layer_of = {}
    for rank, (name, units) in enumerate(APP_LAYERS):
        for unit in units:
            assert unit not in layer_of, f"{unit} is in two layers"
            layer_of[unit] = (rank, name)
    problems = (
        check_app(root, layer_of)
        + check_forward_declarations(app_sources(root), layer_of)
        + check_ui_ipc(root)
    )
    for p in problems:
        print(p)
    if problems:
        print(f"layers: {len(problems)} include(s), forward declaration(s) or import(s) against the direction")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
