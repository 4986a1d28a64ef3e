"""A Python host of encrypt_pass, through the encrypt_pass module
(bindings/python: `pip install bindings/python`, or Debian's
python3-encrypt-pass; from the source tree, PYTHONPATH=bindings/python).

    printf '%s' hunter2 | python3 epwd.py PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none]

Reads the password from standard input (never the command line), prints the
record, then what a JSON reader makes of it. A KEY_VERSION that is a decimal
integer is sent as a JSON number, anything else as a JSON string. --padding is
encrypt-pass's: pkcs1 (the default), oaep (OAEP with SHA-1) or none (raw RSA: a
password exactly as long as the key).
ENCRYPT_PASS_LIBRARY names another library file to load.
"""
import json
import re
import sys

import encrypt_pass

USAGE = "usage: epwd.py PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none] < password"
PADDINGS = {"pkcs1": encrypt_pass.Padding.PKCS1, "oaep": encrypt_pass.Padding.OAEP,
            "none": encrypt_pass.Padding.NONE}


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[2] == "--padding":
        mode = PADDINGS.get(args[3])
    else:
        mode = encrypt_pass.Padding.PKCS1 if len(args) == 2 else None
    if mode is None:
        print(USAGE, file=sys.stderr)
        sys.exit(2)
    key_file, version = args[:2]
    encrypt_pass.set_padding(mode)
    with open(key_file, "rb") as f:
        key = f.read()
    password = sys.stdin.buffer.read().removesuffix(b"\n")

    # kvnopub is copied verbatim, so it must be a JSON value: a decimal integer
    # as a number, anything else as a string (json.dumps quotes and escapes).
    kvnopub = version if re.fullmatch(r"0|[1-9][0-9]*", version) else json.dumps(version)
    try:
        record = encrypt_pass.generate_epwd(password, key, kvnopub)
    except encrypt_pass.Error as error:
        sys.exit(str(error))
    print(record)
    fields = json.loads(record)
    print("cipher_size=%d base64_size=%d kvnopub=%r" %
          (fields["cipher_size"], fields["base64_size"], fields["kvnopub"]))
    print("base64 of the version text:", encrypt_pass.base64(version.encode()))


if __name__ == "__main__":
    main()
