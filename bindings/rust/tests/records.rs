//! Records from many threads, each checked against the caller's own password
//! and version; the openssl CLI makes the TEST-ONLY key pair at test time and
//! decrypts every record.

use std::io::Write;
use std::path::{Path, PathBuf};
use std::process::{Command, Stdio};
use std::sync::{Arc, Once};
use std::thread;

use encrypt_pass::{generate_epwd, padding, set_padding, set_padding_raw, Error, Padding};

static KEY: Once = Once::new();

/// The key pair's folder: private.pem and public.pem.
fn keys() -> PathBuf {
    let dir = std::env::temp_dir().join(format!("encrypt_pass-rust-test.{}", std::process::id()));
    KEY.call_once(|| {
        std::fs::create_dir_all(&dir).unwrap();
        let private = dir.join("private.pem");
        let ok = Command::new("openssl")
            .args(&["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out"])
            .arg(&private)
            .stderr(Stdio::null())
            .status()
            .expect("openssl")
            .success()
            && Command::new("openssl")
                .args(&["pkey", "-pubout", "-in"])
                .arg(&private)
                .arg("-out")
                .arg(dir.join("public.pem"))
                .status()
                .unwrap()
                .success();
        assert!(ok, "openssl could not make the test key pair");
    });
    dir
}

/// The member `name` of a record: its text, without quotes for a string.
fn member<'a>(record: &'a str, name: &str) -> &'a str {
    let start = record.find(&format!("\"{}\":", name)).expect(name) + name.len() + 3;
    let rest = &record[start..];
    let end = rest.find(|c| c == ',' || c == '}').unwrap();
    rest[..end].trim_matches('"')
}

/// The bytes of standard Base64 `text` (with its padding), or None for any
/// other text.
fn from_base64(text: &str) -> Option<Vec<u8>> {
    const ALPHABET: &[u8] = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    let bytes = text.as_bytes();
    if bytes.len() % 4 != 0 {
        return None;
    }
    let mut out = Vec::with_capacity(bytes.len() / 4 * 3);
    for (i, group) in bytes.chunks(4).enumerate() {
        let last = i + 1 == bytes.len() / 4;
        let pad = group.iter().rev().take_while(|&&c| c == b'=').count();
        if pad > 2 || (pad > 0 && !last) {
            return None;
        }
        let mut bits: u32 = 0;
        for &c in &group[..4 - pad] {
            bits = bits << 6 | ALPHABET.iter().position(|&a| a == c)? as u32;
        }
        bits <<= 6 * pad as u32;
        out.extend_from_slice(&bits.to_be_bytes()[1..4 - pad]);
    }
    Some(out)
}

/// The password in `record`, as the openssl CLI decrypts it (one process a
/// record: the test decrypts 800).
fn decrypt(record: &str, dir: &Path, mode: &str) -> Vec<u8> {
    let ciphertext = from_base64(member(record, "enc_base64")).expect("Base64 in enc_base64");
    let mut child = Command::new("openssl")
        .args(&["pkeyutl", "-decrypt", "-inkey"])
        .arg(dir.join("private.pem"))
        .args(&["-pkeyopt", &format!("rsa_padding_mode:{}", mode)])
        .stdin(Stdio::piped())
        .stdout(Stdio::piped())
        .spawn()
        .unwrap();
    child.stdin.take().unwrap().write_all(&ciphertext).unwrap();
    let out = child.wait_with_output().unwrap();
    assert!(out.status.success(), "openssl could not decrypt {}", record);
    out.stdout
}

#[test]
fn every_thread_gets_its_own_record_and_errors_are_values() {
    // One test: padding is the whole process's setting.
    let dir = Arc::new(keys());
    let public = Arc::new(std::fs::read(dir.join("public.pem")).unwrap());
    for (mode, name) in &[(Padding::Pkcs1, "pkcs1"), (Padding::Oaep, "oaep")] {
        set_padding(*mode);
        assert_eq!(padding(), *mode as i32);
        let (threads, calls) = (16, 25);
        let workers: Vec<_> = (0..threads)
            .map(|t| {
                let (dir, public) = (Arc::clone(&dir), Arc::clone(&public));
                thread::spawn(move || {
                    let mut wrong = 0;
                    for i in 0..calls {
                        let password = format!("thread {} call {}", t, i);
                        let version = format!("{}-{}", t, i);
                        let record =
                            generate_epwd(&password, &*public, &format!("\"{}\"", version)).unwrap();
                        if member(&record, "kvnopub") != version
                            || member(&record, "cipher_size") != "256"
                            || decrypt(&record, &dir, name) != password.as_bytes()
                        {
                            eprintln!("not the caller's record: {}", record);
                            wrong += 1;
                        }
                    }
                    wrong
                })
            })
            .collect();
        let wrong: i32 = workers.into_iter().map(|w| w.join().unwrap()).sum();
        println!("{}: {} threads x {} calls: {} records not the caller's", name, threads, calls, wrong);
        assert_eq!(wrong, 0);
    }
    set_padding(Padding::Pkcs1);

    assert_eq!(generate_epwd("p\0w", &*public, "1"), Err(Error::Nul));
    assert_eq!(generate_epwd("pw", &*public, "1\0"), Err(Error::Nul));
    assert!(matches!(generate_epwd("pw", "not a key", "1"), Err(Error::NoRecord(_))));
    // One past PKCS#1 v1.5's limit for a 2048-bit key: OpenSSL says why.
    match generate_epwd(vec![b'x'; 246], &*public, "1") {
        Err(Error::NoRecord(Some(reason))) => assert!(reason.starts_with("error:"), "{}", reason),
        other => panic!("a password too long: {:?}", other),
    }
    set_padding_raw(99);
    assert!(matches!(generate_epwd("pw", &*public, "1"), Err(Error::NoRecord(_))));
    set_padding(Padding::Pkcs1);
    let record = generate_epwd(b"bytes too".as_ref(), &*public, "7").unwrap();
    assert_eq!(member(&record, "kvnopub"), "7");
    assert_eq!(decrypt(&record, &dir, "pkcs1"), b"bytes too");
    std::fs::remove_dir_all(&*dir).unwrap();
}
