/*
 * Prints "title: text" and a newline to standard output (information) or standard error (errors)
 * and flushes at once; a title or text holding a NUL prints as empty.
 */
#include <cstdio>
#include <string>

#include "gui/message_box.h"

namespace nimbrel::gui {
namespace {

void show(std::FILE* out, std::string_view title, std::string_view text) {
  if (title.find('\0') != std::string_view::npos) title = {};
  if (text.find('\0') != std::string_view::npos) text = {};
  std::string line;
  // Three extra bytes: the ": " separator and the newline.
  line.reserve(title.size() + text.size() + 3);
  line.append(title).append(": ").append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

void ShowInfoMessage(std::string_view title, std::string_view text) { show(stdout, title, text); }
void ShowErrorMessage(std::string_view title, std::string_view text) { show(stderr, title, text); }

}  // namespace nimbrel::gui
