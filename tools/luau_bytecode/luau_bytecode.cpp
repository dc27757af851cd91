// Compiles one Luau source file to bytecode with the in-process compiler of
// the Luau build the add-in links, so the VM accepts what it produces.
//
//   ombrel_luau_bytecode <source.luau> <output>
//
// A compile error is printed as "<source>:<message>" and fails the build; the
// output is written only on success.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "luacode.h"

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ombrel_luau_bytecode <source.luau> <output>\n";
    return 2;
  }
  const char* sourcePath = argv[1];
  const std::string outputPath = argv[2];

  std::string source;
  if (!ReadFile(sourcePath, source)) {
    std::cerr << sourcePath << ": cannot read\n";
    return 1;
  }

  size_t size = 0;
  std::unique_ptr<char, FreeDeleter> bytecode(luau_compile(source.data(), source.size(), nullptr, &size));
  if (!bytecode || size == 0) {
    std::cerr << sourcePath << ": the compiler returned nothing\n";
    return 1;
  }
  // Version byte 0: the rest is the compiler's error message.
  if (bytecode.get()[0] == 0) {
    std::cerr << sourcePath << std::string(bytecode.get() + 1, size - 1) << "\n";
    return 1;
  }

  const std::string temporary = outputPath + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytecode.get(), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
      std::cerr << temporary << ": cannot write\n";
      std::remove(temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), outputPath.c_str()) != 0) {
    std::cerr << outputPath << ": cannot write\n";
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}
