#!/bin/sh
# Installs what is needed, builds, starts the stand-in vendor service with the
# demo catalogue and then the application configured for it. Sign in with the
# demo account: demo@velmora.example / velmora-demo.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

sh scripts/install-dependencies.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
if ! cmake --build build --target velmora-download-manager velmora-vendor-service -- -j2 > build/demo-build.log 2>&1; then
    tail -n 60 build/demo-build.log
    exit 1
fi

demo=${VELMORA_DEMO_FOLDER:-$root/build/demo}
rm -f "$demo/velmora.conf"
sh tools/vendor-service/run-demo-service.sh "$demo" > "$root/build/demo-service.out" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT INT TERM

i=0
while [ ! -s "$demo/velmora.conf" ]; do
    if ! kill -0 $service 2>/dev/null || [ $i -ge 1500 ]; then
        cat "$root/build/demo-service.out" >&2
        echo "the stand-in vendor service did not start" >&2
        exit 1
    fi
    sleep 0.02
    i=$((i + 1))
done
cat "$root/build/demo-service.out"

export VELMORA_CONFIG_FILE="$demo/velmora.conf"

if [ -z "${DISPLAY:-}" ]; then
    echo "No display: starting the application on a virtual one (Xvfb :99)." >&2
    Xvfb :99 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    export DISPLAY=:99
    sleep 1
fi

echo "Starting the Velmora Download Manager; sign in with demo@velmora.example / velmora-demo"
build/bin/velmora-download-manager
# The launching instance ends once the privileged one has started: stay until
# that one has quit, so that the stand-in keeps serving it.
while pgrep -f "$root/build/bin/velmora-download-manager isroot" >/dev/null 2>&1; do
    sleep 1
done
