#!/bin/sh
# Installs what building, running and testing need on Debian 12. Idempotent and
# quiet: packages already present are not fetched again.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config ccache git
juce-modules-source juce-modules-source-data
libcurl4-openssl-dev libssl-dev libcpp-httplib-dev openssl ca-certificates
libgtest-dev libbenchmark-dev
fonts-open-sans fonts-font-awesome
xvfb xauth xdotool x11-apps x11-utils imagemagick xdg-utils
pkexec debsig-verify gnupg dpkg-dev curl file"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
    echo "installing:$missing"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
