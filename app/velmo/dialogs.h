// The side modes' question and information boxes: top-most, captioned.
// Without a display the question answers No and the text goes to standard
// error.
#pragma once

#include <string>

namespace velmo::startup {

bool Confirm(const std::string& text, const std::string& caption);
// Windows: the same with OK and Cancel, for texts that say "press OK";
// true for OK.
bool ConfirmOK(const std::string& text, const std::string& caption);
void Message(const std::string& text, const std::string& caption);

}  // namespace velmo::startup
