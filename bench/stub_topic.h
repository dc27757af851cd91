#pragma once
// The topics the stubs make for a call, and the one-number argument the
// benchmarks call them with.
#include <initializer_list>

#include "addin/rtd/topic_key.h"
#include "addin/shell/excel_api.h"

namespace ombrel::bench {

inline XLOPER12 Number(double v) {
  XLOPER12 x{};
  x.xltype = xltypeNum;
  x.val.num = v;
  return x;
}

// An external stub's topic: the function and the arguments given.
inline WString ExternalTopicOf(const WString& function, std::initializer_list<const XLOPER12*> args) {
  TopicKey key(function);
  for (const XLOPER12* arg : args) AppendArgKey(key, arg);
  return BuildTopic(key);
}

// An asynchronous stub's topic: the function and all eight arguments, the
// ones not given as missing.
inline WString AsyncTopicOf(const WString& function, const XLOPER12& arg) {
  XLOPER12 missing{};
  missing.xltype = xltypeMissing;
  TopicKey key(function);
  AppendArgKey(key, &arg);
  for (int i = 1; i < 8; ++i) AppendArgKey(key, &missing);
  return BuildTopic(key);
}

// Excel for a stub whose topics were connected beforehand: xlfRtd answers a
// placeholder that needs no freeing.
inline int OMBREL_STDCALL PlaceholderExcel(int xlfn, int, LPXLOPER12*, LPXLOPER12 result) {
  if (result != nullptr) {
    result->xltype = xltypeErr;
    result->val.err = xlerrNA;
  }
  return xlfn == xlfRtd || xlfn == xlFree ? xlretSuccess : xlretInvXlfn;
}

}  // namespace ombrel::bench
