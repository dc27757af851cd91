#pragma once
// Paths as UTF-8 text: the form of every path in logs, JSON and command lines.
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel {

std::string PathToUtf8(const std::filesystem::path& path);
std::filesystem::path Utf8ToPath(std::string_view text);

}  // namespace ombrel
