#!/bin/sh
# Installs what is needed, builds, and starts the application.
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-dependencies.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target velmora-download-manager -- -j2 >/dev/null

if [ -z "${DISPLAY:-}" ]; then
    echo "No display: starting the application on a virtual one (Xvfb :99)." >&2
    Xvfb :99 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    export DISPLAY=:99
    sleep 1
fi

exec build/bin/velmora-download-manager
