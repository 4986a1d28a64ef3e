"""Runs the example hosts as a user would and checks what they print."""
import base64
import json
import subprocess
import sys
import unittest

import openssl_cli
from openssl_cli import key_path

C_HOST = sys.argv.pop(1)
# Run under the emulator of a cross build, if any.
C_HOST_COMMAND = openssl_cli.EMULATOR + [C_HOST]
PY_HOST = sys.argv.pop(1)
PUBLIC = key_path("rsa2048.pub.pem")


def decrypt(record, mode):
    return openssl_cli.decrypt(base64.b64decode(json.loads(record)["enc_base64"]), mode=mode)


def run(args, password):
    return subprocess.run(args, input=password, capture_output=True)


class ExampleHosts(unittest.TestCase):
    def test_c_host(self):
        for password, stdin in [(b"from stdin", b"from stdin\n"), (b"no newline", b"no newline"),
                                (b"", b"")]:
            with self.subTest(password=password):
                done = run(C_HOST_COMMAND + [PUBLIC, "7"], stdin)
                self.assertEqual(done.returncode, 0, done.stderr)
                record = done.stdout.decode().rstrip("\n")
                self.assertEqual(json.loads(record)["kvnopub"], 7)
                self.assertEqual(decrypt(record, "pkcs1"), password)
        done = run(C_HOST_COMMAND + [PUBLIC, "7", "--padding", "oaep"], b"oaep")
        self.assertEqual(decrypt(done.stdout.decode(), "oaep"), b"oaep")

    def test_c_host_failures(self):
        self.assertEqual(run(C_HOST_COMMAND, b"").returncode, 2)
        self.assertEqual(run(C_HOST_COMMAND + [key_path("rsa2048.pkcs1.pem"), "1"], b"pw").returncode, 1)
        self.assertEqual(run(C_HOST_COMMAND + [PUBLIC, "1"], b"x" * 246).returncode, 1)
        self.assertEqual(run(C_HOST_COMMAND + ["/nonexistent", "1"], b"pw").returncode, 1)

    def test_python_host(self):
        done = run([sys.executable, PY_HOST, PUBLIC, "2024-05"], b"py secret\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.decode().splitlines()
        self.assertEqual(json.loads(lines[0])["kvnopub"], "2024-05")
        self.assertEqual(decrypt(lines[0], "pkcs1"), b"py secret")
        self.assertEqual(lines[2], "base64 of the version text: " +
                         base64.b64encode(b"2024-05").decode())
        done = run([sys.executable, PY_HOST, PUBLIC, "1", "--padding", "oaep"], b"py oaep")
        self.assertEqual(decrypt(done.stdout.decode().splitlines()[0], "oaep"), b"py oaep")

    def test_python_host_reports_openssl_error(self):
        done = run([sys.executable, PY_HOST, key_path("ec.pub.pem"), "1"], b"pw")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(": error:", done.stderr.decode())


if __name__ == "__main__":
    unittest.main()
