"""The Python host of secret_scan.py: KEY.pem keep|wipe; the password on
standard input."""
import gc
import os
import sys

import encrypt_pass

key = open(sys.argv[1], "rb").read()
password = bytearray(32)
# Straight into the buffer: a file object would keep a copy in its own.
assert os.readv(0, [password]) == len(password)
for _ in range(200):
    encrypt_pass.generate_epwd(password, key, 1)
if sys.argv[2] == "wipe":
    password[:] = bytes(len(password))
    del password
gc.collect()
print("ready", flush=True)
sys.stdin.buffer.read()
