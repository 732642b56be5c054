// HTML to plain text: gumbo parses, and this renderer walks the tree. Block elements start new
// paragraphs (separated by one blank line), inline text is collapsed and word-wrapped at 100
// columns (counted in code points), <pre> keeps its lines, lists get "* " or "N. " markers, block
// quotes "> ", headings as many '#' as their level. Inline marks: *em*, *dt*, **strong**, `code`.
#include "http_tool/detail/text_libs.h"

#include <string>
#include <vector>

#include "http_tool/fetch.h"

namespace halvenor::http_tool {

namespace {

constexpr std::size_t kWidth = 100;

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" adds one
// column. These are code points, not display cells: wide and combining characters count as one
// each.
std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// ASCII whitespace only. The bytes of a UTF-8 no-break space do not match, so such a space stays
// inside its word and no line is wrapped there.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Characters collect in word_, finished words in words_, and flush_words() lays those out into
// out_; <pre> text bypasses the words and goes through pre_line_. Call walk() on the root and then
// finish(), because the last paragraph is still buffered until something flushes it.
class Renderer {
  public:
    explicit Renderer(const detail::GumboApi& gumbo) : gumbo_(gumbo) {}

    std::string finish() {
        flush();
        while (!out_.empty() && out_.back() == '\n') out_.pop_back();
        // Non-empty output ends in exactly one newline, however many were popped; an empty
        // document stays an empty string.
        if (!out_.empty()) out_.push_back('\n');
        return out_;
    }

    void walk(const GumboNode* node) {
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
            text(node->v.text.text);
            return;
        }
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children(node);
            return;
        }
        // Comments and other node kinds that carry no visible text end here.
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
        const GumboTag tag = node->v.element.tag;
        switch (tag) {
            case GUMBO_TAG_HEAD:
            case GUMBO_TAG_SCRIPT:
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_TEMPLATE:
            case GUMBO_TAG_NOSCRIPT:
            case GUMBO_TAG_IFRAME:
            case GUMBO_TAG_OBJECT:
            case GUMBO_TAG_SVG:
                return;
            case GUMBO_TAG_BR:
                line_break();
                return;
            case GUMBO_TAG_HR:
                block();
                emit_line(std::string(kWidth, '-'));
                block();
                return;
            case GUMBO_TAG_IMG:
                // The alt text goes through text(), so it wraps with the words around it; an image
                // without the attribute adds nothing.
                if (const GumboAttribute* alt = gumbo_.get_attribute(&node->v.element.attributes, "alt"))
                    text(alt->value);
                return;
            case GUMBO_TAG_EM:
            case GUMBO_TAG_DT:
                if (tag == GUMBO_TAG_DT) block();
                mark("*", node);
                if (tag == GUMBO_TAG_DT) block();
                return;
            case GUMBO_TAG_STRONG:
                mark("**", node);
                return;
            case GUMBO_TAG_CODE:
                // Inside <pre> the text goes to pre_line_ while a mark would go to word_, so the
                // backticks are left out there.
                if (pre_depth_ > 0) {
                    children(node);
                } else {
                    mark("`", node);
                }
                return;
            case GUMBO_TAG_PRE:
                // Runs before the depth goes up, so words still waiting from the surrounding
                // paragraph are printed ahead of the preformatted lines. The block() after the
                // children prints a last line that had no newline.
                block();
                ++pre_depth_;
                children(node);
                --pre_depth_;
                block();
                return;
            case GUMBO_TAG_H1:
            case GUMBO_TAG_H2:
            case GUMBO_TAG_H3:
            case GUMBO_TAG_H4:
            case GUMBO_TAG_H5:
            case GUMBO_TAG_H6:
                block();
                // Relies on the six heading tags being consecutive in the enum: H3 gives 2 + 1 =
                // 3, hence "### ". Overwriting word_ loses nothing because block() has just
                // emptied it.
                word_ = std::string(static_cast<std::size_t>(tag - GUMBO_TAG_H1 + 1), '#') + " ";
                // Holds "### " open, so that leading whitespace in the heading does not split it
                // off as a word of its own.
                pending_glue_ = true;
                children(node);
                block();
                return;
            case GUMBO_TAG_UL:
            case GUMBO_TAG_OL: {
                block();
                // The innermost list is at the back. An ordered list starts at 0 because <li>
                // increments before printing, which makes the first marker "1. ".
                lists_.push_back({tag == GUMBO_TAG_OL, 0});
                children(node);
                lists_.pop_back();
                block();
                return;
            }
            case GUMBO_TAG_LI: {
                // Uses flush() and not block(), so consecutive items get no blank line between
                // them.
                flush();
                std::string marker = "* ";
                if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(++lists_.back().count) + ". ";
                first_prefix_ = marker;
                // Spaces as wide as the marker, so wrapped lines align under the item's text: "10.
                // " gives four.
                hanging_ = std::string(marker.size(), ' ');
                children(node);
                flush();
                first_prefix_.clear();
                hanging_.clear();
                return;
            }
            case GUMBO_TAG_BLOCKQUOTE:
                block();
                quote_ += "> ";
                children(node);
                // The last words must be laid out while quote_ still holds this level's "> ";
                // shortening it first would print them unquoted.
                flush();
                quote_.resize(quote_.size() - 2);
                block();
                return;
            case GUMBO_TAG_TR:
                flush();
                children(node);
                flush();
                return;
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                // The spaces around the bar end the previous cell's word and make "|" a word of
                // its own. The row's first cell gets no bar, since <tr> has flushed everything
                // before it.
                if (!words_.empty() || !word_.empty()) text(" | ");
                children(node);
                return;
            case GUMBO_TAG_P:
            case GUMBO_TAG_DIV:
            case GUMBO_TAG_SECTION:
            case GUMBO_TAG_ARTICLE:
            case GUMBO_TAG_HEADER:
            case GUMBO_TAG_FOOTER:
            case GUMBO_TAG_NAV:
            case GUMBO_TAG_ASIDE:
            case GUMBO_TAG_MAIN:
            case GUMBO_TAG_TABLE:
            case GUMBO_TAG_DL:
            case GUMBO_TAG_DD:
            case GUMBO_TAG_FORM:
            case GUMBO_TAG_FIGURE:
            case GUMBO_TAG_FIGCAPTION:
            case GUMBO_TAG_ADDRESS:
            case GUMBO_TAG_CAPTION:
                block();
                children(node);
                block();
                return;
            default:
                children(node);
                return;
        }
    }

  private:
    struct List {
        bool ordered;
        int count;
    };

    void children(const GumboNode* node) {
        // The node's data is a union, so the child list has to be read from the member that
        // matches the node type.
        const GumboVector& kids =
            node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) walk(static_cast<const GumboNode*>(kids.data[i]));
    }

    // For "<em>b c</em>" the opening mark yields "*b" and the closing one "c*".
    void mark(const char* m, const GumboNode* node) {
        // The mark sticks to the first and last word of its content.
        glue(m);
        children(node);
        close_mark(m);
    }

    void glue(std::string_view m) {
        word_ += m;
        // While set, end_word() does nothing, so "<em> b" still gives "*b". The first non-space
        // character clears it.
        pending_glue_ = true;
    }

    void close_mark(std::string_view m) {
        if (!word_.empty()) {
            // The content's last word is still open, as in "<em>b</em>", and takes the mark
            // directly.
            word_ += m;
        } else if (!words_.empty()) {
            // Whitespace had already closed the last word, as in "<em>b </em>", so the mark is
            // added to the finished word instead of standing alone.
            words_.back() += m;
        } else {
            word_ += m;
        }
    }

    void text(std::string_view t) {
        if (pre_depth_ > 0) {
            for (char c : t) {
                if (c == '\n') {
                    // Preformatted lines carry the quote prefix but are not wrapped. Text after
                    // the last newline waits in pre_line_ for flush() or line_break().
                    emit_line(quote_ + pre_line_);
                    pre_line_.clear();
                } else {
                    pre_line_.push_back(c);
                }
            }
            return;
        }
        for (char c : t) {
            if (is_space(c)) {
                end_word();
            } else {
                word_.push_back(c);
                pending_glue_ = false;
            }
        }
    }

    void end_word() {
        // A run of whitespace collapses here: after the first space word_ is empty and the others
        // have no effect.
        if (word_.empty() || pending_glue_) return;
        words_.push_back(std::move(word_));
        word_.clear();
    }

    void line_break() {
        flush_words();
        if (!pre_line_.empty()) {
            emit_line(quote_ + pre_line_);
            pre_line_.clear();
        }
        broke_ = true;
    }

    // Ends the current paragraph; the next text starts after one blank line.
    void block() {
        flush();
        // Only a flag, so nested or adjacent blocks still produce one blank line, and nothing is
        // put before the first output.
        need_blank_ = !out_.empty();
    }

    void flush() {
        if (!pre_line_.empty()) {
            emit_line(quote_ + pre_line_);
            pre_line_.clear();
        }
        flush_words();
    }

    void flush_words() {
        if (!word_.empty()) {
            words_.push_back(std::move(word_));
            word_.clear();
        }
        pending_glue_ = false;
        // Returning before first_prefix_ is touched keeps a list marker waiting until the item has
        // words.
        if (words_.empty()) return;
        std::string line = quote_ + first_prefix_;
        std::size_t width = columns(line);
        const std::size_t indent = width;
        bool fresh = true;
        for (auto& w : words_) {
            const std::size_t wl = columns(w);
            // The 1 is the joining space: at width 95 a four-column word fits exactly (100) and a
            // five-column word wraps. A word longer than the line is not split; fresh puts it on a
            // line alone.
            if (!fresh && width + 1 + wl > kWidth) {
                emit_line(line);
                line = quote_ + hanging_;
                width = columns(line);
                fresh = true;
            }
            if (!fresh) {
                line.push_back(' ');
                ++width;
            }
            line += w;
            width += wl;
            fresh = false;
        }
        (void)indent;
        emit_line(line);
        words_.clear();
        // The marker has been printed once; later paragraphs of the same item start with its
        // indent.
        first_prefix_ = hanging_;
    }

    void emit_line(const std::string& line) {
        // A <br> just before a block cancels the blank line. Both flags apply to one line and are
        // reset below.
        if (need_blank_ && !broke_) out_ += "\n";
        need_blank_ = false;
        broke_ = false;
        std::string_view l = line;
        while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
        out_.append(l);
        out_.push_back('\n');
    }

    const detail::GumboApi& gumbo_;
    std::string out_;
    std::vector<std::string> words_;
    std::string word_;
    bool pending_glue_ = false;
    bool need_blank_ = false;
    bool broke_ = false;
    int pre_depth_ = 0;
    std::string pre_line_;
    std::string quote_;
    std::string first_prefix_;
    std::string hanging_;
    std::vector<List> lists_;
};

}  // namespace

// Removes everything from '<' to the next '>'. Entities stay undecoded, line breaks stay as they
// are, and an unclosed '<' drops the rest of the text.
std::string strip_tags(std::string_view text) {
    std::string out;
    bool skipping = false;
    for (char c : text) {
        if (c == '<') {
            skipping = true;
        } else if (c == '>') {
            skipping = false;
        } else if (!skipping) {
            out.push_back(c);
        }
    }
    return out;
}

std::string html_to_text(std::string_view html) {
    // Text lacking either bracket cannot hold a tag and is returned unchanged, without wrapping or
    // collapsing.
    if (html.find('<') == std::string_view::npos || html.find('>') == std::string_view::npos) return std::string(html);
    // Without the parser, or when it gives up, the tags are stripped instead.
    const detail::GumboApi* gumbo = detail::gumbo_api(nullptr);
    if (!gumbo) return strip_tags(html);
    GumboOutput* doc = gumbo->parse_with_options(gumbo->default_options, html.data(), html.size());
    if (!doc || !doc->document) {
        if (doc) gumbo->destroy_output(gumbo->default_options, doc);
        return strip_tags(html);
    }
    Renderer r(*gumbo);
    r.walk(doc->document);
    // The renderer has copied the text it needs into its own strings, so the tree can go before
    // finish() runs.
    gumbo->destroy_output(gumbo->default_options, doc);
    return r.finish();
}

}  // namespace halvenor::http_tool
