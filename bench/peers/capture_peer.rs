// Rust's Command::output() on the producer, timed as trov's capture is: in
// a process that has already captured once. Prints the seconds one capture
// of both streams takes, dropping the bytes included, as trov's benchmark
// frees its buffers inside the timing. With --decode, the capture is also
// decoded as trov's is, with String::from_utf8_lossy (which borrows
// well-formed bytes rather than copying them).
//
//   capture_peer [--decode] PRODUCER MIB [PIPE_BYTES]
use std::process::Command;
use std::time::Instant;

fn capture_once(producer: &str, args: &[String], expected: usize, decode: bool) -> f64 {
    let start = Instant::now();
    let output = Command::new(producer).args(args).output().expect("the producer starts");
    let mut whole = output.status.success() && output.stdout.len() == expected && output.stderr.len() == expected;
    if decode {
        let out = String::from_utf8_lossy(&output.stdout);
        let err = String::from_utf8_lossy(&output.stderr);
        whole = whole && out.len() == expected && err.len() == expected;
        drop(std::hint::black_box(out));
        drop(std::hint::black_box(err));
    }
    drop(std::hint::black_box(output));
    let seconds = start.elapsed().as_secs_f64();
    assert!(whole, "the producer's output was not captured whole");
    seconds
}

fn main() {
    let mut args: Vec<String> = std::env::args().skip(1).collect();
    let decode = args.first().map(String::as_str) == Some("--decode");
    if decode {
        args.remove(0);
    }
    let expected = args[1].parse::<usize>().expect("a size in MiB") << 20;
    capture_once(&args[0], &args[1..], expected, decode);
    println!("{}", capture_once(&args[0], &args[1..], expected, decode));
}
