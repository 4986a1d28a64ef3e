"""The server's side, with Python's `cryptography` package: reads one record
on standard input and prints the password it carries.

    python3 decrypt_record.py PRIVATE_KEY.pem pkcs1|oaep < record.json

"oaep" is padding 4 on the host's side: OAEP with SHA-1 and MGF1-SHA-1.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("pkcs1", "oaep"):
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    record = json.load(sys.stdin)
    scheme = (padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
              if sys.argv[2] == "oaep" else padding.PKCS1v15())
    password = key.decrypt(base64.b64decode(record["enc_base64"], validate=True), scheme)
    sys.stdout.buffer.write(password)


if __name__ == "__main__":
    main()
