#include "test_support/worker/worker_functions.h"

#include <cstdlib>
#include <functional>

#include "test_support/worker/number_text.h"

namespace ombrel::worker {

namespace {

using Arguments = std::vector<Value>;
using Body = std::function<Outcome(const Arguments&, const std::string& workerName)>;

// The parameter names in `info` are descriptive only and put no limit on the argument count:
// ext.Add names two but sums any number.
struct Function {
  FunctionInfo info;
  Body body;
};

Outcome Answer(Value v) { return {std::move(v), {}}; }
Outcome Invalid() { return Answer(Value::Error("#VALUE!")); }

// A number's text as Concat shows it: the content of its value text.
std::string NumberContent(double d) {
  return IsInt32(d) ? std::to_string(static_cast<int32_t>(d)) : ShortestNumberText(d);
}

// Ten minutes; the limit also keeps the conversion to whole milliseconds in range.
constexpr double kMaxSlowMs = 600000;

const std::vector<Function>& Table() {
  static const std::vector<Function> table = {
      {{"ext.Add", "Sum of its numbers", {"a", "b"}},
       [](const Arguments& args, const std::string&) {
         double sum = 0;
         for (const Value& a : args) {
           if (a.kind != ValueKind::Number) return Invalid();
           sum += a.number;
         }
         return Answer(Value::Number(sum));
       }},
      {{"ext.Concat", "Its arguments joined as text", {"a", "b"}},
       [](const Arguments& args, const std::string&) {
         std::string joined;
         for (const Value& a : args) {
           switch (a.kind) {
             case ValueKind::Empty: break;
             case ValueKind::Boolean: joined += a.boolean ? "TRUE" : "FALSE"; break;
             case ValueKind::Number: joined += NumberContent(a.number); break;
             case ValueKind::Text: joined += a.text; break;
             case ValueKind::Error: return Answer(a);
             case ValueKind::Matrix: return Invalid();
           }
         }
         return Answer(Value::Text(std::move(joined)));
       }},
      {{"ext.Echo", "Its argument, unchanged", {"value"}},
       [](const Arguments& args, const std::string&) {
         if (args.empty()) return Answer(Value::Empty());
         if (args.size() > 1) return Invalid();
         return Answer(args[0]);
       }},
      {{"ext.Slow", "value (or ms) after ms milliseconds", {"ms", "value"}},
       [](const Arguments& args, const std::string&) {
         if (args.empty() || args.size() > 2 || args[0].kind != ValueKind::Number || !(args[0].number >= 0) ||
             args[0].number > kMaxSlowMs) {
           return Invalid();
         }
         Outcome o{args.size() == 2 ? args[1] : args[0], std::chrono::milliseconds(static_cast<int64_t>(args[0].number))};
         return o;
       }},
      {{"ext.Fail", "The error named by its argument, else #VALUE!", {"error"}},
       [](const Arguments& args, const std::string&) {
         if (args.size() == 1 && args[0].kind == ValueKind::Text && IsExcelErrorLiteral(args[0].text)) {
           return Answer(Value::Error(args[0].text));
         }
         return Invalid();
       }},
      {{"ext.WorkerName", "The name of the worker that computed it", {"any"}},
       [](const Arguments&, const std::string& workerName) { return Answer(Value::Text(workerName)); }},
      {{"ext.Exit", "Ends the worker's process at once with the exit code", {"code"}},
       [](const Arguments& args, const std::string&) {
         if (args.size() != 1 || args[0].kind != ValueKind::Number || !IsInt32(args[0].number)) return Invalid();
         std::_Exit(static_cast<int>(args[0].number));
       }},
      {{"ext.Row", "A one-row matrix of its arguments", {"a", "b"}},
       [](const Arguments& args, const std::string&) {
         for (const Value& a : args) {
           if (a.kind == ValueKind::Matrix) return Invalid();
         }
         return Answer(Value::Matrix(1, args.size(), args));
       }},
  };
  return table;
}

}  // namespace

const std::vector<FunctionInfo>& WorkerFunctions() {
  static const std::vector<FunctionInfo> infos = [] {
    std::vector<FunctionInfo> v;
    for (const Function& f : Table()) v.push_back(f.info);
    return v;
  }();
  return infos;
}

Outcome CallWorkerFunction(const std::string& name, const std::vector<Value>& arguments,
                           const std::string& workerName) {
  // The name must match exactly, including case.
  for (const Function& f : Table()) {
    if (f.info.name == name) return f.body(arguments, workerName);
  }
  return Answer(Value::Error("#NAME?"));
}

}  // namespace ombrel::worker
