#!/bin/sh
# Installs what is needed, builds, and runs every test: the unit tests headless,
# the application tests under an Xvfb server of their own.
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-dependencies.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_WERROR=ON >/dev/null
if ! cmake --build build -- -j2 > build/build.log 2>&1; then
    tail -n 60 build/build.log
    exit 1
fi

cd build
status=0
ctest --output-on-failure -j2 --timeout 600 > ctest.log 2>&1 || status=$?
grep -v '^[0-9]*% tests passed' ctest.log || true
# CTest's summary line comes last.
grep '^[0-9]*% tests passed' ctest.log || echo "0 passed, 1 failed: CTest printed no summary"
exit $status
