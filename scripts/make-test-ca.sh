#!/usr/bin/env bash
# Makes a throwaway certificate authority and a server certificate signed by
# it, for the development server, the demo and the tests:
#
#   scripts/make-test-ca.sh DIR
#
# writes DIR/ca.pem, DIR/ca.key, DIR/server.pem and DIR/server.key. The
# server certificate names DNS:localhost and IP:127.0.0.1. Trust ca.pem
# (SSL_CERT_FILE on Linux, the "Root" store on Windows) and nothing else:
# its key sits next to it in clear.
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" \
  -subj "/CN=Nimbrel Test CA $(date +%s)-$$" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey rsa:2048 -nodes -sha256 \
  -keyout "$dir/server.key" -out "$work/server.csr" -subj "/CN=localhost" 2>/dev/null

cat >"$work/ext.cnf" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT

openssl x509 -req -in "$work/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -CAserial "$work/ca.srl" -days 825 -sha256 \
  -extfile "$work/ext.cnf" -out "$dir/server.pem" 2>/dev/null

chmod 644 "$dir/ca.pem" "$dir/server.pem"
