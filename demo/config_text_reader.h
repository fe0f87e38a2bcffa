#ifndef Q417DEMO_CONFIG_TEXT_READER_H
#define Q417DEMO_CONFIG_TEXT_READER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Sequential reader over the text of a configuration file. Two kinds of read:
// an item (leading spaces and tabs skipped; comma or line end separated,
// optionally in double quotes) and the rest of the current line. Lines end
// with CR LF, a lone CR or a lone LF.
// Both reads return nothing when the end of the text comes before an item.
class ConfigTextReader {
  public:
    explicit ConfigTextReader(std::string text) : text_(std::move(text)) {}

    std::optional<std::string> readItem();
    std::optional<std::string> readRestOfLine();

  private:
    bool atEnd() const { return pos_ >= text_.size(); }
    bool atLineEnd() const;
    void consumeLineEnd();

    std::string text_;
    std::size_t pos_ = 0;
};

#endif
