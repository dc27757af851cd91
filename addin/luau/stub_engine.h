#pragma once
// What a script stub needs before it can run a call.
#include <string_view>

namespace ombrel {

class LuauEngine;

// The engine for a call of the stub `stubName`, which is bound to a function
// or not; null (logged) when the stub has no function or there is no engine.
LuauEngine* EngineForStub(std::string_view stubName, bool bound) noexcept;

}  // namespace ombrel
