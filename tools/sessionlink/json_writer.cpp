/*
 * Builds JSON text by appending to one string, with a single flag, needComma, deciding whether a
 * comma goes before the next item. Finished values and closing brackets set the flag and a key
 * clears it after its colon, so {"a":1,"b":2} comes out without the caller placing commas. Nesting
 * is not tracked: the caller pairs begins with ends and gives a key before a member's value.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdio>

namespace sessionlink::cli {

// Clears the flag too, so the first item after an opening bracket gets no comma.
void JsonWriter::Separate() {
    if (needComma) out += ',';
    needComma = false;
}

JsonWriter& JsonWriter::BeginObject() {
    Separate();
    out += '{';
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    out += '}';
    needComma = true;
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    Separate();
    out += '[';
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    out += ']';
    needComma = true;
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    String(key);
    out += ':';
    // String has just set the flag; left set, the value would come out as "a":,1.
    needComma = false;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
    return Quoted(value, false);
}

JsonWriter& JsonWriter::Utf8(std::string_view value) {
    return Quoted(value, true);
}

JsonWriter& JsonWriter::Quoted(std::string_view value, bool utf8) {
    Separate();
    out += '"';
    // As unsigned char, byte 0xE9 is formatted as 00e9, not as a sign-extended negative number.
    for (unsigned char c : value) {
        char buf[8];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Control bytes and, unless the caller knows the value is
                // UTF-8, every byte above ASCII as \u00XX: names are bytes,
                // not text, and this keeps the output valid JSON whatever
                // they hold.
                if (c < 0x20 || c == 0x7F || (c > 0x7F && !utf8)) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    needComma = true;
    return *this;
}

JsonWriter& JsonWriter::Number(int64_t value) {
    Separate();
    out += std::to_string(value);
    needComma = true;
    return *this;
}

JsonWriter& JsonWriter::Number(double value) {
    Separate();
    // JSON has no spelling for infinity or NaN. Finite values get three decimals: 12.5 becomes
    // 12.500.
    if (!std::isfinite(value)) {
        out += "null";
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", value);
        out += buf;
    }
    needComma = true;
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    Separate();
    out += value ? "true" : "false";
    needComma = true;
    return *this;
}

JsonWriter& JsonWriter::Null() {
    Separate();
    out += "null";
    needComma = true;
    return *this;
}

}  // namespace sessionlink::cli
