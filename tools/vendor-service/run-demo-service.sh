#!/bin/sh
# Starts the stand-in vendor service with the demo catalogue.
#   run-demo-service.sh FOLDER [--http] [--port N]
# Makes (once) a private CA and a loopback certificate, generates the demo
# files into FOLDER, starts the service and prints the base URL, the CA file
# and the configuration lines for the application. Stops on Ctrl-C.
# The service binary: $VELMORA_VENDOR_SERVICE, else build/bin of this tree.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
folder=${1:?usage: run-demo-service.sh FOLDER [--http] [--port N]}
shift
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)

binary=${VELMORA_VENDOR_SERVICE:-$here/../../build/bin/velmora-vendor-service}
if [ ! -x "$binary" ]; then
    echo "velmora-vendor-service not found at $binary; build first (cmake --build build)" >&2
    exit 1
fi

scheme=https
extra=""
while [ $# -gt 0 ]; do
    case "$1" in
        --http) scheme=http; extra="$extra --http" ;;
        --port) extra="$extra --port $2"; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

[ -f "$folder/ca.pem" ] || "$here/make-certificates.sh" "$folder"

# A demo signing key (made once) that debsig-verify is told to trust through
# the policy and keyring folders below; the demo package is signed with it.
packages="$here/../../tests/support/packages"
if [ ! -s "$folder/signing/fingerprint" ]; then
    mkdir -p "$folder/signing"
    sh "$packages/make-signing-key.sh" "$folder/signing/gnupg" "Velmora Demo Signing <demo@velmora.example>" \
        > "$folder/signing/fingerprint.part"
    mv "$folder/signing/fingerprint.part" "$folder/signing/fingerprint"
fi
fingerprint=$(cat "$folder/signing/fingerprint")
sh "$packages/trust-signing-key.sh" "$folder/signing/gnupg" "$fingerprint" "$folder/debsig/policies" "$folder/debsig/keyrings"
GNUPGHOME="$folder/signing/gnupg" SIGNING_KEY="$fingerprint" VELMORA_DEMO_SIGN_COMMAND="sh $packages/sign-package.sh" \
    "$here/demo/make-demo-files.sh" "$folder"
GNUPGHOME="$folder/signing/gnupg" gpgconf --kill gpg-agent 2>/dev/null || true
cp "$here/demo/catalogue.json" "$here/demo/install-rules.json" "$folder/"

rm -f "$folder/port"
if [ "$scheme" = https ]; then
    extra="$extra --cert $folder/server.pem --key $folder/server.key"
fi

# shellcheck disable=SC2086
"$binary" --catalogue "$folder/catalogue.json" --port-file "$folder/port" \
          --fault-file "$folder/fault" $extra > "$folder/service.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; exit 0' INT TERM

i=0
while [ ! -s "$folder/port" ]; do
    if ! kill -0 $pid 2>/dev/null || [ $i -ge 500 ]; then
        cat "$folder/service.log" >&2
        echo "the service did not start" >&2
        exit 1
    fi
    sleep 0.02
    i=$((i + 1))
done

port=$(cat "$folder/port")
base="$scheme://127.0.0.1:$port"
cat > "$folder/velmora.conf" <<CONF
VELMORA_VENDOR_HOST=$base
VELMORA_WEBSITE=$base
VELMORA_API_KEY=demo-api-key-7f3c9a51e2b84d06
VELMORA_RULES_TOKEN=1|DemoRulesToken0123456789abcdefghijklmnopqrstuvwx
VELMORA_CA_FILE=$folder/ca.pem
VELMORA_DEBSIG_POLICIES=$folder/debsig/policies
VELMORA_DEBSIG_KEYRINGS=$folder/debsig/keyrings
CONF

echo "Velmora stand-in vendor service"
echo "  base URL:  $base"
echo "  CA file:   $folder/ca.pem"
echo "  config:    $folder/velmora.conf   (use with VELMORA_CONFIG_FILE=$folder/velmora.conf)"
echo "  account:   demo@velmora.example / velmora-demo"
echo "  package signing: the demo .deb is signed by $fingerprint; the application"
echo "  trusts it with VELMORA_DEBSIG_POLICIES=$folder/debsig/policies"
echo "             and VELMORA_DEBSIG_KEYRINGS=$folder/debsig/keyrings   (both in the config above)"
echo "  (Ctrl-C stops the service)"

wait $pid
