#pragma once
// Topics: the name of one asynchronous or external call. A topic is
// "<prefix>:<function>#<16 hex digits>", the digits a hash of the key text,
// which holds the function name and one self-delimiting text per argument, so
// that two calls share a topic (and a cached result) only when their
// arguments are the same values.
//
// Key text of one argument, after a "|":
//   number       "n:" and the shortest text that reads back as the same double
//   text         "s", its length in UTF-16 units, ":", the text
//   boolean      "b:1" or "b:0"
//   error        "e:" and the error code
//   integer      "i:" and the value
//   missing      "-"          empty cell (nil)   "_"
//   null pointer "!"          other types        "?" and the type number
//   array        "a", rows, "x", columns, "[", the cells' key texts joined by ",", "]"
#include <cstdint>

#include "addin/shell/excel_api.h"
#include "common/wide_text.h"

namespace ombrel {

struct TopicKey {
  explicit TopicKey(WString function) : functionName(std::move(function)), key(functionName) {}

  WString functionName;
  WString key;  // the function name, then "|" and one key text per argument
};

// Appends "|" and the key text of `arg` (read only; null allowed).
TopicKey& AppendArgKey(TopicKey& topicKey, const XLOPER12* arg);

// The topic string: prefix and ":" (when there is a prefix), the function
// name, "#" and the key's hash as 16 lowercase hexadecimal digits. A `probe`
// above 0 hashes "#", the probe's decimal digits and "|" before the key: the
// further topics of a call whose first one another call's key holds.
WString BuildTopic(const TopicKey& topicKey, unsigned probe = 0);

// FNV-1a 64 over the text's UTF-16LE bytes.
std::uint64_t Fnv1a64(WStringView text);

// The add-in file's stem by the topic rules: the file name after the last "\"
// or "/", cut at a ":", without the extension that its last "." begins (a
// leading "." begins none; "." and ".." have none).
WString TopicStem(WStringView path);
// 8 lowercase hexadecimal digits of the low 32 bits of Fnv1a64(stem).
WString TopicPrefixOfStem(WStringView stem);

// The process-wide prefix, computed once from this module's file name; empty
// when that cannot be had.
const WString& GetTopicPrefix();

}  // namespace ombrel
