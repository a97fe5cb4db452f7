#!/usr/bin/env python3
"""Fails when a module includes a module of a higher layer (table: scripts/layers.txt).

usage: check_layers.py <repository root> [<layer table>]
Prints one line per offending include ("<file>:<line>: <module> (layer N) includes <module>
(layer M)") and exits 1; exits 0 when every include points down or sideways.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_table(path):
    """{source tree: {module: layer}}"""
    trees, tree = {}, None
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                tree = line[1:-1].strip()
                trees[tree] = {}
                continue
            layer, sep, names = line.partition(":")
            if tree is None or not sep or not layer.strip().isdigit():
                sys.exit(f"{path}:{number}: expected '[<tree>]' or '<layer>: <module>...'")
            for name in names.split():
                trees[tree][name] = int(layer)
    return trees


def module_folders(src):
    """{folder relative to src: module name}. Modules are the folders with a CMakeLists.txt of
    their own (nested ones named with "_": storage/s3 is storage_s3); a tree without any has its
    top-level folders as modules (gleanix's packages)."""
    folders = {}
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" in files and dirpath != src:
            rel = os.path.relpath(dirpath, src)
            folders[rel] = rel.replace(os.sep, "_")
    if not folders:
        folders = {e: e for e in sorted(os.listdir(src)) if os.path.isdir(os.path.join(src, e))}
    return folders


def owner(rel_path, folders):
    """The deepest module folder holding rel_path, or None."""
    best = None
    for folder in folders:
        if rel_path == folder or rel_path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return folders[best] if best is not None else None


def check(root, table_path):
    problems = []
    for tree, layers in read_table(table_path).items():
        src = os.path.join(root, tree)
        if not os.path.isdir(src):
            continue
        folders = module_folders(src)
        for module in sorted(set(folders.values())):
            if module not in layers:
                problems.append(f"{tree}: module {module} has no layer in {table_path}")
        for dirpath, _, files in os.walk(src):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, src)
                source_module = owner(rel, folders)
                if source_module not in layers:
                    continue
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = owner(os.path.normpath(match.group(1)), folders)
                        if target in layers and layers[target] > layers[source_module]:
                            problems.append(
                                f"{os.path.relpath(path, root)}:{number}: {source_module} (layer "
                                f"{layers[source_module]}) includes {target} (layer {layers[target]})")
    return problems


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    root = argv[1]
    table = argv[2] if len(argv) == 3 else os.path.join(root, "scripts", "layers.txt")
    problems = check(root, table)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
