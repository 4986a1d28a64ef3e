//! generate_epwd calls per second of wall clock on THREADS new threads, N
//! calls each, after the main thread's warm-up: the Rust side of the language
//! packages' benchmark (bench/README.md).
//!
//!     cargo run --release --offline --example bench -- KEY.pem N THREADS

use std::sync::{Arc, Barrier};
use std::time::Instant;

fn calls(key: &[u8], n: u32) {
    for _ in 0..n {
        encrypt_pass::generate_epwd("correct horse battery staple", key, "1").unwrap();
    }
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let key: Arc<Vec<u8>> = Arc::new(std::fs::read(&args[0]).expect("the key file"));
    let n: u32 = args[1].parse().expect("a call count");
    let threads: u32 = args[2].parse().expect("a thread count");
    let warm_up = match std::env::var("ENCRYPT_PASS_BENCH_WARMUP").as_deref() {
        Err(_) | Ok("") => 20_000,
        Ok("tenth") => n / 10,
        Ok(count) => count
            .parse()
            .expect("ENCRYPT_PASS_BENCH_WARMUP: a count or tenth"),
    };
    calls(&key, warm_up);
    // The threads start, then all begin together; the clock runs from their
    // beginning to the last one's end.
    let start = Arc::new(Barrier::new(threads as usize + 1));
    let workers: Vec<_> = (0..threads)
        .map(|_| {
            let (key, start) = (Arc::clone(&key), Arc::clone(&start));
            std::thread::spawn(move || {
                start.wait();
                calls(&key, n);
            })
        })
        .collect();
    start.wait();
    let begin = Instant::now();
    for worker in workers {
        worker.join().expect("a benchmark thread");
    }
    println!(
        "{:.0}",
        f64::from(n) * f64::from(threads) / begin.elapsed().as_secs_f64()
    );
}
