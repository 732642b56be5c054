// The positional line diff: line n of one text against line n of the other, no edit script.
#include <vector>

#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace {

// Lines end at "\n", which takes a "\r" right before it along; a final unterminated line is kept
// whole; a final "\n" adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

std::string diff_text(std::string_view left_label, std::string_view left, std::string_view right_label,
                      std::string_view right) {
    const auto l = split_lines(left), r = split_lines(right);
    std::string out;
    out.append("--- ").append(left_label).append("\n+++ ").append(right_label).append("\n");
    const std::size_t n = std::max(l.size(), r.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i < l.size() && i < r.size() && l[i] == r[i]) {
            out.append(" ").append(l[i]).append("\n");
            continue;
        }
        if (i < l.size()) out.append("-").append(l[i]).append("\n");
        if (i < r.size()) out.append("+").append(r[i]).append("\n");
    }
    return out;
}

}  // namespace halvenor::vfs
