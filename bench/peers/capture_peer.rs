// Rust's Command::output() on the producer, timed as trov's capture is: in
// a process that has already captured once. Prints the seconds one capture
// of both streams takes, dropping the bytes included, as trov's benchmark
// frees its buffers inside the timing.
//
//   capture_peer PRODUCER MIB [PIPE_BYTES]
use std::process::Command;
use std::time::Instant;

fn capture_once(producer: &str, args: &[String], expected: usize) -> f64 {
    let start = Instant::now();
    let output = Command::new(producer).args(args).output().expect("the producer starts");
    let whole = output.status.success() && output.stdout.len() == expected && output.stderr.len() == expected;
    drop(std::hint::black_box(output));
    let seconds = start.elapsed().as_secs_f64();
    assert!(whole, "the producer's output was not captured whole");
    seconds
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let expected = args[2].parse::<usize>().expect("a size in MiB") << 20;
    capture_once(&args[1], &args[2..], expected);
    println!("{}", capture_once(&args[1], &args[2..], expected));
}
