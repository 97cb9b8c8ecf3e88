// Rust's String::from_utf8_lossy on a file's bytes, timed as trov's decoding
// is: in a process that has already decoded once, so that neither the first
// touch of the input nor the allocator's first growth is counted. Prints
// the seconds one decoding takes, dropping the result included.
//
//   decode_peer FILE
use std::time::Instant;

fn decode_once(bytes: &[u8]) -> f64 {
    let start = Instant::now();
    let text = String::from_utf8_lossy(std::hint::black_box(bytes));
    drop(std::hint::black_box(text));
    start.elapsed().as_secs_f64()
}

fn main() {
    let path = std::env::args().nth(1).expect("a file");
    let bytes = std::fs::read(path).expect("the file reads");
    decode_once(&bytes);
    println!("{}", decode_once(&bytes));
}
