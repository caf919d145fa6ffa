#!/bin/sh
# Signs an existing Debian package the way debsig-verify expects: a detached
# signature of its members, in order, appended as the member _gpgorigin.
# Usage: GNUPGHOME=HOME SIGNING_KEY=FINGERPRINT sign-package.sh PACKAGE.deb
set -eu
package=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
: "${GNUPGHOME:?}" "${SIGNING_KEY:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ar x "$package"
members=$(ar t "$package" | grep -v '^_gpgorigin$')
# shellcheck disable=SC2086
cat $members | gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
                   --local-user "$SIGNING_KEY" --detach-sign -o _gpgorigin
ar q "$package" _gpgorigin
