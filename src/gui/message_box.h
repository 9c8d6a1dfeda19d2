// Modal message boxes for the user. On Windows: MessageBoxW with no owner
// window, an OK button and the information or error icon. In the Linux
// build the same title and text go to the terminal (information to standard
// output, errors to standard error).
//
// Texts are UTF-8. A text holding a NUL character cannot be handed to
// Windows and shows as empty, on every platform.
#pragma once

#include <string_view>

namespace nimbrel::gui {

void ShowInfoMessage(std::string_view title, std::string_view text);
void ShowErrorMessage(std::string_view title, std::string_view text);

}  // namespace nimbrel::gui
