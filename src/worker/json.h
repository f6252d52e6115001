// JSON values for the output lines and their compact text. Plain values; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct JsonMember;

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  // Kept sorted by the keys' bytes, each key once.
  using Object = std::vector<JsonMember>;

  // Defined below JsonMember: building the variant needs every alternative
  // complete, and a compiler may instantiate that right here.
  JsonValue();  // null
  JsonValue(std::nullptr_t);
  JsonValue(bool value);
  // A number that is not finite is kept as null.
  JsonValue(double value);
  JsonValue(std::string value);
  JsonValue(std::string_view value);
  JsonValue(const char* value);

  static JsonValue array();
  static JsonValue object();

  // Appends to an array.
  JsonValue& push(JsonValue element);
  // Sets a member of an object, replacing one with the same key.
  JsonValue& set(std::string key, JsonValue value);

  // The compact text: no white space outside strings, keys in byte order.
  void append_text(std::string& out) const;
  std::string text() const;

  friend bool operator==(const JsonValue&, const JsonValue&);

 private:
  explicit JsonValue(Array array);
  explicit JsonValue(Object object);

  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool value) : value_(value) {}
inline JsonValue::JsonValue(std::string value) : value_(std::move(value)) {}
inline JsonValue::JsonValue(std::string_view value) : value_(std::string(value)) {}
inline JsonValue::JsonValue(const char* value) : value_(std::string(value)) {}
inline JsonValue::JsonValue(Array array) : value_(std::move(array)) {}
inline JsonValue::JsonValue(Object object) : value_(std::move(object)) {}
inline JsonValue JsonValue::array() { return JsonValue(Array{}); }
inline JsonValue JsonValue::object() { return JsonValue(Object{}); }

// The two writers the JSON values use, public for the tests and the micro
// benchmark that measure each on its own.

// A finite double in the shortest digits that read back to the same value:
// plain from 0.00001 up to below 1e16 (0.00042, 30.0, 12.34), scientific
// otherwise (1e-6, 1.234e+20); zero as 0.0 or -0.0.
void append_json_number(std::string& out, double value);

// The text between double quotes, escaping only '"', '\' and U+0000..U+001F.
void append_json_string(std::string& out, std::string_view text);
