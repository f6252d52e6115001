/*
 * Builds JSON values and writes them as compact text. Arrays grow by push and objects by set,
 * which keeps members sorted, so the output does not depend on the order of the calls. Writing
 * walks the tree recursively and appends each piece to one string owned by the caller.
 */
#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "text/digits.h"

JsonValue::JsonValue(double value) {
  // Without the assignment value_ stays at the variant's first alternative, nullptr_t, which is
  // what makes it null.
  if (std::isfinite(value)) value_ = value;
}

JsonValue& JsonValue::push(JsonValue element) {
  // std::get throws std::bad_variant_access unless this value is an array, so begin with array().
  std::get<Array>(value_).push_back(std::move(element));
  return *this;
}

JsonValue& JsonValue::set(std::string key, JsonValue value) {
  // Throws in the same way unless this value is an object.
  auto& members = std::get<Object>(value_);
  // std::string compares as unsigned bytes, a prefix first.
  const auto at = std::ranges::lower_bound(members, key, {}, &JsonMember::key);
  if (at != members.end() && at->key == key) {
    at->value = std::move(value);
  } else {
    // Inserting at the lower bound is what keeps the keys sorted for the next search.
    members.insert(at, JsonMember{std::move(key), std::move(value)});
  }
  return *this;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.value_ == b.value_; }

void JsonValue::append_text(std::string& out) const {
  struct Writer {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool value) const { out += value ? "true" : "false"; }
    void operator()(double value) const { append_json_number(out, value); }
    void operator()(const std::string& value) const { append_json_string(out, value); }
    void operator()(const Array& array) const {
      out += '[';
      for (size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ',';
        array[i].append_text(out);
      }
      out += ']';
    }
    void operator()(const Object& object) const {
      out += '{';
      for (size_t i = 0; i < object.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, object[i].key);
        out += ':';
        object[i].value.append_text(out);
      }
      out += '}';
    }
  };
  std::visit(Writer{out}, value_);
}

std::string JsonValue::text() const {
  std::string out;
  append_text(out);
  return out;
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit, unlike a test for value < 0, also catches -0.0. From here on only the magnitude
  // matters.
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // The scientific form of to_chars has the shortest round-trip digits:
  // "d[.ddd]e±XX"; they are laid out again below.
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, result.ptr);
  const size_t e_at = text.find('e');
  std::string digits(text.substr(0, e_at));
  std::erase(digits, '.');
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e_at + 1);
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  // For 12.34 the text is 1.234e+01, which gives digits 1234, exponent 1 and k = 4.
  const int k = static_cast<int>(digits.size());

  if (exponent < -5 || exponent > 15) {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
  } else if (exponent < 0) {
    out += "0.";
    // 0.00042 has digits 42 and exponent -4, so three zeros come between the point and the digits.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent <= k - 2) {
    // The condition leaves at least one digit after the point: 12.34 has exponent 1, so two digits
    // go before it and two after.
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exponent + 1));
  } else {
    out += digits;
    // 30.0 has the digit 3, exponent 1 and k = 1, so 1 - 1 + 1 = 1 zero is added.
    out.append(static_cast<size_t>(exponent - k + 1), '0');
    out += ".0";
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // char may be signed; as unsigned, UTF-8 bytes from 0x80 up do not fall below 0x20 and are
    // copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u";
          append_hex(out, byte, 4);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}
