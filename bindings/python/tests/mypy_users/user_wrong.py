# A user's module that mypy must refuse: each line misuses the annotations.
import encrypt_pass

encrypt_pass.generate_epwd(12345, b"pem", 7)
encrypt_pass.generate_epwd("pw", b"pem", 7.5)
length: int = encrypt_pass.generate_epwd("pw", b"pem", 7)
encrypt_pass.public_encrypt(b"x", None)
