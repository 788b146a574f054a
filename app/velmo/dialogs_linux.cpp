/*
 * Passes both boxes to shell::Box, returning its answer for a question and dropping it for a
 * message.
 */
#include "shell/shell.h"
#include "velmo/dialogs.h"

namespace velmo::startup {

bool Confirm(const std::string& text, const std::string& caption) {
  return shell::Box(shell::BoxKind::Question, caption, text);
}

void Message(const std::string& text, const std::string& caption) { (void)shell::Box(shell::BoxKind::Info, caption, text); }

}  // namespace velmo::startup
