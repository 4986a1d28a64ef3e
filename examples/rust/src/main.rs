//! epwd_host: prints the encrypted-password record for a password read from
//! standard input, through the library.
//!
//!     printf '%s' hunter2 | epwd_host PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none]
//!
//! A KEY_VERSION that is a decimal integer is sent as a JSON number, anything
//! else as a JSON string. One trailing newline of the password is dropped.
//! --padding is encrypt-pass's: pkcs1 (the default), oaep (OAEP with SHA-1) or
//! none (raw RSA: a password exactly as long as the key).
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

/// The padding mode that `--padding MODE` names.
fn padding_of(mode: &str) -> Option<Padding> {
    match mode {
        "pkcs1" => Some(Padding::Pkcs1),
        "oaep" => Some(Padding::Oaep),
        "none" => Some(Padding::None),
        _ => None,
    }
}

fn usage() -> ! {
    eprintln!("usage: epwd_host PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none] < password");
    process::exit(2)
}

fn fail(why: &str) -> ! {
    eprintln!("epwd_host: {}", why);
    process::exit(1)
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let mode = match args.len() {
        2 => Padding::Pkcs1,
        4 if args[2] == "--padding" => padding_of(&args[3]).unwrap_or_else(|| usage()),
        _ => usage(),
    };
    let key = std::fs::read(&args[0]).unwrap_or_else(|e| fail(&e.to_string()));
    let mut password = Vec::new();
    std::io::stdin()
        .read_to_end(&mut password)
        .unwrap_or_else(|e| fail(&e.to_string()));
    if password.last() == Some(&b'\n') {
        password.pop();
    }
    set_padding(mode);
    match generate_epwd(&password, &key, &json_version(&args[1])) {
        Ok(record) => println!("{}", record),
        Err(e) => fail(&e.to_string()),
    }
}
