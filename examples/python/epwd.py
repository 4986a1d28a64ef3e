"""A Python host of encrypt_pass, through the encrypt_pass module
(bindings/python: `pip install bindings/python`, or Debian's
python3-encrypt-pass; from the source tree, PYTHONPATH=bindings/python).

    printf '%s' "$PASSWORD" | python3 epwd.py PUBLIC_KEY.pem KEY_VERSION [--oaep]

Reads the password from standard input (never the command line), prints the
record, then what a JSON reader makes of it. A KEY_VERSION that is a decimal
integer is sent as a JSON number, anything else as a JSON string.
ENCRYPT_PASS_LIBRARY names another library file to load.
"""
import json
import re
import sys

import encrypt_pass


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["--oaep"]):
        sys.exit(__doc__)
    key_file, version = sys.argv[1], sys.argv[2]
    if sys.argv[3:] == ["--oaep"]:
        encrypt_pass.set_padding(encrypt_pass.Padding.OAEP)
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
