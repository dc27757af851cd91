// A small worker stand-in for the process tests.
//   process_probe [--record <file>] [--sleep <ms> | --exit <code>]
// --record appends "cwd=<folder>", one "arg=<text>" line per argument and "end".
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int exitCode = 0;
  long sleepMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--record" && i + 1 < argc) {
      std::ofstream out(argv[++i], std::ios::app | std::ios::binary);
      out << "cwd=" << std::filesystem::current_path().string() << "\n";
      for (int j = 1; j < argc; ++j) out << "arg=" << argv[j] << "\n";
      out << "end\n";
    } else if (a == "--sleep" && i + 1 < argc) {
      sleepMs = std::atol(argv[++i]);
    } else if (a == "--exit" && i + 1 < argc) {
      exitCode = std::atoi(argv[++i]);
    }
  }
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  return exitCode;
}
