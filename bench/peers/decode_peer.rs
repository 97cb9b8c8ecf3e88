// Rust's String::from_utf8_lossy on a file's bytes: prints the seconds one
// decoding takes, dropping the result included.
//
//   decode_peer FILE
use std::time::Instant;

fn main() {
    let path = std::env::args().nth(1).expect("a file");
    let bytes = std::fs::read(path).expect("the file reads");
    let start = Instant::now();
    let text = String::from_utf8_lossy(std::hint::black_box(&bytes));
    drop(std::hint::black_box(text));
    let seconds = start.elapsed().as_secs_f64();
    println!("{seconds}");
}
