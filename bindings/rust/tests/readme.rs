//! README.md's example: its record read by Python's json module and
//! decrypted by the openssl CLI, with a TEST-ONLY key pair the openssl CLI
//! makes at test time. A test binary of its own: padding is the whole
//! process's setting.

use std::io::Write;
use std::path::Path;
use std::process::{Command, Stdio};

/// The record of `password` under the public key in `key_file`.
fn record_of(password: &[u8], key_file: &Path) -> Result<String, Box<dyn std::error::Error>> {
    let key_pem = std::fs::read(key_file)?;
    encrypt_pass::set_padding(encrypt_pass::Padding::Oaep); // every later call, process-wide
    let record: String = encrypt_pass::generate_epwd(password, &key_pem, "7")?;
    Ok(record)
}

/// What the command `argv` writes, given `input`; it must succeed.
fn run(argv: &[&str], input: &[u8]) -> Vec<u8> {
    let mut child = Command::new(argv[0])
        .args(&argv[1..])
        .stdin(Stdio::piped())
        .stdout(Stdio::piped())
        .stderr(Stdio::piped())
        .spawn()
        .expect(argv[0]);
    child.stdin.take().unwrap().write_all(input).unwrap();
    let out = child.wait_with_output().unwrap();
    let why = String::from_utf8_lossy(&out.stderr);
    assert!(out.status.success(), "{:?}: {}", argv, why);
    out.stdout
}

#[test]
fn the_readmes_example() {
    let dir = std::env::temp_dir().join(format!("encrypt_pass-readme.{}", std::process::id()));
    std::fs::create_dir_all(&dir).unwrap();
    let (private, public) = (dir.join("private.pem"), dir.join("server.pub.pem"));
    let private_path = private.to_str().unwrap();
    let genpkey = ["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"];
    std::fs::write(&private, run(&genpkey, b"")).unwrap();
    let pubout = ["openssl", "pkey", "-pubout", "-in", private_path];
    std::fs::write(&public, run(&pubout, b"")).unwrap();

    let record = record_of(b"hunter2", &public).unwrap();
    // kvnopub as JSON on a line, then the ciphertext, as Python reads the record.
    let read = run(
        &[
            "python3",
            "-c",
            "import base64, json, sys; r = json.load(sys.stdin); \
             sys.stdout.buffer.write(json.dumps(r['kvnopub']).encode() + b'\\n' + \
             base64.b64decode(r['enc_base64'], validate=True))",
        ],
        record.as_bytes(),
    );
    assert!(read.starts_with(b"7\n"), "kvnopub: {}", record);
    let oaep = "rsa_padding_mode:oaep";
    let decrypt = ["openssl", "pkeyutl", "-decrypt", "-inkey", private_path, "-pkeyopt", oaep];
    assert_eq!(run(&decrypt, &read[2..]), b"hunter2", "{}", record);

    assert!(record_of(b"p\0w", &public).unwrap_err().is::<encrypt_pass::Error>());
    assert!(record_of(b"pw", &dir.join("none.pem")).unwrap_err().is::<std::io::Error>());
    std::fs::remove_dir_all(&dir).unwrap();
}
