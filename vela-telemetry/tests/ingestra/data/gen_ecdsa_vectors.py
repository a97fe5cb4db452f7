#!/usr/bin/python3
"""Writes ecdsa_vectors.json: deterministic ECDSA (SHA-512) signatures made by python3-ecdsa,
the independent reference the request signer is checked against. Run once with Debian's
/usr/bin/python3; the output is committed, so the tests need no Python."""
import hashlib
import json
import os

import ecdsa
from cryptography.hazmat.primitives import serialization
from ecdsa.util import sigencode_der

MESSAGES = [
    "POST\napplication/json\nTue, 15 Dec 2026 13:14:00 GMT\n/ingestra/putRecord\necdsav1",
    "POST\napplication/json\nThu, 01 Jan 1970 00:00:00 GMT\n/ingestra/testPutRecord\necdsav1",
]
CURVES = [ecdsa.NIST256p, ecdsa.NIST384p, ecdsa.NIST521p, ecdsa.SECP256k1]


def main():
    vectors = []
    for curve in CURVES:
        key = ecdsa.SigningKey.generate(curve=curve)
        # python3-ecdsa writes PKCS#8 version 1; OpenSSL-based tools write version 0.
        pem_v1 = key.to_pem(format="pkcs8")
        pem_v0 = serialization.load_pem_private_key(pem_v1, password=None).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption())
        for message in MESSAGES:
            signature = key.sign_deterministic(message.encode("utf-8"), hashfunc=hashlib.sha512,
                                               sigencode=sigencode_der)
            for pem in (pem_v1, pem_v0):
                vectors.append({"curve": curve.name, "private_key_pem": pem.decode("ascii"),
                                "message": message, "signature_der_hex": signature.hex()})
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ecdsa_vectors.json")
    with open(out, "w") as f:
        json.dump(vectors, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
