/*
 * Derives the topic string of a call from its function name and arguments. A caller builds a
 * TopicKey, appends the arguments in call order and passes it to BuildTopic, which hashes the key
 * text and puts the module's prefix and the function name before the digits. Any change to the key
 * text or the hash changes the topics of existing calls. The one shared state is the prefix,
 * computed on first use and constant from then on.
 */
#include "addin/rtd/topic_key.h"

#include <charconv>
#include <mutex>
#include <string>

#include "addin/shell/default_log.h"
#include "common/platform.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

// Widens unit by unit, which is right for ASCII only.
void AppendAscii(WString& out, std::string_view ascii) { out.append(ascii.begin(), ascii.end()); }

template <typename Int>
void AppendInteger(WString& out, Int value) {
  // Room for any 64-bit integer (at most 20 characters), so to_chars cannot fail and its error
  // code is not tested.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  AppendAscii(out, std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

void AppendNumber(WString& out, double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308.
  // Negative zero gives "-0" and so a key other than that of 0.
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);  // shortest round trip
  AppendAscii(out, std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

// Each text shows its own end, so neighbouring arguments cannot run together: the text a|b becomes
// "s3:a|b", and its bar is not taken for a separator. A row holding 1 and the text a becomes
// "a1x2[n:1,s1:a]".
void AppendValueKey(WString& out, const XLOPER12& x, bool arrayCell) {
  const std::uint32_t type = BaseType(x.xltype);
  switch (type) {
    case xltypeNum:
      AppendAscii(out, "n:");
      AppendNumber(out, x.val.num);
      return;
    case xltypeStr: {
      // Excel's strings are counted, not terminated: the first unit is the length. A null pointer
      // gives the same "s0:" as an empty text.
      const size_t length = x.val.str != nullptr ? static_cast<size_t>(x.val.str[0]) : 0;
      out.push_back(WChar('s'));
      AppendInteger(out, length);
      out.push_back(WChar(':'));
      if (length > 0) out.append(x.val.str + 1, length);
      return;
    }
    case xltypeBool:
      AppendAscii(out, x.val.xbool != 0 ? "b:1" : "b:0");
      return;
    case xltypeErr:
      AppendAscii(out, "e:");
      AppendInteger(out, x.val.err);
      return;
    case xltypeInt:
      AppendAscii(out, "i:");
      AppendInteger(out, x.val.w);
      return;
    case xltypeMissing:
      out.push_back(WChar('-'));
      return;
    case xltypeNil:
      out.push_back(WChar('_'));
      return;
    case xltypeMulti:
      if (!arrayCell) {
        const RW rows = x.val.array.rows;
        const COL columns = x.val.array.columns;
        out.push_back(WChar('a'));
        AppendInteger(out, rows);
        out.push_back(WChar('x'));
        AppendInteger(out, columns);
        out.push_back(WChar('['));
        // An array without cells still writes its dimensions and both brackets.
        if (rows > 0 && columns > 0 && x.val.array.lparray != nullptr) {
          // Widened before multiplying: a full sheet of 1048576 by 16384 cells is 2^34, more than
          // 32 bits hold.
          const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(columns);
          for (size_t i = 0; i < cells; ++i) {
            if (i > 0) out.push_back(WChar(','));
            AppendValueKey(out, x.val.array.lparray[i], true);
          }
        }
        out.push_back(WChar(']'));
        return;
      }
      break;  // Excel never nests arrays
    default:
      break;
  }
  // An array inside an array ends here too, as "?64".
  out.push_back(WChar('?'));
  AppendInteger(out, type);
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Highest digit first with leading zeros kept, so the width is fixed: 0x2f in 8 digits is
// "0000002f". Bits above the width are ignored.
void AppendHex(WString& out, std::uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(static_cast<WChar>(kHexDigits[(value >> shift) & 0xF]));
}

// Only its address matters: it lies inside this module, so the look-up finds the add-in and not
// the host program.
int ThisModuleAnchor;

// A failure returns an empty prefix normally, so GetTopicPrefix keeps it for the life of the
// process and does not try again.
WString ComputeTopicPrefix() {
  const platform::ModuleHandle module = platform::ModuleFromAddress(&ThisModuleAnchor);
  if (module == nullptr) {
    DefaultLog(spdlog::level::warn, "[RTD] Could not determine XLL module handle, topic prefixing disabled");
    return {};
  }
  const auto path = platform::ModuleFileName(module);  // read whole, however long
  if (!path || path->empty()) {
    DefaultLog(spdlog::level::warn, "[RTD] Could not determine XLL name, topic prefixing disabled");
    return {};
  }
  const WString stem = TopicStem(PathToWide(*path));
  WString prefix = TopicPrefixOfStem(stem);
  DefaultLog(spdlog::level::info, "[RTD] Topic prefix for '{}': {}", WideToUtf8(stem), WideToUtf8(prefix));
  return prefix;
}

}  // namespace

// A null pointer is keyed apart from a missing argument. Function F called with 1 and a missing
// argument ends up as "F|n:1|-".
TopicKey& AppendArgKey(TopicKey& topicKey, const XLOPER12* arg) {
  topicKey.key.push_back(WChar('|'));
  if (arg == nullptr) {
    topicKey.key.push_back(WChar('!'));
  } else {
    AppendValueKey(topicKey.key, *arg, false);
  }
  return topicKey;
}

namespace {

// Takes the state to go on from, so hashing two texts in turn equals hashing them joined. The low
// byte goes first whatever the machine's byte order, and the product wraps modulo 2^64 as the hash
// requires.
std::uint64_t Fnv1a64From(std::uint64_t h, WStringView text) {
  for (const WChar unit : text) {
    const auto u = static_cast<std::uint16_t>(unit);
    for (const std::uint8_t byte : {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)}) {
      h ^= byte;
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

}  // namespace

std::uint64_t Fnv1a64(WStringView text) { return Fnv1a64From(0xcbf29ce484222325ULL, text); }

WString BuildTopic(const TopicKey& topicKey, unsigned probe) {
  const WString& prefix = GetTopicPrefix();
  WString topic;
  // 1 for the colon, 17 for "#" and the 16 digits.
  topic.reserve(prefix.size() + 1 + topicKey.functionName.size() + 17);
  if (!prefix.empty()) {
    topic += prefix;
    topic.push_back(WChar(':'));
  }
  topic += topicKey.functionName;
  topic.push_back(WChar('#'));
  std::uint64_t hash = Fnv1a64(topicKey.key);
  if (probe > 0) {
    // The probe goes first: texts that collide keep colliding when the same
    // text follows them, not when their hashes start from another state.
    WString lead(1, WChar('#'));
    AppendInteger(lead, probe);
    lead.push_back(WChar('|'));
    // For probe 1 and key "F|n:1" this is the hash of "#1|F|n:1", had without copying the key.
    hash = Fnv1a64From(Fnv1a64(lead), topicKey.key);
  }
  AppendHex(topic, hash, 16);
  return topic;
}

WString TopicStem(WStringView path) {
  // The folder goes before the cut at a colon, or a drive letter would be all that is left of a
  // full path. "C:\addins\My.Tool.xll" gives "My.Tool".
  const size_t slash = path.find_last_of(OMBREL_W("\\/"));
  WStringView name = slash == WStringView::npos ? path : path.substr(slash + 1);
  const size_t colon = name.find(WChar(':'));
  if (colon != WStringView::npos) name = name.substr(0, colon);
  // Without this, ".." would lose its last dot and become ".".
  if (name == OMBREL_W(".") || name == OMBREL_W("..")) return WString(name);
  const size_t dot = name.find_last_of(WChar('.'));
  if (dot != WStringView::npos && dot > 0) name = name.substr(0, dot);
  return WString(name);
}

WString TopicPrefixOfStem(WStringView stem) {
  WString prefix;
  // The stem is hashed as it stands, without case folding, so renaming the add-in file gives its
  // topics another prefix.
  AppendHex(prefix, Fnv1a64(stem) & 0xFFFFFFFFULL, 8);
  return prefix;
}

// The reference stays valid and its text unchanged after the first successful call, so callers on
// any thread may read it without a lock.
const WString& GetTopicPrefix() {
  static std::once_flag once;
  static WString prefix;
  // An exception leaves the prefix to be computed by the next caller.
  std::call_once(once, [] { prefix = ComputeTopicPrefix(); });
  return prefix;
}

}  // namespace ombrel
