#!/bin/sh
# Writes the S/MIME messages of fixtures/smime with Debian's openssl, under
# a key and certificate made for the run and thrown away after it: the
# signatures are never verified, only opened.
#   sh tests/e2e/make_smime_fixtures.sh     (openssl and python3, from tools/deps.sh)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/fixtures/smime"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
  -subj "/CN=quelmar test signer, not a real key" 2>/dev/null

# A multipart entity: a text part and the attachment $1.
entity() {
  printf 'Content-Type: multipart/mixed; boundary="inner-b"\n\n'
  printf -- '--inner-b\nContent-Type: text/plain\n\nThe invoice is attached.\n'
  printf -- '--inner-b\nContent-Type: application/octet-stream; name="%s"\n' "$1"
  printf 'Content-Disposition: attachment; filename="%s"\nContent-Transfer-Encoding: base64\n\n' "$1"
  printf 'TVqQAAMAAAAEAAAA//8AALgAAAAAAAAAQAAAAAAAAAAA\n--inner-b--\n'
}

# Opaque signing of stdin, headers and all, as a client sends it.
sign() {
  openssl smime -sign -nodetach -signer "$tmp/cert.pem" -inkey "$tmp/key.pem" \
    -from billing@example.net -to accounts@example.org -subject "Invoice"
}

entity invoice.exe > "$tmp/exe.txt"
entity invoice.pdf > "$tmp/pdf.txt"
sign < "$tmp/exe.txt" > "$out/opaque_exe.eml"
sign < "$tmp/pdf.txt" > "$out/opaque_pdf.eml"

# BER as a streaming writer puts it: indefinite lengths, the entity in
# pieces of a constructed OCTET STRING.
openssl cms -sign -nodetach -stream -signer "$tmp/cert.pem" -inkey "$tmp/key.pem" \
  -from billing@example.net -to accounts@example.org -subject "Invoice" < "$tmp/exe.txt" > "$out/opaque_indefinite_exe.eml"

# The signed data of stdin (DER) again in BER, with indefinite lengths and
# the entity in pieces of seven bytes: no text of it is left whole, so
# ripmime's own search for MIME headers inside a part cannot find the
# entity, and only opening the signed data does.
in_pieces() {
  python3 -c '
import sys
der = sys.stdin.buffer.read()
def header(b, i):
    n = b[i + 1]
    if n < 0x80: return i + 2, n
    if n == 0x80: return i + 2, None
    k = n & 0x7f
    return i + 2 + k, int.from_bytes(b[i + 2:i + 2 + k], "big")
def end(b, i):
    at, n = header(b, i)
    if n is not None: return at + n
    while b[at:at + 2] != bytes(2): at = end(b, at)
    return at + 2
def children(b):
    at, n = header(b, 0)
    stop = len(b) if n is None else at + n
    out = []
    while at < stop and b[at:at + 2] != bytes(2):
        e = end(b, at)
        out.append(b[at:e])
        at = e
    return out
def indefinite(tag, parts): return bytes([tag, 0x80]) + b"".join(parts) + bytes(2)
oid, explicit = children(der)
version, algorithms, encap, *rest = children(children(explicit)[0])
oid_data, content = children(encap)
octets = children(content)[0]
entity = octets[header(octets, 0)[0]:]
pieces = b"".join(bytes([4, len(entity[k:k + 7])]) + entity[k:k + 7] for k in range(0, len(entity), 7))
encap = indefinite(0x30, [oid_data, indefinite(0xa0, [indefinite(0x24, [pieces])])])
signed = indefinite(0x30, [version, algorithms, encap] + rest)
sys.stdout.buffer.write(indefinite(0x30, [oid, indefinite(0xa0, [signed])]))
'
}

# stdin signed (DER, then in pieces) as a MIME entity of its own.
signed_entity() {
  printf 'Content-Type: application/pkcs7-mime; smime-type=signed-data; name="smime.p7m"\n'
  printf 'Content-Disposition: attachment; filename="smime.p7m"\nContent-Transfer-Encoding: base64\n\n'
  openssl smime -sign -nodetach -binary -signer "$tmp/cert.pem" -inkey "$tmp/key.pem" -outform DER | in_pieces |
    base64 -w 64
}

# Signed data inside signed data: three levels, and four (one past what is
# opened).
signed_entity < "$tmp/exe.txt" > "$tmp/level1"
signed_entity < "$tmp/level1" > "$tmp/level2"
signed_entity < "$tmp/level2" > "$tmp/level3"
signed_entity < "$tmp/level3" > "$tmp/level4"
for levels in 3 4; do
  {
    printf 'From: billing@example.net\nTo: accounts@example.org\nSubject: Invoice\nMIME-Version: 1.0\n'
    cat "$tmp/level$levels"
  } > "$out/levels${levels}_exe.eml"
done

# Signed data cut inside the entity, re-encoded whole.
openssl smime -sign -nodetach -signer "$tmp/cert.pem" -inkey "$tmp/key.pem" -outform DER < "$tmp/exe.txt" |
  head -c 200 > "$tmp/cut.der"
{
  printf 'From: billing@example.net\nTo: accounts@example.org\nSubject: Invoice\nMIME-Version: 1.0\n'
  printf 'Content-Disposition: attachment; filename="smime.p7m"\n'
  printf 'Content-Type: application/pkcs7-mime; smime-type=signed-data; name="smime.p7m"\n'
  printf 'Content-Transfer-Encoding: base64\n\n'
  base64 -w 64 "$tmp/cut.der"
} > "$out/damaged.eml"

# Detached signing (multipart/signed): the entity travels in the clear, its
# smime.p7s is signed data without content.
for kind in exe pdf; do
  openssl smime -sign -signer "$tmp/cert.pem" -inkey "$tmp/key.pem" \
    -from billing@example.net -to accounts@example.org -subject "Invoice" < "$tmp/$kind.txt" > "$out/detached_$kind.eml"
done

# Enveloped (encrypted) data: opaque to everyone but the recipient, and
# never opened.
openssl smime -encrypt -aes256 -from billing@example.net -to accounts@example.org -subject "Invoice" \
  "$tmp/cert.pem" < "$tmp/exe.txt" > "$out/enveloped.eml"
