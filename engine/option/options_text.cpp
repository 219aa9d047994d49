// encodeOptionsText: the text of encodeOptions(options).dump(indent), written without that
// document. Each top-level member is encoded and dumped alone, and a list (the outbounds of a
// large subscription) one item at a time, so the text is the largest thing held. The pieces are
// laid out as the library lays out a whole document: compact, or `indent` spaces per level with
// ": " after keys.
#include <string>

#include "engine/option/codec.h"
#include "engine/option/field_codec.h"

namespace engine::option {
namespace {

using detail::Json;

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;

class TextWriter {
 public:
  TextWriter(std::string& out, int indent) : out_(out), indent_(indent) {}

  template <class M>
  void operator()(std::string_view key, const M& member) {
    if constexpr (kIsList<M>) {
      if (member.empty()) return;
      openMember(key);
      out_ += '[';
      for (std::size_t i = 0; i < member.size(); ++i) {
        if (i > 0) out_ += ',';
        newLine(2);
        append(detail::EncodeFields::encodeMember(member[i]), 2);
      }
      newLine(1);
      out_ += ']';
    } else {
      // The field codec decides whether and how the member is written.
      Json one = Json::object();
      detail::EncodeFields fields{&one};
      fields(key, member);
      if (one.empty()) return;
      openMember(key);
      append(one.front(), 1);
    }
  }

  void close() {
    if (members_ == 0) {
      out_ += "{}";
      return;
    }
    newLine(0);
    out_ += '}';
  }

 private:
  void openMember(std::string_view key) {
    out_ += members_++ == 0 ? '{' : ',';
    newLine(1);
    out_ += Json(std::string(key)).dump();
    out_ += indent_ < 0 ? ":" : ": ";
  }
  void newLine(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_ * depth), ' ');
  }
  // A value dumped alone, its lines moved in to `depth`. Texts in JSON hold no raw line breaks,
  // so every break in the dump is one of the layout's.
  void append(const Json& value, int depth) {
    std::string text = value.dump(indent_, ' ', false, Json::error_handler_t::replace);
    if (indent_ <= 0) {
      out_ += text;
      return;
    }
    std::string pad(static_cast<std::size_t>(indent_ * depth), ' ');
    for (char c : text) {
      out_ += c;
      if (c == '\n') out_ += pad;
    }
  }

  std::string& out_;
  int indent_;
  int members_ = 0;
};

}  // namespace

std::string encodeOptionsText(const Options& options, int indent) {
  std::string out;
  TextWriter writer(out, indent);
  describe(writer, const_cast<Options&>(options));
  writer.close();
  return out;
}

}  // namespace engine::option
