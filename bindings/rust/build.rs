// Links libencrypt_pass (a shared build then loads libencrypt_pass.so.1, the
// SONAME) and libcrypto, for OpenSSL's error texts. The first of these that
// applies says where and how, as openssl-sys and libsodium-sys do:
//   1. ENCRYPT_PASS_LIB_DIR: that folder (run the program with
//      LD_LIBRARY_PATH set to it too); ENCRYPT_PASS_STATIC=1 links its
//      libencrypt_pass.a instead;
//   2. pkg-config's encrypt_pass.pc (the program that PKG_CONFIG names, or
//      pkg-config; --static with ENCRYPT_PASS_STATIC=1): an installed
//      library, or another prefix through PKG_CONFIG_PATH;
//   3. the plain names, for the linker's own search path.
// The crate has no dependencies: pkg-config is run as a program. (Written
// for Rust 1.48, Debian 11's.)
use std::env;
use std::process::Command;

fn main() {
    for var in &[
        "ENCRYPT_PASS_LIB_DIR",
        "ENCRYPT_PASS_STATIC",
        "PKG_CONFIG",
        "PKG_CONFIG_PATH",
        "PKG_CONFIG_LIBDIR",
        "PKG_CONFIG_SYSROOT_DIR",
    ] {
        println!("cargo:rerun-if-env-changed={}", var);
    }
    let statically = env::var("ENCRYPT_PASS_STATIC").map_or(false, |v| v != "0" && !v.is_empty());
    let kind = if statically { "static" } else { "dylib" };

    if let Some(dir) = env::var_os("ENCRYPT_PASS_LIB_DIR") {
        println!("cargo:rustc-link-search=native={}", dir.to_string_lossy());
        println!("cargo:rustc-link-lib={}=encrypt_pass", kind);
        println!("cargo:rustc-link-lib=dylib=crypto");
        return;
    }
    if let Some(flags) = pkg_config_libs(statically) {
        for flag in flags.split_whitespace() {
            if let Some(dir) = flag.strip_prefix("-L") {
                println!("cargo:rustc-link-search=native={}", dir);
            } else if let Some(lib) = flag.strip_prefix("-l") {
                let kind = if lib == "encrypt_pass" { kind } else { "dylib" };
                println!("cargo:rustc-link-lib={}={}", kind, lib);
            }
        }
        return;
    }
    println!("cargo:rustc-link-lib={}=encrypt_pass", kind);
    println!("cargo:rustc-link-lib=dylib=crypto");
}

// `pkg-config --libs encrypt_pass`, or None where there is no pkg-config or
// it does not know the library.
fn pkg_config_libs(statically: bool) -> Option<String> {
    let program = env::var("PKG_CONFIG").unwrap_or_else(|_| "pkg-config".to_string());
    let mut command = Command::new(program);
    command.arg("--libs");
    if statically {
        command.arg("--static");
    }
    let output = command.arg("encrypt_pass").output().ok()?;
    if !output.status.success() {
        return None;
    }
    String::from_utf8(output.stdout).ok()
}
