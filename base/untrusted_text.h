#pragma once

#include <string>
#include <string_view>

namespace sondaline {

// Text from outside the server (client names, topics, reasons, chat, stored rows)
// made safe to keep as one line and safe to show on a terminal or in the log.
//
// "Hidden" characters are those that change how the text around them looks or where
// it goes without showing themselves: C0 controls and DEL, C1 controls (U+0080 to
// U+009F), the bidi marks, embeddings, overrides and isolates, zero-width and other
// invisible format characters (soft hyphen, joiners, word joiner, byte order mark,
// fillers, tag characters), and the line and paragraph separators. Look-alike
// letters of other scripts are not hidden characters and are kept.

// Which line breaks removeHiddenCharacters keeps.
enum class KeepBreaks {
  None,            // one-line names: tab and line feed go too
  TabAndLineFeed,  // texts that may have lines (topics); carriage return still goes
};

// The text without hidden characters and without bytes that are not well-formed UTF-8
// (a lone 0x9B, an overlong form, a surrogate); everything else is kept in order.
[[nodiscard]] std::string removeHiddenCharacters(std::string_view text,
                                                 KeepBreaks keep = KeepBreaks::None);

// How escapeForDisplay treats a line feed.
enum class LineBreaks {
  Escape,  // written as \n: the result is one line (console listings)
  // Kept, and the line after it starts with two spaces unless it already starts with
  // a space: nothing can start a line of its own at the first column (the log, whose
  // entries start there).
  Indent,
};

// The text with every hidden character written as an escape, so that it can neither
// start a line nor send a terminal control sequence nor reorder what follows: \n, \r
// and \t, \xNN for other bytes below 0x20, DEL and bytes that are not well-formed
// UTF-8, \u{XXXX} for the other hidden characters. Anything else, a backslash
// included, is copied unchanged, so text without hidden characters comes back as is.
[[nodiscard]] std::string escapeForDisplay(std::string_view text,
                                           LineBreaks lineBreaks = LineBreaks::Escape);

}  // namespace sondaline
