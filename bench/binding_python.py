"""Wall-clock microseconds per encrypt_pass.generate_epwd call, after N / 10
calls to warm up: the Python side of the language packages' benchmark.

Usage: binding_python.py KEY.pem N   (bindings/python on PYTHONPATH)"""
import sys
import time

import encrypt_pass

PASSWORD = "correct horse battery staple"
key = open(sys.argv[1], "rb").read()
n = int(sys.argv[2])
for _ in range(n // 10):
    encrypt_pass.generate_epwd(PASSWORD, key, "1")
start = time.perf_counter()
for _ in range(n):
    encrypt_pass.generate_epwd(PASSWORD, key, "1")
print("%.2f" % ((time.perf_counter() - start) * 1e6 / n))
