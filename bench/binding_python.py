"""encrypt_pass.generate_epwd calls per second of wall clock on THREADS
threads, N calls each after N / 10 to warm up: the Python side of the
language packages' benchmark.

Usage: binding_python.py KEY.pem N THREADS   (bindings/python on PYTHONPATH)"""
import sys
import threading
import time

import encrypt_pass

PASSWORD = "correct horse battery staple"
key = open(sys.argv[1], "rb").read()
n, threads = int(sys.argv[2]), int(sys.argv[3])
# Every thread warms up, then all start together; the clock runs from their
# start to the last one's end.
start = threading.Barrier(threads + 1)


def work() -> None:
    for _ in range(n // 10):
        encrypt_pass.generate_epwd(PASSWORD, key, "1")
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
