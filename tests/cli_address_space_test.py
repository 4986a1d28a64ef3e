"""encrypt-pass --lines under an address-space limit (ulimit -v), as a
migration on a constrained host meets it: the smallest limit that --jobs 1
works in is found here, and --jobs 8 makes the same records within a small
bound of it (its threads' stacks); below what it needs, it says it ran out
of memory, with the line, after the whole records before it.
Not under a sanitizer (its shadow memory is terabytes of address space) or
an emulator (whose own reservations are limited with it).

Usage: cli_address_space_test.py ENCRYPT_PASS"""
import base64
import json
import re
import resource
import subprocess
import sys
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

import openssl_cli

TOOL = sys.argv.pop(1)
# The 512-bit test key keeps the run and its decryption to seconds.
KEY = openssl_cli.key_path("rsa512.pub.pem")
with open(openssl_cli.key_path("rsa512.pem"), "rb") as f:
    PRIVATE = serialization.load_pem_private_key(f.read(), None)
LINES = [b"%d:secret" % i for i in range(20000)]
STDIN = b"".join(line + b"\n" for line in LINES)
WARNING = ("encrypt-pass: warning: %s: a 512-bit key, under 2048 bits, within reach of factoring: "
           "others may decrypt its records (use 2048 bits or more)\n" % KEY)
MIB = 1 << 20
# OpenSSL 3.6 and 4.0 make a thread's error state at its first error; where
# that first error is a failed allocation, making the state fails too and
# reports that failure, without end, until the stack overflows (SIGSEGV).
# The command makes each thread's state where there is room for it, which
# leaves a narrow band of limits where OpenSSL still does; below what a run
# needs there, a run may end so, with whole records all the same.
OPENSSL = tuple(int(n) for n in re.match(
    r"OpenSSL (\d+)\.(\d+)", subprocess.run([TOOL, "--version"], capture_output=True,
                                          text=True).stdout.splitlines()[1]).groups())
RECURSES_OUT_OF_MEMORY = OPENSSL >= (3, 6)
# What --jobs 8 may need beyond --jobs 1: seven more threads' stacks.
BOUND = 8 * MIB


def run(limit, jobs):
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run([TOOL, "--key", KEY, "--kvnopub", "1", "--lines", "--jobs", str(jobs)],
                          input=STDIN, capture_output=True, timeout=300, preexec_fn=limited)


def passwords(out):
    """The passwords of the records in |out|, each line read strictly."""
    found = []
    for line in out.decode("utf-8").split("\n")[:-1]:
        record = json.loads(line)
        assert list(record) == ["base64_size", "cipher_size", "enc_base64", "kvnopub"], record
        found.append(PRIVATE.decrypt(base64.b64decode(record["enc_base64"], validate=True),
                                     padding.PKCS1v15()))
    assert out.endswith(b"\n") or out == b"", "a cut record"
    return found


def smallest_limit(jobs):
    """The smallest address-space limit, to 256 KiB, that --jobs |jobs| makes
    every record in."""
    low, high = 4 * MIB, 4096 * MIB
    assert run(high, jobs).returncode == 0
    assert run(low, jobs).returncode != 0
    while high - low > MIB // 4:
        middle = (low + high) // 2
        if run(middle, jobs).returncode == 0:
            high = middle
        else:
            low = middle
    return high


class AddressSpace(unittest.TestCase):
    def test_eight_threads_in_what_one_needs(self):
        one = smallest_limit(1)
        for jobs in [8, 2]:
            with self.subTest(jobs=jobs):
                result = run(one + BOUND, jobs)
                self.assertEqual((result.returncode, result.stderr.decode()), (0, WARNING),
                                 "limit %d KiB, --jobs 1's %d KiB" % ((one + BOUND) >> 10, one >> 10))
                self.assertEqual(passwords(result.stdout), LINES)

    def test_out_of_memory_is_said_after_the_whole_records_before_it(self):
        # Below what --jobs 8 needs (where it stops is not the same from run
        # to run: the threads take their memory in their own order), each
        # run makes every record or stops with the message after the whole
        # records before it; the lowest ones stop.
        eight = smallest_limit(8)
        stopped = 0
        for limit in [eight - MIB // 4 - step * MIB for step in range(6)]:
            with self.subTest(limit_kib=limit >> 10):
                result = run(limit, 8)
                if result.returncode == 0:
                    self.assertEqual(passwords(result.stdout), LINES)
                    continue
                stopped += 1
                if RECURSES_OUT_OF_MEMORY and result.returncode == -11:
                    found = passwords(result.stdout)  # whole records, in order
                    self.assertEqual(found, LINES[:len(found)])
                    continue
                self.assertEqual(result.returncode, 1)
                message = result.stderr.decode()
                self.assertTrue(message.startswith(WARNING), message)
                hint = re.escape(" (fewer --jobs need less)")
                found = re.fullmatch(r"encrypt-pass: (?:line (\d+): out of memory%s|out of memory%s: "
                                     r"(\d+) records? written, none from line \d+ on)\n"
                                     % (hint, hint), message[len(WARNING):])
                self.assertTrue(found, message)
                line = int(found.group(1)) if found.group(1) else int(found.group(2)) + 1
                self.assertEqual(passwords(result.stdout), LINES[:line - 1])
        self.assertGreater(stopped, 0, "no run below --jobs 8's limit ran out of memory")

if __name__ == "__main__":
    unittest.main()
