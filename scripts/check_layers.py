#!/usr/bin/env python3
"""Refuses an #include that reaches up the layers.

Reads the libraries and the layers below each one from the farrow_library()
lines of CMakeLists.txt (DEPENDS names the folders directly below), then every
#include "folder/..." in the sources of those folders. A file may include its
own library and any library below it; anything else is reported as
"<file>:<line>: ..." and the check fails. The folder table of README.md must
list every library folder, and every folder it lists must exist.

    scripts/check_layers.py [source_root]
"""

import os
import re
import sys

LIBRARY_LINE = re.compile(r"^\s*farrow_library\(([^)]*)\)", re.MULTILINE)
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".h")


def read_libraries(root):
    """Folder -> the folders directly below it."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    libraries = {}
    for match in LIBRARY_LINE.finditer(text):
        words = match.group(1).split()
        folder, below, section = words[0], [], None
        for word in words[1:]:
            if word in ("RECURSE", "EXCLUDE", "DEPENDS"):
                section = word
            elif section == "DEPENDS":
                below.append(word)
        libraries[folder] = below
    return libraries


def allowed_below(libraries):
    """Folder -> every folder below it, directly or further down."""
    closure = {}

    def visit(folder, trail):
        if folder in closure:
            return closure[folder]
        if folder in trail:
            raise SystemExit("check_layers: the layers of CMakeLists.txt form a cycle through " + folder)
        if folder not in libraries:
            raise SystemExit("check_layers: CMakeLists.txt names " + folder + " below a library, but no library " +
                             folder + " exists")
        result = set()
        for below in libraries[folder]:
            result.add(below)
            result |= visit(below, trail | {folder})
        closure[folder] = result
        return result

    for folder in libraries:
        visit(folder, frozenset())
    return closure


def library_of(path, libraries):
    """The library a file or an include path belongs to: the longest library
    folder that holds it ("ge/bridge/x.h" is ge/bridge's, "ge/x.h" ge's)."""
    best = None
    for folder in libraries:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def check(root):
    libraries = read_libraries(root)
    below = allowed_below(libraries)
    failures = []
    checked = 0
    for folder in sorted(libraries):
        for directory, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
                owner = library_of(path, libraries)
                if owner != folder:
                    continue  # a file of a library nested in this folder; checked as that one's
                checked += 1
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE_LINE.match(line)
                        if match is None:
                            continue
                        target = library_of(match.group(1), libraries)
                        if target is None or target == owner or target in below[owner]:
                            continue
                        failures.append('%s:%d: %s includes "%s" of %s, which is not below it' %
                                        (path, number, owner, match.group(1), target))
    return checked, failures


README_ROW = re.compile(r"^\|\s*`([^`]+)/`\s*\|", re.MULTILINE)


def check_readme(root, libraries):
    """Problems of the README's folder table against the tree."""
    path = os.path.join(root, "README.md")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        listed = README_ROW.findall(f.read())
    problems = []
    for folder in sorted(libraries):
        if folder not in listed:
            problems.append("README.md: the folder table does not list the library folder %s/" % folder)
    for folder in listed:
        if not os.path.isdir(os.path.join(root, folder)):
            problems.append("README.md: the folder table lists %s/, which does not exist" % folder)
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    root = os.path.abspath(root)
    checked, failures = check(root)
    failures += check_readme(root, read_libraries(root))
    for failure in failures:
        print(failure)
    if failures:
        print("check_layers: %d problem(s) in %d files" % (len(failures), checked))
        return 1
    print("check_layers: %d files include only their own layer and those below it" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
