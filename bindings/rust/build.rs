// Links libencrypt_pass (the program then loads libencrypt_pass.so.1, the
// SONAME) and libcrypto, for OpenSSL's error texts. ENCRYPT_PASS_LIB_DIR
// names a folder to search first, for a library that is not installed; run
// the program with LD_LIBRARY_PATH set to it too.
fn main() {
    println!("cargo:rerun-if-env-changed=ENCRYPT_PASS_LIB_DIR");
    if let Some(dir) = std::env::var_os("ENCRYPT_PASS_LIB_DIR") {
        println!("cargo:rustc-link-search=native={}", dir.to_string_lossy());
    }
    println!("cargo:rustc-link-lib=dylib=encrypt_pass");
    println!("cargo:rustc-link-lib=dylib=crypto");
}
