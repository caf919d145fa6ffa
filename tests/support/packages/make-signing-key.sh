#!/bin/sh
# Creates a signing key without passphrase in a GnuPG home of its own and prints
# its fingerprint.   Usage: make-signing-key.sh GNUPG_HOME "Name <mail>"
set -eu
home=$1
uid=${2:-"Velmora Test Signing <packages@velmora.invalid>"}
mkdir -p "$home"
chmod 700 "$home"
export GNUPGHOME="$home"
gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
    --quick-gen-key "$uid" ed25519 sign never >/dev/null 2>&1
gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }'
