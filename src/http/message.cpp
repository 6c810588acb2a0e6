// Reading the headers and the status line of an answer.
#include "http/message.h"

#include "base/ascii.h"
#include "base/sprintf.h"
#include "base/terminal.h"

namespace kedo::http {

// Looks up headers by name without regard to case and turns the status line into text fit to show.
std::string HeaderValue(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name))
      return h.value;
  }
  return "";
}

std::string Response::Header(std::string_view name) const {
  return HeaderValue(headers, name);
}

std::string StatusText(const Response& resp) {
  size_t sp = resp.statusLine.find(' ');
  // Everything after the first space is shown, so resp.status is used only when the line has no
  // space.
  if (sp != std::string::npos)
    return ShowForeign(resp.statusLine.substr(sp + 1), kShownReasonLimit);
  return Sprintf("%d", resp.status);
}

}  // namespace kedo::http
