#include "base/untrusted_text.h"

#include <algorithm>
#include <cstdio>

namespace sondaline {
namespace {

// One step through the text: a well-formed UTF-8 character, or a single byte that
// does not start one.
struct Step {
  char32_t code = 0;
  size_t length = 1;
  bool wellFormed = true;
};

Step stepAt(std::string_view text, size_t at) {
  const auto byteAt = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(at);
  const Step broken{lead, 1, false};
  if (lead < 0x80) return {lead, 1, true};
  size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    smallest = 0x10000;
  } else {
    return broken;  // a continuation byte, an overlong lead, or beyond U+10FFFF
  }
  if (text.size() - at < length) return broken;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = byteAt(at + i);
    if ((next & 0xC0) != 0x80) return broken;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return broken;
  return {code, length, true};
}

bool isHidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
  switch (c) {
    case 0x00AD:  // soft hyphen
    case 0x034F:  // combining grapheme joiner
    case 0x061C:  // Arabic letter mark
    case 0x115F:  // Hangul fillers
    case 0x1160:
    case 0x3164:
    case 0xFFA0:
    case 0x17B4:  // Khmer inherent vowels
    case 0x17B5:
    case 0x180E:  // Mongolian vowel separator
    case 0xFEFF:  // zero-width no-break space, byte order mark
      return true;
    default:
      break;
  }
  return (c >= 0x200B && c <= 0x200F) ||    // zero-width space, joiners, LRM, RLM
         (c >= 0x2028 && c <= 0x202E) ||    // line and paragraph separators, embeddings, overrides
         (c >= 0x2060 && c <= 0x206F) ||    // word joiner, invisible operators, isolates
         (c >= 0xFFF9 && c <= 0xFFFB) ||    // interlinear annotation
         (c >= 0x1D173 && c <= 0x1D17A) ||  // musical format controls
         (c >= 0xE0000 && c <= 0xE007F);    // tags
}

// True when every byte is printable ASCII: nothing to remove or escape.
bool plainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  const int length = std::snprintf(buffer, sizeof buffer, format, value);
  if (length > 0) out.append(buffer, static_cast<size_t>(length));
}

}  // namespace

std::string removeHiddenCharacters(std::string_view text, KeepBreaks keep) {
  if (plainAscii(text)) return std::string(text);
  const bool keepBreaks = keep == KeepBreaks::TabAndLineFeed;
  std::string kept;
  kept.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Step step = stepAt(text, at);
    const bool isBreak = step.code == '\n' || step.code == '\t';
    if (step.wellFormed && (!isHidden(step.code) || (keepBreaks && isBreak))) {
      kept.append(text.substr(at, step.length));
    }
    at += step.length;
  }
  return kept;
}

std::string escapeForDisplay(std::string_view text, LineBreaks lineBreaks) {
  if (plainAscii(text)) return std::string(text);
  std::string shown;
  shown.reserve(text.size() + 16);
  for (size_t at = 0; at < text.size();) {
    const Step step = stepAt(text, at);
    const size_t next = at + step.length;
    if (!step.wellFormed) {
      appendHex(shown, "\\x%02x", static_cast<unsigned>(step.code));
    } else if (!isHidden(step.code)) {
      shown.append(text.substr(at, step.length));
    } else if (step.code == '\n' && lineBreaks == LineBreaks::Indent) {
      shown += '\n';
      if (next < text.size() && text[next] != ' ') shown += "  ";
    } else if (step.code == '\n') {
      shown += "\\n";
    } else if (step.code == '\r') {
      shown += "\\r";
    } else if (step.code == '\t') {
      shown += "\\t";
    } else if (step.code < 0x80) {
      appendHex(shown, "\\x%02x", static_cast<unsigned>(step.code));
    } else {
      appendHex(shown, "\\u{%x}", static_cast<unsigned>(step.code));
    }
    at = next;
  }
  return shown;
}

}  // namespace sondaline
