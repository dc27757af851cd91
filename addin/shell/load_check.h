#pragma once
#include "addin/shell/excel_registration.h"

namespace ombrel {
// "ombrel.OK": answers "ombrel OK" so a cell can test that the add-in is loaded.
extern const Registration kLoadCheckRegistration;
}  // namespace ombrel
