#!/usr/bin/env python3
"""Plants includes in a temporary copy of the layer lines and sees
scripts/check_layers.py accept the downward ones and refuse, by file and line,
every include that is not below the including folder; and a README folder
table that misses a library folder or lists one that does not exist.

    tests/layers/check_layers_test.py <source_root>
"""

import os
import shutil
import subprocess
import sys
import tempfile


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


# Far beyond what one check of a small tree takes on a busy machine.
CHECK_CAP_SECONDS = 300


def run_check(script, root):
    try:
        result = subprocess.run([sys.executable, script, root], capture_output=True, text=True,
                                timeout=CHECK_CAP_SECONDS)
    except subprocess.TimeoutExpired:
        sys.exit(f"the layer check of {root} did not end within {CHECK_CAP_SECONDS} s; it was killed")
    return result.returncode, result.stdout + result.stderr


def main(argv):
    source_root = os.path.abspath(argv[1])
    script = os.path.join(source_root, "scripts", "check_layers.py")
    failures = []

    def expect(condition, message):
        if not condition:
            failures.append(message)

    with tempfile.TemporaryDirectory() as root:
        # The real layer lines, over a small tree of sources that only reach down.
        shutil.copy(os.path.join(source_root, "CMakeLists.txt"), os.path.join(root, "CMakeLists.txt"))
        write(root, "base/hex.h", "#pragma once\n")
        write(root, "core/runtime.h", '#pragma once\n#include "base/hex.h"\n')
        write(root, "kernel/threads/kernel.h", '#pragma once\n#include "core/runtime.h"\n')
        write(root, "ge/ge_processor.h", '#pragma once\n#include "kernel/threads/kernel.h"\n#include <vector>\n')
        write(root, "ge/bridge/register_ge.cpp", '#include "ge/ge_processor.h"\n#include "gpu/renderer.h"\n')
        write(root, "gpu/renderer.h", '#pragma once\n#include "ge/ge_processor.h"\n')
        write(root, "app/main.cpp", '#include "ge/bridge/register_ge.h"\n#include "kernel/threads/kernel.h"\n')
        code, out = run_check(script, root)
        expect(code == 0, "a tree that only includes downwards was refused:\n" + out)

        # Upward and sideways includes, each named by file and line.
        planted = [
            ("core/overlays.cpp", '#include "core/runtime.h"\n#include "app/settings.h"\n', 2, "app/settings.h"),
            ("kernel/threads/fast_loading.cpp", '\n\n#include "ui/menu_state.h"\n', 3, "ui/menu_state.h"),
            ("ge/draw_prim.cpp", '#include "ge/bridge/register_ge.h"\n', 1, "ge/bridge/register_ge.h"),
            ("media/movie.cpp", '#include "ge/bridge/register_ge.h"\n', 1, "ge/bridge/register_ge.h"),
            ("base/env.cpp", '#include "base/hex.h"\n#include "core/game_profile.h"\n', 2, "core/game_profile.h"),
        ]
        for path, text, line, target in planted:
            write(root, path, text)
            code, out = run_check(script, root)
            expect(code != 0, "the include of %s in %s was accepted:\n%s" % (target, path, out))
            expect('%s:%d: ' % (path, line) in out and target in out,
                   "the refusal does not name %s:%d and %s:\n%s" % (path, line, target, out))
            os.remove(os.path.join(root, path))

        code, out = run_check(script, root)
        expect(code == 0, "the tree was not accepted again after removing the planted includes:\n" + out)

        # The README's folder table: every library folder listed, nothing listed that does not exist.
        libraries = ["base", "core", "kernel", "ge", "texpack", "gpu", "ge/bridge", "media", "system", "net", "adhoc",
                     "game", "ui", "app"]
        for folder in libraries:
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        rows = "".join("| `%s/` | x |\n" % folder for folder in libraries)
        write(root, "README.md", "## Folders\n\n| folder | what |\n|---|---|\n" + rows)
        code, out = run_check(script, root)
        expect(code == 0, "a complete folder table was refused:\n" + out)
        write(root, "README.md", "| folder | what |\n|---|---|\n" + rows.replace("| `media/` | x |\n", "") +
              "| `sound/` | x |\n")
        code, out = run_check(script, root)
        expect(code != 0 and "does not list the library folder media/" in out and "lists sound/, which does not exist"
               in out, "an incomplete folder table was not refused:\n" + out)

    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print("check_layers refuses every planted include that is not below its folder, and a wrong folder table")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
