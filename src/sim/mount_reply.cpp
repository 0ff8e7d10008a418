/*
 * Joins a reply's fields in their stored order into the comment text, and wraps such text in a
 * page that ends with kPageEnd.
 */
#include "sim/mount_reply.hpp"

namespace torvik::sim {

std::string MountReply::Comment() const {
  if (kind == Kind::Ok) return "OK";
  std::string comment;
  for (const auto& [key, value] : fields) {
    if (!comment.empty()) comment += '&';
    comment += key;
    comment += '=';
    comment += value;
  }
  return comment;
}

std::string RenderPage(std::string_view comment) {
  std::string page = "<html><body><!--";
  page += comment;
  page += "-->";
  page += kPageEnd;
  return page;
}

}  // namespace torvik::sim
