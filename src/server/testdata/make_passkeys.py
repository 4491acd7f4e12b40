#!/usr/bin/python3
"""Writes passkeys.json: WebAuthn get-assertions signed with real keys of
each algorithm, made the way an authenticator makes them. Run with Debian's
python3 (python3-cryptography); the output is checked in."""
import base64, hashlib, json, struct, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

T0 = 1765800000  # the challenge time every fixture is made at


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def spki(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def assertion(name, alg, key, challenge_extra=16, tail=b"", t=T0):
    challenge = struct.pack(">Q", t) + bytes(range(challenge_extra))
    client = json.dumps({"type": "webauthn.get", "challenge": b64url(challenge),
                         "origin": "http://127.0.0.1:8080", "crossOrigin": False},
                        separators=(",", ":")).encode() + tail
    auth = hashlib.sha256(b"127.0.0.1").digest() + bytes([0x05]) + struct.pack(">I", 0)
    signed = auth + hashlib.sha256(client).digest()
    if alg == -7:
        sig = key.sign(signed, ec.ECDSA(hashes.SHA256()))
    elif alg == -8:
        sig = key.sign(signed)
    else:
        sig = key.sign(signed, padding.PKCS1v15(), hashes.SHA256())
    return {"name": name, "algorithm": alg, "time": t, "public_key": spki(key.public_key()).hex(),
            "authenticator_data": auth.hex(), "client_data_json": client.hex(), "signature": sig.hex()}


def main():
    p256 = ec.generate_private_key(ec.SECP256R1())
    ed = ed25519.Ed25519PrivateKey.generate()
    rsa2048 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    rsa1024 = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    fixtures = [
        assertion("es256", -7, p256),
        assertion("ed25519", -8, ed),
        assertion("rs256", -257, rsa2048),
        assertion("ed25519 with a trailing line feed", -8, ed, tail=b"\n"),
        assertion("es256 with a 16-byte challenge", -7, p256, challenge_extra=8),
        assertion("rs256 with a 1024-bit key", -257, rsa1024),
    ]
    json.dump(fixtures, sys.stdout, indent=1)
    sys.stdout.write("\n")


main()
