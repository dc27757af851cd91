/*
 * Gives includers one compile-time constant for the add-in's version text.
 */
#pragma once

namespace ombrel {
inline constexpr const char* kAddinVersion = "0.9.10";
}
