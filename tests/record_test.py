"""Records as a ctypes host gets them, read by Python's json module and
decrypted by the openssl CLI."""
import base64
import ctypes
import json
import threading
import unittest

from openssl_cli import decrypt, key

lib = ctypes.CDLL("libencrypt_pass.so.1")
lib.generate_epwd.restype = ctypes.c_char_p
lib.generate_epwd.argtypes = [ctypes.c_char_p] * 3
padding = ctypes.c_int.in_dll(lib, "padding")
MEMBERS = ["base64_size", "cipher_size", "enc_base64", "kvnopub"]


class RecordTest(unittest.TestCase):
    def tearDown(self):
        padding.value = 1

    def record(self, password, key_name, kvnopub):
        raw = lib.generate_epwd(password, key(key_name), kvnopub)
        self.assertIsNotNone(raw)
        self.assertNotIn(b"\n", raw)
        self.assertNotIn(b" ", raw)
        return raw, json.loads(raw, object_pairs_hook=lambda pairs: pairs)

    def check(self, password, bits, kvnopub, expected_version, mode="pkcs1"):
        raw, pairs = self.record(password, "rsa%d.pub.pem" % bits, kvnopub)
        self.assertEqual([name for name, _ in pairs], MEMBERS)
        record = dict(pairs)
        modulus = bits // 8
        self.assertEqual(record["cipher_size"], modulus)
        self.assertEqual(record["base64_size"], len(record["enc_base64"]))
        self.assertEqual(record["base64_size"], 4 * ((modulus + 2) // 3))
        self.assertIs(type(record["kvnopub"]), type(expected_version))
        self.assertEqual(record["kvnopub"], expected_version)
        ciphertext = base64.b64decode(record["enc_base64"], validate=True)
        self.assertEqual(len(ciphertext), modulus)
        self.assertEqual(decrypt(ciphertext, "rsa%d.pem" % bits, mode), password)
        return raw

    def test_members_types_and_plaintext(self):
        cases = [
            (b"hunter2", 2048, b"1", 1),
            (b"", 2048, b"42", 42),
            (b"p\xc3\xa4ss w\"rd\\", 2048, b'"2024-05"', "2024-05"),
            (b"x" * 245, 2048, b"null", None),
            (b"four-k", 4096, b"[1,2]", [1, 2]),
            (b"eight-k", 8192, b'"k8"', "k8"),
        ]
        for password, bits, kvnopub, version in cases:
            with self.subTest(bits=bits, kvnopub=kvnopub):
                raw = self.check(password, bits, kvnopub, version)
                if bits == 2048:
                    self.assertEqual(len(raw), 408 + len(kvnopub))

    def test_oaep_through_padding(self):
        padding.value = 4
        self.check(b"oaep secret", 2048, b"9", 9, mode="oaep")

    def test_failures_give_null(self):
        self.assertIsNone(lib.generate_epwd(b"x" * 246, key("rsa2048.pub.pem"), b"1"))
        self.assertIsNone(lib.generate_epwd(b"pw", key("rsa2048.pkcs1.pem"), b"1"))
        self.assertIsNone(lib.generate_epwd(b"pw", b"", b"1"))

    def test_threads(self):
        results = {}

        def work(n):
            password = b"thread-%d" % n
            results[n] = (password, lib.generate_epwd(password, key("rsa2048.pub.pem"), b"1"))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for password, raw in results.values():
            record = json.loads(raw)
            self.assertEqual(decrypt(base64.b64decode(record["enc_base64"]), "rsa2048.pem"),
                             password)


if __name__ == "__main__":
    unittest.main()
