/*
 * Writes the registry values through which COM finds the RTD server's library for the current
 * user, then confirms the library path by reading it back. The writes run in table order and stop
 * at the first failure, leaving the earlier ones in place. Registry access goes through the
 * DeploymentSystem passed in, so the sequence can run against replacements.
 */
#include "addin/rtd/com_server_registration.h"

#include "addin/rtd/rtd_cache.h"
#include "common/text_conversion.h"

namespace ombrel {

bool RegisterComServer(const std::filesystem::path& library, spdlog::logger& log, const DeploymentSystem& system) {
  const WString path = PathToWide(library);
  log.info("Registering Tarvello COM server from: {}", WideToUtf8(path));
  const WString classes = OMBREL_W("Software\\Classes\\");
  const WString progIdKey = classes + kRtdProgIdW;
  const WString classKey = classes + OMBREL_W("CLSID\\") + kTarvelloClsid;
  const WString serverKey = classKey + OMBREL_W("\\InprocServer32");
  struct Write {
    WString key;
    const WChar* name;
    WString value;
    const char* failure;
  };
  const Write writes[] = {
      {progIdKey, OMBREL_W(""), OMBREL_W("Tarvello Class"), "Failed to create ProgID key: {}"},
      {progIdKey + OMBREL_W("\\CLSID"), OMBREL_W(""), kTarvelloClsid, "Failed to create ProgID\\CLSID key: {}"},
      {classKey, OMBREL_W(""), OMBREL_W("Tarvello Class"), "Failed to create CLSID key: {}"},
      {serverKey, OMBREL_W(""), path, "Failed to create InprocServer32 key: {}"},
      {serverKey, OMBREL_W("ThreadingModel"), OMBREL_W("Both"), "Failed to set InprocServer32 ThreadingModel: {}"},
      {classKey + OMBREL_W("\\ProgID"), OMBREL_W(""), kRtdProgIdW, "Failed to create CLSID\\ProgID key: {}"},
      {classKey + OMBREL_W("\\TypeLib"), OMBREL_W(""), kTarvelloLibId, "Failed to create CLSID\\TypeLib key: {}"},
      {classes + OMBREL_W("TypeLib\\") + kTarvelloLibId + OMBREL_W("\\1.0\\0\\win64"), OMBREL_W(""), path,
       "Failed to create TypeLib key: {}"},
  };
  for (const Write& w : writes) {
    const long status = system.writeUserString(w.key, w.name, w.value);
    if (status != 0) {
      // The format string comes from the table at run time, so it needs fmt::runtime instead of
      // the compile-time check. For the first row, status 5 gives "Failed to create ProgID key:
      // 5".
      log.error("{}", fmt::format(fmt::runtime(w.failure), status));
      return false;
    }
  }
  const std::optional<WString> registered = system.readUserString(serverKey, OMBREL_W(""));
  // A value that could not be read is an empty optional, which is unequal to every path, so it
  // fails here as well.
  if (registered != path) {
    log.error("Registered InprocServer32 path reads back as '{}', not '{}'",
              registered ? WideToUtf8(*registered) : std::string("(none)"), WideToUtf8(path));
    return false;
  }
  log.info("Tarvello COM server registered successfully (HKCU)");
  return true;
}

}  // namespace ombrel
