"""The generated test keys, and the openssl CLI as the independent decryptor
for the Python tests; and the emulator that runs the compiled hosts of a
cross build (ENCRYPT_PASS_EMULATOR, empty in a native build)."""
import os
import shlex
import subprocess
import tempfile

KEYS = os.environ["ENCRYPT_PASS_TEST_KEYS"]
EMULATOR = shlex.split(os.environ.get("ENCRYPT_PASS_EMULATOR", ""))


def key_path(name):
    return os.path.join(KEYS, name)


def key(name):
    with open(key_path(name), "rb") as f:
        return f.read()


def decrypt(ciphertext, private_key="rsa2048.pem", mode="pkcs1"):
    """Plaintext of |ciphertext| under `openssl pkeyutl -decrypt`."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(ciphertext)
        f.flush()
        return subprocess.run(
            ["openssl", "pkeyutl", "-decrypt", "-inkey", key_path(private_key),
             "-in", f.name, "-pkeyopt", "rsa_padding_mode:" + mode],
            check=True, capture_output=True).stdout
