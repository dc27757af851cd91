#pragma once
// The external functions' start at add-in open and their end at close or unload.
#include <memory>

#include "addin/external/zmq_broker.h"
#include "addin/shell/excel_call.h"
#include "common/wide_text.h"
#include "spdlog/logger.h"

namespace ombrel {

// Once asynchronous support is on: the add-in's xrpc folder (made when
// missing), the broker, the Python runtime when the add-in carries a package
// (waiting, bounded, for its workers' definitions) or else the workers of
// runtime.json, then the definitions. Without the folder (logged) the broker
// alone starts. `addinPath` and `xllName` are the add-in's own path and its
// checked xlGetName value.
void StartExternalFunctions(std::shared_ptr<spdlog::logger> log, const WString& addinPath, const ExcelResult& xllName);

// What the add-in's broker tells the calls in flight.
ZmqBroker::Hooks BrokerHooks();

// At close, after the RTD side: the restarts of workers, the broker, then the
// worker processes.
void StopExternalFunctions(std::shared_ptr<spdlog::logger> log);

// At unload under the loader lock: the external-call client, the broker and
// the worker processes end without anything being waited for.
void ReleaseExternalForUnload() noexcept;

}  // namespace ombrel
