"""Python binding of encrypt_pass: a password in, an encrypted-password record out.

    import encrypt_pass
    record = encrypt_pass.generate_epwd("hunter2", open("server.pub.pem", "rb").read(), 7)

The record is one line of JSON (a ``str``) whose ``enc_base64`` member is the
password encrypted with the RSA public key. A call the library fails raises
``encrypt_pass.Error``, with OpenSSL's own words where it gave any; what is
refused before the call raises ``ValueError`` (a NUL inside a text) or
``TypeError`` (an argument of another type), and ``base64`` raises
``MemoryError`` when the library has no memory for its text.

The library is loaded by its SONAME, ``libencrypt_pass.so.1`` (Debian's
``libencrypt-pass1``, or ``cmake --install`` then ``ldconfig``), when this
module is imported. The environment variable ``ENCRYPT_PASS_LIBRARY`` names
another file to load instead. Import fails with ``ImportError`` saying which
file was tried when it cannot be loaded.

Secrets: a password given as a mutable buffer (``bytearray``, or a writable
``memoryview``) is copied only into buffers of this module's own, each wiped
before it is released, so no copy outlives the call; wipe yours when done. A
``str`` or ``bytes`` password is immutable: Python keeps it, and copies a
``str`` to encode it, where nothing can wipe it.

Thread safety: every function may be called from any thread. The record
lives in the calling OS thread's buffer only until that thread calls again;
ctypes copies it into a Python ``str`` on that same thread before the call
returns, so what this module returns is always the caller's own record.
"""

from __future__ import annotations

import contextlib
import ctypes
import enum
import os
from typing import Iterable, Iterator, List, Union

__all__ = [
    "Error",
    "Padding",
    "LIBRARY",
    "generate_epwd",
    "public_encrypt",
    "base64",
    "check_key",
    "get_padding",
    "set_padding",
]

__version__ = "1.5.0"

#: The file this module loads: the SONAME, unless ENCRYPT_PASS_LIBRARY names
#: another.
LIBRARY = os.environ.get("ENCRYPT_PASS_LIBRARY") or "libencrypt_pass.so.1"

try:
    _lib = ctypes.CDLL(LIBRARY)
except OSError as error:
    raise ImportError(
        "encrypt_pass: cannot load %s (%s). Install the library (Debian: "
        "libencrypt-pass1), or set ENCRYPT_PASS_LIBRARY to its path." % (LIBRARY, error),
        name=__name__,
    ) from error

# Without restype and argtypes ctypes passes and returns C int, cutting 64-bit
# pointers in half.
_lib.generate_epwd.restype = ctypes.c_char_p  # the library's: ctypes copies it now
_lib.generate_epwd.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
_lib.public_encrypt.restype = ctypes.c_int
_lib.public_encrypt.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
_lib.base64.restype = ctypes.c_void_p  # ours to free: keep the pointer
_lib.base64.argtypes = [ctypes.c_char_p, ctypes.c_int]
_lib.createRSA.restype = ctypes.c_void_p
_lib.createRSA.argtypes = [ctypes.c_char_p]
_padding = ctypes.c_int.in_dll(_lib, "padding")

# OpenSSL's functions, found through the library's own handle: they resolve
# in whichever libcrypto it was built against (libcrypto.so.1.1, .so.3, ...).
_lib.RSA_free.restype = None
_lib.RSA_free.argtypes = [ctypes.c_void_p]
# The error-queue calls take well under a microsecond and never block, so
# they keep the GIL (a PyDLL handle of the same library): a CDLL call
# releases and retakes it, and with several threads making records each
# retaking can wait for another thread to hand the GIL over: two handovers a
# record where the encryption itself needs one.
_queue = ctypes.PyDLL(LIBRARY)
_queue.ERR_get_error.restype = ctypes.c_ulong
_queue.ERR_get_error.argtypes = []
_queue.ERR_clear_error.restype = None
_queue.ERR_clear_error.argtypes = []
_queue.ERR_error_string_n.restype = None
_queue.ERR_error_string_n.argtypes = [ctypes.c_ulong, ctypes.c_char_p, ctypes.c_size_t]

_libc = ctypes.CDLL(None)
_libc.free.restype = None
_libc.free.argtypes = [ctypes.c_void_p]

# The largest modulus OpenSSL's RSA encryption takes, 16384 bits: the room
# public_encrypt needs for any key it accepts.
_MAX_CIPHERTEXT = 2048

#: What the functions take as text: str (encoded as UTF-8) or bytes-like.
Text = Union[str, bytes, bytearray, memoryview]


class Padding(enum.IntEnum):
    """The RSA padding modes (the library's ``padding``)."""

    PKCS1 = 1  #: PKCS#1 v1.5, the default
    NONE = 3  #: raw RSA: the data must be exactly the modulus length
    OAEP = 4  #: OAEP with SHA-1 and MGF1-SHA-1, empty label


class Error(Exception):
    """A call of the library failed.

    ``openssl_errors`` lists OpenSSL's messages from this thread's error queue
    for the failed call (it can be empty: not every failure leaves one).
    """

    def __init__(self, message: str, openssl_errors: Iterable[str] = ()) -> None:
        self.openssl_errors = list(openssl_errors)
        if self.openssl_errors:
            message += ": " + "; ".join(self.openssl_errors)
        super().__init__(message)


def _openssl_errors() -> List[str]:
    """Drains this thread's OpenSSL error queue into texts."""
    texts: List[str] = []
    text = ctypes.create_string_buffer(256)
    while True:
        code = _queue.ERR_get_error()
        if code == 0:
            return texts
        _queue.ERR_error_string_n(code, text, len(text))
        texts.append(text.value.decode("ascii", "replace"))


def _check_type(name: str, value: object) -> None:
    if not isinstance(value, (str, bytes, bytearray, memoryview)):
        raise TypeError("%s must be str or bytes, not %s" % (name, type(value).__name__))


def _bytes(name: str, value: object) -> bytes:
    """|value| as the bytes of a C text: str is taken as UTF-8; a NUL inside
    would end the text early, so it is refused."""
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError("%s must be str or bytes, not %s" % (name, type(value).__name__))
    if b"\0" in data:
        raise ValueError("%s holds a NUL byte" % name)
    return data


@contextlib.contextmanager
def _secret(name: str, value: Text, nul: bool = True) -> Iterator[ctypes.Array[ctypes.c_char]]:
    """|value| in a ctypes buffer of this module's own (NUL-terminated with
    |nul|, and then refused if it holds a NUL), wiped when the block ends.
    str and bytes are immutable and kept by Python anyway; a mutable buffer
    is copied only into this buffer, so no copy of it outlives the call."""
    _check_type(name, value)
    if isinstance(value, str):
        value = value.encode("utf-8")
    view = memoryview(value).cast("B")
    size = view.nbytes
    if nul and 0 in view:
        raise ValueError("%s holds a NUL byte" % name)
    buffer = ctypes.create_string_buffer(size + 1)
    # A read-only view (of bytes, or a read-only view of a bytearray) is read
    # through a staging copy of ours, wiped too: ctypes maps only writable
    # buffers.
    source = (ctypes.c_char * size).from_buffer_copy(view) if view.readonly else \
        (ctypes.c_char * size).from_buffer(view)
    try:
        ctypes.memmove(buffer, source, size)
        yield buffer
    finally:
        ctypes.memset(buffer, 0, size + 1)
        if view.readonly:
            ctypes.memset(source, 0, size)
        del source
        view.release()


def _data(value: Text) -> bytes:
    """|value|, which may hold any byte, as bytes; str is taken as UTF-8."""
    _check_type("data", value)
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def _fail(message: str) -> None:
    raise Error(message, _openssl_errors())


def get_padding() -> Union[Padding, int]:
    """The padding mode of every later call, as a ``Padding`` where it is one."""
    value = _padding.value
    try:
        return Padding(value)
    except ValueError:
        return value


def set_padding(mode: int) -> None:
    """Sets the padding mode of every later call in the process.

    The library does not synchronise it: set it before the calls that should
    use it, not while other threads encrypt.
    """
    _padding.value = int(mode)


def generate_epwd(password: Text, public_key: Text, kvnopub: Union[str, bytes, int]) -> str:
    """The record for |password| under the PEM public key |public_key|.

    |password| and |public_key| are ``str`` (taken as UTF-8) or bytes-like;
    a ``bytearray`` password leaves no copy behind (see the module's notes).
    |kvnopub| is the key's version as JSON text, copied into the record
    verbatim (``"7"`` a number, ``'"v7"'`` a string), or an ``int``.

    Raises ``Error`` when the key is not a usable RSA SPKI public key of at
    most 8192 bits, the password is too long for it, the padding mode is
    refused or the record would be too long.
    """
    if isinstance(kvnopub, int) and not isinstance(kvnopub, bool):
        kvnopub = str(kvnopub)
    key, version = _bytes("public_key", public_key), _bytes("kvnopub", kvnopub)
    if isinstance(password, (str, bytes)):
        # Immutable: Python's to keep, passed as it is (no copy to wipe).
        _queue.ERR_clear_error()
        record = _lib.generate_epwd(_bytes("password", password), key, version)
    else:
        with _secret("password", password) as secret:
            _queue.ERR_clear_error()
            record = _lib.generate_epwd(secret, key, version)
    if record is None:
        _fail("no record: the key is not a usable RSA public key of at most 8192 bits, the "
              "password is too long for it, the padding mode is refused, or the record is "
              "too long")
    text: str = record.decode("utf-8")
    return text


def public_encrypt(data: Text, public_key: Text) -> bytes:
    """|data| encrypted with the PEM public key |public_key| under the current
    padding: ``bytes`` of the key's modulus length. A ``bytearray`` leaves no
    copy behind, as a password does."""
    key = _bytes("public_key", public_key)
    out = ctypes.create_string_buffer(_MAX_CIPHERTEXT)
    if isinstance(data, (str, bytes)):
        plain = _data(data)
        _queue.ERR_clear_error()
        written = _lib.public_encrypt(plain, len(plain), key, out)
    else:
        with _secret("data", data, nul=False) as secret:
            _queue.ERR_clear_error()
            written = _lib.public_encrypt(secret, len(secret) - 1, key, out)
    if written < 0:
        _fail("encryption failed: the key is not usable, the data is too long for it, or the "
              "padding mode is refused")
    return out.raw[:written]


def base64(data: Text) -> str:
    """|data| (bytes, or str as UTF-8) as standard Base64 text with '=' padding."""
    data = _data(data)
    pointer = _lib.base64(data, len(data))
    if pointer is None:
        raise MemoryError("encrypt_pass.base64: no memory")
    try:
        return ctypes.string_at(pointer).decode("ascii")
    finally:
        _libc.free(pointer)


def check_key(public_key: Text) -> None:
    """Raises ``Error`` unless |public_key| is a PEM RSA public key that the
    library can encrypt with (what every other call requires)."""
    key = _bytes("public_key", public_key)
    _queue.ERR_clear_error()
    rsa = _lib.createRSA(key)
    if rsa is None:
        _fail("not a usable RSA public key (PEM SubjectPublicKeyInfo)")
    _lib.RSA_free(rsa)
