//! The Rust host of the memory scan in tests/secret_scan.py: reads a
//! password from standard input straight into a buffer of its own, makes 200
//! records with it, wipes the buffer (unless told to keep it), says "ready"
//! and waits for its input to close.
//!
//!     secret_host KEY.pem keep|wipe

use std::fs::File;
use std::io::{Read, Write};
use std::os::unix::io::FromRawFd;

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let key = std::fs::read(&args[0]).expect("the key file");
    // The descriptor itself: io::stdin() would keep a copy in its buffer.
    let mut input = unsafe { File::from_raw_fd(0) };
    let mut password = vec![0u8; 32];
    input.read_exact(&mut password).expect("a password");
    for _ in 0..200 {
        encrypt_pass::generate_epwd(&password, &key, "1").expect("a record");
    }
    if args[1] == "wipe" {
        for byte in password.iter_mut() {
            unsafe { std::ptr::write_volatile(byte, 0) };
        }
        drop(password);
    } else {
        // Kept whole: freeing it would let malloc write over its start.
        std::mem::forget(password);
    }
    println!("ready");
    std::io::stdout().flush().expect("stdout");
    let mut rest = Vec::new();
    input.read_to_end(&mut rest).expect("the end of the input");
}
