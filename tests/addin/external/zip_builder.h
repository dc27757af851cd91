#pragma once
// Zip archives made in memory for the tests (minizip's writer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::test {

struct ZipItem {
  std::string name;
  std::string content;
  std::uint32_t externalAttributes = 0;
};

std::vector<std::byte> MakeZip(const std::vector<ZipItem>& items);

}  // namespace ombrel::test
