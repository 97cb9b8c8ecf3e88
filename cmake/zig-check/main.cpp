// Uses what the project takes from libc++ and the libc: threads, the file
// system, streams. Prints one line naming its architecture, which the
// caller compares with the target's.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zig_check DIRECTORY\n";
    return 2;
  }
  const std::filesystem::path file = std::filesystem::path(argv[1]) / "zig-check.txt";
  std::thread writer([&file] { std::ofstream(file) << "written by a thread\n"; });
  writer.join();
  std::string line;
  std::getline(std::ifstream(file), line);
  std::error_code error;
  std::filesystem::remove(file, error);
  if (line != "written by a thread" || error) {
    std::cerr << "zig_check: read back '" << line << "' (" << error.message() << ")\n";
    return 1;
  }
#if defined(__aarch64__)
  std::cout << "zig_check: aarch64\n";
#elif defined(__x86_64__)
  std::cout << "zig_check: x86_64\n";
#else
  std::cout << "zig_check: unknown\n";
#endif
  return 0;
}
