#!/usr/bin/env bash
# Builds SDL3 and Dear ImGui from Debian's source packages into a versioned
# prefix outside the work tree. Nothing is done when the prefix is complete.
set -euo pipefail
echo "[setup] SDL3 and Dear ImGui: not built yet"
