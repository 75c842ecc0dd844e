#include "internal/stages/recover_failures.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <boost/stacktrace/frame.hpp>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/logs/line_writer.hpp"
#include "internal/stages/throw_stack.hpp"
#include "internal/text/escape.hpp"

namespace stages {

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// The function name from the debug information or symbol table; for a
// library without either, from its exported symbols; otherwise the module.
std::string FrameName(const boost::stacktrace::frame& frame, void* address) {
  std::string name = frame.name();
  if (!name.empty()) return name;
  Dl_info info{};
  if (::dladdr(address, &info) == 0) return "??";
  if (info.dli_sname != nullptr) return Demangle(info.dli_sname);
  if (info.dli_fname != nullptr) return std::string("?? in ") + info.dli_fname;
  return "??";
}

void Report(const std::exception_ptr& failure) noexcept {
  try {
    std::vector<void*> frames = ThrowStackOf(failure);
    bool raised = !frames.empty();
    if (!raised) frames = CurrentStack();
    logs::Process().WriteBlock(
        FailureReport(FailureText(failure), frames, raised, ::isatty(STDOUT_FILENO) == 1));
  } catch (...) {
    // Out of memory while reporting: the 500 still goes out.
  }
}

}  // namespace

std::string FailureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const char* s) {
    return s != nullptr ? s : "(null)";
  } catch (const std::string& s) {
    return s;
  } catch (std::string_view s) {
    return std::string(s);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "exception of type " + (type != nullptr ? Demangle(type->name()) : "unknown");
  }
}

std::string FailureReport(std::string_view text, const std::vector<void*>& frames, bool raised,
                          bool colour) {
  std::string out;
  out += "\n panic: ";
  // The text and the names below come from outside the report: escaped, so
  // that none of them adds a line or a terminal sequence.
  text::AppendEscaped(out, text);
  out += "\n\n";
  // Stacks are recorded only for failures thrown on the request's thread; one
  // rethrown from elsewhere shows where it was caught instead.
  out += raised ? "raised at:\n" : "caught at (no stack was recorded where it was raised):\n";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    boost::stacktrace::frame frame(frames[i]);
    bool failing = raised && i == 0;
    if (colour && failing) out += kRed;
    out += failing ? "-> " : "   ";
    text::AppendEscaped(out, FrameName(frame, frames[i]));
    if (colour && failing) out += kReset;
    out += '\n';
    std::string file = frame.source_file();
    out += "        ";
    if (colour) out += kDim;
    if (!file.empty()) {
      text::AppendEscaped(out, file);
      out += ':';
      out += std::to_string(frame.source_line());
    } else {
      char address[32];
      std::snprintf(address, sizeof address, "%p", frames[i]);
      out += address;
    }
    if (colour) out += kReset;
    out += '\n';
  }
  return out;
}

web::Handler recoverFailures(web::Handler next) {
  return [next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
    try {
      next(w, r);
    } catch (const web::AbortResponse&) {
      throw;
    } catch (abi::__forced_unwind&) {
      // Thread cancellation must finish unwinding.
      throw;
    } catch (...) {
      Report(std::current_exception());
      if (r.Header("Connection") != "Upgrade") w.WriteHeader(500);
    }
  };
}

}  // namespace stages
