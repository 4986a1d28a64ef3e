//! epwd_host: prints the encrypted-password record for a password read from
//! standard input, through the library linked as -lencrypt_pass.
//!
//!     printf '%s' "$PASSWORD" | epwd_host PUBLIC_KEY.pem KEY_VERSION [--oaep]
//!
//! A KEY_VERSION that is a decimal integer is sent as a JSON number, anything
//! else as a JSON string. One trailing newline of the password is dropped.
//!
//! Build: `cargo build --offline` with the library installed, or
//! `RUSTFLAGS="-L native=DIR" cargo build --offline` with it in DIR; plain
//! `rustc --edition 2018 -L native=DIR src/main.rs` does as well.

use std::ffi::{CStr, CString};
use std::fmt;
use std::io::Read;
use std::os::raw::{c_char, c_int};
use std::process;

#[link(name = "encrypt_pass")]
extern "C" {
    /// The RSA padding mode of every later call; the library only reads it.
    static mut padding: c_int;
    fn generate_epwd(
        password: *const c_char,
        public_key: *const c_char,
        kvnopub: *const c_char,
    ) -> *const c_char;
}

/// RSA_PKCS1_OAEP_PADDING: OAEP with SHA-1 and MGF1-SHA-1.
const OAEP: c_int = 4;

#[derive(Debug)]
enum Error {
    /// A text with a NUL inside: the library would see only what precedes it.
    Nul,
    /// The library's failure: an unusable key, a password too long for it, a
    /// refused padding mode or a record over 2047 characters.
    NoRecord,
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {
        match self {
            Error::Nul => write!(f, "text holds a NUL byte"),
            Error::NoRecord => write!(f, "no record"),
        }
    }
}

/// Sets the padding mode of every later call. Set it before the calls that
/// should use it, from one thread: the library does not synchronise it.
fn set_padding(mode: c_int) {
    unsafe { padding = mode }
}

/// The record for |password| under the PEM public key |key|, with |kvnopub|
/// (a JSON value) as the key's version. The record lives in this thread's
/// buffer until the thread calls again, so it is copied here, on the calling
/// thread, before this function returns.
fn generate(password: &[u8], key: &[u8], kvnopub: &str) -> Result<String, Error> {
    let password = CString::new(password).map_err(|_| Error::Nul)?;
    let key = CString::new(key).map_err(|_| Error::Nul)?;
    let kvnopub = CString::new(kvnopub).map_err(|_| Error::Nul)?;
    let record = unsafe { generate_epwd(password.as_ptr(), key.as_ptr(), kvnopub.as_ptr()) };
    if record.is_null() {
        return Err(Error::NoRecord);
    }
    // The record is ASCII JSON with the caller's version text in it.
    Ok(unsafe { CStr::from_ptr(record) }.to_string_lossy().into_owned())
}

/// KEY_VERSION as a JSON value.
fn json_version(version: &str) -> String {
    let decimal = !version.is_empty()
        && version.bytes().all(|b| b.is_ascii_digit())
        && (version == "0" || !version.starts_with('0'));
    if decimal {
        return version.to_string();
    }
    let mut out = String::from("\"");
    for c in version.chars() {
        match c {
            '"' => out.push_str("\\\""),
            '\\' => out.push_str("\\\\"),
            c if (c as u32) < 0x20 => out.push_str(&format!("\\u{:04x}", c as u32)),
            c => out.push(c),
        }
    }
    out.push('"');
    out
}

fn fail(why: &str) -> ! {
    eprintln!("epwd_host: {}", why);
    process::exit(1)
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let oaep = args.len() == 3 && args[2] == "--oaep";
    if args.len() != 2 && !oaep {
        eprintln!("usage: epwd_host PUBLIC_KEY.pem KEY_VERSION [--oaep] < password");
        process::exit(2);
    }
    let key = std::fs::read(&args[0]).unwrap_or_else(|e| fail(&e.to_string()));
    let mut password = Vec::new();
    std::io::stdin()
        .read_to_end(&mut password)
        .unwrap_or_else(|e| fail(&e.to_string()));
    if password.last() == Some(&b'\n') {
        password.pop();
    }
    if oaep {
        set_padding(OAEP);
    }
    match generate(&password, &key, &json_version(&args[1])) {
        Ok(record) => println!("{}", record),
        Err(e) => fail(&e.to_string()),
    }
}
