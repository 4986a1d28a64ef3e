"""A ctypes host of encrypt_pass.

    printf '%s' "$PASSWORD" | python3 epwd.py PUBLIC_KEY.pem KEY_VERSION [--oaep]

Reads the password from standard input (never the command line), prints the
record, then what a JSON reader makes of it. A KEY_VERSION that is a decimal
integer is sent as a JSON number, anything else as a JSON string.
ENCRYPT_PASS_LIBRARY names another library file to load.
"""
import ctypes
import json
import os
import re
import sys

lib = ctypes.CDLL(os.environ.get("ENCRYPT_PASS_LIBRARY", "libencrypt_pass.so.1"))

# Without restype and argtypes, ctypes passes and returns C int, cutting
# 64-bit pointers in half.
lib.generate_epwd.restype = ctypes.c_char_p          # the library keeps the record
lib.generate_epwd.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
lib.base64.restype = ctypes.c_void_p                 # ours to free: keep the pointer
lib.base64.argtypes = [ctypes.c_char_p, ctypes.c_int]
padding = ctypes.c_int.in_dll(lib, "padding")

libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]

# OpenSSL keeps its error detail on a per-thread queue. Its functions are
# found through the library's own handle, in whichever libcrypto the library
# was built against (libcrypto.so.3, or libcrypto.so.1.1 on OpenSSL 1.1.1).
crypto = lib
crypto.ERR_get_error.restype = ctypes.c_ulong
crypto.ERR_error_string_n.argtypes = [ctypes.c_ulong, ctypes.c_char_p, ctypes.c_size_t]


def openssl_error():
    code = crypto.ERR_get_error()
    if code == 0:
        return "no detail from OpenSSL"
    text = ctypes.create_string_buffer(256)
    crypto.ERR_error_string_n(code, text, len(text))
    return text.value.decode()


def to_base64(data):
    pointer = lib.base64(data, len(data))
    if pointer is None:
        raise MemoryError("base64 failed")
    try:
        return ctypes.string_at(pointer).decode("ascii")
    finally:
        libc.free(pointer)


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["--oaep"]):
        sys.exit(__doc__)
    key_file, version = sys.argv[1], sys.argv[2]
    if sys.argv[3:] == ["--oaep"]:
        padding.value = 4                            # OAEP, SHA-1
    with open(key_file, "rb") as f:
        key = f.read()
    password = sys.stdin.buffer.read().removesuffix(b"\n")

    # kvnopub is copied verbatim, so it must be a JSON value: a decimal integer
    # as a number, anything else as a string (json.dumps quotes and escapes).
    kvnopub = version if re.fullmatch(r"0|[1-9][0-9]*", version) else json.dumps(version)
    record = lib.generate_epwd(password, key, kvnopub.encode())
    if record is None:
        sys.exit("no record: the key is not a usable RSA SPKI public key of at most 8192 bits, "
                 "the password is too long for it, the padding mode is refused, or the record "
                 "is too long; OpenSSL says: " + openssl_error())
    text = record.decode("ascii")                    # a copy: ours to keep
    print(text)
    fields = json.loads(text)
    print("cipher_size=%d base64_size=%d kvnopub=%r" %
          (fields["cipher_size"], fields["base64_size"], fields["kvnopub"]))
    print("base64 of the version text:", to_base64(version.encode()))


if __name__ == "__main__":
    main()
