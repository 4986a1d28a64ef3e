"""encrypt_pass.generate_epwd calls per second of wall clock on THREADS new
threads, N calls each, after the main thread's warm-up: the Python side of
the language packages' benchmark (bench/README.md).

Usage: binding_python.py KEY.pem N THREADS   (bindings/python on PYTHONPATH)"""
import os
import sys
import threading
import time

import encrypt_pass

PASSWORD = "correct horse battery staple"
key = open(sys.argv[1], "rb").read()
n, threads = int(sys.argv[2]), int(sys.argv[3])
given = os.environ.get("ENCRYPT_PASS_BENCH_WARMUP", "")
warm_up = n // 10 if given == "tenth" else int(given or 20000)
for _ in range(warm_up):
    encrypt_pass.generate_epwd(PASSWORD, key, "1")
# The threads start, then all begin together; the clock runs from their
# beginning to the last one's end.
start = threading.Barrier(threads + 1)


def work() -> None:
    start.wait()
    for _ in range(n):
        encrypt_pass.generate_epwd(PASSWORD, key, "1")


workers = [threading.Thread(target=work) for _ in range(threads)]
for worker in workers:
    worker.start()
start.wait()
begin = time.perf_counter()
for worker in workers:
    worker.join()
print("%.0f" % (n * threads / (time.perf_counter() - begin)))
