#!/usr/bin/env bash
# make_test_ca.sh DIR: a throwaway CA (test-ca.pem) and a server certificate
# (fake.pem, fake.key) it signed for GitHub's host names, for the fake GitHub.
set -euo pipefail
d=$1
mkdir -p "$d"
# A CA already in DIR (test-ca.pem, test-ca.key) signs instead of a new one.
if [ ! -e "$d/test-ca.key" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=ferrowlight test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$d/test-ca.key" -out "$d/test-ca.pem" 2>/dev/null
fi
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=github.com" \
  -keyout "$d/fake.key" -out "$d/fake.csr" 2>/dev/null
cat > "$d/fake.ext" <<EXT
basicConstraints=CA:FALSE
extendedKeyUsage=serverAuth
subjectAltName=DNS:github.com,DNS:api.github.com,DNS:uploads.github.com,DNS:codeload.github.com,DNS:objects.githubusercontent.com,DNS:raw.githubusercontent.com,DNS:gist.githubusercontent.com,DNS:elsewhere.test,IP:127.0.0.1
EXT
openssl x509 -req -in "$d/fake.csr" -CA "$d/test-ca.pem" -CAkey "$d/test-ca.key" -CAcreateserial -days 2 \
  -extfile "$d/fake.ext" -out "$d/fake.pem" 2>/dev/null
