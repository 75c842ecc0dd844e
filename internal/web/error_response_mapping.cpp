/*
 * Turns a failed operation's error into an HTTP answer. WriteError looks the error's condition up
 * in a table of generic answers, logs an error that matches no row, and lets an expired deadline
 * override the choice. Where the chosen row permits, the error category's own code and message
 * replace the generic ones before the two-argument WriteError sends the result.
 */
#include "internal/web/error_response_mapping.hpp"

#include <string>

#include "internal/errors/client_facing.hpp"
#include "internal/errors/condition.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/web/error_response.hpp"

namespace web {

namespace {

using errors::Condition;

// Generic answers, for failures whose category says nothing to clients.
struct Generic {
  Condition condition;
  int status;
  std::string_view code;
  std::string_view message;
};

// Searched from the top and the first match wins, so an error equal to two conditions gets the
// earlier row. The timeout row has to stay first, as kDeadlineAnswer refers to it by index.
constexpr Generic kGeneric[] = {
    {Condition::kTimeout, 504, "deadline_exceeded", "the request took too long to answer"},
    {Condition::kUnavailable, 503, "unavailable", "the service is unavailable, try again later"},
    {Condition::kNotFound, 404, "not_found", "not found"},
    {Condition::kConflict, 409, "conflict", "the request conflicts with what is stored"},
    {Condition::kInvalidInput, 422, "invalid_input", "the input cannot be used"},
};
// The answer once the request's deadline has passed.
constexpr const Generic& kDeadlineAnswer = kGeneric[0];
static_assert(kDeadlineAnswer.condition == Condition::kTimeout);

// Whose code and message a client may see: the three that answer for
// what the client asked, never the ones about the service's own state.
bool ClientMayBeTold(Condition c) {
  return c == Condition::kNotFound || c == Condition::kConflict || c == Condition::kInvalidInput;
}

ErrorResponse FromGeneric(const Generic& g) {
  return {g.status, std::string(g.code), std::string(g.message), {}};
}

// One line in the process log, which escapes the outside text in it.
void LogInternal(const Request& r, const errors::Error& err) {
  const auto& code = err.Code();
  std::string line;
  line.reserve(96 + err.Message().size());
  line += '[';
  line += r.Scope().request_id.empty() ? std::string_view("-") : r.Scope().request_id;
  line += "] ";
  line += r.Method();
  line += ' ';
  line += r.Path();
  line += ": ";
  line += err.Message().empty() ? std::string_view("(no message)") : err.Message();
  line += " (";
  line += code.category().name();
  line += ' ';
  line += std::to_string(code.value());
  line += ')';
  logs::Process().Write(line);
}

}  // namespace

void WriteError(ResponseWriter& w, const Request& r, const errors::Error& err,
                std::string_view field) {
  const boost::system::error_code& code = err.Code();
  // Comes before the deadline check, so a cancelled request gets no 504 either.
  if (code == Condition::kCanceled) throw AbortResponse{};

  const Generic* generic = nullptr;
  for (const Generic& g : kGeneric) {
    if (code == g.condition) {
      generic = &g;
      break;
    }
  }
  // Logged before the deadline can replace the answer, so an unmatched failure is recorded even
  // when the client is told 504.
  if (generic == nullptr) LogInternal(r, err);
  if (r.Context().Deadline().Expired()) generic = &kDeadlineAnswer;
  if (generic == nullptr) {
    return WriteError(w, ErrorResponse{500, "internal", "internal error", {}});
  }

  ErrorResponse answer = FromGeneric(*generic);
  // Tests the chosen row, not the error: a kNotFound error after the deadline has the timeout row
  // here, so its own code stays out of the 504.
  if (ClientMayBeTold(generic->condition)) {
    if (const auto* facing = dynamic_cast<const errors::ClientFacing*>(&code.category())) {
      // The category's message is used only along with its code; an empty code leaves both
      // generic.
      if (std::string client_code = facing->ClientCode(code.value()); !client_code.empty()) {
        answer.code = std::move(client_code);
        if (std::string message = facing->ClientMessage(code.value()); !message.empty()) {
          answer.message = std::move(message);
        }
      }
    }
  }
  if (generic->status == 422) answer.field = std::string(field);
  if (generic->status == 503) {
    w.Header().Set("Retry-After", std::to_string(kRetryAfter.count()));
  }
  WriteError(w, answer);
}

}  // namespace web
