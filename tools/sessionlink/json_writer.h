// A small JSON writer for --json: objects and arrays nested by hand, strings
// escaped, bytes that are not UTF-8 written as \u00XX of each byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sessionlink::cli {

class JsonWriter {
  public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    // A member name inside an object; the value follows.
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view value);
    // A value known to be well-formed UTF-8: its characters as they are.
    JsonWriter& Utf8(std::string_view value);
    JsonWriter& Number(int64_t value);
    JsonWriter& Number(double value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();
    const std::string& Text() const { return out; }

  private:
    void Separate();
    JsonWriter& Quoted(std::string_view value, bool utf8);
    std::string out;
    bool needComma = false;
};

}  // namespace sessionlink::cli
