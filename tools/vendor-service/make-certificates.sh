#!/bin/sh
# Makes a private certificate authority and a server certificate for loopback
# (localhost, 127.0.0.1, ::1) signed by it, in the folder given:
#   ca.pem (trust this: VELMORA_CA_FILE), server.pem, server.key
# Keys never leave that folder; nothing here is committed.
set -eu

dir=${1:?usage: make-certificates.sh FOLDER}
mkdir -p "$dir"
cd "$dir"
umask 077

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout ca.key -out ca.pem -days 30 -subj "/CN=Velmora Stand-in Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null

cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT

openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out server.pem -days 30 -extfile server.ext 2>/dev/null

rm -f server.csr server.ext ca.srl
chmod 644 ca.pem server.pem
