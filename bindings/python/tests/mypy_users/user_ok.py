# A user's module that must pass mypy --strict against the package's own
# annotations (py.typed).
import encrypt_pass


def record_for(password: bytearray, pem: bytes) -> str:
    encrypt_pass.set_padding(encrypt_pass.Padding.OAEP)
    record: str = encrypt_pass.generate_epwd(password, pem, 7)
    cipher: bytes = encrypt_pass.public_encrypt(b"x", pem)
    encrypt_pass.check_key(pem)
    return record + encrypt_pass.base64(cipher)
