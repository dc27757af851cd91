#pragma once
// The Excel 2007+ C API as this add-in uses it: the value record, its type,
// error and return codes, the function numbers we call, and the callback glue.
// The record layout is Excel's (x64): 24-byte value union, then the type word.
#include <cstdint>

#include "common/wide_text.h"

#ifdef _WIN32
#define OMBREL_EXPORT extern "C" __declspec(dllexport)
#define OMBREL_STDCALL __stdcall
#else
#define OMBREL_EXPORT extern "C" __attribute__((visibility("default")))
#define OMBREL_STDCALL
#endif

using XCHAR = ombrel::WChar;
using RW = std::int32_t;
using COL = std::int32_t;
using IDSHEET = std::uintptr_t;

struct XLREF12 {
  RW rwFirst;
  RW rwLast;
  COL colFirst;
  COL colLast;
};

struct XLMREF12 {
  std::uint16_t count;
  XLREF12 reftbl[1];
};

struct XLOPER12 {
  union {
    double num;
    XCHAR* str;
    std::int32_t xbool;
    std::int32_t err;
    std::int32_t w;
    struct {
      std::uint16_t count;
      XLREF12 ref;
    } sref;
    struct {
      XLMREF12* lpmref;
      IDSHEET idSheet;
    } mref;
    struct {
      XLOPER12* lparray;
      RW rows;
      COL columns;
    } array;
    struct {
      union {
        std::int32_t level;
        std::int32_t tbctrl;
        IDSHEET idSheet;
      } valflow;
      RW rw;
      COL col;
      std::uint8_t xlflow;
    } flow;
    struct {
      union {
        std::uint8_t* lpbData;
        void* hdata;
      } h;
      std::int32_t cbData;
    } bigdata;
  } val;
  std::uint32_t xltype;
};

static_assert(sizeof(XLOPER12) == 32, "XLOPER12 must keep Excel's x64 layout");

using LPXLOPER12 = XLOPER12*;

// Value types and memory bits.
constexpr std::uint32_t xltypeNum = 0x0001;
constexpr std::uint32_t xltypeStr = 0x0002;
constexpr std::uint32_t xltypeBool = 0x0004;
constexpr std::uint32_t xltypeRef = 0x0008;
constexpr std::uint32_t xltypeErr = 0x0010;
constexpr std::uint32_t xltypeFlow = 0x0020;
constexpr std::uint32_t xltypeMulti = 0x0040;
constexpr std::uint32_t xltypeMissing = 0x0080;
constexpr std::uint32_t xltypeNil = 0x0100;
constexpr std::uint32_t xltypeSRef = 0x0400;
constexpr std::uint32_t xltypeInt = 0x0800;
constexpr std::uint32_t xlbitXLFree = 0x1000;
constexpr std::uint32_t xlbitDLLFree = 0x4000;
constexpr std::uint32_t xltypeBigData = xltypeStr | xltypeInt;

namespace ombrel {
// A record's value type: its type word without the memory bits.
constexpr std::uint32_t BaseType(std::uint32_t xltype) { return xltype & ~(xlbitXLFree | xlbitDLLFree); }
}  // namespace ombrel

// Error codes.
constexpr std::int32_t xlerrNull = 0;
constexpr std::int32_t xlerrDiv0 = 7;
constexpr std::int32_t xlerrValue = 15;
constexpr std::int32_t xlerrRef = 23;
constexpr std::int32_t xlerrName = 29;
constexpr std::int32_t xlerrNum = 36;
constexpr std::int32_t xlerrNA = 42;

// Return codes of Excel12/Excel12v.
constexpr int xlretSuccess = 0;
constexpr int xlretAbort = 1;
constexpr int xlretInvXlfn = 2;
constexpr int xlretInvCount = 4;
constexpr int xlretInvXloper = 8;
constexpr int xlretStackOvfl = 16;
constexpr int xlretFailed = 32;
constexpr int xlretUncalced = 64;
constexpr int xlretNotThreadSafe = 128;

// Function numbers.
constexpr int xlCommand = 0x8000;
constexpr int xlSpecial = 0x4000;
constexpr int xlFree = 0 | xlSpecial;
constexpr int xlCoerce = 2 | xlSpecial;
constexpr int xlGetName = 9 | xlSpecial;
constexpr int xlfNow = 74;
constexpr int xlfRegister = 149;
constexpr int xlfGetDocument = 188;
constexpr int xlfRtd = 379;
constexpr int xlcRun = 17 | xlCommand;
constexpr int xlcAlert = 118 | xlCommand;
constexpr int xlcMessage = 122 | xlCommand;
constexpr int xlcOnTime = 148 | xlCommand;

// Excel's callback entry: (function, argument count, arguments, result).
using Excel12Proc = int(OMBREL_STDCALL*)(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result);

namespace ombrel::excel {

// Installs Excel's callback entry (from SetExcel12EntryPt, which only hosts
// that load the add-in outside Excel call).
void SetEntryPoint(Excel12Proc entry);
// Whether a call can reach Excel: an installed entry, or one found in the
// process (see Excel12v).
bool HasEntryPoint();

// Calls Excel with a counted list of arguments. Without an installed entry the
// callback is found in the process, as a desktop Excel offers it: the entry
// that XLCall32's GetExcel12EntryPt gives when that module is loaded, else the
// MdCallBack12 export of the main executable. Null arguments are refused with
// xlretFailed, and so is a call when there is no callback at all.
int Excel12v(int xlfn, LPXLOPER12 result, int count, LPXLOPER12 const* opers);

}  // namespace ombrel::excel
