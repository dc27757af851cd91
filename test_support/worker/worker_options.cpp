/*
 * Turns the command line into WorkerOptions and supplies the usage text. ParseWorkerOptions walks
 * the arguments once, handling flags first and then options that take the next argument as their
 * value. The first problem or a help request ends the walk, and the collected options reach the
 * result only when all arguments were accepted. When an option is repeated, the last value counts.
 */
#include "test_support/worker/worker_options.h"

#include <charconv>
#include <cmath>

#include "common/platform_process.h"
#include "common/rtd_endpoints.h"

namespace ombrel::worker {

namespace {

// The whole text must be a number, so "5s" is refused. from_chars also accepts "inf" and "nan",
// hence the test for a finite value.
std::optional<double> ParseNonNegative(const std::string& text) {
  double value = -1;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// The defaults in parentheses are plain text, so a changed default must be changed here as well.
const char* WorkerUsage() {
  return "usage: ombrel_test_worker [options]\n"
         "  --backend <endpoint>     broker backend to take requests from (tcp://127.0.0.1:55558)\n"
         "  --rtd <endpoint>         RTD server command socket for results (tcp://127.0.0.1:55555)\n"
         "  --name <name>            name in log lines and the answer of ext.WorkerName (worker);\n"
         "                           {pid} in it stands for the process id\n"
         "  --time-limit <seconds>   exit after this time\n"
         "  --gather-ms <ms>         after a first request, wait this long for more to answer together\n"
         "  --retry-ms <ms>          how long to retry a result whose topic is not connected (30000)\n"
         "  --log <file>             append log lines to the file instead of standard error\n"
         "  --verbose                log every request and delivery\n"
         "  --definitions <file>     write the definition file of the functions served\n"
         "  --process-name <name>    process_name in that file (none)\n";
}

ParsedOptions ParseWorkerOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  WorkerOptions o;
  o.rtdEndpoint = kRtdCommandEndpoint;
  // Records the reason and returns a copy of `parsed`, so a caller can return its result directly.
  auto fail = [&](std::string why) {
    parsed.error = std::move(why);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      parsed.help = true;
      return parsed;
    }
    if (a == "--verbose") {
      o.verbose = true;
      continue;
    }
    // Everything past the flags needs a value, so this comes before the name is checked: an
    // unknown option in last place is reported as missing its value.
    if (i + 1 >= args.size()) return fail("missing value after " + a);
    // Taken as it stands, even when it looks like an option: "--name --verbose" sets the name to
    // "--verbose".
    const std::string& v = args[++i];
    if (a == "--backend") {
      o.backendEndpoint = v;
    } else if (a == "--rtd") {
      o.rtdEndpoint = v;
    } else if (a == "--name") {
      o.name = v;
      // Replaces only the first "{pid}", which is 5 characters long: for process 42, "w{pid}"
      // becomes "w42".
      if (const size_t at = o.name.find("{pid}"); at != std::string::npos) {
        o.name.replace(at, 5, std::to_string(platform::CurrentProcessId()));
      }
    } else if (a == "--log") {
      o.logFile = v;
    } else if (a == "--definitions") {
      o.definitionsFile = v;
    } else if (a == "--process-name") {
      o.processName = v;
    } else if (a == "--time-limit" || a == "--gather-ms" || a == "--retry-ms") {
      const auto number = ParseNonNegative(v);
      if (!number) return fail("not a non-negative number: " + a + " " + v);
      const double ms = a == "--time-limit" ? *number * 1000 : *number;
      // Keeps the conversion to int64_t in range, as well as later sums with clock times: 1e12 ms
      // is 1e18 ns, which still fits in 64 bits.
      if (ms > 1e12) return fail("too large: " + a + " " + v);
      // Drops fractions of a millisecond: "--time-limit 1.5" gives 1500 ms, but "--gather-ms 0.5"
      // gives 0.
      const std::chrono::milliseconds value(static_cast<int64_t>(ms));
      if (a == "--time-limit") o.timeLimit = value;
      if (a == "--gather-ms") o.gather = value;
      if (a == "--retry-ms") o.retryBudget = value;
    } else {
      return fail("unknown option " + a);
    }
  }
  parsed.options = std::move(o);
  return parsed;
}

}  // namespace ombrel::worker
