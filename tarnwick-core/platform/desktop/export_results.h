// The two result forms of the C interface, built from an operation's outcome: the error text
// result (empty on success) and the result envelope. Kept apart from the exports so the shapes
// can be checked against any core.
#pragma once

#include <optional>
#include <string>

#include "tarnwick-core/viruz/core.h"
#include "tarnwick-core/viruz/envelope.h"

namespace tarnwick::platform::desktop {

using viruz::Answer;

// Empty on success; otherwise the message, which is also written as an error line to stderr.
std::string ErrorTextResult(const std::optional<hcommon::Error>& error);

// For operations whose failure record carries the message to show (parse, selection, URL test,
// system proxy): ok with the record, or not ok with the record's message (else the error's) and
// the record or null.
template <class Record>
std::string RecordEnvelope(const Answer<Record>& answer) {
  if (!answer.error) return viruz::MarshalEnvelope(true, "", viruz::SlotOf(answer.record));
  std::string message = answer.error->message;
  if (answer.record && !answer.record->message.empty()) message = answer.record->message;
  return viruz::MarshalEnvelope(false, message, viruz::SlotOf(answer.record));
}

// For operations that hand no record on failure (configuration generation, WARP): no "data".
template <class Record>
std::string ValueEnvelope(const Answer<Record>& answer) {
  if (answer.error) return viruz::MarshalEnvelope(false, answer.error->message, std::nullopt);
  return viruz::MarshalEnvelope(true, "", viruz::SlotOf(answer.record));
}

// The state alone: {} for a stopped core, {"core_state":N} otherwise.
std::string CoreInfoEnvelope(viruz::CoreStates state);

// The listen address of setup: the argument, else CORE_GRPC_ADDR, else "127.0.0.1:27820".
std::string ResolveListen(const std::string& listen);

}  // namespace tarnwick::platform::desktop
