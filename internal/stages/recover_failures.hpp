#pragma once

#include <exception>
#include <string>
#include <vector>

#include "internal/web/handler.hpp"

namespace stages {

// Contains a failure escaping the inner handler: any C++ exception except the
// server's web::AbortResponse, which passes on unchanged. The failure is
// reported in the process log, standard error (an empty line, " panic: " and
// its text, then the call stack where it was thrown, the throwing frame
// marked; the text and the frame names escaped as outside text, so the
// report keeps its own lines and no others), and 500 goes
// through the writer unless the request's "Connection" is exactly "Upgrade".
// The writer drops the 500 when a status was already sent.
web::Handler recoverFailures(web::Handler next);

// The failure's text: what() for std::exception, the text of a thrown string,
// otherwise "exception of type T".
std::string FailureText(const std::exception_ptr& e);

// The whole report as written: "\n panic: <text>\n", then the frames. With
// raised, frames is the stack where the failure was raised and its first
// frame is marked; otherwise it is where the failure was caught. colour adds
// terminal colour codes.
std::string FailureReport(std::string_view text, const std::vector<void*>& frames, bool raised,
                          bool colour);

}  // namespace stages
