//! Wall-clock microseconds per generate_epwd call, after N / 10 calls to warm
//! up: the Rust side of the language packages' benchmark.
//!
//!     cargo run --release --offline --example bench -- KEY.pem N

use std::time::Instant;

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let key = std::fs::read(&args[0]).expect("the key file");
    let n: u32 = args[1].parse().expect("a call count");
    let password = "correct horse battery staple";
    for _ in 0..n / 10 {
        encrypt_pass::generate_epwd(password, &key, "1").unwrap();
    }
    let start = Instant::now();
    for _ in 0..n {
        encrypt_pass::generate_epwd(password, &key, "1").unwrap();
    }
    println!("{:.2}", start.elapsed().as_secs_f64() * 1e6 / f64::from(n));
}
