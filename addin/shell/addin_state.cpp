/*
 * Defines the two process-wide atomic flags, which both start false.
 */
#include "addin/shell/addin_state.h"

namespace ombrel {

std::atomic<bool> g_async_initialized{false};
std::atomic<bool> g_process_exiting{false};

}  // namespace ombrel
