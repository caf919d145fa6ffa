#!/bin/sh
# Builds a tiny Debian package that installs /opt/NAME/payload.txt, and signs it
# the way debsig-verify expects (an _gpgorigin member holding a detached
# signature of the other members) when a key is given.
# Usage: make-package.sh OUT.deb NAME VERSION PAYLOAD [GNUPG_HOME FINGERPRINT] [DEPENDS]
set -eu
out=$1 name=$2 version=$3 payload=$4
home=${5:-} fingerprint=${6:-} depends=${7:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/root/DEBIAN" "$work/root/opt/$name"
printf '%s\n' "$payload" > "$work/root/opt/$name/payload.txt"
{
    echo "Package: $name"
    echo "Version: $version"
    echo "Architecture: all"
    echo "Maintainer: Velmora Tests <packages@velmora.invalid>"
    [ -n "$depends" ] && echo "Depends: $depends"
    echo "Description: test package"
} > "$work/root/DEBIAN/control"

dpkg-deb --root-owner-group -Zgzip --build "$work/root" "$work/package.deb" >/dev/null

if [ -n "$home" ]; then
    mkdir "$work/members"
    (cd "$work/members" && ar x ../package.deb \
        && cat debian-binary control.tar.gz data.tar.gz \
           | GNUPGHOME="$home" gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
                 --local-user "$fingerprint" --detach-sign -o _gpgorigin \
        && ar q ../package.deb _gpgorigin)
fi

cp "$work/package.deb" "$out"
