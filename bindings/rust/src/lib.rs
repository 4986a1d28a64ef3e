//! Rust binding of encrypt_pass: a password in, an encrypted-password record
//! (one line of JSON) out.
//!
//! ```no_run
//! let key = std::fs::read("server.pub.pem").unwrap();
//! encrypt_pass::set_padding(encrypt_pass::Padding::Oaep);
//! let record = encrypt_pass::generate_epwd("hunter2", &key, "7")?;
//! # Ok::<(), encrypt_pass::Error>(())
//! ```
//!
//! The crate links `-lencrypt_pass`, so a program loads
//! `libencrypt_pass.so.1` (the SONAME) at start: Debian's `libencrypt-pass1`,
//! or `cmake --install` then `ldconfig`. For a library elsewhere, build with
//! `ENCRYPT_PASS_LIB_DIR=<dir>` and run with `LD_LIBRARY_PATH=<dir>`. Without
//! it the link fails ("unable to find library -lencrypt_pass"), and a program
//! built against it stops before `main`, the loader saying
//! "libencrypt_pass.so.1: cannot open shared object file".
//!
//! Every function is safe from any number of threads. The library keeps the
//! record in the calling thread's buffer until that thread calls again;
//! [`generate_epwd`] copies it into the returned `String` before it returns,
//! on the calling thread.

use std::ffi::{CStr, CString};
use std::fmt;
use std::os::raw::{c_char, c_int, c_ulong};

mod ffi {
    use std::os::raw::{c_char, c_int, c_ulong};

    extern "C" {
        /// The RSA padding mode of every later call; the library only reads it.
        pub static mut padding: c_int;
        pub fn generate_epwd(
            password: *const c_char,
            public_key: *const c_char,
            kvnopub: *const c_char,
        ) -> *const c_char;
        // libcrypto's, for the reason of a failure.
        pub fn ERR_clear_error();
        pub fn ERR_get_error() -> c_ulong;
        pub fn ERR_error_string_n(code: c_ulong, buf: *mut c_char, len: usize);
    }
}

/// The release of the library this crate belongs to.
pub const VERSION: &str = env!("CARGO_PKG_VERSION");

/// The RSA padding modes (the library's `padding`).
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Padding {
    /// PKCS#1 v1.5, the default.
    Pkcs1 = 1,
    /// Raw RSA: the password must be exactly the modulus length.
    None = 3,
    /// OAEP with SHA-1 and MGF1-SHA-1, empty label.
    Oaep = 4,
}

/// Why no record came back.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum Error {
    /// A text with a NUL byte inside, which would end it early for the
    /// library.
    Nul,
    /// The library's failure: an unusable key, a password too long for it, a
    /// refused padding mode or a record over 2047 characters; with OpenSSL's
    /// reason where the call left one.
    NoRecord(Option<String>),
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {
        match self {
            Error::Nul => write!(f, "encrypt_pass: text holds a NUL byte"),
            Error::NoRecord(None) => write!(f, "encrypt_pass: no record"),
            Error::NoRecord(Some(reason)) => write!(f, "encrypt_pass: no record: {}", reason),
        }
    }
}

impl std::error::Error for Error {}

/// Sets the padding mode of every later call in the process. The library does
/// not synchronise it: set it before the calls that should use it, not while
/// other threads encrypt.
pub fn set_padding(mode: Padding) {
    set_padding_raw(mode as c_int)
}

/// Sets any padding value, for a mode that [`Padding`] does not name (the
/// calls fail with a value OpenSSL refuses).
pub fn set_padding_raw(mode: c_int) {
    unsafe { ffi::padding = mode }
}

/// The padding mode of later calls.
pub fn padding() -> c_int {
    unsafe { ffi::padding }
}

/// A password's C text: the one copy this crate makes, zeroed before its
/// memory is released (a `CString` would leave it in freed memory).
struct SecretText(Vec<u8>);

impl SecretText {
    fn new(password: &[u8]) -> Result<SecretText, Error> {
        if password.contains(&0) {
            return Err(Error::Nul);
        }
        // The exact capacity: growing would leave a copy behind.
        let mut text = Vec::with_capacity(password.len() + 1);
        text.extend_from_slice(password);
        text.push(0);
        Ok(SecretText(text))
    }

    fn as_ptr(&self) -> *const c_char {
        self.0.as_ptr() as *const c_char
    }
}

impl Drop for SecretText {
    fn drop(&mut self) {
        for byte in self.0.iter_mut() {
            // Volatile: stores to memory about to be freed are kept.
            unsafe { std::ptr::write_volatile(byte, 0) };
        }
        std::sync::atomic::compiler_fence(std::sync::atomic::Ordering::SeqCst);
    }
}

/// The first error OpenSSL queued on this thread, as text.
fn openssl_reason() -> Option<String> {
    let code: c_ulong = unsafe { ffi::ERR_get_error() };
    if code == 0 {
        return None;
    }
    let mut text = [0 as c_char; 256];
    unsafe { ffi::ERR_error_string_n(code, text.as_mut_ptr(), text.len()) };
    Some(unsafe { CStr::from_ptr(text.as_ptr()) }.to_string_lossy().into_owned())
}

/// The record for `password` under the PEM public key `public_key`, with
/// `kvnopub` (a JSON value: `"7"` a number, `"\"v7\""` a string) as the key's
/// version, copied verbatim.
pub fn generate_epwd<P, K>(password: P, public_key: K, kvnopub: &str) -> Result<String, Error>
where
    P: AsRef<[u8]>,
    K: AsRef<[u8]>,
{
    let password = SecretText::new(password.as_ref())?;
    let key = CString::new(public_key.as_ref()).map_err(|_| Error::Nul)?;
    let kvnopub = CString::new(kvnopub).map_err(|_| Error::Nul)?;
    unsafe { ffi::ERR_clear_error() };
    let record = unsafe { ffi::generate_epwd(password.as_ptr(), key.as_ptr(), kvnopub.as_ptr()) };
    if record.is_null() {
        let reason = openssl_reason();
        unsafe { ffi::ERR_clear_error() };
        return Err(Error::NoRecord(reason));
    }
    // Copied now, on the calling thread: the buffer is this thread's.
    Ok(unsafe { CStr::from_ptr(record) }.to_string_lossy().into_owned())
}
