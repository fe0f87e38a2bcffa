#include "config_text_reader.h"

bool ConfigTextReader::atLineEnd() const {
    return !atEnd() && (text_[pos_] == '\r' || text_[pos_] == '\n');
}

void ConfigTextReader::consumeLineEnd() {
    if (atEnd()) return;
    if (text_[pos_] == '\r') {
        ++pos_;
        if (!atEnd() && text_[pos_] == '\n') ++pos_;
    } else if (text_[pos_] == '\n') {
        ++pos_;
    }
}

std::optional<std::string> ConfigTextReader::readItem() {
    // Tabs are skipped like spaces. The number conversion ignores them anyway;
    // only the port text (read from its fourth character on), the text test and
    // a quoted item would see them, and a file indented with tabs then reads as
    // it looks instead of giving port -1 or keeping the quotes.
    while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    if (atEnd()) return std::nullopt;

    std::string item;
    if (text_[pos_] == '"') {
        ++pos_;
        while (!atEnd() && text_[pos_] != '"') item += text_[pos_++];
        if (!atEnd()) ++pos_;  // closing quote
        // Whatever stands between the closing quote and the separator is dropped.
        while (!atEnd() && text_[pos_] != ',' && !atLineEnd()) ++pos_;
    } else {
        while (!atEnd() && text_[pos_] != ',' && !atLineEnd()) item += text_[pos_++];
        // Blanks after an unquoted item are not part of it.
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    }
    if (!atEnd() && text_[pos_] == ',') {
        ++pos_;
    } else {
        consumeLineEnd();
    }
    return item;
}

std::optional<std::string> ConfigTextReader::readRestOfLine() {
    if (atEnd()) return std::nullopt;
    std::string item;
    while (!atEnd() && !atLineEnd()) item += text_[pos_++];
    consumeLineEnd();
    return item;
}
