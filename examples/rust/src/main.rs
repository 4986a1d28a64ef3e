//! epwd_host: prints the encrypted-password record for a password read from
//! standard input, through the library.
//!
//!     printf '%s' "$PASSWORD" | epwd_host PUBLIC_KEY.pem KEY_VERSION [--oaep]
//!
//! A KEY_VERSION that is a decimal integer is sent as a JSON number, anything
//! else as a JSON string. One trailing newline of the password is dropped.
//!
//! It calls the library through the encrypt_pass crate (bindings/rust).
//! Build: `cargo build --offline` with the library installed, or
//! `ENCRYPT_PASS_LIB_DIR=DIR cargo build --offline` with it in DIR.

use std::io::Read;
use std::process;

use encrypt_pass::{generate_epwd, set_padding, Padding};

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
        set_padding(Padding::Oaep);
    }
    match generate_epwd(&password, &key, &json_version(&args[1])) {
        Ok(record) => println!("{}", record),
        Err(e) => fail(&e.to_string()),
    }
}
