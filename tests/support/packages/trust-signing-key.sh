#!/bin/sh
# Makes debsig-verify trust a key: writes a policy and a keyring for it below
# the given policies and keyrings folders.
# Usage: trust-signing-key.sh GNUPG_HOME FINGERPRINT POLICIES_DIR KEYRINGS_DIR
set -eu
home=$1 fingerprint=$2 policies=$3 keyrings=$4
keyid=$(printf %s "$fingerprint" | tail -c 16)
mkdir -p "$policies/$keyid" "$keyrings/$keyid"
GNUPGHOME="$home" gpg --batch --quiet --export "$fingerprint" > "$keyrings/$keyid/pubring.gpg"
cat > "$policies/$keyid/velmora.pol" <<POLICY
<?xml version="1.0"?>
<!DOCTYPE Policy SYSTEM "https://www.debian.org/debsig/1.0/policy.dtd">
<Policy xmlns="https://www.debian.org/debsig/1.0/">
  <Origin Name="velmora" id="$fingerprint" Description="Velmora packages"/>
  <Selection>
    <Required Type="origin" File="pubring.gpg" id="$fingerprint"/>
  </Selection>
  <Verification MinOptional="0">
    <Required Type="origin" File="pubring.gpg" id="$fingerprint"/>
  </Verification>
</Policy>
POLICY
