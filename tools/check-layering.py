#!/usr/bin/env python3
"""Checks that the folders of src/ include only downward.

    python3 tools/check-layering.py [--graph] [SRC_DIR]

Every `#include "folder/file.h"` of a file in src/<folder>/ must name the
same folder or one below it in the order below; `net` and `update` share a
level and do not include each other, and neither do the programs.

app has layers of its own, lowest first, and every file of it lives in one:
  page   the page's protocol: its HTTP rules, its messages and their replay,
         the sink flows post to, the loopback server and the view interface;
         every file without the _win suffix is pure (the native build takes
         them)
  flows  what the player's commands and the update check do, on the worker
         or the UI thread, through a page sink and the held state
  host   the window, the browser view and its process, dialogs, the shell,
         single instance, and LauncherApp, which dispatches to the flows
An include inside app names a layer ("app/flows/update_check.h") and points
to the same layer or one below; the folders above app include any of them.
A file
that includes <windows.h> (or a header that does, which ends in _win) must
end in _win itself, so that the native build can take every other file.
Prints one line per offending include and exits 1; exits 0 when the tree is
layered.
--graph prints which folder includes which (for the change notes) and exits 0.
"""

import argparse
import pathlib
import re
import sys

# Lower levels first; folders on one level never include each other.
LEVELS = [
    ["base"],
    ["trust"],
    ["config"],
    ["install"],
    ["net", "update"],
    ["app"],
    ["launcher", "updater", "doctor"],
]
LEVEL_OF = {folder: level for level, folders in enumerate(LEVELS) for folder in folders}
# Folders made of layers, lowest first; each layer is a subfolder.
LAYERS = {
    "app": ["page", "flows", "host"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
WINDOWS_INCLUDE = re.compile(
    r'^\s*#\s*include\s+(<(?:windows|winsock2|objbase|shobjidl|shlobj|shellapi|winhttp|bcrypt|wincrypt)\.h>|"[^"]*_win\.h")',
    re.IGNORECASE)
SOURCE_SUFFIXES = {".h", ".cpp", ".in"}


def project_includes(path):
    """The (line number, folder, target) of each quoted include naming a folder."""
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if match and "/" in match.group(1):
            target = match.group(1)
            yield number, target.split("/", 1)[0], target


def check(src):
    problems = []
    graph = {}
    for path in sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES):
        relative = path.relative_to(src)
        if len(relative.parts) < 2:
            continue
        folder = relative.parts[0]
        where = f"src/{relative.as_posix()}"
        if folder not in LEVEL_OF:
            problems.append(f"{where}: folder '{folder}' has no place in the layer order")
            continue
        layers = LAYERS.get(folder)
        layer = None
        if layers is None:
            if len(relative.parts) > 2:
                problems.append(f"{where}: sources live directly in their folder, not below it")
        elif len(relative.parts) != 3 or relative.parts[1] not in layers:
            problems.append(f"{where}: sources of '{folder}' live in one of its layers: {', '.join(layers)}")
            continue
        else:
            layer = relative.parts[1]
        if not path.stem.endswith("_win") and path.suffix != ".in":
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                if WINDOWS_INCLUDE.match(line):
                    problems.append(f"{where}:{number}: includes {WINDOWS_INCLUDE.match(line).group(1)}, "
                                    "so its name must end in _win")
                    break
        for number, target_folder, target in project_includes(path):
            if target_folder == folder and layer is None:
                continue
            if target_folder in LAYERS:
                target_layer = target.split("/")[1] if target.count("/") >= 2 else None
                if target_layer not in LAYERS[target_folder]:
                    problems.append(f"{where}:{number}: includes \"{target}\", which names no layer of "
                                    f"'{target_folder}'")
                    continue
                if target_folder == folder:
                    if target_layer != layer:
                        graph.setdefault(f"{folder}/{layer}", set()).add(f"{folder}/{target_layer}")
                    if layers.index(target_layer) > layers.index(layer):
                        problems.append(f"{where}:{number}: includes \"{target}\", a layer above "
                                        f"'{folder}/{layer}'")
                    continue
            # Third-party headers name folders of their own outside src/.
            if target_folder not in LEVEL_OF:
                if (src / target_folder).is_dir():
                    problems.append(f"{where}:{number}: includes \"{target}\" from a folder with no layer")
                continue
            graph.setdefault(folder if layer is None else f"{folder}/{layer}", set()).add(target_folder)
            if LEVEL_OF[target_folder] > LEVEL_OF[folder]:
                problems.append(f"{where}:{number}: includes \"{target}\", a folder above '{folder}'")
            elif LEVEL_OF[target_folder] == LEVEL_OF[folder]:
                problems.append(f"{where}:{number}: includes \"{target}\", a folder beside '{folder}'")
    return problems, graph


def graph_order(node):
    """Sorts a graph node ("net", "app/flows") by its level, then its layer."""
    folder, _, layer = node.partition("/")
    return (LEVEL_OF.get(folder, 99), LAYERS.get(folder, []).index(layer) if layer else -1, node)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("src", nargs="?", default=str(pathlib.Path(__file__).resolve().parent.parent / "src"))
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args()
    src = pathlib.Path(args.src)
    if not src.is_dir():
        print(f"check-layering: {src} is not a folder", file=sys.stderr)
        return 2
    problems, graph = check(src)
    if args.graph:
        for folder in sorted(graph, key=graph_order):
            below = sorted(graph[folder], key=graph_order)
            print(f"{folder} -> {', '.join(below)}")
        return 0
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layering: {len(problems)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("check-layering: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
