#include "core/XmlWriter.h"

namespace kps {
namespace {

constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr int kIndentBlanks = 2;

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned minimum = 0;
  unsigned codePoint = 0;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  const bool nonCharacter = codePoint == 0xFFFE || codePoint == 0xFFFF;
  // E0 80 AF decodes to 0x2F, below the three-byte minimum 0x800, so this overlong form is
  // refused; ED A0 80 gives 0xD800, a surrogate.
  if (codePoint < minimum || codePoint > 0x10FFFF || surrogate || nonCharacter) {
    return 0;
  }
  return length;
}

std::string escape(const std::string& text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        out += kReplacementCharacter;
        // Only the lead byte is skipped, so the scan resumes at the next one: a text ending in the
        // cut sequence E2 82 yields two replacement characters.
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      // A parser turns a literal tab or line feed in an attribute value into a blank; the
      // character reference survives.
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      // Escaped in text as well, since parsers turn a literal carriage return into a line feed.
      case '\r': out += "&#13;"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += kReplacementCharacter;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string escapeXmlText(const std::string& text) { return escape(text, false); }

std::string escapeXmlAttribute(const std::string& text) { return escape(text, true); }

void XmlElement::write(std::string& out, int depth, bool pretty) const {
  const std::string indent =
      pretty ? std::string(static_cast<size_t>(depth * kIndentBlanks), ' ') : std::string();
  out += indent + "<" + name_;
  for (const auto& attribute : attributes_) {
    out += " " + attribute.first + "=\"" + escapeXmlAttribute(attribute.second) + "\"";
  }
  if (text_.empty() && children_.empty()) {
    out += pretty ? "/>\n" : "/>";
    return;
  }
  out += ">" + escapeXmlText(text_);
  if (!children_.empty()) {
    if (pretty) {
      out += "\n";
    }
    for (const auto& child : children_) {
      child.write(out, depth + 1, pretty);
    }
    out += indent;
  }
  out += "</" + name_ + (pretty ? ">\n" : ">");
}

std::string XmlElement::toString() const {
  std::string out;
  write(out, 0, false);
  return out;
}

std::string XmlElement::toDocument() const {
  std::string out = kDeclaration;
  write(out, 0, true);
  return out;
}

}  // namespace kps
