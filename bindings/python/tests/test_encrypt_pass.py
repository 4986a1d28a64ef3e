"""Tests of the encrypt_pass module against the library it loads: records
read by json and decrypted by the `cryptography` package, from many threads.

    python3 -m unittest discover -s tests     (in bindings/python)

The module is imported from this folder's parent unless it is installed.
"""
import base64 as stdlib_base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import encrypt_pass  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402

# Made at test time: a TEST-ONLY key pair.
PRIVATE = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PUBLIC_PEM = PRIVATE.public_key().public_bytes(
    serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
SCHEMES = {
    encrypt_pass.Padding.PKCS1: padding.PKCS1v15(),
    encrypt_pass.Padding.OAEP: padding.OAEP(mgf=padding.MGF1(hashes.SHA1()),
                                            algorithm=hashes.SHA1(), label=None),
}


def decrypt(record, mode=encrypt_pass.Padding.PKCS1):
    fields = json.loads(record)
    return PRIVATE.decrypt(stdlib_base64.b64decode(fields["enc_base64"], validate=True),
                           SCHEMES[mode])


class GenerateEpwdTest(unittest.TestCase):
    def tearDown(self):
        encrypt_pass.set_padding(encrypt_pass.Padding.PKCS1)

    def test_records_decrypt_under_each_padding(self):
        cases = [("hunter2", b"hunter2", 7, 7), (b"\xc3\xa9t\xc3\xa9", "\u00e9t\u00e9".encode(),
                  '"v7"', "v7"), ("x" * 214, b"x" * 214, "0", 0)]
        for mode in SCHEMES:
            encrypt_pass.set_padding(mode)
            self.assertIs(encrypt_pass.get_padding(), mode)
            for password, plain, kvnopub, version in cases:
                with self.subTest(mode=mode, kvnopub=kvnopub):
                    record = encrypt_pass.generate_epwd(password, PUBLIC_PEM, kvnopub)
                    self.assertIsInstance(record, str)
                    fields = json.loads(record)
                    self.assertEqual(list(fields),
                                     ["base64_size", "cipher_size", "enc_base64", "kvnopub"])
                    self.assertEqual(fields["cipher_size"], 256)
                    self.assertEqual(fields["kvnopub"], version)
                    self.assertEqual(decrypt(record, mode), plain)
        # The key may be given as str, as read in text mode.
        encrypt_pass.set_padding(encrypt_pass.Padding.PKCS1)
        record = encrypt_pass.generate_epwd("pw", PUBLIC_PEM.decode(), 1)
        self.assertEqual(decrypt(record), b"pw")

    def test_the_readmes_example(self):
        # README.md's example as written, in a folder that holds its key file.
        here = os.getcwd()
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "server.pub.pem"), "wb") as f:
                f.write(PUBLIC_PEM)
            os.chdir(folder)
            try:
                encrypt_pass.set_padding(encrypt_pass.Padding.OAEP)   # every later call, process-wide
                with open("server.pub.pem", "rb") as f:
                    record = encrypt_pass.generate_epwd("hunter2", f.read(), 7)   # a str
            finally:
                os.chdir(here)
        self.assertEqual(json.loads(record)["kvnopub"], 7)
        self.assertEqual(decrypt(record, encrypt_pass.Padding.OAEP), b"hunter2")

    def test_mutable_passwords_leave_no_copy(self):
        # Every buffer the module makes for the call is wiped before the
        # call returns; the caller's own is read, never changed.
        made = []
        real = encrypt_pass.ctypes.create_string_buffer

        def recording(*args):
            made.append(real(*args))
            return made[-1]

        encrypt_pass.ctypes.create_string_buffer = recording
        try:
            for password in (bytearray(b"hunter2"), memoryview(bytearray(b"hunter2")),
                             memoryview(bytearray(b"hunter2")).toreadonly()):
                with self.subTest(kind=type(password).__name__, readonly=getattr(
                        password, "readonly", False)):
                    made.clear()
                    record = encrypt_pass.generate_epwd(password, PUBLIC_PEM, 1)
                    self.assertEqual(decrypt(record), b"hunter2")
                    self.assertEqual(bytes(password), b"hunter2")
                    self.assertTrue(made)
                    for buffer in made:
                        self.assertEqual(buffer.raw, bytes(len(buffer)))
            made.clear()
            cipher = encrypt_pass.public_encrypt(bytearray(b"da\0ta"), PUBLIC_PEM)
            self.assertEqual(PRIVATE.decrypt(cipher, SCHEMES[encrypt_pass.Padding.PKCS1]),
                             b"da\0ta")
            self.assertEqual([b.raw for b in made if len(b) == 6], [bytes(6)])
        finally:
            encrypt_pass.ctypes.create_string_buffer = real
        with self.assertRaises(ValueError):
            encrypt_pass.generate_epwd(bytearray(b"a\0b"), PUBLIC_PEM, 1)

    def test_failures_raise(self):
        with self.assertRaises(encrypt_pass.Error) as caught:
            encrypt_pass.generate_epwd("pw", b"-----BEGIN PUBLIC KEY-----\nAAAA\n"
                                       b"-----END PUBLIC KEY-----\n", 1)
        self.assertIn("no record", str(caught.exception))
        self.assertIsInstance(caught.exception.openssl_errors, list)
        # Too long for PKCS#1 v1.5 with a 2048-bit key: OpenSSL says why.
        with self.assertRaises(encrypt_pass.Error) as caught:
            encrypt_pass.generate_epwd("x" * 246, PUBLIC_PEM, 1)
        self.assertTrue(caught.exception.openssl_errors)
        self.assertIn(caught.exception.openssl_errors[0], str(caught.exception))
        encrypt_pass.set_padding(99)
        self.assertEqual(encrypt_pass.get_padding(), 99)
        with self.assertRaises(encrypt_pass.Error):
            encrypt_pass.generate_epwd("pw", PUBLIC_PEM, 1)

    def test_arguments_checked_before_the_call(self):
        for args, error in [(("pw\0tail", PUBLIC_PEM, 1), ValueError),
                            (("pw", PUBLIC_PEM, "1\0"), ValueError),
                            ((None, PUBLIC_PEM, 1), TypeError),
                            (("pw", PUBLIC_PEM, True), TypeError),
                            (("pw", PUBLIC_PEM, 1.5), TypeError)]:
            with self.subTest(args=args[0::2]), self.assertRaises(error):
                encrypt_pass.generate_epwd(*args)

    def test_each_thread_gets_its_own_record(self):
        threads, calls = 16, 40
        wrong = []

        def work(index):
            for call in range(calls):
                password = "password %d/%d" % (index, call)
                record = encrypt_pass.generate_epwd(password, PUBLIC_PEM, index)
                if (json.loads(record)["kvnopub"] != index or
                        decrypt(record) != password.encode()):
                    wrong.append(password)

        workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.assertEqual(wrong, [], "%d of %d records were not the caller's" %
                         (len(wrong), threads * calls))


class OtherFunctionsTest(unittest.TestCase):
    def tearDown(self):
        encrypt_pass.set_padding(encrypt_pass.Padding.PKCS1)

    def test_base64_matches_the_standard_library(self):
        for data in [b"", b"f", b"fo", b"foo", bytes(range(256)), "\u00e9"]:
            expected = data.encode() if isinstance(data, str) else data
            self.assertEqual(encrypt_pass.base64(data),
                             stdlib_base64.b64encode(expected).decode())

    def test_public_encrypt(self):
        encrypt_pass.set_padding(encrypt_pass.Padding.OAEP)
        ciphertext = encrypt_pass.public_encrypt(b"\0binary\xff", PUBLIC_PEM)
        self.assertEqual(len(ciphertext), 256)
        self.assertEqual(PRIVATE.decrypt(ciphertext, SCHEMES[encrypt_pass.Padding.OAEP]),
                         b"\0binary\xff")
        with self.assertRaises(encrypt_pass.Error):
            encrypt_pass.public_encrypt(b"x" * 215, PUBLIC_PEM)

    def test_check_key(self):
        encrypt_pass.check_key(PUBLIC_PEM)
        private_pem = PRIVATE.private_bytes(serialization.Encoding.PEM,
                                            serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption())
        for bad in [b"", b"not a key", private_pem]:
            with self.subTest(bad=bad[:20]), self.assertRaises(encrypt_pass.Error):
                encrypt_pass.check_key(bad)


class LoadingTest(unittest.TestCase):
    def test_version_is_the_librarys_release(self):
        self.assertRegex(encrypt_pass.__version__, r"^\d+\.\d+\.\d+$")

    def test_a_missing_library_fails_the_import_clearly(self):
        env = dict(os.environ, ENCRYPT_PASS_LIBRARY="/nonexistent/libencrypt_pass.so.1")
        result = subprocess.run([sys.executable, "-c", "import encrypt_pass"], env=env,
                                cwd=os.path.join(os.path.dirname(__file__), ".."),
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("ImportError: encrypt_pass: cannot load /nonexistent/libencrypt_pass.so.1",
                      result.stderr)
        self.assertIn("libencrypt-pass1", result.stderr)


if __name__ == "__main__":
    unittest.main()
