#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The layers' includes: every `#include "..."` of a library's sources and headers names a
header of that library or of one it may use.

The link check cannot see what a header gives without a symbol (an inline function, a
constant, a type); this reads the include lines themselves. The table of layers comes from
the build (build/layer-check/layers.txt, written by tests/CMakeLists.txt from the
nubo_layer_check lines): each library, what it may use, its sources, and the headers it
names. A header belongs to the library that has the source of the same name beside it, or
that names it (HEADERS of nubo_layer_check), or else to the one library with sources in
its folder. An include is resolved as the compiler does: beside the including file first,
then src/ and the library's own folders.

Usage: include_check.py LAYERS [--add LIBRARY FILE]...
--add puts FILE among LIBRARY's sources (how tests/layer_check.sh shows that the check
bites). Exits 1 and names each include out of its layer.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def read_layers(path):
    """{library: {"uses": [...], "sources": [...], "headers": [...]}} and the source root."""
    layers = {}
    root = None
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, _, value = line.rstrip("\n").partition(" ")
            if kind == "root":
                root = value
            elif kind == "layer":
                current = layers.setdefault(value, {"uses": [], "sources": [], "headers": []})
            elif kind in ("uses", "source", "header"):
                current[kind if kind == "uses" else kind + "s"].append(value)
    return layers, root


def closure(layers, library):
    """The library and every library it may use, directly or through another."""
    seen = set()
    todo = [library]
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(layers[name]["uses"])
    return seen


def owners(layers):
    """{header path: library}, and the headers no rule gives to a library."""
    owner = {}
    folders = {}
    for name, layer in layers.items():
        for source in layer["sources"]:
            stem, _ = os.path.splitext(source)
            owner[stem + ".h"] = name
            folders.setdefault(os.path.dirname(source), set()).add(name)
        for header in layer["headers"]:
            owner[header] = name
    return owner, folders


def owner_of(header, owner, folders):
    if header in owner:
        return owner[header]
    in_folder = folders.get(os.path.dirname(header), set())
    return next(iter(in_folder)) if len(in_folder) == 1 else None


def resolve(name, including, search):
    for folder in [os.path.dirname(including)] + search:
        path = os.path.normpath(os.path.join(folder, name))
        if os.path.isfile(path):
            return path
    return None


def check(layers, root):
    owner, folders = owners(layers)
    problems = []
    for name, layer in sorted(layers.items()):
        allowed = closure(layers, name)
        search = [os.path.join(root, "src")] + sorted(
            {os.path.dirname(s) for s in layer["sources"]})
        todo = list(layer["sources"]) + list(layer["headers"])
        done = set()
        while todo:
            path = todo.pop()
            if path in done:
                continue
            done.add(path)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                header = resolve(match.group(1), path, search)
                if header is None:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                where = f"{os.path.relpath(path, root)}:{line}"
                header_owner = owner_of(header, owner, folders)
                if header_owner is None:
                    problems.append(
                        f"{where}: {os.path.relpath(header, root)} belongs to no library: "
                        "name it in the HEADERS of its library's nubo_layer_check")
                elif header_owner not in allowed:
                    problems.append(
                        f"{where}: includes {match.group(1)} of {header_owner}, which "
                        f"{name} may not use (it may use {', '.join(sorted(allowed))})")
                elif header_owner == name:
                    todo.append(header)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("layers")
    parser.add_argument("--add", nargs=2, action="append", default=[],
                        metavar=("LIBRARY", "FILE"))
    args = parser.parse_args()
    layers, root = read_layers(args.layers)
    for library, path in args.add:
        layers[library]["sources"].append(os.path.abspath(path))
    problems = check(layers, root)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"the includes of {len(layers)} libraries keep to their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
