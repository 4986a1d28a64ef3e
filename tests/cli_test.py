"""encrypt-pass as a shell user runs it: the records it prints are decrypted
here by Python's cryptography package and the openssl CLI and read by
Python's json module; the password through a pipe, a pseudo-terminal and
--lines; every usage error and failure with its exit status and message;
its manual page against its --help.

Usage: cli_test.py ENCRYPT_PASS MAN_PAGE
  (the built command and page, or encrypt-pass from PATH and the installed
  page, compressed or not)"""
import base64
import fcntl
import gzip
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import openssl_cli

TOOL, MAN_PAGE = sys.argv.pop(1), sys.argv.pop(1)
KEY = openssl_cli.key_path("rsa2048.pub.pem")
with open(openssl_cli.key_path("rsa2048.pem"), "rb") as f:
    PRIVATE = serialization.load_pem_private_key(f.read(), None)
MEMBERS = ["base64_size", "cipher_size", "enc_base64", "kvnopub"]
USAGE = "Usage: encrypt-pass --key FILE --kvnopub JSON"


def run(args, stdin=b"", **kwargs):
    return subprocess.run(openssl_cli.EMULATOR + [TOOL] + args, input=stdin, capture_output=True,
                          timeout=300, **kwargs)


def decrypt(line, mode="pkcs1", private=PRIVATE):
    """The password in one record line, and its kvnopub."""
    record = json.loads(line)
    assert list(record) == MEMBERS, record
    cipher = base64.b64decode(record["enc_base64"], validate=True)
    assert record["cipher_size"] == len(cipher) == private.key_size // 8, record
    assert record["base64_size"] == len(record["enc_base64"]), record
    if mode == "pkcs1":
        plain = private.decrypt(cipher, padding.PKCS1v15())
    elif mode == "oaep":
        plain = private.decrypt(cipher, padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(),
                                                     None))
    else:
        numbers = private.private_numbers()
        m = pow(int.from_bytes(cipher, "big"), numbers.d, numbers.public_numbers.n)
        plain = m.to_bytes(256, "big")
    return plain, record["kvnopub"]


class OnePassword(unittest.TestCase):
    def test_pipe_under_each_padding(self):
        raw = bytes([1]) + bytes(range(1, 256))  # a number below any 2048-bit modulus, no NUL
        for mode, given, password in [
            ("pkcs1", "pässwörd ✓\n".encode(), "pässwörd ✓".encode()),
            ("oaep", "pässwörd ✓\n".encode(), "pässwörd ✓".encode()),
            ("none", raw, raw),
        ]:
            with self.subTest(mode=mode):
                result = run(["--key", KEY, "--kvnopub", "7", "--padding", mode], given)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                line = result.stdout.decode()
                self.assertTrue(line.endswith("\n") and line.count("\n") == 1, line)
                self.assertEqual(decrypt(line, mode), (password, 7))

    def test_input_bytes_less_one_trailing_newline(self):
        for given, password in [(b"pw\n", b"pw"), (b"pw", b"pw"), (b"pw\n\n", b"pw\n"),
                                (b"pw\r\n", b"pw\r"), (b"\n", b""), (b"", b""),
                                (b" two words \n", b" two words ")]:
            with self.subTest(given=given):
                result = run(["--key", KEY, "--kvnopub", '"v7"'], given)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(decrypt(result.stdout), (password, "v7"))
        # The independent CLI agrees.
        result = run(["--key", KEY, "--kvnopub", "1"], b"by openssl\n")
        cipher = base64.b64decode(json.loads(result.stdout)["enc_base64"])
        self.assertEqual(openssl_cli.decrypt(cipher), b"by openssl")

    def test_help_and_version(self):
        result = run(["--help"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        text = result.stdout.decode()
        self.assertTrue(text.startswith(USAGE), text)
        for option in ["--key", "--kvnopub", "--padding", "--lines", "--jobs", "--help",
                       "--version", "pkcs1", "oaep", "none"]:
            self.assertIn(option, text)
        result = run(["--version"])
        self.assertEqual(result.returncode, 0)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "include",
                               "encrypt_pass.h")) as header:
            version = next(line.split('"')[1] for line in header
                           if line.startswith("#define ENCRYPT_PASS_VERSION_STRING"))
        self.assertEqual(result.stdout.decode().splitlines()[0], "encrypt-pass " + version)


class Terminal(unittest.TestCase):
    """The password typed at a pseudo-terminal that is the tool's controlling
    terminal and standard input; the record to a pipe."""

    def start(self):
        master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        proc = subprocess.Popen(openssl_cli.EMULATOR + [TOOL, "--key", KEY, "--kvnopub", "3"],
                                stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=take_terminal)
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.addCleanup(proc.kill)
        shown = self.read_until(master, b"Password: ")
        self.assertEqual(shown, b"Password: ")
        # Echo goes off before the prompt is written.
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)
        return master, slave, proc

    def read_until(self, master, wanted, seconds=60):
        shown = b""
        deadline = time.monotonic() + seconds
        while wanted not in shown and time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    shown += os.read(master, 4096)
                except OSError:  # EIO: no other end left
                    break
        return shown

    def test_typed_with_echo_off(self):
        master, slave, proc = self.start()
        os.write(master, "tÿped secret\n".encode())
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(decrypt(out), ("tÿped secret".encode(), 3))
        shown = self.read_until(master, b"\n", seconds=1)
        self.assertNotIn(b"secret", shown)
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "echo not restored")

    def test_ctrl_c_restores_echo(self):
        master, slave, proc = self.start()
        os.write(master, b"half typ")
        os.write(master, b"\x03")  # the terminal's interrupt character
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(out, b"")
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "echo not restored")


def mixed_lines(count):
    """Passwords of mixed UTF-8 (1 to 4 bytes a character), some empty."""
    alphabet = "aZ9 -é✓ßЖ中文𝄞😀\t"
    lines = []
    for i in range(count):
        chars = "".join(alphabet[(i * 7 + j * 3) % len(alphabet)] for j in range(i % 23))
        lines.append(("%d:" % i + chars) if i % 97 else "")
    return lines


class Lines(unittest.TestCase):
    def test_thousands_in_order_from_threads(self):
        lines = mixed_lines(3000)
        # LF and CRLF ends mixed; the last line without its newline.
        given = "".join(line + ("\r\n" if i % 5 == 0 else "\n") for i, line in enumerate(lines))
        for jobs in ["4", "1"]:
            with self.subTest(jobs=jobs):
                count = len(lines) if jobs == "4" else 50
                data = given if jobs == "4" else "".join(l + "\n" for l in lines[:count])
                result = run(["--key", KEY, "--kvnopub", "2", "--lines", "--jobs", jobs],
                             data.rstrip("\n").encode())
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                out = result.stdout.decode().split("\n")
                self.assertEqual(out[-1], "")
                self.assertEqual(len(out) - 1, count)
                for i, line in enumerate(out[:-1]):
                    self.assertEqual(decrypt(line), (lines[i].encode(), 2), "line %d" % (i + 1))

    def test_a_hundred_thousand_in_order(self):
        # A table's migration, on the default threads; the 512-bit test key
        # keeps 10^5 decryptions here to seconds.
        with open(openssl_cli.key_path("rsa512.pem"), "rb") as f:
            private = serialization.load_pem_private_key(f.read(), None)
        lines = ["%d:%s" % (i, "✓" * (i % 11)) for i in range(100000)]
        result = run(["--key", openssl_cli.key_path("rsa512.pub.pem"), "--kvnopub", "5",
                      "--lines"], "".join(line + "\n" for line in lines).encode())
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        out = result.stdout.decode().splitlines()
        self.assertEqual(len(out), len(lines))
        for i, line in enumerate(out):
            self.assertEqual(decrypt(line, private=private), (lines[i].encode(), 5))

    def test_a_record_for_each_line_as_it_comes(self):
        # A program that writes a line and waits for its record before the next.
        proc = subprocess.Popen(openssl_cli.EMULATOR + [TOOL, "--key", KEY, "--kvnopub", "4",
                                                        "--lines", "--jobs", "2"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(proc.kill)
        for password in [b"first", b"second", b"third"]:
            proc.stdin.write(password + b"\n")
            proc.stdin.flush()
            ready = select.select([proc.stdout], [], [], 60)[0]
            self.assertTrue(ready, "no record for %r while the input stays open" % password)
            self.assertEqual(decrypt(proc.stdout.readline()), (password, 4))
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(proc.stdout.read(), b"")
        proc.stdout.close()

    def test_empty_input_no_records(self):
        result = run(["--key", KEY, "--kvnopub", "2", "--lines"], b"")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

    def test_first_failing_line_stops_the_run(self):
        good = [b"pw%d" % i for i in range(6000)]
        for at, bad, reason in [
            (6, b"x" * 300, b"no record: data too large for key size"),
            (5000, b"a\0b", b"the password holds a NUL byte"),  # past the first chunk's lines
            (3, b"y" * 70000, b"the password is longer than 65536 bytes"),
        ]:
            with self.subTest(line=at):
                lines = good[:at - 1] + [bad] + good[at - 1:]
                result = run(["--key", KEY, "--kvnopub", "1", "--lines", "--jobs", "8"],
                             b"\n".join(lines) + b"\n")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"encrypt-pass: line %d: %s\n" % (at, reason))
                out = result.stdout.decode().splitlines()
                self.assertEqual(len(out), at - 1)
                for i in (0, at - 2):
                    self.assertEqual(decrypt(out[i])[0], good[i])


class Errors(unittest.TestCase):
    def test_usage_errors(self):
        key = ["--key", KEY]
        for args, message in [
            ([], "--key FILE is required"),
            (["--kvnopub", "1"], "--key FILE is required"),
            (key, "--kvnopub JSON is required"),
            (key + ["--kvnopub", "1", "--padding", "pss"], "--padding is pkcs1, oaep or none, not 'pss'"),
            (key + ["--kvnopub", "1", "--bogus"], "unrecognized option '--bogus'"),
            (key + ["--kvnopub", "1", "-p"], "invalid option -- 'p'"),
            (key + ["--kvnopub"], "option '--kvnopub' requires an argument"),
            (key + ["--kvnopub", "1", "--lines=2"], "option '--lines=2' takes no argument"),
            (key + ["--kvnopub", "1", "secret"], "unexpected argument 'secret'"),
            (key + ["--kvnopub", "1", "--jobs", "2"], "--jobs is for --lines"),
            (key + ["--kvnopub", "1", "--lines", "--jobs", "0"], "--jobs takes a whole number"),
            (key + ["--kvnopub", "1", "--lines", "--jobs", "2x"], "--jobs takes a whole number"),
            (["--key", "/nonexistent", "--padding", "x", "--kvnopub", "1"], "--padding is"),
        ]:
            with self.subTest(args=args):
                result = run(args, b"pw\n")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                err = result.stderr.decode().splitlines()
                self.assertTrue(err[0].startswith("encrypt-pass: " + message), err)
                self.assertTrue(err[1].startswith(USAGE), err)

    def test_failures(self):
        private = openssl_cli.key_path("rsa2048.pem")
        ec = openssl_cli.key_path("ec.pub.pem")
        oaep = ["--padding", "oaep"]
        for args, stdin, message in [
            (["--key", "/nonexistent/key.pem"], b"pw", "/nonexistent/key.pem: No such file or directory"),
            (["--key", os.path.dirname(KEY)], b"pw", os.path.dirname(KEY) + ": Is a directory"),
            (["--key", private], b"pw", private + ": not a usable RSA public key: no start line"),
            (["--key", ec], b"pw", ec + ": not a usable RSA public key: "),
            (["--key", KEY], b"x" * 246, "no record: data too large for key size"),
            (["--key", KEY] + oaep, b"x" * 215, "no record: data too large for key size"),
            (["--key", KEY, "--padding", "none"], b"short", "no record: data too small for key size"),
            (["--key", KEY], b"a\0b", "the password holds a NUL byte"),
            (["--key", KEY], b"y" * 70000, "the password is longer than 65536 bytes"),
        ]:
            with self.subTest(args=args, stdin=stdin[:10]):
                result = run(args + ["--kvnopub", "1"], stdin)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, b"")
                err = result.stderr.decode()
                # One line; after a colon, OpenSSL's reason, whatever its words.
                self.assertRegex(err, "^encrypt-pass: " + re.escape(message)
                                 + (".+" if message.endswith(": ") else "") + "\n\\Z")
        # The largest password that fits is taken: the limit above is the key's.
        self.assertEqual(run(["--key", KEY, "--kvnopub", "1"], b"x" * 245).returncode, 0)

    def test_version_too_long_for_the_record(self):
        result = run(["--key", KEY, "--kvnopub", "1" * 1700], b"pw")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"--kvnopub is too long", result.stderr)

    def test_output_that_cannot_be_written(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run(openssl_cli.EMULATOR + [TOOL, "--key", KEY, "--kvnopub", "1"],
                                    input=b"pw", stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"encrypt-pass: standard output: No space left on device\n")


class Manual(unittest.TestCase):
    def test_renders_cleanly_and_gives_every_option(self):
        opener = gzip.open if MAN_PAGE.endswith(".gz") else open
        with opener(MAN_PAGE, "rb") as f:
            page = f.read()
        result = subprocess.run(["groff", "-man", "-ww", "-z"], input=page, capture_output=True,
                                env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        text = page.decode()
        options = set(re.findall(r"--[a-z]+", run(["--help"]).stdout.decode()))
        self.assertEqual(len(options), 7, options)
        for option in options:
            self.assertIn(".B" + ("I " if option in ("--key", "--kvnopub", "--padding", "--jobs")
                                  else " ") + option.replace("-", "\\-"), text)
        for section in ["SYNOPSIS", "OPTIONS", "EXIT STATUS", "SECURITY", "EXAMPLES"]:
            self.assertIn(".SH " + section + "\n", text)
        self.assertEqual(text.count(".EX\n"), 4)  # the record, a terminal, a script, --lines


if __name__ == "__main__":
    unittest.main()
